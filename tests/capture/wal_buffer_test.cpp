// The segmented in-memory WAL against a flat byte array: writes, reads and resizes at
// odd offsets across segment boundaries, frame views, spare segments, detaching and
// re-attaching tails.
#include "capture/wal_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quorvel::capture::test {
namespace {

// The 24-byte frame header plus a 65,536-byte page, the two writes that the first sequence case
// uses for each frame.
constexpr std::uint64_t kFrame = 65560;
// The buffer's segments are the 32-byte header and then one per frame, so frame 0 starts at 32,
// frame 1 at 65,592 and frame 2 at 131,152.
constexpr std::uint64_t frame_start(std::uint64_t index) { return 32 + index * kFrame; }

// Byte i is seed + 7i + 1 modulo 256. Two different seeds differ at every index, so bytes left
// from an earlier write show up. Neighbouring frames of one pattern are also shifted against each
// other: 65,560 is 24 modulo 256, which moves the value by 168, so swapped frames do not compare
// equal.
base::Bytes pattern(std::uint64_t length, std::uint8_t seed) {
  base::Bytes out(length);
  for (std::uint64_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + 1);
  return out;
}

// The reference: a flat array with the same operations.
struct FlatModel {
  base::Bytes bytes;
  void write(std::uint64_t offset, base::ByteView data) {
    // Returning before the resize keeps an empty write past the end from growing the array: after
    // ten bytes, a write of none at 500 leaves the size at ten.
    if (data.empty()) return;
    if (offset + data.size() > bytes.size()) bytes.resize(offset + data.size(), 0);
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  base::Bytes read(std::uint64_t offset, std::uint64_t length) const {
    if (offset >= bytes.size()) return {};
    const std::uint64_t n = std::min<std::uint64_t>(length, bytes.size() - offset);
    return base::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       bytes.begin() + static_cast<std::ptrdiff_t>(offset + n));
  }
};

void expect_same(const WalBuffer& buffer, const FlatModel& model, const std::string& where) {
  ASSERT_EQ(buffer.size(), model.bytes.size()) << where;
  EXPECT_EQ(buffer.empty(), model.bytes.empty()) << where;
  EXPECT_TRUE(buffer.to_bytes() == model.bytes) << where;
  EXPECT_TRUE(std::equal(buffer.header().begin(), buffer.header().end(), model.bytes.begin()))
      << where;
  EXPECT_EQ(buffer.header().size(), std::min<std::uint64_t>(32, model.bytes.size())) << where;
  // The bound goes far enough to include the first frame that is not complete. With an empty
  // model, frame 0 at 32 is still below 65,560 and must be absent; with a size of exactly
  // frame_start(2), frames 0 and 1 must be present and frame 2 absent.
  for (std::uint64_t i = 0; frame_start(i) < model.bytes.size() + kFrame; ++i) {
    const std::optional<base::ByteView> frame = buffer.frame(i);
    const bool complete = frame_start(i) + kFrame <= model.bytes.size();
    ASSERT_EQ(frame.has_value(), complete) << where << " frame " << i;
    if (complete) {
      EXPECT_TRUE(std::equal(frame->begin(), frame->end(),
                             model.bytes.begin() + static_cast<std::ptrdiff_t>(frame_start(i))))
          << where << " frame " << i;
    }
  }
}

enum class Op { write, resize, clear };
struct Step {
  Op op;
  std::uint64_t offset = 0;  // write offset, or the new size
  std::uint64_t length = 0;
};

struct SequenceCase {
  std::string name;
  std::vector<Step> steps;
};

TEST(WalBufferTest, SequencesMatchAFlatArray) {
  // Each case starts from an empty buffer. In the segment-end case the first write covers bytes 10
  // to 31 and so fills the header to its last byte; the second starts at 31 and ends at 31 +
  // 65,561 = 65,592, the start of frame 1. In the stale-bytes case the size falls to 65,597 and a
  // write at 131,161 reopens the gap between them, which must read as zeros although the pattern
  // was there before.
  const std::vector<SequenceCase> cases = {
      {"header then frames in two writes each",
       {{Op::write, 0, 32}, {Op::write, 32, 24}, {Op::write, 56, 65536},
        {Op::write, frame_start(1), 24}, {Op::write, frame_start(1) + 24, 65536}}},
      {"one write across the header and two frames", {{Op::write, 5, 2 * kFrame + 100}}},
      {"gap before the first write reads as zeros", {{Op::write, frame_start(2) + 17, 40}}},
      {"write that ends exactly at a segment end", {{Op::write, 10, 22}, {Op::write, 31, kFrame + 1}}},
      {"partial frame at the end, then completed",
       {{Op::write, 0, frame_start(1) + 10}, {Op::write, frame_start(1) + 10, kFrame - 10}}},
      {"overwrite inside without growing",
       {{Op::write, 0, frame_start(3)}, {Op::write, frame_start(1) - 3, 9}, {Op::write, 0, 1}}},
      {"truncate mid-frame, then grow with a gap: stale bytes are not seen",
       {{Op::write, 0, frame_start(3)}, {Op::resize, frame_start(1) + 5}, {Op::write, frame_start(2) + 9, 3}}},
      {"truncate mid-frame, then grow by resize", {{Op::write, 0, frame_start(2)}, {Op::resize, 40}, {Op::resize, frame_start(2) + 1}}},
      {"truncate into the header, then write past the end",
       {{Op::write, 0, frame_start(1)}, {Op::resize, 7}, {Op::write, 20, 30}}},
      {"truncate to zero and write again", {{Op::write, 3, 100}, {Op::resize, 0}, {Op::write, 50, 10}}},
      {"clear and write again", {{Op::write, 0, frame_start(2)}, {Op::clear}, {Op::write, 33, 1}}},
      {"empty write past the end changes nothing", {{Op::write, 0, 10}, {Op::write, 500, 0}}},
      {"resize to the same size", {{Op::write, 0, 100}, {Op::resize, 100}}},
  };
  for (const SequenceCase& c : cases) {
    WalBuffer buffer;
    FlatModel model;
    std::uint8_t seed = 0;
    for (const Step& step : c.steps) {
      switch (step.op) {
        case Op::write: {
          const base::Bytes data = pattern(step.length, seed++);
          buffer.write(step.offset, data);
          model.write(step.offset, data);
          break;
        }
        case Op::resize:
          buffer.resize(step.offset);
          model.bytes.resize(step.offset, 0);
          break;
        case Op::clear:
          buffer.clear();
          model.bytes.clear();
          break;
      }
      expect_same(buffer, model, c.name);
    }
  }
}

// Offsets drawn around segment boundaries, where the splitting logic can go wrong.
std::uint64_t near_boundary(std::mt19937_64& random, std::uint64_t frames) {
  const std::uint64_t frame = random() % (frames + 1);
  // From 40 bytes before the frame start to 40 after it. For frame 0 that is -8 to 72, which
  // covers the whole header; the arithmetic is signed so that negative values clamp to 0 instead
  // of wrapping.
  const std::int64_t delta = static_cast<std::int64_t>(random() % 81) - 40;
  const std::int64_t at = static_cast<std::int64_t>(frame_start(frame)) + delta;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, at));
}

