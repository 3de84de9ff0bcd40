// The bucket's head, floor, chunk and manifest records: their values, their
// canonical writers and their strict readers.
//
// - Head (content of the head cell): the current revision, an epoch, the optional
//   digest of the ancestry proof that covers the revision, and the head's state.
// - Floor (content of the floor cell): the digest of the oldest retained revision.
// - Chunk: a run of 1 to 256 piece digests.
// - Manifest: the ordered chunk digests that together list every piece of one
//   database image.
//
// Writers produce canonical JSON, so equal records give equal bytes and the same
// content address on every client. Readers report the first rule broken as a
// WireError and return nothing partial. All functions are pure; values are plain
// data that any thread may build, copy or read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "values/domain.h"
#include "values/wire_error.h"

namespace quorvel::values {

// The record format number of chunks and manifests.
inline constexpr std::int64_t kBucketObjectFormat = 2;
// The largest number of piece digests one chunk holds.
inline constexpr std::size_t kMaxChunkPieces = 256;

enum class HeadState : std::uint8_t { Open = 0, Cleaning = 1 };
// "open" or "cleaning".
std::string_view head_state_text(HeadState state);

struct Head {
  Digest revision;
  std::uint64_t epoch = 0;  // below 2^63 on the wire
  std::optional<Digest> ancestry_proof;
  HeadState state = HeadState::Open;
  bool operator==(const Head&) const = default;
};

// A run of 1 to 256 piece digests; only new_chunk and decode_chunk make one.
class Chunk {
 public:
  const std::vector<Digest>& piece_digests() const { return piece_digests_; }
  bool operator==(const Chunk&) const = default;

 private:
  explicit Chunk(std::vector<Digest> piece_digests) : piece_digests_(std::move(piece_digests)) {}
  friend WireResult<Chunk> new_chunk(std::vector<Digest> piece_digests);

  std::vector<Digest> piece_digests_;
};

struct Manifest {
  std::vector<Digest> chunk_digests;  // possibly empty, no upper bound
  bool operator==(const Manifest&) const = default;
};

// {"ancestry_proof"?, "epoch", "revision", "state"}; an absent proof leaves the key
// out. An epoch of 2^63 or more: "head epoch exceeds the signed 64-bit wire range".
WireResult<base::Bytes> encode_head(const Head& head);
WireResult<Head> decode_head(base::ByteView bytes);

// The floor cell holds the 64 ASCII bytes of the digest and nothing else.
base::Bytes encode_floor(const Digest& floor);
WireResult<Digest> decode_floor(base::ByteView bytes);

// Refuses fewer than 1 or more than 256 digests: "chunk piece count is invalid".
WireResult<Chunk> new_chunk(std::vector<Digest> piece_digests);
// {"format":2,"piece_digests":[...]}
base::Bytes encode_chunk(const Chunk& chunk);
WireResult<Chunk> decode_chunk(base::ByteView bytes);

// {"chunk_digests":[...],"format":2}
base::Bytes encode_manifest(const Manifest& manifest);
WireResult<Manifest> decode_manifest(base::ByteView bytes);

// The content address of a chunk or manifest: SHA-256 of its encoded bytes.
Digest chunk_content_digest(const Chunk& chunk);
Digest manifest_content_digest(const Manifest& manifest);

}  // namespace quorvel::values
