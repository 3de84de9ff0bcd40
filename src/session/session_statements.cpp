#include "session/session_statements.h"

#include <exception>
#include <limits>
#include <new>
#include <variant>

#include "base/mutex.h"
#include "base/sync_point.h"
#include "owner/initialization_observation.h"
#include "runtime_abi/auto_sync_state.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/open_records.h"
#include "runtime_abi/runtime_buffers.h"
#include "session/session_connections.h"

namespace quorvel::session {
namespace {

// A failed allocation after the statement ran: the statement's change stands, so
// this is returned as an error of the result (kept_change_error names the change),
// never thrown past it as a failure of the whole call.
base::RuntimeError out_of_memory_after_statement() {
  return base::make_error(base::ErrorKind::InternalFailure, runtime_abi::kOutOfMemoryMessage);
}

// Runs `work` (returning a base::Result) with a std::bad_alloc turned into
// out_of_memory_after_statement().
template <class Work>
auto catching_out_of_memory(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    base::forgive_out_of_memory_poisoning();
    return base::fail(out_of_memory_after_statement());
  }
}

// Tells automatic sync about a local commit. Best effort: a failed allocation here
// must not turn the committed statement into a failed one.
void note_committed_change_quietly(std::uint64_t session) noexcept {
  try {
    (void)runtime_abi::note_local_change_for_auto_sync(session);
  } catch (const std::bad_alloc&) {
  }
}

using base::ErrorKind;

constexpr std::string_view kInvalidSummary = "quorvel returned an invalid change summary";
constexpr std::string_view kNonIntegerSummary = "quorvel returned a non-integer change summary";

constexpr std::int32_t kSqliteBusy = 5;
constexpr std::int32_t kSqliteLocked = 6;
constexpr std::int32_t kSqliteNoMemory = 7;

// After these failures the default connection may open on a later call; after any
// other the session keeps refusing until it is opened again. A failed open leaves
// nothing half-open (the new owner is stopped and joined), so every failure that
// describes the storage or the data rather than the session's own state is one of
// them: a busy or locked database (another connection's lock is passing), and a
// remote page that could not be read or did not verify while the connection
// materialized (the bucket may be reachable or repaired by the next call), and a
// failed allocation (the runtime's or SQLite's own out-of-memory failure): the open
// unwound completely, so memory freed by then lets the next call open it.
bool default_open_may_retry(const base::RuntimeError& error) {
  switch (error.kind) {
    case ErrorKind::StorageUnavailable:
    case ErrorKind::Unavailable:
    case ErrorKind::HistoryRetired:
    case ErrorKind::WriteCapacityExceeded:
    case ErrorKind::Missing:
    case ErrorKind::RemoteReadRequired:
    case ErrorKind::Integrity:
    case ErrorKind::WrongKeyOrCorrupt:
    case ErrorKind::FormatVersionUnsupported:
    case ErrorKind::StorageFull:
      return true;
    case ErrorKind::Sqlite:
      return error.sqlite_primary() == kSqliteBusy || error.sqlite_primary() == kSqliteLocked ||
             error.sqlite_primary() == kSqliteNoMemory;
    case ErrorKind::InternalFailure:
      return error.message == base::kOutOfMemoryMessage;
    default:
      return false;
  }
}

// Clears the slot's attempted mark when an exception unwinds past it: a
// std::bad_alloc thrown out of the open (its new owner stopped and joined on the way
// out) leaves the default connection to be opened by the next call, as a returned
// out-of-memory error does.
class AttemptUndoneOnThrow {
 public:
  explicit AttemptUndoneOnThrow(DefaultConnectionState& slot)
      : slot_(slot), exceptions_at_start_(std::uncaught_exceptions()) {}
  ~AttemptUndoneOnThrow() {
    if (std::uncaught_exceptions() > exceptions_at_start_) slot_.attempted = false;
  }
  AttemptUndoneOnThrow(const AttemptUndoneOnThrow&) = delete;
  AttemptUndoneOnThrow& operator=(const AttemptUndoneOnThrow&) = delete;