TEST(WalBufferTest, RandomOperationsMatchAFlatArray) {
  std::mt19937_64 random(20240611);
  WalBuffer buffer;
  FlatModel model;
  for (int i = 0; i < 400; ++i) {
    const std::string where = "step " + std::to_string(i);
    const std::uint64_t choice = random() % 10;
    if (choice < 6) {
      const std::uint64_t offset = near_boundary(random, 5);
      const std::uint64_t length =
          random() % 3 == 0 ? random() % (2 * kFrame) : random() % 100;
      const base::Bytes data = pattern(length, static_cast<std::uint8_t>(i));
      buffer.write(offset, data);
      model.write(offset, data);
    } else if (choice < 9) {
      const std::uint64_t size = near_boundary(random, 5);
      buffer.resize(size);
      model.bytes.resize(size, 0);
    } else {
      const std::uint64_t offset = near_boundary(random, 5);
      const std::uint64_t length = random() % (kFrame + 100);
      EXPECT_TRUE(buffer.read(offset, length) == model.read(offset, length)) << where;
      // The fill value shows how far read_into writes: bytes after the returned count must still
      // be 0xee, and with an offset past the end that is the whole output.
      base::Bytes out(length, 0xee);
      const std::uint64_t n = buffer.read_into(offset, out);
      const base::Bytes expected = model.read(offset, length);
      ASSERT_EQ(n, expected.size()) << where;
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << where;
      EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(),
                              [](std::uint8_t b) { return b == 0xee; }))
          << where;
    }
    expect_same(buffer, model, where);
    // A failed ASSERT in expect_same returns only from that helper, so the loop has to stop here;
    // once the two states differ, later steps would mostly repeat the mismatch.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(WalBufferTest, FrameViewsNeedACompleteFrame) {
  WalBuffer buffer;
  EXPECT_TRUE(buffer.header().empty());
  EXPECT_FALSE(buffer.frame(0).has_value());
  buffer.write(0, pattern(20, 1));
  EXPECT_EQ(buffer.header().size(), 20u);
  buffer.write(0, pattern(frame_start(2) - 1, 2));
  EXPECT_EQ(buffer.header().size(), 32u);
  ASSERT_TRUE(buffer.frame(0).has_value());
  EXPECT_EQ(buffer.frame(0)->size(), kFrame);
  EXPECT_FALSE(buffer.frame(1).has_value());  // one byte short
  // In 64-bit arithmetic the start of this frame wraps to 2^64 - 65,528 and its end to 32, which
  // would look like an end inside the buffer. The index has to be refused before such a sum is
  // relied on.
  EXPECT_FALSE(buffer.frame(UINT64_MAX).has_value());
  buffer.write(frame_start(2) - 1, pattern(1, 3));
  EXPECT_TRUE(buffer.frame(1).has_value());
}

