#include "sdk/statement_target.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/utf8.h"
#include "sdk/statement_bindings.h"
#include "session/session_statements.h"

namespace quorvel::sdk {
namespace {

constexpr std::string_view kInvalidTransactionState = "invalid transaction-state flag";
constexpr std::string_view kInvalidReadOnlyFlag = "quorvel Runtime returned an invalid statement-readonly flag";
constexpr std::string_view kInvalidPragmaFlag = "quorvel Runtime returned an invalid pragma flag";
constexpr std::string_view kNonUtf8PragmaName = "quorvel Runtime returned a non-UTF-8 pragma name";
constexpr std::string_view kInvalidPragmaValueFlag = "quorvel Runtime returned an invalid pragma value flag";

RuntimeCallResult<bool> read_only_flag(std::uint32_t flag) {
  if (flag > 1) return sdk_contract_failure(std::string(kInvalidReadOnlyFlag));
  return flag == 1;
}

// Where a session's automatic-sync driver stood before a statement ran: whether a
// driver had been started, and then the runtime's count of the session's noted
// local changes.
struct DriverWakeMark {
  bool started = false;
  std::uint64_t noted = 0;
};

DriverWakeMark mark_before_statement(SessionHolder& session) {
  AutoSyncDriverSlot& slot = session.driver_slot();
  if (!slot.driver_started.load(std::memory_order_seq_cst)) return {};
  const std::atomic<std::uint64_t>* noted = slot.noted_changes.get();
  return {.started = true, .noted = noted != nullptr ? noted->load(std::memory_order_seq_cst) : 0};
}

// A statement has run; the driver has work when the statement made a local commit.
// A failed wake leaves the statement's result alone: the statement is committed,
// and the driver is woken again at the next change.
//
// The runtime notes every local commit of a statement (a write, and the WAL
// bootstrap of a fresh connection or a resumed replay that a read may make) in the
// session's automatic-sync state, and counts it, before the statement's call
// returns. So:
// - A session that never started a driver has none to wake, and the statement
//   skips the slot's mutex. This cannot miss a driver being started meanwhile: a
//   starting driver sets driver_started before its start reads that state under
//   the state's lock, and the note takes the same lock. Either the start's read
//   comes after the note (the new driver sees the change and schedules it), or the
//   note comes after the read, and then the flag, stored before the read, is seen
//   here and the statement wakes the driver.
// - With a driver started before the statement, an unchanged count means the
//   statement noted nothing (a count only grows; another statement's note makes
//   a wake that was not needed, never a missed one), and there is nothing to wake
//   the driver for.
// - A driver started while the statement ran: the statement cannot tell, and
//   wakes it.
//   A failed allocation while waking is dropped: the statement has run.
void wake_driver_after_change(SessionHolder& session, const DriverWakeMark& before) noexcept {
  try {
    AutoSyncDriverSlot& slot = session.driver_slot();
    if (!slot.driver_started.load(std::memory_order_seq_cst)) return;
    const std::atomic<std::uint64_t>* noted = slot.noted_changes.get();
    if (before.started && noted != nullptr && noted->load(std::memory_order_seq_cst) == before.noted) return;
    (void)wake_auto_sync_driver(session);
  } catch (const std::bad_alloc&) {
  }
}

// A failed allocation once the statement has run: its change stands (committed, or
// in the open transaction), so the failure says so rather than inviting a retry
// that would apply it twice.
RuntimeCallError out_of_memory_after_statement() {
  return RuntimeCallError{.message = std::string(kResultLostAfterStatement), .code = 1};
}

// The statement has run once this is called: its rows are taken (the buffer is
// always given back) and decoded. Callers wake the driver whatever the rows look
// like, since a refused answer does not undo the statement.
RuntimeCallResult<DecodedRows> take_and_decode_rows(const RuntimeBuffer& rows) {
  try {
    QV_ASSIGN_OR_RETURN(base::Bytes bytes, take_runtime_buffer(rows));
    return decode_sql_rows(std::move(bytes));
  } catch (const std::bad_alloc&) {
    base::forgive_out_of_memory_poisoning();
    return std::unexpected(out_of_memory_after_statement());
  }
}

// The same for rows the runtime handed over as a block.
RuntimeCallResult<DecodedRows> decode_block_rows(const base::ByteBlock& block) {
  try {
    return decode_sql_rows(base::Bytes(block.data(), block.data() + block.size()));
  } catch (const std::bad_alloc&) {
    base::forgive_out_of_memory_poisoning();
    return std::unexpected(out_of_memory_after_statement());
  }
}

}  // namespace

const StatementExports& session_statement_exports() {
  static constexpr StatementExports kExports{
      .initialize_busy_timeout = &quorvel_runtime_session_initialize_busy_timeout_v1,
      .transaction_state = &quorvel_runtime_session_transaction_state_v1,
      .execute =
          [](std::uint64_t handle, std::string_view sql, base::ByteView bindings, RuntimeBuffer* rows,
             ErrorV1* error) {
            return quorvel_runtime_session_execute_v1(handle, arg_data(sql), sql.size(), arg_data(bindings),
                                                      bindings.size(), rows, error);
          },
      .execute_mutation =
          [](std::uint64_t handle, std::string_view sql, base::ByteView bindings, RuntimeBuffer* rows,
             std::uint64_t* changes, std::uint32_t* has_last_insert, std::int64_t* last_insert_rowid,
             ErrorV1* error) {
            return quorvel_runtime_session_execute_mutation_v1(handle, arg_data(sql), sql.size(),
                                                               arg_data(bindings), bindings.size(), rows,
                                                               changes, has_last_insert, last_insert_rowid, error);
          },
      .statement_readonly =
          [](std::uint64_t handle, std::string_view sql, std::uint32_t* read_only, ErrorV1* error) {
            return quorvel_runtime_session_statement_readonly_v1(handle, arg_data(sql), sql.size(), read_only,
                                                                 error);
          },
      .statement_info =
          [](std::uint64_t handle, std::string_view sql, std::uint32_t* read_only, std::uint32_t* parameter_count,
             ErrorV1* error) {
            return quorvel_runtime_session_statement_info_v1(handle, arg_data(sql), sql.size(), read_only,
                                                             parameter_count, error);
          },
      .statement_pragma =
          [](std::uint64_t handle, std::string_view sql, std::uint32_t* is_pragma, RuntimeBuffer* name,
             std::uint32_t* has_value, ErrorV1* error) {
            return quorvel_runtime_session_statement_pragma_v1(handle, arg_data(sql), sql.size(), is_pragma, name,
                                                               has_value, error);
          },
      .statement_metadata =
          [](std::uint64_t handle, std::string_view sql, std::uint32_t* read_only, std::uint32_t* parameter_count,
             RuntimeBuffer* columns, ErrorV1* error) {
            return quorvel_runtime_session_statement_metadata_v1(handle, arg_data(sql), sql.size(), read_only,
                                                                 parameter_count, columns, error);
          },
      .execute_to_block =
          [](std::uint64_t handle, std::string_view sql, base::ByteView bindings, base::ByteBlock* rows,
             ErrorV1* error) {
            return quorvel::session::session_execute_to_block(handle, arg_data(sql), sql.size(),
                                                              arg_data(bindings), bindings.size(), rows, error);
          },
  };
  return kExports;
}

const StatementExports& connection_statement_exports() {
  static constexpr StatementExports kExports{
      .initialize_busy_timeout = &quorvel_runtime_connection_initialize_busy_timeout_v1,
      .transaction_state = &quorvel_runtime_connection_transaction_state_v1,
      .execute =
          [](std::uint64_t handle, std::string_view sql, base::ByteView bindings, RuntimeBuffer* rows,
             ErrorV1* error) {
            return quorvel_runtime_connection_execute_v1(handle, arg_chars(sql), sql.size(), arg_data(bindings),
                                                         bindings.size(), rows, error);
          },
      .execute_mutation =
          [](std::uint64_t handle, std::string_view sql, base::ByteView bindings, RuntimeBuffer* rows,
             std::uint64_t* changes, std::uint32_t* has_last_insert, std::int64_t* last_insert_rowid,
             ErrorV1* error) {
            return quorvel_runtime_connection_execute_mutation_v1(handle, arg_chars(sql), sql.size(),
                                                                  arg_data(bindings), bindings.size(), rows,
                                                                  changes, has_last_insert, last_insert_rowid,
                                                                  error);
          },
      .statement_readonly =
          [](std::uint64_t handle, std::string_view sql, std::uint32_t* read_only, ErrorV1* error) {
            return quorvel_runtime_connection_statement_readonly_v1(handle, arg_chars(sql), sql.size(), read_only,
                                                                    error);
          },
      .statement_info =
          [](std::uint64_t handle, std::string_view sql, std::uint32_t* read_only, std::uint32_t* parameter_count,
             ErrorV1* error) {
            return quorvel_runtime_connection_statement_info_v1(handle, arg_chars(sql), sql.size(), read_only,
                                                                parameter_count, error);
          },
      .statement_pragma =
          [](std::uint64_t handle, std::string_view sql, std::uint32_t* is_pragma, RuntimeBuffer* name,
             std::uint32_t* has_value, ErrorV1* error) {
            return quorvel_runtime_connection_statement_pragma_v1(handle, arg_chars(sql), sql.size(), is_pragma,
                                                                  name, has_value, error);
          },
      .statement_metadata =
          [](std::uint64_t handle, std::string_view sql, std::uint32_t* read_only, std::uint32_t* parameter_count,
             RuntimeBuffer* columns, ErrorV1* error) {
            return quorvel_runtime_connection_statement_metadata_v1(handle, arg_chars(sql), sql.size(), read_only,
                                                                    parameter_count, columns, error);
          },
  };
  return kExports;
}

// ---- The shared body of the eight operations ----

RuntimeStatementTarget::RuntimeStatementTarget(std::shared_ptr<SessionHolder> session,
                                               const StatementExports& exports)
    : session_(std::move(session)), exports_(exports) {}

RuntimeCallResult<void> RuntimeStatementTarget::initialize_busy_timeout(std::uint64_t timeout_ms) {
  QV_ASSIGN_OR_RETURN(auto nesting, enter_session_adapter_nesting(*session_));
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, call_handle());
  const DriverWakeMark before = mark_before_statement(*session_);
  QV_TRY(call_runtime(
      [&](ErrorV1* error) { return exports_.initialize_busy_timeout(handle, timeout_ms, error); }));
  wake_driver_after_change(*session_, before);
  return {};
}