 private:
  DefaultConnectionState& slot_;
  int exceptions_at_start_;
};

base::Result<std::vector<std::int64_t>> run_counters(owner::ConnectionOwner& owner,
                                                     const owner::SessionCallScope& call, std::string sql,
                                                     std::size_t width, bool& local_commit) {
  QV_ASSIGN_OR_RETURN(owner::StatementExecution execution,
                      owner::owner_submit_statement_execute(owner, call, std::move(sql),
                                                            values::SqlBindings::positional()));
  local_commit = local_commit || execution.local_commit_created;
  QV_ASSIGN_OR_RETURN(const base::ByteBlock encoded, std::move(execution.rows).finish());
  QV_ASSIGN_OR_RETURN(const values::SqlRows rows, values::decode_sql_rows(encoded.view()));
  return parse_change_counters(rows, width);
}

// The calls after the statement: the last-insert rowid, then the counters after.
base::Result<ChangeSummary> read_summary_after(owner::ConnectionOwner& owner, const owner::SessionCallScope& call,
                                               std::int64_t total_before, bool& local_commit) {
  QV_ASSIGN_OR_RETURN(const owner::LastInsert last, owner::owner_last_insert(owner, call));
  QV_ASSIGN_OR_RETURN(const std::vector<std::int64_t> after,
                      run_counters(owner, call, "SELECT changes(), total_changes()", 2, local_commit));
  ChangeSummary summary;
  // changes() still reports an earlier statement when this one changed nothing,
  // so the totals decide whether this statement changed rows at all.
  if (after[1] != total_before) summary.changes = static_cast<std::uint64_t>(after[0]);
  if (summary.changes > 0 && last.present) summary.last_insert_rowid = last.rowid;
  return summary;
}

}  // namespace

base::Result<ConnectionRuntime> resolve_default_connection(SessionRuntime& runtime) {
  DefaultConnectionState& slot = runtime.default_connection();
  if (slot.connection) return *slot.connection;
  if (!slot.options) {
    return base::fail(ErrorKind::InternalFailure, "open engine has no default connection");
  }
  if (slot.attempted) {
    return base::fail(ErrorKind::ContractViolation,
                      "database could not open its connection; open it again");
  }
  slot.attempted = true;
  AttemptUndoneOnThrow undone_on_throw(slot);
  const DefaultConnectionOptions options = *slot.options;
  if (options.prefetch_options) QV_TRY(runtime_abi::validate_prefetch_options(&*options.prefetch_options));
  // Only a WAL-profile session that is not exact-revision can checkpoint. The open
  // gives every session the default policy, which a further connection of any other
  // session would refuse, and the session could then never run a statement: its
  // default connection simply has no policy.
  std::optional<runtime_abi::CheckpointPolicySettings> checkpoint_policy = options.checkpoint_policy;
  if (!runtime.wal_profile() || runtime.exact_revision()) checkpoint_policy.reset();
  base::Result<ConnectionRuntime> opened =
      session_primary_connection(runtime, options.wal_validation, checkpoint_policy, options.prefetch_options);
  if (!opened) {
    if (default_open_may_retry(opened.error())) slot.attempted = false;
    return opened;
  }
  slot.connection = *opened;
  return opened;
}

base::Result<> report_initialization_observation(SessionRuntime& runtime, std::uint64_t session) {
  return owner::owner_take_initialization_observation(
      runtime.initialization_observation().get(), session,
      [](std::uint64_t handle) { return runtime_abi::note_local_change_for_auto_sync(handle); });
}

base::Result<values::SqlBindings> bindings_argument(const std::uint8_t* data, std::uint64_t length) {
  if (length == 0) return values::SqlBindings::positional();
  if (data == nullptr) {
    return base::fail(ErrorKind::ContractViolation, "bindings data is null for a nonempty slice");
  }
  return values::decode_sql_bindings(base::ByteView(data, static_cast<std::size_t>(length)));
}

base::Result<sqlite::TransactionMode> transaction_mode_argument(std::uint32_t mode) {
  switch (mode) {
    case 1:
      return sqlite::TransactionMode::Deferred;
    case 2:
      return sqlite::TransactionMode::Immediate;
    case 3:
      return sqlite::TransactionMode::Exclusive;
    default:
      return base::fail(ErrorKind::ContractViolation, "transaction mode is invalid");
  }
}

