// The segmented in-memory WAL. Segment layout, by absolute WAL offset:
//   segment 0        bytes [0, 32)                      the WAL header
//   segment k >= 1   bytes [32 + (k-1) × 65,560, 32 + k × 65,560)   frame k - 1
// Each segment is allocated with its full capacity (32 or 65,560 bytes); the buffer
// owns exactly the segments that cover [0, size). Bytes of the last segment past
// `size` are unspecified and are zeroed or written before they come into range.
#include "capture/wal_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "capture/wal_format.h"

namespace quorvel::capture {

namespace {

constexpr std::uint64_t kHeader = kWalHeaderSize;
constexpr std::uint64_t kFrame = kWalFrameSize;

// Offsets 0 to 31 give 0, 32 to 65,591 give 1, and 65,592 gives 2.
std::uint64_t segment_index(std::uint64_t offset) {
  return offset < kHeader ? 0 : 1 + (offset - kHeader) / kFrame;
}
std::uint64_t segment_start(std::uint64_t index) {
  return index == 0 ? 0 : kHeader + (index - 1) * kFrame;
}
std::uint64_t segment_capacity(std::uint64_t index) { return index == 0 ? kHeader : kFrame; }
// The number of segments that cover [0, size).
std::size_t segments_for(std::uint64_t size) {
  // Goes by the last byte covered, not by the end: size 32 needs one segment, size 33 needs two.
  // Zero is split off because `size - 1` would wrap.
  return size == 0 ? 0 : static_cast<std::size_t>(segment_index(size - 1) + 1);
}

// Calls f(segment index, offset within the segment, byte count, position within the
// range) for each per-segment piece of [offset, offset + length).
template <class F>
void for_each_piece(std::uint64_t offset, std::uint64_t length, F&& f) {
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t at = offset + done;
    const std::uint64_t index = segment_index(at);
    const std::uint64_t within = at - segment_start(index);
    // Each piece stops at the segment's end or the range's end, whichever is nearer. Offset 30
    // with length 10 gives 2 bytes at 30 in segment 0, then 8 bytes at 0 in segment 1, at range
    // position 2.
    const std::uint64_t n = std::min(segment_capacity(index) - within, length - done);
    f(static_cast<std::size_t>(index), within, n, done);
    done += n;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// WalBuffer

WalBuffer::WalBuffer(const WalBuffer& other) : size_(other.size_) {
  segments_.reserve(other.segments_.size());
  for (std::size_t k = 0; k < other.segments_.size(); ++k) {
    // The last segment may be partly in range; only its valid bytes are copied, as the rest are
    // unspecified. The subtraction can't wrap, because every segment held starts below `size_`.
    const std::uint64_t valid = std::min(segment_capacity(k), size_ - segment_start(k));
    Segment segment = std::make_unique_for_overwrite<std::uint8_t[]>(segment_capacity(k));
    std::memcpy(segment.get(), other.segments_[k].get(), valid);
    segments_.push_back(std::move(segment));
  }
}

WalBuffer& WalBuffer::operator=(const WalBuffer& other) {
  if (this == &other) return *this;
  // The copy is built first, so a failed allocation leaves this buffer as it was. Its own spare
  // list is kept.
  WalBuffer copy(other);
  segments_ = std::move(copy.segments_);
  size_ = copy.size_;
  return *this;
}

void WalBuffer::write(std::uint64_t offset, base::ByteView bytes) {
  if (bytes.empty()) return;
  const std::uint64_t end = offset + bytes.size();
  // Only the gap gets zeroed: with size 100, a write of 10 bytes at 200 zeroes 100 to 199 and
  // grows to 210. A write that starts inside the buffer leaves no gap.
  if (end > size_) grow(end, offset);
  for_each_piece(offset, bytes.size(),
                 [&](std::size_t index, std::uint64_t within, std::uint64_t n, std::uint64_t pos) {
                   std::memcpy(segments_[index].get() + within, bytes.data() + pos, n);
                 });
}

std::uint64_t WalBuffer::read_into(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Also keeps `size_ - offset` below from wrapping.
  if (offset >= size_) return 0;
  const std::uint64_t n = std::min<std::uint64_t>(out.size(), size_ - offset);
  for_each_piece(offset, n,
                 [&](std::size_t index, std::uint64_t within, std::uint64_t count, std::uint64_t pos) {
                   std::memcpy(out.data() + pos, segments_[index].get() + within, count);
                 });
  return n;
}

base::Bytes WalBuffer::read(std::uint64_t offset, std::uint64_t length) const {
  const std::uint64_t n = offset < size_ ? std::min(length, size_ - offset) : 0;
  base::Bytes out(n);
  read_into(offset, out);
  return out;
}

void WalBuffer::resize(std::uint64_t size) {
  if (size > size_) {
    // Passing `size` as the write position zeroes all the new bytes, since no write follows to
    // fill them.
    grow(size, size);
  } else if (size < size_) {
    shrink(size);
  }
}

void WalBuffer::clear() {
  // Swapping with an empty vector gives back the vector's own storage too, which vector::clear()
  // would keep.
  std::vector<Segment>().swap(segments_);
  std::vector<Segment>().swap(spares_);
  size_ = 0;
}

base::ByteView WalBuffer::header() const {
  if (segments_.empty()) return {};
  return base::ByteView(segments_[0].get(), std::min(size_, kHeader));
}

std::optional<base::ByteView> WalBuffer::frame(std::uint64_t index) const {
  // The first test keeps `size() - 2` from wrapping, and comparing `index` before adding to it
  // keeps a huge index from overflowing.
  if (segments_.size() < 2 || index > segments_.size() - 2) return std::nullopt;
  const std::uint64_t segment = index + 1;
  // The last segment exists as soon as one byte of its frame does. Frame 0 is answered from size
  // 65,592 on, not at 65,591.
  if (segment_start(segment) + kFrame > size_) return std::nullopt;
  return base::ByteView(segments_[segment].get(), kFrame);
}

base::Bytes WalBuffer::to_bytes() const { return read(0, size_); }

std::optional<WalBufferTail> WalBuffer::split_off(std::uint64_t offset, std::uint64_t keep) {
  if (!is_segment_start(offset) || offset > size_) return std::nullopt;
  const std::size_t first = static_cast<std::size_t>(segment_index(offset));
  WalBufferTail tail;
  tail.offset_ = offset;
  tail.size_ = std::min(keep, size_ - offset);
  // A `keep` that ends inside a segment still takes that whole segment. With three frames (size
  // 196,712), offset 32 and `keep` 65,560, `first` is 1 and `tail_end` is 2: segment 1 moves to
  // the tail, segments 3 and 2 are recycled.
  const std::size_t tail_end = segments_for(offset + tail.size_);
  // The one allocation that can throw comes before any segment is moved, so a failure leaves the
  // buffer whole.
  tail.segments_.reserve(tail_end > first ? tail_end - first : 0);
  for (std::size_t k = first; k < tail_end; ++k) tail.segments_.push_back(std::move(segments_[k]));
  for (std::size_t k = segments_.size(); k > tail_end; --k) recycle(k - 1, std::move(segments_[k - 1]));
  // Drops the slots whose pointers were moved out above.
  segments_.resize(first);
  size_ = offset;
  return tail;
}

bool WalBuffer::append(WalBufferTail&& tail) {
  if (tail.offset_ != size_ || !is_segment_start(size_)) return false;
  // Reserving first means the pushes below can't fail halfway and leave segments split between the
  // two.
  segments_.reserve(segments_.size() + tail.segments_.size());
  for (Segment& segment : tail.segments_) segments_.push_back(std::move(segment));
  size_ += tail.size_;
  // The tail ends up empty, so its size no longer claims bytes it doesn't own.
  tail.segments_.clear();
  tail.size_ = 0;
  return true;
}

std::uint64_t WalBuffer::segment_start_at_or_after(std::uint64_t offset) {
  if (offset == 0) return 0;
  if (offset <= kHeader) return kHeader;
  // Offset 33 lies 1 byte into frame 0, so 65,559 is added and the answer is 65,592.
  const std::uint64_t rest = (offset - kHeader) % kFrame;
  return rest == 0 ? offset : offset + (kFrame - rest);
}

bool WalBuffer::is_segment_start(std::uint64_t offset) {
  return offset == 0 || (offset >= kHeader && (offset - kHeader) % kFrame == 0);
}

void WalBuffer::grow(std::uint64_t new_size, std::uint64_t written_from) {
  const std::uint64_t old_size = size_;
  // Segments come before the size: if allocation throws, `size_` still matches what is held.
  add_segments(segments_for(new_size));
  size_ = new_size;
  // Needed even within a segment already held, because neither new nor reused memory is zeroed and
  // a shrink leaves old bytes behind. Cutting 100 to 50 and growing to 80 must zero 50 to 79.
  fill_zero(old_size, std::min(written_from, new_size));
}

void WalBuffer::shrink(std::uint64_t new_size) {
  // The segment that holds the new end stays, with its bytes past `new_size` untouched; grow()
  // deals with them later.
  const std::size_t keep = segments_for(new_size);
  while (segments_.size() > keep) {
    recycle(segments_.size() - 1, std::move(segments_.back()));
    segments_.pop_back();
  }
  size_ = new_size;
}

void WalBuffer::add_segments(std::size_t count) {
  if (count <= segments_.size()) return;
  // Reserve first and allocate into a side list, so that a failed allocation leaves
  // the buffer as it was.
  if (count > segments_.capacity()) segments_.reserve(std::max(count, 2 * segments_.capacity()));
  std::vector<Segment> fresh;
  fresh.reserve(count - segments_.size());
  for (std::size_t k = segments_.size(); k < count; ++k) fresh.push_back(take_segment(k));
  for (Segment& segment : fresh) segments_.push_back(std::move(segment));
}

WalBuffer::Segment WalBuffer::take_segment(std::size_t index) {
  // Spares all have frame capacity, so any of them fits any frame; the 32-byte header segment is
  // allocated on its own. A spare still holds its old bytes.
  if (index > 0 && !spares_.empty()) {
    Segment segment = std::move(spares_.back());
    spares_.pop_back();
    return segment;
  }
  return std::make_unique_for_overwrite<std::uint8_t[]>(segment_capacity(index));
}

void WalBuffer::recycle(std::size_t index, Segment segment) {
  // `segment` is taken by value, so returning without storing it frees it. Segment 0 is too small
  // to serve as a frame.
  if (index == 0 || spares_.size() >= kMaxSpareSegments) return;  // freed here
  if (spares_.capacity() == 0) {
    // Shrinking never fails: without room for the spare list the segment is freed.
    try {
      spares_.reserve(kMaxSpareSegments);
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  // Room for the full list was reserved at once, so this push doesn't allocate.
  spares_.push_back(std::move(segment));
}

void WalBuffer::fill_zero(std::uint64_t from, std::uint64_t to) {
  // An empty or reversed range is normal, as when a write starts before the old end; without this
  // test `to - from` would wrap.
  if (from >= to) return;
  for_each_piece(from, to - from,
                 [&](std::size_t index, std::uint64_t within, std::uint64_t n, std::uint64_t) {
                   std::memset(segments_[index].get() + within, 0, n);
                 });
}

// ---------------------------------------------------------------------------
// WalBufferTail

base::Bytes WalBufferTail::to_bytes() const {
  base::Bytes out(size_);
  // Pieces are numbered by absolute WAL offset while the tail's vector starts at 0. For a tail
  // detached at 65,592 `first` is 2, so segment 2 is found at `segments_[0]`.
  const std::uint64_t first = segment_index(offset_);
  for_each_piece(offset_, size_,
                 [&](std::size_t index, std::uint64_t within, std::uint64_t n, std::uint64_t pos) {
                   std::memcpy(out.data() + pos, segments_[index - first].get() + within, n);
                 });
  return out;
}

}  // namespace quorvel::capture