RuntimeCallResult<bool> RuntimeStatementTarget::transaction_state() {
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, call_handle());
  std::uint32_t state = 0;
  QV_TRY(call_runtime([&](ErrorV1* error) { return exports_.transaction_state(handle, &state, error); }));
  if (state > 1) return sdk_contract_failure(std::string(kInvalidTransactionState));
  return state == 1;
}

RuntimeCallResult<DecodedRows> RuntimeStatementTarget::execute(std::string_view sql, const SdkBindings& bindings) {
  QV_ASSIGN_OR_RETURN(const base::Bytes encoded, encode_sdk_bindings(bindings));
  QV_ASSIGN_OR_RETURN(auto nesting, enter_session_adapter_nesting(*session_));
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, call_handle());
  const DriverWakeMark before = mark_before_statement(*session_);
  if (exports_.execute_to_block != nullptr) {
    base::ByteBlock block;
    QV_TRY(call_runtime(
        [&](ErrorV1* error) { return exports_.execute_to_block(handle, sql, encoded, &block, error); }));
    auto decoded = decode_block_rows(block);
    wake_driver_after_change(*session_, before);
    return decoded;
  }
  RuntimeBuffer rows = zeroed_record<RuntimeBuffer>();
  QV_TRY(call_runtime([&](ErrorV1* error) { return exports_.execute(handle, sql, encoded, &rows, error); }));
  auto decoded = take_and_decode_rows(rows);
  wake_driver_after_change(*session_, before);
  return decoded;
}

