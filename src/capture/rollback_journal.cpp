// Rollback journal (SQLite's "-journal" file), as SQLite's pager writes it; integers
// are big-endian:
//
//   Journal header, at offset 0 (and again at every sector-aligned header offset
//   when a transaction writes several segments), padded to the sector size:
//     0..7    magic d9 d5 05 f9 20 a1 63 d7; written as zeros first and filled in
//             when the journal is synced, so a header without magic is not valid
//     8..11   record count (0xffffffff: records run to the end of the file)
//     12..15  checksum nonce (random)
//     16..19  database size in pages before the transaction
//     20..23  sector size
//     24..27  page size
//     28..    a super-journal name block may follow in the first header segment
//   Page records, after the header, one per original page:
//     4 bytes page number (1-based), page-size bytes original content,
//     4 bytes checksum (nonce plus every 200th byte of the page)
//
// The capture never interprets records: SQLite reads back what it wrote when it
// rolls back. What the capture must recognise is the journal's invalidation, the
// moment SQLite considers the transaction committed; SQLite produces three forms,
// one per journal mode:
//   DELETE    the journal file is deleted (xDelete of the journal path);
//   TRUNCATE  the journal is truncated to 0 bytes (xTruncate with size 0);
//   PERSIST   the first 28 header bytes are overwritten with zeros (one xWrite of 28
//             zero bytes at offset 0 over a journal of at least 28 bytes); with
//             journal_size_limit 0 SQLite truncates to 0 instead.
// A header that SQLite writes at the start of a transaction is never all zero in its
// first 28 bytes (sector and page size are nonzero), so the zeroed form is
// unambiguous.
//
// Database header, the first 100 bytes of page 1 of the main file; fields read:
//     0..15   "SQLite format 3" followed by a zero byte
//     24..27  file change counter
//     28..31  database size in pages ("in-header database size")
//     92..95  version-valid-for number: the change counter at which the size field
//             was last written; the size is valid only when both are equal
#include "capture/rollback_journal.h"

#include <algorithm>
#include <cstring>

namespace quorvel::capture {

namespace {

constexpr char kDatabaseMagic[16] = "SQLite format 3";  // 15 characters and a zero byte

}  // namespace

bool journal_header_zeroed(std::uint64_t offset, base::ByteView journal) {
  if (offset != 0 || journal.size() < kJournalHeaderSize) return false;
  return std::all_of(journal.begin(), journal.begin() + kJournalHeaderSize,
                     [](std::uint8_t byte) { return byte == 0; });
}

std::optional<DatabaseHeader> parse_database_header(base::ByteView page) {
  if (page.size() < kDatabaseHeaderReadSize) return std::nullopt;
  if (std::memcmp(page.data(), kDatabaseMagic, sizeof(kDatabaseMagic)) != 0) return std::nullopt;
  DatabaseHeader header;
  header.change_counter = base::get_u32_be(page.data() + 24);
  header.database_size = base::get_u32_be(page.data() + 28);
  header.version_valid_for = base::get_u32_be(page.data() + 92);
  return header;
}

bool database_header_size_is_valid(const DatabaseHeader& header) {
  return header.change_counter == header.version_valid_for && header.database_size != 0;
}

}  // namespace quorvel::capture
