// StatementCache keeps a connection's recently finished prepared statements, keyed
// by their exact SQL text, so a statement run again skips SQLite's preparation.
//
// An entry holds a statement that is reset, has no bindings and is in use by
// nobody: taking an entry removes it from the cache, so one statement is never
// handed out twice, and it comes back only when its user releases it. With each
// statement the cache keeps the notes the authorizer took while SQLite prepared
// it (the first write target); only statements whose preparation recorded nothing
// else (no refusal, setting change, context change, pragma, schema or transaction
// action) are admitted, so those notes are the whole verdict. At most kCapacity
// entries are kept; the least recently released one is finalized first.
//
// Owned by its SqliteConnection and used on that connection's owner thread only.
// The owner clears it before the handle closes; the destructor finalizes nothing,
// because a connection released off its owner thread leaves SQLite untouched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/sqlite_authorizer.h"

struct sqlite3_stmt;

namespace quorvel::sqlite {

// One cached statement with the authorizer's notes from its preparation.
struct CachedStatement {
  std::string sql;
  sqlite3_stmt* statement = nullptr;
  std::optional<WriteTarget> first_write_target;
};

class StatementCache {
 public:
  static constexpr std::size_t kCapacity = 16;

  StatementCache() = default;
  StatementCache(StatementCache&& other) noexcept;
  StatementCache& operator=(StatementCache&& other) noexcept;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() = default;

  // Removes and returns the entry for exactly `sql`, if any.
  std::optional<CachedStatement> take(std::string_view sql);
  // Admits a reset statement without bindings as the most recent entry. An entry
  // for the same text already present is finalized, as is the least recent one
  // when the cache is full.
  void put(CachedStatement entry);
  // Finalizes every entry.
  void clear();

  std::size_t size() const { return entries_.size(); }

 private:
  // Least recently released first.
  std::vector<CachedStatement> entries_;
};

}  // namespace quorvel::sqlite
