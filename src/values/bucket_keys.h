// Bucket object keys: every immutable object in the bucket is stored under its
// kind's prefix, one "/", and the 64 lowercase hexadecimal characters of its
// content digest, so a key names exactly one content and no object is rewritten.
//
//   kind            key                      digest in the key
//   revision        "revisions/<digest>"     SHA-256 of the stored record bytes
//   manifest        "manifests/<digest>"     SHA-256 of the stored record bytes
//   chunk           "chunks/<digest>"        SHA-256 of the stored record bytes
//   piece           "pieces/<digest>"        SHA-256 of the 65,536-byte plaintext page
//   ancestry proof  "proofs/<digest>"        SHA-256 of the stored record bytes
//
// Revision and manifest keys are 74 bytes, the others 71. The cells head and floor
// are not objects and have no key here. Also here: resolving piece requests against
// the pinned piece list of one revision into piece keys.
//
// Every function is pure (no I/O, no shared state) and any thread may call it. A
// pinned piece list is immutable and shared; resolved requests keep it alive.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "values/domain.h"

namespace quorvel::values {

enum class BucketObjectKind : std::uint8_t {
  Revision = 0,
  Manifest = 1,
  Chunk = 2,
  Piece = 3,
  AncestryProof = 4,
};

// The five kinds, in the order of their listing prefixes ("chunks/", "manifests/",
// "pieces/", "proofs/", "revisions/"): the collector lists the bucket under each.
inline constexpr std::array<BucketObjectKind, 5> kBucketObjectKinds = {
    BucketObjectKind::Chunk, BucketObjectKind::Manifest, BucketObjectKind::Piece,
    BucketObjectKind::AncestryProof, BucketObjectKind::Revision};

// The key prefix of a kind without its "/": "revisions", "manifests", "chunks",
// "pieces" or "proofs".
std::string_view bucket_object_kind_prefix(BucketObjectKind kind);

// The listing prefix of a kind: its key prefix followed by "/", e.g. "pieces/".
// Each is a valid bucket-key prefix.
std::string_view bucket_object_prefix(BucketObjectKind kind);

// prefix + "/" + digest. Never fails: a fixed prefix and a valid digest always form
// a portable bucket key.
BucketKey bucket_object_key(BucketObjectKind kind, const Digest& digest);

// One key per digest, in input order, duplicates kept.
std::vector<BucketKey> bucket_object_keys(BucketObjectKind kind, std::span<const Digest> digests);

// One key per item of any range whose items carry a digest; `digest_of(item)` gives
// it (for example the revisions of retained history). Only the digest is used.
template <class Range, class DigestOf>
std::vector<BucketKey> bucket_object_keys(BucketObjectKind kind, const Range& items,
                                          DigestOf digest_of) {
  std::vector<BucketKey> keys;
  if constexpr (requires { items.size(); }) keys.reserve(items.size());
  for (const auto& item : items) {
    const Digest& digest = digest_of(item);
    keys.push_back(bucket_object_key(kind, digest));
  }
  return keys;
}

// A page of a pinned revision and the digest its requester expects for it.
struct PieceRequest {
  std::uint64_t index = 0;
  Digest digest;
  bool operator==(const PieceRequest&) const = default;
};

// The ordered piece digests of one revision (index i names page i), shared and
// immutable. A null list is treated as an empty one.
using PinnedPieceList = std::shared_ptr<const std::vector<Digest>>;

struct ResolvedPieceRequest {
  BucketKey key;           // "pieces/<digest>"
  PinnedPieceList pinned;  // the list the request was checked against
  Digest digest;
  std::uint64_t index = 0;
  bool operator==(const ResolvedPieceRequest&) const = default;
};

// Checks each request against the pinned list, in order, and builds its piece key.
// The first bad request fails the whole call with contract_violation "piece index
// is outside the pinned revision" or "piece digest disagrees with the pinned
// revision"; nothing is returned for the others. No requests give an empty list.
base::Result<std::vector<ResolvedPieceRequest>> resolve_pinned_piece_requests(
    const PinnedPieceList& pinned, std::span<const PieceRequest> requests);

}  // namespace quorvel::values
