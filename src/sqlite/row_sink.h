// Row sinks: where the rows of the statements an execution runs go. The execution
// hands each row to the sink while the statement stands on it (after
// sqlite3_step answered SQLITE_ROW) and, once the statement has run to completion,
// its column names. Names of a statement that has result columns replace those of
// earlier statements; rows accumulate in order. So one sink collects the result
// of one statement or of all statements of a managed transaction.
//
// Two forms: SqlRowsSink keeps the rows as values (for callers that look at them:
// the library's own configuration statements, connection initializers, tests);
// EncodedRowsSink writes them as "TRR2" straight from SQLite's column values (for
// results handed to the caller as encoded rows).
//
// A sink is used on the connection's owner thread during a call; a failed call
// leaves rows of its failed statement in the sink, so its caller drops the sink.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "values/sql_codec.h"

struct sqlite3_stmt;

namespace quorvel::sqlite {

class RowSink {
 public:
  virtual ~RowSink() = default;
  // Takes the current row of `statement`. A failure (a conversion the row cannot
  // go through) fails the statement.
  virtual base::Result<> add_row(sqlite3_stmt* statement) = 0;
  // The column names of a statement that ran to completion; empty names leave
  // those of earlier statements.
  virtual void set_columns(std::vector<std::string> names) = 0;
};

// Keeps the rows as values (read_row_values).
class SqlRowsSink final : public RowSink {
 public:
  base::Result<> add_row(sqlite3_stmt* statement) override;
  void set_columns(std::vector<std::string> names) override;
  values::SqlRows take() && { return std::move(rows_); }

 private:
  values::SqlRows rows_;
};

// Writes the rows as "TRR2" (write_row_values).
class EncodedRowsSink final : public RowSink {
 public:
  base::Result<> add_row(sqlite3_stmt* statement) override;
  void set_columns(std::vector<std::string> names) override;
  values::SqlRowsWriter take() && { return std::move(writer_); }

 private:
  values::SqlRowsWriter writer_;
};

// Runs `run` (RowSink& -> base::Result<>) with its rows going to `rows` when one is
// given (the result is then empty), otherwise into values that it returns.
template <class Run>
base::Result<values::SqlRows> run_into(RowSink* rows, Run run) {
  if (rows != nullptr) {
    QV_TRY(run(*rows));
    return values::SqlRows{};
  }
  SqlRowsSink kept;
  QV_TRY(run(kept));
  return std::move(kept).take();
}

}  // namespace quorvel::sqlite