RuntimeCallResult<MutationResult> RuntimeStatementTarget::execute_mutation(std::string_view sql,
                                                                           const SdkBindings& bindings) {
  QV_ASSIGN_OR_RETURN(const base::Bytes encoded, encode_sdk_bindings(bindings));
  QV_ASSIGN_OR_RETURN(auto nesting, enter_session_adapter_nesting(*session_));
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, call_handle());
  RuntimeBuffer rows = zeroed_record<RuntimeBuffer>();
  std::uint64_t changes = 0;
  std::uint32_t has_last_insert = 0;
  std::int64_t last_insert_rowid = 0;
  const DriverWakeMark before = mark_before_statement(*session_);
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return exports_.execute_mutation(handle, sql, encoded, &rows, &changes, &has_last_insert, &last_insert_rowid,
                                     error);
  }));
  auto decoded = take_and_decode_rows(rows);
  wake_driver_after_change(*session_, before);
  QV_TRY(decoded);
  return MutationResult{
      .rows = std::move(*decoded),
      .changes = changes,
      .has_last_insert_rowid = has_last_insert != 0,
      .last_insert_rowid = last_insert_rowid,
  };
}

RuntimeCallResult<bool> RuntimeStatementTarget::statement_readonly(std::string_view sql) {
  QV_ASSIGN_OR_RETURN(auto nesting, enter_session_adapter_nesting(*session_));
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, call_handle());
  std::uint32_t read_only = 0;
  QV_TRY(call_runtime([&](ErrorV1* error) { return exports_.statement_readonly(handle, sql, &read_only, error); }));
  return read_only_flag(read_only);
}

