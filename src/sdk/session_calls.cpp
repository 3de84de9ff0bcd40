// Opening sessions, connecting further runtime connections, installing a sync
// policy and reading a session's status through the Runtime ABI. The option
// records are filled in session_calls_records.cpp; the driver slot lives in
// session_calls_driver.cpp.
#include "sdk/session_calls.h"

#include <cstring>
#include <utility>

#include "base/utf8.h"
#include "sdk/session_calls_driver.h"

namespace quorvel::sdk {
namespace {

// Fills ABI records from SDK settings, passes them to the runtime's C entry points through
// call_runtime, and turns the raw handles that come back into owning objects. Both opens go
// through check_open_settings, make their runtime call and end in finish_open, which wraps the
// handle and installs the policy with set_sync_policy; that call in turn reads the automatic-sync
// status back and aligns the driver with it. The status readers take the session handle, refuse 0
// as closed, let the runtime fill a local variable and check or convert the answer. A failed step
// ends its function early, so cleanup rests on the holder's destruction or, before a holder
// exists, on explicit close and release calls.
constexpr std::string_view kInvalidSessionStatus = "quorvel Runtime returned an invalid session status";

// `name` becomes the start of the refusal, so a bad root reads "session root must be valid UTF-8".
RuntimeCallResult<void> require_utf8(std::string_view text, std::string_view name) {
  if (base::is_utf8(text)) return {};
  return sdk_contract_failure(std::string(name) + " must be valid UTF-8");
}

// The checks every open makes before any runtime call: the policy, the texts and
// the attachment record.
RuntimeCallResult<AttachmentOptionsV1> check_open_settings(std::string_view root, const OpenSettings& settings) {
  // set_sync_policy checks the policy again, but only once a session exists. Checking it here as
  // well refuses a bad policy before anything has been opened.
  QV_TRY(validate_sync_policy(settings.sync_policy));
  QV_TRY(require_utf8(root, "session root"));
  if (settings.database_path) QV_TRY(require_utf8(*settings.database_path, "database path"));
  return build_attachment_options(settings.connection);
}

// Wraps a freshly opened session and installs the policy. When the policy cannot
// be installed the holder is dropped here, which closes and releases the session
// quietly, so no half-open holder leaves.
RuntimeCallResult<std::shared_ptr<SessionHolder>> finish_open(std::uint64_t session, SessionHolder::Settings settings,
                                                              const SdkSyncPolicy& policy) {
  // Zero means the runtime reported success without giving a handle, so there is nothing to close
  // or release.
  if (session == 0) return sdk_contract_failure(std::string(kZeroSessionHandle));
  // Both opens pass nullptr for this field and rely on this line. It gives the holder the means to
  // retire the driver that set_sync_policy may start below.
  settings.retire_driver = &retire_auto_sync_driver;
  std::shared_ptr<SessionHolder> holder;
  try {
    holder = std::make_shared<SessionHolder>(session, std::move(settings));
  } catch (...) {
    // No holder owns the session yet: close and release it here, or its owner
    // threads would keep the directory's local store until the process exits.
    (void)call_runtime([&](ErrorV1* error) { return quorvel_runtime_session_close_v1(session, error); });
    (void)call_runtime([&](ErrorV1* error) { return quorvel_runtime_session_release_v1(session, error); });
    // The results of the close and the release are discarded, so the caller sees the exception
    // that stopped the holder from being built.
    throw;
  }
  // From here the holder owns the session, so an early return needs no cleanup of its own:
  // dropping the only reference closes and releases it. The status that set_sync_policy returns is
  // not needed.
  QV_TRY(set_sync_policy(*holder, policy));
  return holder;
}

// Any nonzero `present` counts as present, and with 0 the bytes are ignored. The array reference
// fixes the source at 32 bytes, the size of Revision, so the copy cannot run past it.
std::optional<Revision> optional_revision(std::uint32_t present, const std::uint8_t (&bytes)[32]) {
  if (present == 0) return std::nullopt;
  Revision revision;
  std::memcpy(revision.data(), bytes, revision.size());
  return revision;
}

}  // namespace

// The local open: it takes no exchange, so the holder gets no adapter context and exact_revision
// is false.
RuntimeCallResult<std::shared_ptr<SessionHolder>> open_configured_session(std::string_view root,
                                                                          std::optional<std::string_view> client_id,
                                                                          const OpenSettings& settings) {
  QV_ASSIGN_OR_RETURN(const AttachmentOptionsV1 attachment, check_open_settings(root, settings));
  // The record points into `root`, `client_id` and settings.database_path rather than copying
  // them. All three belong to the caller and stay alive across the runtime call below.
  const OpenOptionsV1 options = build_open_options(root, client_id, settings);
  std::uint64_t session = 0;
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_session_open_configured_v1(&options, &attachment, &session, error);
  }));
  return finish_open(session,
                     SessionHolder::Settings{.adapter_context = nullptr,
                                             .observer = settings.observer,
                                             .engine_profile = settings.engine_profile,
                                             .exact_revision = false,
                                             .retire_driver = nullptr},
                     settings.sync_policy);
}

