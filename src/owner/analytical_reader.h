// The jobs of an analytical reader: a connection owner whose read-only SQLite
// connection stays inside one read transaction, so every row it hands out comes
// from one snapshot of the database. The reader pool (analytics) spawns the owner,
// pins it, serves a query's reads through it and cleans it up for reuse; each
// function here is the body of one of those jobs.
//
// A reader's read transaction is a capture bracket like any other: its "BEGIN" and
// every statement it runs are taken out of the bracket's recipe again right after
// they ran, so a reader never contributes to a local commit, and cleaning up rolls
// the bracket back.
//
// The cursor table is the attachment's read cursors, keyed by an identity drawn from
// `ConnectionState::next_analytical_cursor`. A cursor is taken out of the table
// while SQLite reads its batch and put back afterwards, so no reference into the
// table is held while SQLite runs.
//
// Threads: every function runs on the reader's owner thread only, as a job of that
// owner, with the owner's ConnectionState.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "owner/attachment.h"
#include "owner/connection_owner.h"
#include "values/sql_codec.h"

namespace quorvel::owner {

// The most rows one batch may ask for.
inline constexpr std::uint64_t kAnalyticalBatchRowLimit = 65'536;
// The most cursors one reader keeps open at once.
inline constexpr std::size_t kAnalyticalCursorLimit = 64;

// One batch of a cursor: up to the requested number of rows, and whether the
// cursor reached its end with it (it is then closed).
struct AnalyticalBatch {
  std::vector<std::vector<values::SqlValue>> rows;
  bool exhausted = false;
  bool operator==(const AnalyticalBatch&) const = default;
};

// The capture check: succeeds for a rollback or WAL capture that holds no error of
// a failed VFS file callback; the stored error is handed out (and cleared).
// internal_failure "analytical reader has no capture profile" without a capture.
base::Result<> attachment_require_capture(CapturedAttachment& attachment);

// Pins the reader to one read snapshot: the connection must be read-only
// (internal_failure "analytical reader is not read-only") and at rest; "BEGIN" runs
// through the capture and is taken out of its recipe; then a first read of
// sqlite_schema makes SQLite take the snapshot that the open transaction keeps until
// clean-up.
base::Result<> pin_analytical_reader(ConnectionState& state);

// Runs one read-only statement inside the pinned transaction and gives its rows.
// Refusals in order: open cursors (contract_violation "analytical reader cannot
// execute while its cursors are open"), transaction control (read_only_revision
// "analytical reader accepts read-only statements only"), no capture, a closed
// connection (storage_unavailable "analytical reader is closed"), a failed capture,
// the inspection's error, a statement SQLite does not call read-only (the
// read-only message); afterwards a lost pin (internal_failure "analytical reader
// lost its pinned snapshot").
base::Result<values::SqlRows> analytical_reader_execute(ConnectionState& state, std::string_view sql,
                                                        const values::SqlBindings& bindings);

// The pin still holds: SQLite is inside a transaction and the capture's bracket is
// active. "analytical reader is closed" for a closed connection, else "analytical
// reader lost its pinned snapshot".
base::Result<> ensure_analytical_snapshot_pinned(ConnectionState& state);

// Opens a cursor on a read-only statement inside the pinned transaction and gives
// its identity. contract_violation "analytical reader permits at most 64 open
// cursors"; the refusals of analytical_reader_execute (but for open cursors); the
// pin check; the cursor open's own error; internal_failure "analytical cursor
// identity space is exhausted" and "analytical cursor identity was reused".
base::Result<std::uint64_t> open_analytical_cursor(ConnectionState& state, std::string_view sql,
                                                   values::SqlBindings bindings);

// Reads the next batch of at most `batch_size` rows of a cursor. contract_violation
// "analytical batch size must be between 1 and 65536"; no capture; a closed
// connection; storage_unavailable "analytical cursor is closed" for an identity not
// in the table. A failure of the capture or of the pin wins over the read's own
// error; an exhausted or failed cursor leaves the table (closed), any other goes
// back ("active analytical cursor identity was reused" when its place was taken).
base::Result<AnalyticalBatch> analytical_cursor_next_batch(ConnectionState& state, std::uint64_t identity,
                                                           std::uint64_t batch_size);

// Reads the next batch of a cursor column by column into `buffer` (its memory is
// reused), with the checks, messages and cursor handling of
// analytical_cursor_next_batch. While the cursor goes on, a read-ahead of its
// following batch is queued as maintenance work of the owner, so SQLite steps while
// the caller consumes this batch; the next call hands out that batch (or the failure
// reading it met) instead of reading, and keeps `buffer` for the read-ahead after it.
// Every batch of one cursor has the size of its first (contract_violation "analytical
// column batches of one cursor keep one size"); a cursor read in columns is not read
// in rows (contract_violation "analytical cursor is read in columns").
base::Result<AnalyticalColumns> analytical_cursor_next_columns(ConnectionState& state, std::uint64_t identity,
                                                               std::uint64_t batch_size, sqlite::ColumnBatch buffer);

// Removes a cursor from the table and finalizes its statement; an identity not in
// the table is a success.
base::Result<> analytical_cursor_finalize(ConnectionState& state, std::uint64_t identity);

// Makes the reader fit for reuse: every cursor finalized, the pinned transaction
// rolled back and its bracket ended, any capture error discarded, the connection at
// rest again. Every step runs; the first error is returned ("analytical reader is
// not read-only" stops at once, "analytical reader is closed" for a closed
// connection).
base::Result<> cleanup_analytical_reader(ConnectionState& state);

}  // namespace quorvel::owner
