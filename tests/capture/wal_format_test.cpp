/*
 * Feeds WAL bytes to the header and frame parsers and checks which input they accept and which
 * message a refusal carries. The bytes come from a WAL that SQLite itself wrote and from
 * WalBuilder, and the tests then change single bytes of them. Checksums form a chain: the one
 * stored in the header starts it, and each parsed frame returns the value the next frame is
 * checked against, so frames have to be parsed in order from the first. With validation off, a
 * wrong checksum is accepted.
 */
#include "capture/wal_format.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "sqlite3.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"
#include "wal_test_support.h"

namespace quorvel::capture::test {
namespace {

using base::ErrorKind;

base::Result<> parse_all(const base::Bytes& wal, bool validate) {
  QV_ASSIGN_OR_RETURN(WalHeader header, wal_parse_header(wal, validate));
  WalChecksum running = header.stored_checksum;
  // Only whole frames are parsed; a shorter rest at the end is ignored.
  for (std::uint64_t o = 32; o + kFrame <= wal.size(); o += kFrame) {
    QV_ASSIGN_OR_RETURN(WalFrame frame, wal_capture_parse_frame(base::ByteView(wal).subspan(o, kFrame),
                                                                header, running, validate));
    running = frame.checksum;
  }
  return {};
}

TEST(WalFormatTest, ReadsTheWalThatSqliteWrites) {
  quorvel::testing::TempDir dir;
  const std::string path = dir.path() + "/db.sqlite";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The page size has to be set before WAL mode, which fixes it. Automatic checkpoints are off so
  // that the frames stay in the log.
  const char* sql =
      "PRAGMA page_size=65536; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
      "CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(100000)); INSERT INTO t VALUES (2);";
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // Read while the connection is open, since closing the last one checkpoints and removes the WAL
  // file.
  std::ifstream in(path + "-wal", std::ios::binary);
  base::Bytes wal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  sqlite3_close(db);
  ASSERT_GE(wal.size(), 32 + 3 * kFrame);
  ASSERT_EQ((wal.size() - 32) % kFrame, 0u);
  EXPECT_THAT(parse_all(wal, true), IsOk());
  // One flipped page bit breaks the chain from that frame on.
  wal[32 + 24 + 100] ^= 1;
  EXPECT_THAT(parse_all(wal, true), FailsWith(ErrorKind::ContractViolation, "WAL frame checksum is invalid"));
  EXPECT_THAT(parse_all(wal, false), IsOk());
}

TEST(WalFormatTest, ChecksumsFollowTheMagicsByteOrder) {
  for (bool big_endian : {false, true}) {
    WalBuilder builder(big_endian);
    base::Bytes wal = builder.header();
    base::Bytes frame = builder.frame(1, 1, test_page(7, 1));
    wal.insert(wal.end(), frame.begin(), frame.end());
    EXPECT_THAT(parse_all(wal, true), IsOk()) << big_endian;
    // The same bytes read under the other magic fail the header checksum.
    base::Bytes swapped = wal;
    // The last byte of the magic selects the checksum byte order: 0x83 for big-endian, 0x82 for
    // little-endian.
    swapped[3] = big_endian ? 0x82 : 0x83;
    EXPECT_THAT(wal_parse_header(swapped, true),
                FailsWith(ErrorKind::ContractViolation, "WAL header checksum is invalid"));
    EXPECT_THAT(wal_parse_header(swapped, false), IsOk());
  }
}

TEST(WalFormatTest, RefusesMalformedHeadersAndFrames) {
  WalBuilder builder;
  const base::Bytes good = builder.header();
  const base::Bytes frame = builder.frame(1, 1, test_page(1));
  struct Case {
    std::size_t offset;
    std::uint8_t value;
    const char* message;
  };
  // A bad field must be reported before the checksum, which these changes also break. Byte 9 holds
  // the only set bit of 65,536 in the big-endian page size, so clearing it gives 0; byte 16 is in
  // the salt, where only the checksum shows the change.
  const Case header_cases[] = {
      {0, 0x00, "WAL header has an unrecognized magic number"},
      {7, 0x00, "WAL header has an unsupported format version"},
      {9, 0x00, "WAL header does not use 65,536-byte pages"},
      {16, 0xff, "WAL header checksum is invalid"},
  };
  for (const Case& c : header_cases) {
    base::Bytes bytes = good;
    bytes[c.offset] = c.value;
    EXPECT_THAT(wal_parse_header(bytes, true), FailsWith(ErrorKind::ContractViolation, c.message));
  }
  EXPECT_THAT(wal_parse_header(base::ByteView(good).first(31), true),
              FailsWith(ErrorKind::ContractViolation, "WAL header is incomplete"));

  auto header = wal_parse_header(good, true);
  ASSERT_TRUE(header.has_value());
  const Case frame_cases[] = {
      {3, 0x00, "WAL frame page number must be positive"},
      {8, 0x00, "WAL frame salts do not match its header"},
      {15, 0x00, "WAL frame salts do not match its header"},
      {16, 0x00, "WAL frame checksum is invalid"},
      {4000, 0x42, "WAL frame checksum is invalid"},
  };
  for (const Case& c : frame_cases) {
    base::Bytes bytes = frame;
    bytes[c.offset] = c.value;
    EXPECT_THAT(wal_capture_parse_frame(bytes, *header, header->stored_checksum, true),
                FailsWith(ErrorKind::ContractViolation, c.message))
        << c.offset;
  }
  auto parsed = wal_capture_parse_frame(frame, *header, header->stored_checksum, true);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->page_number, 1u);
  EXPECT_EQ(parsed->commit_size, 1u);
  EXPECT_EQ(parsed->page.size(), kPage);
}

TEST(WalFormatTest, FrameOffsetOverflowIsRefused) {
  EXPECT_THAT(wal_frame_offset(3), ::testing::Optional(32 + 3 * kFrame));
  // The quotient plus one is the smallest index whose product with kFrame no longer fits in 64
  // bits.
  EXPECT_THAT(wal_frame_offset(~std::uint64_t{0} / kFrame + 1),
              FailsWith(ErrorKind::ContractViolation, "WAL frame offset overflowed"));
}

}  // namespace
}  // namespace quorvel::capture::test