base::Result<RuntimeBuffer> register_rows(values::SqlRowsWriter rows) {
  QV_ASSIGN_OR_RETURN(base::ByteBlock encoded, std::move(rows).finish());
  return runtime_abi::register_runtime_block(std::move(encoded));
}

base::Result<std::vector<std::int64_t>> parse_change_counters(const values::SqlRows& rows,
                                                              std::size_t width) {
  if (rows.rows.size() != 1 || rows.rows.front().size() != width) {
    return base::fail(ErrorKind::ContractViolation, std::string(kInvalidSummary));
  }
  std::vector<std::int64_t> counters;
  counters.reserve(width);
  for (const values::SqlValue& value : rows.rows.front()) {
    const auto* integer = std::get_if<std::int64_t>(&value.value);
    if (integer == nullptr) {
      return base::fail(ErrorKind::ContractViolation, std::string(kNonIntegerSummary));
    }
    counters.push_back(*integer);
  }
  return counters;
}

base::Result<MutationReply> read_change_counters(owner::ConnectionOwner& owner, std::string sql,
                                                 values::SqlBindings bindings) {
  // One session call for all four jobs: a close or publication drain waits for the
  // summary of a statement that has run instead of failing it in between.
  QV_ASSIGN_OR_RETURN(const owner::SessionCallScope call, owner::connection_owner_enter_call(owner));
  bool local_commit = false;
  QV_ASSIGN_OR_RETURN(const std::vector<std::int64_t> before,
                      run_counters(owner, call, "SELECT total_changes()", 1, local_commit));
  QV_ASSIGN_OR_RETURN(owner::StatementExecution execution,
                      owner::owner_submit_statement_execute(owner, call, std::move(sql), std::move(bindings)));
  local_commit = local_commit || execution.local_commit_created;
  QV_SYNC_POINT("read_change_counters:statement-done");
  base::Result<ChangeSummary> summary =
      catching_out_of_memory([&] { return read_summary_after(owner, call, before[0], local_commit); });
  return MutationReply{std::move(execution.rows), local_commit, execution.open_transaction_change,
                       std::move(summary)};
}

void note_committed_change(std::uint64_t session) { note_committed_change_quietly(session); }

base::Result<> write_statement_rows(std::uint64_t session, values::SqlRowsWriter rows,
                                    bool local_commit, std::string_view what, RuntimeBuffer& out,
                                    bool open_transaction_change) {
  if (local_commit) note_committed_change(session);
  base::Result<RuntimeBuffer> buffer = catching_out_of_memory([&] { return register_rows(std::move(rows)); });
  if (!buffer) {
    return base::fail(owner::kept_change_error(what, owner::kept_change_of(local_commit, open_transaction_change),
                                               "rows", std::move(buffer).error()));
  }
  out = *buffer;
  return {};
}

base::Result<base::ByteBlock> finish_statement_rows(std::uint64_t session, values::SqlRowsWriter rows,
                                                    bool local_commit, std::string_view what,
                                                    bool open_transaction_change) {
  if (local_commit) note_committed_change(session);
  base::Result<base::ByteBlock> block = catching_out_of_memory([&] { return std::move(rows).finish(); });
  if (!block) {
    return base::fail(owner::kept_change_error(what, owner::kept_change_of(local_commit, open_transaction_change),
                                               "rows", std::move(block).error()));
  }
  return block;
}

base::Result<> write_mutation_outputs(std::uint64_t session, MutationReply& reply, RuntimeBuffer& rows,
                                      std::uint64_t& changes, std::uint32_t& has_last_insert,
                                      std::int64_t& last_insert_rowid) {
  if (!reply.summary) {
    if (reply.local_commit_created) note_committed_change(session);
    return base::fail(owner::kept_change_error(
        "statement", owner::kept_change_of(reply.local_commit_created, reply.open_transaction_change),
        "change summary", std::move(reply.summary).error()));
  }
  RuntimeBuffer buffer{};
  QV_TRY(write_statement_rows(session, std::move(reply.rows), reply.local_commit_created, "statement", buffer,
                              reply.open_transaction_change));
  rows = buffer;
  changes = reply.summary->changes;
  if (reply.summary->last_insert_rowid) {
    has_last_insert = 1;
    last_insert_rowid = *reply.summary->last_insert_rowid;
  }
  return {};
}

}  // namespace quorvel::session