RuntimeCallResult<StatementInfo> RuntimeStatementTarget::statement_info(std::string_view sql) {
  QV_ASSIGN_OR_RETURN(auto nesting, enter_session_adapter_nesting(*session_));
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, call_handle());
  std::uint32_t read_only = 0;
  std::uint32_t parameter_count = 0;
  QV_TRY(call_runtime(
      [&](ErrorV1* error) { return exports_.statement_info(handle, sql, &read_only, &parameter_count, error); }));
  QV_ASSIGN_OR_RETURN(const bool flag, read_only_flag(read_only));
  return StatementInfo{.read_only = flag, .parameter_count = parameter_count};
}

RuntimeCallResult<std::optional<StatementPragma>> RuntimeStatementTarget::statement_pragma(std::string_view sql) {
  QV_ASSIGN_OR_RETURN(auto nesting, enter_session_adapter_nesting(*session_));
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, call_handle());
  std::uint32_t is_pragma = 0;
  RuntimeBuffer name = zeroed_record<RuntimeBuffer>();
  std::uint32_t has_value = 0;
  QV_TRY(call_runtime(
      [&](ErrorV1* error) { return exports_.statement_pragma(handle, sql, &is_pragma, &name, &has_value, error); }));
  // The name buffer is given back whatever the answer says, so that an answer
  // that is refused, or that carries a name it should not, leaks nothing.
  auto name_bytes = take_runtime_buffer(name);
  if (is_pragma == 0) return std::optional<StatementPragma>{};
  if (is_pragma > 1) return sdk_contract_failure(std::string(kInvalidPragmaFlag));
  QV_TRY(name_bytes);
  if (!base::is_utf8(base::ByteView(*name_bytes))) return sdk_contract_failure(std::string(kNonUtf8PragmaName));
  if (has_value > 1) return sdk_contract_failure(std::string(kInvalidPragmaValueFlag));
  return std::optional<StatementPragma>(StatementPragma{
      .name = std::string(name_bytes->begin(), name_bytes->end()),
      .has_value = has_value == 1,
  });
}

RuntimeCallResult<StatementMetadata> RuntimeStatementTarget::statement_metadata(std::string_view sql) {
  QV_ASSIGN_OR_RETURN(auto nesting, enter_session_adapter_nesting(*session_));
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, call_handle());
  std::uint32_t read_only = 0;
  std::uint32_t parameter_count = 0;
  RuntimeBuffer columns = zeroed_record<RuntimeBuffer>();
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return exports_.statement_metadata(handle, sql, &read_only, &parameter_count, &columns, error);
  }));
  QV_ASSIGN_OR_RETURN(base::Bytes bytes, take_runtime_buffer(columns));
  QV_ASSIGN_OR_RETURN(DecodedRows decoded, decode_sql_rows(std::move(bytes)));
  QV_ASSIGN_OR_RETURN(const bool flag, read_only_flag(read_only));
  return StatementMetadata{.parameter_count = parameter_count, .read_only = flag, .columns = std::move(decoded)};
}

// ---- The session target ----

SessionStatementTarget::SessionStatementTarget(std::shared_ptr<SessionHolder> session)
    : RuntimeStatementTarget(std::move(session), session_statement_exports()) {}

RuntimeCallResult<std::uint64_t> SessionStatementTarget::call_handle() const {
  const std::uint64_t handle = session()->session();
  if (handle == 0) return sdk_contract_failure(std::string(kSessionClosed));
  return handle;
}

}  // namespace quorvel::sdk
