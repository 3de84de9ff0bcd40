// AncestryProof lists, oldest first, the revision digests of a stretch of the
// bucket's history that ends at a head revision, and commits to that list with a
// root digest built as a binary accumulator over the revisions. The head record
// names the proof that covers its revision; readers of remote history and the
// garbage collector use it to find the revisions retained between floor and head.
//
// A proof is a plain immutable value (only new_ancestry_proof and
// decode_ancestry_proof make one, so its root always matches its list); any thread
// may build, copy or read it. Every function is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "values/domain.h"
#include "values/wire_error.h"

namespace quorvel::values {

// The format number a proof record carries under "format".
inline constexpr std::int64_t kAncestryProofFormat = 2;

// Hash domain labels of the root computation: fixed, distinct, and the same in
// every component that writes or checks proofs. Changing one changes every root.
inline constexpr std::string_view kAncestryLeafLabel = "quorvel.ancestry-leaf.v001";
inline constexpr std::string_view kAncestryNodeLabel = "quorvel.ancestry-node.v001";
inline constexpr std::string_view kAncestryFrontierLabel = "quorvel.ancestry-frontier.v001";
static_assert(kAncestryLeafLabel.size() == 26);
static_assert(kAncestryNodeLabel.size() == 26);
static_assert(kAncestryFrontierLabel.size() == 30);

class AncestryProof {
 public:
  // The revision just before the first listed one; none when the proof starts at
  // the first revision of the history. Never one of the listed revisions.
  const std::optional<Digest>& predecessor() const { return predecessor_; }
  // Oldest first, non-empty, no digest twice; the last is the newest covered.
  const std::vector<Digest>& revisions() const { return revisions_; }
  // compute_ancestry_root of revisions().
  const Digest& root() const { return root_; }

  bool operator==(const AncestryProof&) const = default;

 private:
  AncestryProof(std::optional<Digest> predecessor, std::vector<Digest> revisions, Digest root)
      : predecessor_(std::move(predecessor)),
        revisions_(std::move(revisions)),
        root_(std::move(root)) {}
  friend WireResult<AncestryProof> new_ancestry_proof(std::optional<Digest> predecessor,
                                                      std::vector<Digest> revisions);

  std::optional<Digest> predecessor_;
  std::vector<Digest> revisions_;
  Digest root_;
};

// Checks, in order: the list is non-empty with no digest twice ("ancestry proof
// revisions must be non-empty and unique"); a predecessor is not listed ("ancestry
// predecessor repeats a proof revision"). Then computes the root.
WireResult<AncestryProof> new_ancestry_proof(std::optional<Digest> predecessor,
                                             std::vector<Digest> revisions);

// The accumulator root of the list, or "ancestry proof cannot be empty". With H the
// SHA-256 of a canonical JSON array: each revision r becomes the leaf H([leaf, r]);
// two entries of equal height merge into H([node, older, newer]); the root is
// H([frontier, n, [the remaining entries, oldest first]]).
WireResult<Digest> compute_ancestry_root(std::span<const Digest> revisions);

// {"format":2,"predecessor":<digest or null>,"revisions":[...],"root":<digest>}.
// The proof object's content address is the SHA-256 of these bytes.
base::Bytes encode_ancestry_proof(const AncestryProof& proof);

// Reads a proof: the format is checked before the shape, then every field, then
// the list's rules, then the stored root against the computed one ("ancestry proof
// root is inconsistent").
WireResult<AncestryProof> decode_ancestry_proof(base::ByteView bytes);

// The retained stretch of history from the floor to the head, in order: nothing
// when the proof's last revision is not the head; with a floor, the revisions from
// the floor to the end (nothing when the floor is not listed); without a floor, the
// whole list when the proof reaches the start of history (no predecessor), else
// nothing. Nothing means the proof does not connect the head to the floor.
std::optional<std::vector<Digest>> ancestry_interval_from_floor(const AncestryProof& proof,
                                                                const Digest& head,
                                                                const std::optional<Digest>& floor);

}  // namespace quorvel::values
