// Helpers for the reader-pool tests: a session opened through the Runtime ABI (the
// session tests' fixture), its runtime, and reading through a pool's cursors.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "analytics/readers/analytical_reader_pool.h"
#include "session/connection_test_support.h"
#include "session/session_statement_support.h"
#include "session/session_test_fixture.h"
#include "support/result_matchers.h"

namespace quorvel::analytics::test {

using session::test::SessionTest;

inline std::shared_ptr<session::SessionRuntime> runtime_of(std::uint64_t session) {
  runtime_abi::SessionEngineRef engine = session::test::engine_of(session);
  return engine ? engine->runtime : nullptr;
}

// Opens a pool on the session handle; the open must succeed.
inline AnalyticalReaderPoolRef open_pool(std::uint64_t session, std::uint64_t readers) {
  auto pool = open_analytical_readers_on_session(session, readers);
  EXPECT_TRUE(pool.has_value()) << base::to_string(pool.error());
  return pool ? *pool : nullptr;
}

// Reads a cursor to its end; -1 when it fails (the test then fails). Counts the
// rows, or with `sum_first` adds up the first column's integers.
inline std::int64_t drain(AnalyticalCursor& cursor, std::uint64_t batch_size, bool sum_first = false) {
  std::int64_t total = 0;
  while (cursor.is_open()) {
    auto batch = next_analytical_batch(cursor, batch_size);
    EXPECT_TRUE(batch.has_value()) << base::to_string(batch.error());
    if (!batch) return -1;
    for (const auto& row : batch->rows) total += sum_first ? std::get<std::int64_t>(row.at(0).value) : 1;
  }
  return total;
}

// The single integer a statement gives on reader `index`; -1 on failure.
inline std::int64_t reader_integer(const AnalyticalReaderPool& pool, std::uint64_t index, std::string_view sql,
                                   const values::SqlBindings& bindings = values::SqlBindings::positional()) {
  auto rows = request_analytical_rows(pool, index, sql, bindings);
  EXPECT_TRUE(rows.has_value()) << base::to_string(rows.error());
  if (!rows || rows->rows.size() != 1 || rows->rows[0].size() != 1) return -1;
  const auto* value = std::get_if<std::int64_t>(&rows->rows[0][0].value);
  return value != nullptr ? *value : -1;
}

inline std::shared_ptr<owner::ConnectionOwner> reader_of(const AnalyticalReaderPool& pool, std::uint64_t index) {
  auto reader = analytical_reader_at(pool, index);
  EXPECT_TRUE(reader.has_value()) << base::to_string(reader.error());
  return reader ? *reader : nullptr;
}

}  // namespace quorvel::analytics::test
