// Ancestry proof record, canonical JSON:
//
//   {"format":2,"predecessor":"<digest>"|null,"revisions":["<digest>",...],"root":"<digest>"}
//
// Root (H = SHA-256 of the canonical JSON text of an array, read as a digest):
//   leaf(r)       = H(["quorvel.ancestry-leaf.v001","<r>"])
//   node(l, r)    = H(["quorvel.ancestry-node.v001","<l>","<r>"])   (older first)
//   root          = H(["quorvel.ancestry-frontier.v001",<n>,["<p1>",...,"<pk>"]])
// where the revisions are pushed one by one onto a stack of (height, digest),
// merging the top with the new entry while their heights are equal, and p1..pk
// are the stack's digests from bottom (oldest, highest) to top. Heights are not
// written.
#include "values/ancestry_proof.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "values/canonical_json.h"
#include "values/crypto.h"
#include "values/field_readers.h"

namespace quorvel::values {
namespace {

// Builds, encodes and decodes proofs whose root commits to an ordered list of revision digests.
// Decoding ends in new_ancestry_proof, the same step that makes a fresh proof, so the uniqueness
// rules and the root calculation apply to both. A decoded root is therefore only compared with the
// recomputed one. ancestry_interval_from_floor works on the finished proof's list and hashes
// nothing.
Digest hash_canonical(const base::Bytes& text) { return digest_from_raw(sha256(text)); }

// The array text is written by hand and must stay byte for byte the canonical form, without
// spaces; one changed byte would change every root.
Digest leaf_digest(const Digest& revision) {
  base::Bytes text;
  text.reserve(2 * Digest::kTextSize);
  text.push_back('[');
  canonical_json_write_string(kAncestryLeafLabel, text);
  text.push_back(',');
  canonical_json_write_string(revision.text(), text);
  text.push_back(']');
  return hash_canonical(text);
}

// The order of the arguments matters: swapping older and newer gives a different digest.
Digest node_digest(const Digest& older, const Digest& newer) {
  base::Bytes text;
  text.reserve(3 * Digest::kTextSize);
  text.push_back('[');
  canonical_json_write_string(kAncestryNodeLabel, text);
  text.push_back(',');
  canonical_json_write_string(older.text(), text);
  text.push_back(',');
  canonical_json_write_string(newer.text(), text);
  text.push_back(']');
  return hash_canonical(text);
}

// An entry of height h stands for 2^h consecutive revisions.
struct StackEntry {
  std::uint32_t height;
  Digest digest;
};

}  // namespace

WireResult<Digest> compute_ancestry_root(std::span<const Digest> revisions) {
  if (revisions.empty()) {
    return wire_fail(invalid_record_error("ancestry proof cannot be empty"));
  }
  // The stack holds at most one entry per bit of the count, heights decreasing.
  std::vector<StackEntry> stack;
  for (const Digest& revision : revisions) {
    Digest node = leaf_digest(revision);
    std::uint32_t height = 0;
    // Works like a carry in binary addition. Heights on the stack after each of five revisions:
    // [0], [1], [1,0], [2], [2,0]. The fourth leaf merges twice, first with the entry of height 0,
    // then with that of height 1.
    while (!stack.empty() && stack.back().height == height) {
      // The stack's top covers revisions pushed earlier than those in node, so it goes first.
      node = node_digest(stack.back().digest, node);
      stack.pop_back();
      ++height;
    }
    stack.push_back(StackEntry{height, std::move(node)});
  }
  WireValue::Array peaks;
  peaks.reserve(stack.size());
  for (const StackEntry& entry : stack) peaks.push_back(digest_to_wire(entry.digest));
  WireValue::Array frontier;
  frontier.push_back(WireValue(kAncestryFrontierLabel));
  // The count fixes the heights of the peaks: 5 is 4 + 1, so the first peak covers four revisions
  // and the second one.
  frontier.push_back(WireValue(static_cast<std::int64_t>(revisions.size())));
  frontier.push_back(WireValue(std::move(peaks)));
  return hash_canonical(canonical_json_to_vec(WireValue(std::move(frontier))));
}

WireResult<AncestryProof> new_ancestry_proof(std::optional<Digest> predecessor,
                                             std::vector<Digest> revisions) {
  // The set holds views of the digests' text, not copies, so revisions must stay unchanged while
  // the set is in use.
  std::unordered_set<std::string_view> seen;
  seen.reserve(revisions.size());
  // An empty list starts out as not unique, so it skips the loop and shares the error for
  // duplicates.
  bool unique = !revisions.empty();
  for (std::size_t i = 0; unique && i < revisions.size(); ++i) {
    unique = seen.insert(revisions[i].text()).second;
  }
  if (!unique) {
    return wire_fail(invalid_record_error("ancestry proof revisions must be non-empty and unique"));
  }
  // For revisions [A, B], a predecessor of A or B is refused.
  if (predecessor && seen.contains(predecessor->text())) {
    return wire_fail(invalid_record_error("ancestry predecessor repeats a proof revision"));
  }
  // The root must be computed before the return below moves the revisions away.
  QV_ASSIGN_OR_RETURN(Digest root, compute_ancestry_root(revisions));
  return AncestryProof(std::move(predecessor), std::move(revisions), std::move(root));
}

base::Bytes encode_ancestry_proof(const AncestryProof& proof) {
  WireValue::Array revisions;
  revisions.reserve(proof.revisions().size());
  for (const Digest& revision : proof.revisions()) revisions.push_back(digest_to_wire(revision));
  WireValue::Object object;
  object.emplace("format", WireValue(kAncestryProofFormat));
  object.emplace("predecessor", optional_digest_to_wire(proof.predecessor()));
  object.emplace("revisions", WireValue(std::move(revisions)));
  object.emplace("root", digest_to_wire(proof.root()));
  return canonical_json_to_vec(WireValue(std::move(object)));
}

WireResult<AncestryProof> decode_ancestry_proof(base::ByteView bytes) {
  QV_ASSIGN_OR_RETURN(WireValue value, canonical_json_parse(bytes));
  // The format comes first, so a proof of a later format is reported as such even
  // when its shape has changed.
  if (const WireValue::Object* object = value.as_object()) {
    // A missing format is left to the shape check that follows.
    if (auto format = object->find("format"); format != object->end()) {
      QV_TRY(read_wire_format_version(format->second, kAncestryProofFormat));
    }
  }
  QV_ASSIGN_OR_RETURN(
      const WireValue::Object* object,
      expect_wire_object(value, {"format", "predecessor", "revisions", "root"}, "ancestry proof"));
  // The at() lookups here and below throw on an absent key, so they depend on the key list given
  // to expect_wire_object.
  QV_ASSIGN_OR_RETURN(std::optional<Digest> predecessor,
                      read_wire_optional_digest(object->at("predecessor"), "ancestry predecessor"));
  QV_ASSIGN_OR_RETURN(const WireValue::Array* items,
                      expect_wire_array(object->at("revisions"), "ancestry revisions"));
  std::vector<Digest> revisions;
  revisions.reserve(items->size());
  for (const WireValue& item : *items) {
    QV_ASSIGN_OR_RETURN(Digest revision, read_wire_digest(item, "ancestry revision"));
    revisions.push_back(std::move(revision));
  }
  QV_ASSIGN_OR_RETURN(Digest stored_root, read_wire_digest(object->at("root"), "ancestry root"));
  QV_ASSIGN_OR_RETURN(AncestryProof proof,
                      new_ancestry_proof(std::move(predecessor), std::move(revisions)));
  // A change to the stored revisions or their order shows up here as a different root. The
  // predecessor is not part of the hash, so changing it alone does not.
  if (proof.root() != stored_root) {
    return wire_fail(invalid_record_error("ancestry proof root is inconsistent"));
  }
  return proof;
}

// Returns the revisions from floor to head, both included. With revisions [A, B, C] and head C,
// floor B gives [B, C] and floor C gives [C].
std::optional<std::vector<Digest>> ancestry_interval_from_floor(
    const AncestryProof& proof, const Digest& head, const std::optional<Digest>& floor) {
  const std::vector<Digest>& revisions = proof.revisions();
  // The head must be the newest revision of the proof; one found further back does not count.
  if (revisions.empty() || revisions.back() != head) return std::nullopt;
  if (!floor) {
    // Without a floor the interval must reach back to the very start, which a proof with a
    // predecessor does not.
    if (proof.predecessor()) return std::nullopt;
    return revisions;
  }
  for (std::size_t i = 0; i < revisions.size(); ++i) {
    if (revisions[i] == *floor) {
      return std::vector<Digest>(revisions.begin() + static_cast<std::ptrdiff_t>(i),
                                 revisions.end());
    }
  }
  // The floor is not among the revisions; a floor equal to the predecessor also ends here.
  return std::nullopt;
}

}  // namespace quorvel::values
