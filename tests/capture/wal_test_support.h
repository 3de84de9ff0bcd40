// Helpers of the WAL capture tests: a builder of SQLite WAL bytes (header and frames
// with their running checksum in either byte order), and a fixture that attaches WAL
// captures to branches of the "wal-exclusive-v1" profile sharing one SharedWalState.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "capture/wal_capture.h"
#include "capture_test_fixture.h"
#include "capture_test_support.h"
#include "support/result_matchers.h"
#include "values/domain.h"

namespace quorvel::capture::test {

using ::quorvel::testing::FailsWith;
using ::quorvel::testing::IsOk;

inline constexpr std::uint64_t kFrame = 65560;

inline std::uint64_t frame_offset(std::uint64_t index) { return 32 + index * kFrame; }

// A page filled with one byte, its first 8 bytes marking the page number.
inline base::Bytes test_page(std::uint8_t fill, std::uint32_t tag = 0) {
  base::Bytes page(kPage, fill);
  page[0] = static_cast<std::uint8_t>(tag >> 24);
  page[1] = static_cast<std::uint8_t>(tag >> 16);
  page[2] = static_cast<std::uint8_t>(tag >> 8);
  page[3] = static_cast<std::uint8_t>(tag);
  return page;
}

// Builds WAL bytes the way SQLite's wal.c does, independently of the capture's
// parser: words read in the magic's byte order, s1 += x0 + s2, s2 += x1 + s1.
class WalBuilder {
 public:
  explicit WalBuilder(bool big_endian = true, std::uint32_t salt1 = 0x11223344,
                      std::uint32_t salt2 = 0x55667788, std::uint32_t sequence = 0)
      : big_endian_(big_endian), salt1_(salt1), salt2_(salt2), sequence_(sequence) {}

  base::Bytes header() {
    base::Bytes out;
    base::put_u32_be(out, big_endian_ ? 0x377f0683 : 0x377f0682);
    base::put_u32_be(out, 3007000);
    base::put_u32_be(out, 65536);
    base::put_u32_be(out, sequence_);
    base::put_u32_be(out, salt1_);
    base::put_u32_be(out, salt2_);
    s1_ = 0;
    s2_ = 0;
    continue_sum(out);
    base::put_u32_be(out, s1_);
    base::put_u32_be(out, s2_);
    return out;
  }

  // The next frame, continuing the running checksum over header bytes 0..7 and the page.
  base::Bytes frame(std::uint32_t page_number, std::uint32_t commit_size, const base::Bytes& page) {
    base::Bytes out;
    base::put_u32_be(out, page_number);
    base::put_u32_be(out, commit_size);
    continue_sum(out);
    continue_sum(page);
    base::put_u32_be(out, salt1_);
    base::put_u32_be(out, salt2_);
    base::put_u32_be(out, s1_);
    base::put_u32_be(out, s2_);
    out.insert(out.end(), page.begin(), page.end());
    return out;
  }

  // Rewinds the running checksum, e.g. to rewrite a frame in place.
  void set_running(std::uint32_t s1, std::uint32_t s2) { s1_ = s1; s2_ = s2; }
  std::pair<std::uint32_t, std::uint32_t> running() const { return {s1_, s2_}; }

 private:
  std::uint32_t word(const std::uint8_t* p) const {
    return big_endian_ ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                          std::uint32_t{p[2]} << 8 | p[3])
                       : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 |
                          std::uint32_t{p[1]} << 8 | p[0]);
  }
  void continue_sum(base::ByteView bytes) {
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      s1_ += word(bytes.data() + i) + s2_;
      s2_ += word(bytes.data() + i + 4) + s1_;
    }
  }

  bool big_endian_;
  std::uint32_t salt1_, salt2_, sequence_;
  std::uint32_t s1_ = 0, s2_ = 0;
};

// One branch of the WAL profile per capture, all sharing one SharedWalState.
class WalCaptureTest : public ::testing::Test {
 protected:
  std::unique_ptr<WalCapture> attach(bool validation = true) {
    fixtures_.push_back(std::make_unique<CaptureBranchFixture>(values::EngineProfile::WalExclusiveV1));
    auto capture = wal_capture_attach(fixtures_.back()->open_access(), validation, state_);
    EXPECT_TRUE(capture.has_value()) << base::to_string(capture.error());
    if (!capture) return nullptr;
    return std::move(*capture);
  }

  // Writes `bytes` at `offset` in a fresh transaction bracket with one statement.
  static void begin_with_statement(WalCapture& capture, std::string sql = "INSERT INTO t VALUES (1)") {
    ASSERT_THAT(capture.begin_transaction_bracket(), IsOk());
    ASSERT_THAT(capture.record_statement(statement(std::move(sql))), IsOk());
  }

  static std::vector<values::LocalCommit> outbox(WalCapture& capture) {
    return CaptureBranchFixture::outbox(capture.branch);
  }

  std::shared_ptr<SharedWalState> state_ = SharedWalState::create();
  std::vector<std::unique_ptr<CaptureBranchFixture>> fixtures_;
};

}  // namespace quorvel::capture::test
