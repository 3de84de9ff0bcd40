// The vocabulary shared by the prefetch scheduler, the prefetch policies and the
// prefetch runtime above them: request priorities, the key of one remote page, the
// set of pieces the local branch already holds, and the read-only view of a bound
// cache generation that the policies plan against.
//
// Plain values; a PrefetchViewContext borrows from the scheduler that made it and is
// valid only until the scheduler is next changed (all callers hold the prefetch
// coordination lock for the whole use).
#pragma once

#include <compare>
#include <cstdint>
#include <set>
#include <span>

#include "values/domain.h"

namespace quorvel::prefetch {

// Every page a sparse session fetches is one whole database page.
inline constexpr std::uint64_t kPrefetchPageSize = 65'536;

// How urgent a request is; a smaller value is more urgent.
enum class PrefetchPriority : std::uint8_t {
  Demand = 0,       // a reader is blocked on the page
  Speculative = 1,  // planned for the running statement
  Background = 2,   // planned for installation while the session is idle
};

// What a request or a cached page is about: a page of one base revision, with the
// piece digest expected there. Ordered by base, then page index, then digest.
struct PageKey {
  values::Digest base_identity;
  values::Digest page_digest;
  std::uint64_t page_index = 0;

  bool operator==(const PageKey& other) const = default;
  std::strong_ordering operator<=>(const PageKey& other) const {
    if (auto c = base_identity <=> other.base_identity; c != 0) return c;
    if (auto c = page_index <=> other.page_index; c != 0) return c;
    return page_digest <=> other.page_digest;
  }
};

// The pieces the local branch already holds, by digest (the branch's resident set).
using Residency = std::set<values::Digest>;

// What a prefetch policy may read of the bound cache view.
struct PrefetchViewContext {
  const values::Digest& base_identity;
  std::span<const values::Digest> page_identities;  // one per page; the page count
  const Residency& residency;
  const std::set<std::uint64_t>& pending;         // pages with a live request or a cached page
  std::span<const std::uint64_t> hot_page_hints;  // strictly increasing, below the page count

  std::uint64_t page_count() const { return page_identities.size(); }
};

}  // namespace quorvel::prefetch