TEST(WalBufferTest, TruncationKeepsAFewSpareSegmentsAndClearFreesThem) {
  WalBuffer buffer;
  buffer.write(0, pattern(frame_start(100), 4));
  EXPECT_EQ(buffer.segment_count(), 101u);
  buffer.resize(frame_start(10) + 1);
  // The header, ten whole frames and one byte of the eleventh make 12 segments. The cut releases
  // 89, of which only kMaxSpareSegments are kept.
  EXPECT_EQ(buffer.segment_count(), 12u);
  EXPECT_EQ(buffer.spare_count(), WalBuffer::kMaxSpareSegments);
  // Growth takes spares first; their stale bytes are zeroed where the gap needs it.
  buffer.resize(frame_start(20));
  // A size of frame_start(20) takes 21 segments, nine more than before, and all nine come from the
  // spares. Frame 15 lies wholly in one of them.
  EXPECT_EQ(buffer.spare_count(), WalBuffer::kMaxSpareSegments - 9);
  EXPECT_TRUE(std::all_of(buffer.frame(15)->begin(), buffer.frame(15)->end(),
                          [](std::uint8_t b) { return b == 0; }));
  buffer.clear();
  EXPECT_EQ(buffer.segment_count(), 0u);
  EXPECT_EQ(buffer.spare_count(), 0u);
  EXPECT_TRUE(buffer.empty());
}

TEST(WalBufferTest, CopiesAreIndependent) {
  WalBuffer buffer;
  buffer.write(7, pattern(kFrame + 50, 5));
  WalBuffer copy = buffer;
  EXPECT_TRUE(copy.to_bytes() == buffer.to_bytes());
  copy.write(10, pattern(3, 9));
  // Cutting the original to one byte must leave the copy at its 65,617 bytes, which a shared state
  // between the two would break.
  buffer.resize(1);
  EXPECT_EQ(copy.size(), 7 + kFrame + 50);
  WalBuffer assigned;
  assigned.write(0, pattern(3, 1));
  assigned = copy;
  EXPECT_TRUE(assigned.to_bytes() == copy.to_bytes());
}

