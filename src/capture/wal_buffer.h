// WalBuffer holds the bytes of one in-memory WAL file. It behaves exactly like a flat
// byte array (writes at any offset, growing with zeros over a gap; reads; truncation
// and growth), but stores the bytes in segments aligned with the WAL layout:
// segment 0 holds the 32-byte header and segment k >= 1 holds frame k - 1 (65,560
// bytes at 32 + (k - 1) × 65,560). So every complete frame is contiguous and can be
// handed to the parser as one view, growing never copies what is already there, and
// each segment is a heap allocation small enough to be served and reused by the
// allocator's arenas. Segments freed by a truncation are kept on a short spare list
// for the next growth; clear() gives everything back.
//
// WalBufferTail is a run of whole segments detached from the end of a buffer, so that
// an undo record can keep removed bytes without copying them and hand them back.
//
// Ownership and threads: a WalBuffer is a plain value, owned by its WalSharedData
// and touched only under that state's data lock; it does no locking of its own.
// Views it returns stay valid until the buffer is next changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace quorvel::capture {

class WalBufferTail;

class WalBuffer {
 public:
  // Spare frame segments kept after a truncation.
  static constexpr std::size_t kMaxSpareSegments = 64;

  WalBuffer() = default;
  WalBuffer(const WalBuffer& other);  // copies the bytes, not the spare list
  WalBuffer& operator=(const WalBuffer& other);
  WalBuffer(WalBuffer&& other) noexcept = default;
  WalBuffer& operator=(WalBuffer&& other) noexcept = default;
  ~WalBuffer() = default;

  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Writes `bytes` at `offset`, growing the buffer when they reach past its end; a gap
  // between the old end and `offset` reads as zeros. An empty write changes nothing.
  // offset + bytes.size() must not overflow (the caller checks).
  void write(std::uint64_t offset, base::ByteView bytes);
  // Copies the bytes at [offset, offset + out.size()) that lie inside the buffer into
  // the front of `out` and answers their count; the rest of `out` is left alone.
  std::uint64_t read_into(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // The bytes of [offset, offset + length) that lie inside the buffer.
  base::Bytes read(std::uint64_t offset, std::uint64_t length) const;
  // Cuts the buffer to `size`, or grows it with zeros.
  void resize(std::uint64_t size);
  // Empties the buffer and frees every segment, spares included.
  void clear();

  // The header bytes: the first min(size, 32) bytes.
  base::ByteView header() const;
  // The 65,560 bytes of frame `index`, or none when the frame is not complete.
  std::optional<base::ByteView> frame(std::uint64_t index) const;
  // All bytes as one flat array (tests and diagnostics).
  base::Bytes to_bytes() const;

  // Detaches the segments from `offset` on, which must start a segment and lie
  // within the buffer; the buffer ends at `offset` afterwards. The tail keeps at most
  // `keep` bytes; segments past those go to the spare list. None when `offset` is not
  // a segment start or lies past the end.
  std::optional<WalBufferTail> split_off(std::uint64_t offset, std::uint64_t keep);
  // Puts a detached tail back at the end. Refused (false, nothing changes) unless the
  // buffer ends exactly where the tail starts.
  bool append(WalBufferTail&& tail);

  // Geometry. The first segment start at or after `offset` (segments never start past
  // the largest offset a frame can have, so this does not overflow below 2^63).
  static std::uint64_t segment_start_at_or_after(std::uint64_t offset);
  static bool is_segment_start(std::uint64_t offset);

  // Memory held, for tests: live segments and spare segments.
  std::size_t segment_count() const { return segments_.size(); }
  std::size_t spare_count() const { return spares_.size(); }

 private:
  using Segment = std::unique_ptr<std::uint8_t[]>;
  friend class WalBufferTail;

  // Grows to `new_size`; the new bytes before `written_from` are zeroed, the rest are
  // about to be written by the caller.
  void grow(std::uint64_t new_size, std::uint64_t written_from);
  void shrink(std::uint64_t new_size);
  void add_segments(std::size_t count);
  Segment take_segment(std::size_t index);
  void recycle(std::size_t index, Segment segment);
  void fill_zero(std::uint64_t from, std::uint64_t to);

  std::vector<Segment> segments_;  // exactly as many as cover [0, size_)
  std::vector<Segment> spares_;    // frame segments only
  std::uint64_t size_ = 0;
};

// Whole segments detached from a WalBuffer: the bytes [offset, offset + size) of the
// buffer they came from. Move-only; owned by whoever detached it.
class WalBufferTail {
 public:
  WalBufferTail() = default;
  WalBufferTail(WalBufferTail&&) noexcept = default;
  WalBufferTail& operator=(WalBufferTail&&) noexcept = default;

  std::uint64_t offset() const { return offset_; }
  std::uint64_t size() const { return size_; }
  base::Bytes to_bytes() const;

 private:
  friend class WalBuffer;
  std::vector<WalBuffer::Segment> segments_;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace quorvel::capture
