// Captured statement execution: every statement the runtime runs on a captured
// SQLite connection (an application statement, each statement of a managed
// transaction, each replayed recipe statement) runs here, inside the capture's
// transaction bracket. The execution keeps SQLite's transaction state and the
// bracket in step, records the statement in the bracket's recipe before SQLite runs
// it, completes the recorded statement with its observed outcome afterwards and
// ends the bracket with SQLite's verdict once SQLite has left its transaction.
//
// Error precedence of one captured statement: the error a VFS callback stored, then
// the first bracket error, then the statement's own error. Housekeeping after the
// statement (telling the sparse reader's prefetch runtime about it) never replaces
// the statement's result: prefetch only speeds reads up, and a statement that
// succeeded (possibly as a durable local commit) must be reported as such.
//
// `CaptureVfsAccess` is how the statement layer reaches the registered VFS context
// of a connection's capture VFS: the capture as a `CaptureBracket`, the runtime
// error a failed VFS callback stored, the capture-fault flag and the capture's
// profile-specific state. Implementations adapt the WAL and rollback VFS contexts;
// tests use doubles.
//
// Everything here runs on the connection's owner thread only; the connection, the
// capture and the VFS context are not shared with other threads during a call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "capture/capture_bracket.h"
#include "capture/capture_vfs.h"
#include "sqlite/sqlite_connection.h"
#include "sqlite/sqlite_execution.h"
#include "values/sql_codec.h"

namespace quorvel::sqlite {

// The registered VFS context of one connection's capture VFS. Owned by the VFS
// registration; used on the owner thread only.
class CaptureVfsAccess : public StatementCapture {
 public:
  // The capture; null when the registration lost it (a broken invariant).
  virtual capture::CaptureBracket* capture() = 0;
  // The capture's rollback-only state (the open bracket must not commit).
  virtual bool capture_rollback_only() const = 0;
  // The capture has a sparse binding with a native prefetch runtime.
  virtual bool prefetch_available() const = 0;
  // Moves the error a failed VFS callback stored out of the context, leaving none,
  // and clears the capture-fault flag.
  virtual std::optional<base::RuntimeError> take_capture_error() = 0;
  // The file methods set this together with most stored errors: the failure may
  // have left the capture's view of the files behind SQLite's. Read it before
  // taking the error.
  virtual bool capture_fault() const = 0;
  // Tells the sparse reader that a statement handed to the prefetch runtime has
  // run; `wrote` is true when the statement was known not to be read-only.
  virtual base::Result<> notify_sparse_reader(bool wrote) = 0;

  // Forwards to the capture; a missing capture is an internal failure.
  base::Result<> mark_rollback_only() override;
};

// The access to a registered capture VFS's own context (either profile): statements
// go to the capture's prefetch runtime when its sparse binding has one, and their
// end to its sparse reader. Holds a reference; the registration must outlive it.
class RegisteredCaptureVfsAccess final : public CaptureVfsAccess {
 public:
  explicit RegisteredCaptureVfsAccess(capture::CaptureVfsContext& context) : context_(&context) {}

  capture::CaptureBracket* capture() override { return &context_->bracket(); }
  bool capture_rollback_only() const override { return context_->capture_rollback_only(); }
  bool prefetch_available() const override { return context_->prefetch_available(); }
  std::optional<base::RuntimeError> take_capture_error() override { return context_->take_capture_error(); }
  bool capture_fault() const override { return context_->capture_fault(); }
  base::Result<> notify_sparse_reader(bool wrote) override { return context_->notify_sparse_reader(wrote); }
  void clear_capture_error() override { context_->clear_capture_error(); }
  base::Result<> bind_prefetch_statement(StatementPrefetchRecord record) override {
    return context_->submit_statement_prefetch(capture::PrefetchStatement{
        std::move(record.sql), std::move(record.parameters), std::move(record.query_plan), record.readonly});
  }

 private:
  capture::CaptureVfsContext* context_;
};

// How statements are recorded in the bracket's recipe. Replay of a recipe that
// carries no outcomes records its statements as plain statements (`Legacy`); every
// other use records checked statements completed with their outcomes.
enum class StatementRecording : std::uint8_t { Checked = 0, Legacy = 1 };

// Runs one statement through the WAL capture's bracket. `context` null, or a
// context without its capture: internal_failure "registered WAL VFS retains its
// context". Returns the statement's rows (or hands them to `rows`, returning an
// empty result) or the error explaining best why the statement or its capture
// failed.
base::Result<values::SqlRows> wal_execute_captured_statement(
    SqliteConnection& connection, CaptureVfsAccess* context, std::string_view sql,
    const values::SqlBindings& bindings, StatementRecording recording = StatementRecording::Checked,
    RowSink* rows = nullptr);

// The same through the rollback capture ("registered rollback VFS retains its
// context").
base::Result<values::SqlRows> rollback_execute_captured_statement(
    SqliteConnection& connection, CaptureVfsAccess* context, std::string_view sql,
    const values::SqlBindings& bindings, StatementRecording recording = StatementRecording::Checked,
    RowSink* rows = nullptr);

// The record handed to a sparse session's prefetch runtime: the SQL text copied,
// the query-plan texts cloned, the read-only flag (no parameters).
StatementPrefetchRecord recorded_statement_new(std::string_view sql, bool readonly,
                                               const std::vector<std::string>& query_plan);

// The reason recorded when a statement's outcome cannot be observed: with the
// replay commit guard set "replay commit guard rejected a nonterminal commit",
// otherwise "unsupported execution phase, error, or transaction state".
std::string_view nonreplayable_reason(bool replay_commit_guard);

// internal_failure "rollback-only commit reached SQLite unexpectedly".
base::RuntimeError rollback_only_commit_reached_error();

// ---- Shared by the captured execution, managed transactions and metadata
// preparation.

enum class CaptureProfile : std::uint8_t { Wal = 0, Rollback = 1 };

// "registered WAL VFS retains its context" or "registered rollback VFS retains its
// context", as an internal_failure.
base::RuntimeError missing_capture_context_error(CaptureProfile profile);

// The context's capture, or the missing-context failure.
base::Result<capture::CaptureBracket*> require_capture(CaptureProfile profile, CaptureVfsAccess* context);

}  // namespace quorvel::sqlite
