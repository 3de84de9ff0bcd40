// The bytes of SQLite's rollback journal and of the database header, as far as the
// rollback capture reads them. The capture keeps the journal as opaque bytes; it only
// recognises the journal's invalidation and reads page 1's header at the main-file
// sync. Layouts are documented in rollback_journal.cpp.
//
// Pure functions over byte views; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace quorvel::capture {

// Size of a rollback journal header's fields that an invalidation zeroes.
inline constexpr std::size_t kJournalHeaderSize = 28;
// The eight magic bytes of a valid journal header.
inline constexpr std::array<std::uint8_t, 8> kJournalMagic = {0xd9, 0xd5, 0x05, 0xf9,
                                                              0x20, 0xa1, 0x63, 0xd7};
// The database header occupies the first 100 bytes of page 1; the capture reads up
// to the version-valid-for number, which ends at byte 96.
inline constexpr std::size_t kDatabaseHeaderReadSize = 96;

// A write of `written` bytes at offset `offset`, after which the journal holds
// `journal`, zeroed the journal header: the write was at offset 0, the journal is at
// least 28 bytes long and its first 28 bytes are zero. This is how journal_mode=PERSIST
// invalidates a journal (SQLite's zeroJournalHdr).
bool journal_header_zeroed(std::uint64_t offset, base::ByteView journal);

// The header fields of page 1 that the main-file sync checks.
struct DatabaseHeader {
  std::uint32_t change_counter = 0;     // bytes 24..27
  std::uint32_t database_size = 0;      // bytes 28..31, in pages
  std::uint32_t version_valid_for = 0;  // bytes 92..95
  bool operator==(const DatabaseHeader&) const = default;
};

// The header of `page`, when the page is at least 96 bytes long and begins with
// "SQLite format 3\0"; none otherwise.
std::optional<DatabaseHeader> parse_database_header(base::ByteView page);

// A header SQLite wrote in this transaction: its size field is valid (the change
// counter equals the version-valid-for number) and nonzero.
bool database_header_size_is_valid(const DatabaseHeader& header);

}  // namespace quorvel::capture
