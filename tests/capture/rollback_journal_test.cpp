/*
 * Checks the two decisions that rest on raw bytes, whether a journal write zeroes the header and
 * what a database page's header says about its size, by feeding them small buffers at the edges.
 */
#include "capture/rollback_journal.h"

#include <gtest/gtest.h>

#include "rollback_test_support.h"

namespace quorvel::capture::test {
namespace {

TEST(RollbackJournalTest, ZeroedHeaderForms) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    base::Bytes journal;
    bool zeroed;
  };
  base::Bytes tail_set(28, 0);
  tail_set[27] = 1;
  // The first 28 bytes decide: nonzero bytes after them do not matter, while a single 1 in byte 27
  // does.
  const Case cases[] = {
      {"28 zero bytes", 0, base::Bytes(28, 0), true},
      {"longer journal, zero header", 0, [] { base::Bytes j(600, 7); std::fill_n(j.begin(), 28, 0); return j; }(), true},
      {"27 bytes only", 0, base::Bytes(27, 0), false},
      {"byte 27 set", 0, tail_set, false},
      {"write not at offset 0", 28, base::Bytes(56, 0), false},
      {"SQLite's unsynced header", 0, journal_header(), false},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_EQ(journal_header_zeroed(test_case.offset, test_case.journal), test_case.zeroed);
  }
}

TEST(RollbackJournalTest, DatabaseHeaderFields) {
  auto header = parse_database_header(header_page(5, 9, 9));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(*header, (DatabaseHeader{9, 5, 9}));
  EXPECT_TRUE(database_header_size_is_valid(*header));
  // The size is invalid when the first and third fields differ, as 9 and 8 do, or when the page
  // count is zero.
  EXPECT_FALSE(database_header_size_is_valid(DatabaseHeader{9, 5, 8}));
  EXPECT_FALSE(database_header_size_is_valid(DatabaseHeader{9, 0, 9}));

  base::Bytes short_page = header_page(5);
  // The last field read occupies bytes 92 to 95, so 95 bytes are one too few.
  short_page.resize(95);
  EXPECT_FALSE(parse_database_header(short_page).has_value());
  base::Bytes bad_magic = header_page(5);
  bad_magic[15] = '!';
  EXPECT_FALSE(parse_database_header(bad_magic).has_value());
  EXPECT_FALSE(parse_database_header(page_of(0)).has_value());
}

}  // namespace
}  // namespace quorvel::capture::test
