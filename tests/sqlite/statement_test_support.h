// A configured connection on SQLite's default VFS in a fresh temporary directory,
// shared by the statement-layer tests (authorizer, values, statements, execution,
// cursors). Everything runs on the test's own thread, the connection's owner.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sqlite/sqlite_connection.h"
#include "sqlite/sqlite_execution.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace quorvel::sqlite::testing_support {

class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override { open(false); }

  // (Re)opens the connection on the same database file.
  void open(bool exact_revision) {
    connection_.reset();
    auto opened = sqlite_connection_open_configured(dir_.file("main.db"), std::nullopt,
                                                    /*wal_pragmas=*/true, exact_revision);
    ASSERT_TRUE(opened) << base::to_string(opened.error());
    connection_.emplace(std::move(*opened));
  }

  // A second connection on the same database file.
  base::Result<SqliteConnection> open_second(bool exact_revision = false) {
    return sqlite_connection_open_configured(dir_.file("main.db"), std::nullopt, true,
                                             exact_revision);
  }

  SqliteConnection& conn() { return *connection_; }

  base::Result<values::SqlRows> exec(std::string_view sql,
                                     values::SqlBindings bindings = values::SqlBindings::positional()) {
    return sqlite_connection_execute(*connection_, sql, bindings);
  }

  // Runs a statement that must succeed and returns its rows.
  values::SqlRows must(std::string_view sql,
                       values::SqlBindings bindings = values::SqlBindings::positional()) {
    auto rows = exec(sql, std::move(bindings));
    EXPECT_TRUE(rows) << sql << ": " << base::to_string(rows.error());
    return rows ? std::move(*rows) : values::SqlRows{};
  }

  // The single value of a one-row, one-column query.
  values::SqlValue scalar(std::string_view sql) {
    values::SqlRows rows = must(sql);
    EXPECT_EQ(rows.rows.size(), 1u) << sql;
    if (rows.rows.size() != 1 || rows.rows[0].size() != 1) return values::SqlValue::null();
    return rows.rows[0][0];
  }

  quorvel::testing::TempDir dir_;
  std::optional<SqliteConnection> connection_;
};

inline values::SqlBindings positional(std::vector<values::SqlValue> values) {
  return values::SqlBindings::positional(std::move(values));
}

inline values::SqlBindings named(values::SqlNamedBindings values) {
  return values::SqlBindings::named(std::move(values));
}

}  // namespace quorvel::sqlite::testing_support