// Differs from the local open in needing a live exchange, in making the runtime call inside an
// adapter nesting, and in giving the holder the exchange's adapter context.
RuntimeCallResult<std::shared_ptr<SessionHolder>> open_sparse_session(std::string_view root,
                                                                      std::optional<std::string_view> client_id,
                                                                      const std::optional<Revision>& revision,
                                                                      const OpenSettings& settings,
                                                                      const ExchangeHolder& exchange) {
  QV_ASSIGN_OR_RETURN(const AttachmentOptionsV1 attachment, check_open_settings(root, settings));
  const OpenOptionsV1 options = build_open_options(root, client_id, settings);
  const SparseOptionsV1 sparse = build_sparse_options(revision);
  std::optional<PrefetchOptionsV1> prefetch;
  if (settings.connection.prefetch) prefetch = build_prefetch_options(*settings.connection.prefetch);

  // Read after the settings checks, so bad settings are reported ahead of a closed exchange.
  const std::uint64_t exchange_handle = exchange.exchange();
  if (exchange_handle == 0) return sdk_contract_failure(std::string(kExchangeClosed));
  // A shared reference, moved into the holder below, so the context lives at least as long as the
  // session holder even if the exchange holder goes first.
  std::shared_ptr<BucketAdapterCallContext> context = exchange.adapter_context();
  std::uint64_t session = 0;
  {
    // The nesting covers the open call alone. It ends with this block, so finish_open installs the
    // policy and starts any driver outside it.
    QV_ASSIGN_OR_RETURN(AdapterCallNesting nesting, enter_exchange_adapter_nesting(exchange));
    QV_TRY(call_runtime([&](ErrorV1* error) {
      // Prefetch has an entry point of its own here, whereas quorvel_runtime_session_connect_v1
      // takes a null pointer when there is none.
      if (prefetch) {
        return quorvel_runtime_session_open_sparse_prefetch_v1(&options, &attachment, &sparse, &*prefetch,
                                                               exchange_handle, &session, error);
      }
      return quorvel_runtime_session_open_sparse_v1(&options, &attachment, &sparse, exchange_handle, &session,
                                                    error);
    }));
  }
  return finish_open(session,
                     SessionHolder::Settings{.adapter_context = std::move(context),
                                             .observer = settings.observer,
                                             .engine_profile = settings.engine_profile,
                                             .exact_revision = revision.has_value(),
                                             .retire_driver = nullptr},
                     settings.sync_policy);
}

RuntimeCallResult<std::shared_ptr<ConnectionStatementTarget>> connect_runtime_connection(
    const std::shared_ptr<SessionHolder>& session, const ConnectionSettings& settings) {
  QV_ASSIGN_OR_RETURN(const AttachmentOptionsV1 attachment, build_attachment_options(settings));
  std::optional<PrefetchOptionsV1> prefetch;
  if (settings.prefetch) prefetch = build_prefetch_options(*settings.prefetch);
  // Entered before the handle is read and held until the function returns, so the cleanup calls in
  // the catch block below run inside it too.
  QV_ASSIGN_OR_RETURN(AdapterCallNesting nesting, enter_session_adapter_nesting(*session));
  const std::uint64_t session_handle = session->session();
  if (session_handle == 0) return sdk_contract_failure(std::string(kSessionClosed));
  std::uint64_t connection = 0;
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_session_connect_v1(session_handle, &attachment, prefetch ? &*prefetch : nullptr,
                                              &connection, error);
  }));
  if (connection == 0) return sdk_contract_failure(std::string(kZeroConnectionHandle));
  try {
    // The target is given the shared session holder along with the connection handle.
    return std::make_shared<ConnectionStatementTarget>(session, connection);
  } catch (...) {
    // No target owns the connection yet: close and release it here, or the session
    // would count it open until the process exits.
    (void)call_runtime([&](ErrorV1* error) { return quorvel_runtime_connection_close_v1(connection, error); });
    (void)call_runtime([&](ErrorV1* error) { return quorvel_runtime_connection_release_v1(connection, error); });
    throw;
  }
}

// The order matters: the policy must be installed before the status is read, because the driver is
// aligned with that status and not with the request. On a fresh session the slot is empty, so a
// status that keeps the driver starts one, while a manual one finds nothing to retire.
RuntimeCallResult<AutoSyncStatus> set_sync_policy(SessionHolder& session, const SdkSyncPolicy& policy) {
  QV_TRY(validate_sync_policy(policy));
  const SyncPolicyV1 record = build_sync_policy(policy);
  const std::uint64_t session_handle = session.session();
  if (session_handle == 0) return sdk_contract_failure(std::string(kSessionClosed));
  QV_TRY(call_runtime(
      [&](ErrorV1* error) { return quorvel_runtime_session_set_sync_policy_v1(session_handle, &record, error); }));
  // An error from here on does not undo the install: the runtime keeps the new policy. finish_open
  // answers such an error by dropping the session; other callers still hold theirs.
  QV_ASSIGN_OR_RETURN(AutoSyncStatus status, read_auto_sync_status(session));
  QV_TRY(align_auto_sync_driver(session, status));
  return status;
}

