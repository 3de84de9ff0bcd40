// Bucket object keys: "<prefix>/<64 lowercase hex digest>" with the prefixes
// "revisions", "manifests", "chunks", "pieces" and "proofs".
#include "values/bucket_keys.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvel::values {
namespace {

constexpr std::string_view kKeyInvariant = "object prefix and digest form a portable bucket key";

// The key, validated as any bucket key is; a refusal can only mean a broken
// invariant (fixed prefix, valid digest) and is an internal failure.
base::Result<BucketKey> try_object_key(BucketObjectKind kind, const Digest& digest) {
  const std::string_view prefix = bucket_object_kind_prefix(kind);
  std::string text;
  text.reserve(prefix.size() + 1 + Digest::kTextSize);
  text += prefix;
  text += '/';
  text += digest.text();
  auto key = parse_bucket_key(std::move(text));
  if (!key) return base::fail(base::ErrorKind::InternalFailure, std::string(kKeyInvariant));
  return std::move(*key);
}

}  // namespace

std::string_view bucket_object_kind_prefix(BucketObjectKind kind) {
  switch (kind) {
    case BucketObjectKind::Revision:
      return "revisions";
    case BucketObjectKind::Manifest:
      return "manifests";
    case BucketObjectKind::Chunk:
      return "chunks";
    case BucketObjectKind::Piece:
      return "pieces";
    case BucketObjectKind::AncestryProof:
      return "proofs";
  }
  std::abort();  // not a kind: memory corruption
}

std::string_view bucket_object_prefix(BucketObjectKind kind) {
  switch (kind) {
    case BucketObjectKind::Revision:
      return "revisions/";
    case BucketObjectKind::Manifest:
      return "manifests/";
    case BucketObjectKind::Chunk:
      return "chunks/";
    case BucketObjectKind::Piece:
      return "pieces/";
    case BucketObjectKind::AncestryProof:
      return "proofs/";
  }
  std::abort();  // not a kind: memory corruption
}

BucketKey bucket_object_key(BucketObjectKind kind, const Digest& digest) {
  auto key = try_object_key(kind, digest);
  if (!key) {
    // Unreachable while Digest admits only 64 lowercase hexadecimal characters;
    // no caller could do anything sensible with the error.
    std::fprintf(stderr, "quorvel internal failure: %s\n", key.error().message.c_str());
    std::abort();
  }
  return std::move(*key);
}

std::vector<BucketKey> bucket_object_keys(BucketObjectKind kind, std::span<const Digest> digests) {
  return bucket_object_keys(kind, digests,
                            [](const Digest& digest) -> const Digest& { return digest; });
}

base::Result<std::vector<ResolvedPieceRequest>> resolve_pinned_piece_requests(
    const PinnedPieceList& pinned, std::span<const PieceRequest> requests) {
  const std::size_t pinned_count = pinned ? pinned->size() : 0;
  std::vector<ResolvedPieceRequest> resolved;
  resolved.reserve(requests.size());
  for (const PieceRequest& request : requests) {
    if (request.index >= pinned_count) {
      return base::fail(base::ErrorKind::ContractViolation,
                        "piece index is outside the pinned revision");
    }
    if ((*pinned)[static_cast<std::size_t>(request.index)] != request.digest) {
      return base::fail(base::ErrorKind::ContractViolation,
                        "piece digest disagrees with the pinned revision");
    }
    QV_ASSIGN_OR_RETURN(BucketKey key, try_object_key(BucketObjectKind::Piece, request.digest));
    resolved.push_back(ResolvedPieceRequest{std::move(key), pinned, request.digest, request.index});
  }
  return resolved;
}

}  // namespace quorvel::values