TEST(WalBufferTest, SegmentGeometry) {
  // Offsets round up to the next segment start, and a start maps to itself: 33 is one past the
  // start of frame 0 and goes to 65,592. That is why is_segment_start must hold exactly where the
  // result equals the input.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> at_or_after = {
      {0, 0}, {1, 32}, {32, 32}, {33, frame_start(1)}, {frame_start(1), frame_start(1)},
      {frame_start(1) + 1, frame_start(2)}, {frame_start(7) - 1, frame_start(7)}};
  for (const auto& [offset, expected] : at_or_after) {
    EXPECT_EQ(WalBuffer::segment_start_at_or_after(offset), expected) << offset;
    EXPECT_EQ(WalBuffer::is_segment_start(offset), offset == expected) << offset;
  }
}

TEST(WalBufferTest, ATailDetachesAndComesBackWithoutCopying) {
  struct Case {
    std::string name;
    std::uint64_t offset;
    std::uint64_t keep;
  };
  // Four whole frames and 123 bytes of a fifth, 262,395 bytes in all.
  const std::uint64_t size = frame_start(4) + 123;
  const std::vector<Case> cases = {
      {"the whole buffer", 0, size},
      {"from the first frame", 32, size},
      {"from a middle frame, kept to a partial frame", frame_start(2), kFrame + 9},
      {"empty tail from the last, partial frame", frame_start(4), 0},
  };
  for (const Case& c : cases) {
    WalBuffer buffer;
    const base::Bytes original = pattern(size, 6);
    buffer.write(0, original);
    std::optional<WalBufferTail> tail = buffer.split_off(c.offset, c.keep);
    ASSERT_TRUE(tail.has_value()) << c.name;
    // The length to keep is an upper limit: from offset 32 only 262,363 bytes remain, so a request
    // for the full size is clipped to that.
    const std::uint64_t kept = std::min(c.keep, size - c.offset);
    EXPECT_EQ(buffer.size(), c.offset) << c.name;
    EXPECT_EQ(tail->offset(), c.offset) << c.name;
    EXPECT_EQ(tail->size(), kept) << c.name;
    const base::Bytes expected(original.begin() + static_cast<std::ptrdiff_t>(c.offset),
                               original.begin() + static_cast<std::ptrdiff_t>(c.offset + kept));
    EXPECT_TRUE(tail->to_bytes() == expected) << c.name;

    // The buffer grows over the gap meanwhile; the restore cuts it back first.
    buffer.write(c.offset, pattern(300, 7));
    // std::move is only a cast here: a refused append must leave the tail whole, because the
    // second append below uses the same object.
    EXPECT_FALSE(buffer.append(std::move(*tail))) << c.name;
    EXPECT_EQ(tail->size(), kept) << c.name;
    buffer.resize(c.offset);
    ASSERT_TRUE(buffer.append(std::move(*tail))) << c.name;
    const base::Bytes restored(original.begin(),
                               original.begin() + static_cast<std::ptrdiff_t>(c.offset + kept));
    EXPECT_TRUE(buffer.to_bytes() == restored) << c.name;
  }
}

TEST(WalBufferTest, SplitOffRefusesAnOffsetThatIsNotASegmentStart) {
  WalBuffer buffer;
  buffer.write(0, pattern(frame_start(2), 8));
  EXPECT_FALSE(buffer.split_off(33, 100).has_value());
  EXPECT_FALSE(buffer.split_off(frame_start(3), 100).has_value());  // past the end
  EXPECT_EQ(buffer.size(), frame_start(2));
  WalBufferTail empty;
  buffer.resize(40);
  EXPECT_FALSE(buffer.append(std::move(empty)));  // not at a segment start
  EXPECT_EQ(buffer.size(), 40u);
}

}  // namespace
}  // namespace quorvel::capture::test
