// SparseBinding is the optional part of a capture that a sparse session installs: the
// reader that serves pages missing locally from the pinned remote revision, an
// optional handle of the native prefetch runtime, and the statement prefetch state
// the capture's prefetch forwards keep. A local session has none.
//
// The reader and the runtime are implemented by the transfer layer above this one;
// this folder sees them only through the two interfaces below.
//
// Threads: a binding belongs to its capture and is used on the capture's owner
// thread; the prefetch runtime has its own coordination lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "base/bytes.h"
#include "base/result.h"
#include "values/domain.h"

namespace quorvel::capture {

// Serves a page of the pinned remote revision that the local branch does not hold.
class SparseRemoteReader {
 public:
  virtual ~SparseRemoteReader() = default;
  // The page `page_index` of the pinned remote revision, named by `digest`.
  virtual base::Result<base::Bytes> read_remote_page(std::uint64_t page_index,
                                                     const values::Digest& digest) = 0;
};

// What the prefetch runtime hands back to an owner job; filled in by the runtime.
struct PrefetchSnapshot {};
struct PrefetchRetirement {};
struct PrefetchDemand {};
// The statement plan a pending prefetch belongs to; filled in by the runtime.
struct PrefetchStatementPlan {};

// The native prefetch runtime of one attachment.
class PrefetchRuntime {
 public:
  virtual ~PrefetchRuntime() = default;
  virtual base::Result<> retire_pending() = 0;
  virtual base::Result<> advance() = 0;
  virtual PrefetchSnapshot snapshot() = 0;
  virtual base::Result<PrefetchRetirement> retire_installed() = 0;
  virtual base::Result<> apply_demand(PrefetchDemand demand, bool deferred_advance) = 0;
  virtual base::Result<> close() = 0;
};

enum class PrefetchDeferral : std::uint8_t { idle, advance_deferred, not_applicable };

struct SparseBinding {
  std::shared_ptr<SparseRemoteReader> reader;
  std::shared_ptr<PrefetchRuntime> runtime;  // absent until a prefetch runtime is bound
  // Statement prefetch state.
  std::shared_ptr<const PrefetchStatementPlan> pending_plan;
  std::set<std::uint64_t> pending_pages;
  bool in_statement = false;
  PrefetchDeferral deferral = PrefetchDeferral::not_applicable;
};

// Answers a remote_read_required failure of a branch piece read for `page_index`
// from the pinned remote revision when a binding with a reader is given; a success
// and every other failure pass through. internal_failure: "remote-read-required page
// index changed", "remote-read-required error omitted its page identity",
// "remote-read-required error contains an invalid digest".
base::Result<base::Bytes> sparse_resolve_remote_read_required(SparseBinding* binding,
                                                              std::uint64_t page_index,
                                                              base::Result<base::Bytes> read);

}  // namespace quorvel::capture