RuntimeCallResult<SessionStatus> decode_session_status(const SessionStatusV1& record) {
  // The flags are integers on the ABI, so 2 is refused rather than read as true. The flags are not
  // compared with one another: open 1, exact_revision 0, closed 0 gives {true, false, false}, and
  // a record with both open and closed set would pass as well.
  if (record.open > 1 || record.exact_revision > 1 || record.closed > 1 || record.reserved != 0) {
    return sdk_contract_failure(std::string(kInvalidSessionStatus));
  }
  return SessionStatus{record.open == 1, record.exact_revision == 1, record.closed == 1};
}

// Cannot fail: the numbers are passed on as they are, and each revision is filled only when its
// presence word is nonzero.
BranchStatus decode_branch_status(const BranchStatusV1& record) {
  return BranchStatus{
      .database_pages = record.database_pages,
      .pending_transactions = record.pending_transactions,
      .resident_piece_bytes = record.resident_piece_bytes,
      .cache_piece_bytes = record.cache_piece_bytes,
      .local_budget_bytes = record.local_budget_bytes,
      .base_revision = optional_revision(record.has_base_revision, record.base_revision),
      .second_revision = optional_revision(record.has_frozen_prefix, record.frozen_prefix_identifier),
      .wal_exclusive = record.engine_profile != 1,
  };
}

// Enters no adapter nesting, unlike the branch and session status readers.
RuntimeCallResult<AutoSyncStatus> read_auto_sync_status(const SessionHolder& session) {
  const std::uint64_t session_handle = session.session();
  if (session_handle == 0) return sdk_contract_failure(std::string(kSessionClosed));
  AutoSyncStatusV1 record = headed_record<AutoSyncStatusV1>();
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_session_auto_sync_status_v1(session_handle, &record, record_size<AutoSyncStatusV1>(),
                                                       error);
  }));
  // Decoding also takes over the record's three buffers and gives them back, so a filled record
  // must always reach it.
  return decode_auto_sync_status(record);
}

RuntimeCallResult<BranchStatus> read_branch_status(const SessionHolder& session) {
  // A failure to enter the nesting is returned before the handle is looked at, so it takes
  // precedence over a closed session.
  QV_ASSIGN_OR_RETURN(AdapterCallNesting nesting, enter_session_adapter_nesting(session));
  const std::uint64_t session_handle = session.session();
  if (session_handle == 0) return sdk_contract_failure(std::string(kSessionClosed));
  BranchStatusV1 record = zeroed_record<BranchStatusV1>();
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_session_branch_status_v1(session_handle, &record, record_size<BranchStatusV1>(), error);
  }));
  return decode_branch_status(record);
}

RuntimeCallResult<SessionStatus> read_session_status(const SessionHolder& session) {
  QV_ASSIGN_OR_RETURN(AdapterCallNesting nesting, enter_session_adapter_nesting(session));
  const std::uint64_t session_handle = session.session();
  if (session_handle == 0) return sdk_contract_failure(std::string(kSessionClosed));
  SessionStatusV1 record = headed_record<SessionStatusV1>();
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_session_status_v1(session_handle, &record, record_size<SessionStatusV1>(), error);
  }));
  return decode_session_status(record);
}

// The count arrives in a plain integer, so there is no record to size or decode.
RuntimeCallResult<std::uint64_t> read_connection_count(const SessionHolder& session) {
  const std::uint64_t session_handle = session.session();
  if (session_handle == 0) return sdk_contract_failure(std::string(kSessionClosed));
  std::uint64_t count = 0;
  QV_TRY(call_runtime(
      [&](ErrorV1* error) { return quorvel_runtime_session_connection_count_v1(session_handle, &count, error); }));
  return count;
}

RuntimeCallResult<DatabaseRuntimeStatus> read_database_status(SessionHolder& session) {
  DatabaseRuntimeStatus status;
  // These are four separate runtime calls, not one snapshot: a step of the automatic-sync driver
  // may fall between them, so the parts can describe slightly different moments. The first failure
  // ends the read and the parts already gathered are dropped.
  QV_ASSIGN_OR_RETURN(status.branch, read_branch_status(session));
  QV_ASSIGN_OR_RETURN(status.session, read_session_status(session));
  QV_ASSIGN_OR_RETURN(status.auto_sync, read_auto_sync_status(session));
  QV_ASSIGN_OR_RETURN(status.connection_count, read_connection_count(session));
  status.driver_wake_failure = session.driver_slot().last_wake_failure();
  return status;
}

}  // namespace quorvel::sdk
