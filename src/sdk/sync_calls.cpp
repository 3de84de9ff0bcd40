// The sync and rebase calls and their token values. SyncOutcomeV1 as the SDK reads
// it: 8 u32 kind (1 published, 2 conflict); 16 u64 outcome token (nonzero); 60 u32
// third revision present; 104 the published revision (kind 1); 136 the third
// revision; 192 the details buffer, taken as text. Nothing else is read.
#include "sdk/sync_calls.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "sdk/sdk_call_support.h"
#include "sdk/session_calls_driver.h"
#include "sqlite/sqlite_errors.h"

namespace quorvel::sdk {
namespace {

constexpr std::string_view kInvalidSyncOutcome = "quorvel Runtime returned an invalid sync outcome";
constexpr std::string_view kInvalidAppliedFlag = "quorvel Runtime returned an invalid applied flag";

RuntimeCallResult<std::uint64_t> session_handle_of(const SessionHolder& session) {
  const std::uint64_t handle = session.session();
  if (handle == 0) return sdk_contract_failure(std::string(kSessionClosed));
  return handle;
}

// Gives a token back with `release`, checked; forgets it on success.
RuntimeCallResult<void> release_token(RuntimeReleaseCalls::Release release, std::uint64_t& token) {
  if (token == 0) return {};
  QV_TRY(call_runtime([&](ErrorV1* error) { return release(token, error); }));
  token = 0;
  return {};
}

}  // namespace

// ---- Token values ----

PreparedSync::PreparedSync(PreparedSync&& other) noexcept
    : token_(std::exchange(other.token_, 0)), session_(other.session_) {}

PreparedSync& PreparedSync::operator=(PreparedSync&& other) noexcept {
  if (this != &other) {
    release_prepared_sync_quietly(token_);
    token_ = std::exchange(other.token_, 0);
    session_ = other.session_;
  }
  return *this;
}

RuntimeCallResult<void> PreparedSync::release() {
  return release_token(runtime_release_calls().prepared_sync, token_);
}

SyncOutcome::SyncOutcome(SyncOutcomeKind kind, std::optional<Revision> published_revision,
                         std::optional<Revision> third_revision, std::string details, std::uint64_t token,
                         std::uint64_t session)
    : kind_(kind),
      published_revision_(std::move(published_revision)),
      third_revision_(std::move(third_revision)),
      details_(std::move(details)),
      token_(token),
      session_(session) {}

SyncOutcome::SyncOutcome(SyncOutcome&& other) noexcept
    : kind_(other.kind_),
      published_revision_(std::move(other.published_revision_)),
      third_revision_(std::move(other.third_revision_)),
      details_(std::move(other.details_)),
      token_(std::exchange(other.token_, 0)),
      session_(other.session_) {}

SyncOutcome& SyncOutcome::operator=(SyncOutcome&& other) noexcept {
  if (this != &other) {
    release_sync_outcome_quietly(token_);
    kind_ = other.kind_;
    published_revision_ = std::move(other.published_revision_);
    third_revision_ = std::move(other.third_revision_);
    details_ = std::move(other.details_);
    token_ = std::exchange(other.token_, 0);
    session_ = other.session_;
  }
  return *this;
}

PreparedRebase::PreparedRebase(PreparedRebase&& other) noexcept
    : token_(std::exchange(other.token_, 0)), session_(other.session_) {}

PreparedRebase& PreparedRebase::operator=(PreparedRebase&& other) noexcept {
  if (this != &other) {
    release_prepared_rebase_quietly(token_);
    token_ = std::exchange(other.token_, 0);
    session_ = other.session_;
  }
  return *this;
}

RuntimeCallResult<void> PreparedRebase::release() {
  return release_token(runtime_release_calls().prepared_rebase, token_);
}

// ---- Publication ----

RuntimeCallResult<SyncOutcome> read_sync_outcome_record(const SyncOutcomeV1& record, std::uint64_t session) {
  RuntimeCallResult<base::Bytes> details = take_runtime_buffer(record.conflict_reason);
  const std::uint64_t token = record.outcome_token;
  if (token == 0) return sdk_contract_failure(std::string(kInvalidSyncOutcome));
  if (record.kind != 1 && record.kind != 2) {
    (void)runtime_release_calls().sync_outcome(token, nullptr);
    return sdk_contract_failure(std::string(kInvalidSyncOutcome));
  }
  if (!details) {
    // The outcome is refused, but its token exists: it goes back.
    std::uint64_t held = token;
    release_sync_outcome_quietly(held);
    return std::unexpected(std::move(details).error());
  }
  const auto kind = static_cast<SyncOutcomeKind>(record.kind);
  std::optional<Revision> published;
  if (kind == SyncOutcomeKind::Published) published = revision_of(record.published_revision);
  std::optional<Revision> third;
  if (record.has_conflict_revision != 0) third = revision_of(record.conflict_revision);
  std::string text = sqlite::utf8_lossy(base::as_text(*details));
  return SyncOutcome(kind, std::move(published), std::move(third), std::move(text), token, session);
}

RuntimeCallResult<PreparedSync> prepare_sync(SessionHolder& session) {
  QV_ASSIGN_OR_RETURN(AdapterCallNesting nesting, enter_session_adapter_nesting(session));
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, session_handle_of(session));
  std::uint64_t token = 0;
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_session_prepare_sync_v1(handle, std::numeric_limits<std::uint64_t>::max(), &token, error);
  }));
  return PreparedSync(token, handle);
}

RuntimeCallResult<void> ensure_exchange_current(const ExchangeHolder& exchange) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, exchange_handle_of(exchange));
  QV_ASSIGN_OR_RETURN(AdapterCallNesting nesting, enter_exchange_adapter_nesting(exchange));
  return call_runtime([&](ErrorV1* error) { return quorvel_runtime_exchange_ensure_current_v1(handle, error); });
}

RuntimeCallResult<SyncOutcome> exchange_with_uploads(const ExchangeHolder& exchange, const PreparedSync& prepared) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, exchange_handle_of(exchange));
  if (!prepared.has_work()) return sdk_contract_failure("prepared sync is released");
  QV_ASSIGN_OR_RETURN(AdapterCallNesting nesting, enter_exchange_adapter_nesting(exchange));
  SyncOutcomeV1 record = zeroed_record<SyncOutcomeV1>();
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_exchange_execute_with_uploads_v1(handle, prepared.token(), nullptr, &record,
                                                            record_size<SyncOutcomeV1>(), error);
  }));
  return read_sync_outcome_record(record, prepared.session());
}

RuntimeCallResult<void> apply_sync_outcome(SessionHolder& session, const SyncOutcome& outcome) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, session_handle_of(session));
  if (outcome.session() != handle) return sdk_contract_failure("sync outcome belongs to another engine");
  QV_ASSIGN_OR_RETURN(AdapterCallNesting nesting, enter_session_adapter_nesting(session));
  if (outcome.token() == 0) return sdk_contract_failure("sync outcome is released");
  std::uint32_t applied = 0;
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_session_apply_sync_v1(handle, outcome.token(), &applied, error);
  }));
  if (applied > 1) return sdk_contract_failure(std::string(kInvalidAppliedFlag));
  return wake_auto_sync_driver(session);
}

RuntimeCallResult<std::optional<SyncOutcome>> sync_once(SessionHolder& session, const ExchangeHolder& exchange) {
  QV_ASSIGN_OR_RETURN(PreparedSync prepared, prepare_sync(session));
  if (!prepared.has_work()) {
    QV_TRY(ensure_exchange_current(exchange));
    return std::optional<SyncOutcome>();
  }
  RuntimeCallResult<SyncOutcome> outcome = exchange_with_uploads(exchange, prepared);
  // The prepared token is housekeeping once the exchange has run: a failed release
  // must not keep a published outcome from being applied (the branch would stay on
  // its old base and the next pass would conflict with its own revision). The
  // token stays in `prepared`, whose end gives it back once more, quietly.
  (void)prepared.release();
  if (!outcome) return std::unexpected(std::move(outcome).error());
  if (outcome->kind() == SyncOutcomeKind::Published) QV_TRY(apply_sync_outcome(session, *outcome));
  return std::optional<SyncOutcome>(std::move(*outcome));
}

// ---- Rebases ----

RuntimeCallResult<PreparedRebase> prepare_resync(SessionHolder& session, const ExchangeHolder& exchange) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t session_handle, session_handle_of(session));
  QV_ASSIGN_OR_RETURN(const std::uint64_t exchange_handle, exchange_handle_of(exchange));
  QV_ASSIGN_OR_RETURN(AdapterCallNesting session_nesting, enter_session_adapter_nesting(session));
  QV_ASSIGN_OR_RETURN(AdapterCallNesting exchange_nesting, enter_exchange_adapter_nesting(exchange));
  std::uint64_t token = 0;
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_session_prepare_resync_v1(session_handle, exchange_handle, &token, error);
  }));
  if (token == 0) return sdk_contract_failure(std::string(kZeroPreparedRebaseToken));
  return PreparedRebase(token, session_handle);
}

RuntimeCallResult<std::optional<PreparedRebase>> recover_prepared_rebase(SessionHolder& session) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, session_handle_of(session));
  QV_ASSIGN_OR_RETURN(AdapterCallNesting nesting, enter_session_adapter_nesting(session));
  std::uint64_t token = 0;
  QV_TRY(call_runtime(
      [&](ErrorV1* error) { return quorvel_runtime_session_recover_prepared_rebase_v1(handle, &token, error); }));
  if (token == 0) return std::optional<PreparedRebase>();
  return std::optional<PreparedRebase>(PreparedRebase(token, handle));
}

RuntimeCallResult<RebaseDetails> apply_prepared_rebase(SessionHolder& session, const PreparedRebase& rebase) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, session_handle_of(session));
  if (rebase.session() != handle) return sdk_contract_failure("prepared rebase belongs to another engine");
  QV_ASSIGN_OR_RETURN(AdapterCallNesting nesting, enter_session_adapter_nesting(session));
  if (rebase.token() == 0) return sdk_contract_failure("prepared rebase is released");
  RebaseResultV1 record = headed_record<RebaseResultV1>();
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_session_apply_rebase_v1(handle, rebase.token(), &record, record_size<RebaseResultV1>(),
                                                   error);
  }));
  QV_ASSIGN_OR_RETURN(const base::Bytes bytes, take_runtime_buffer(record.details));
  QV_ASSIGN_OR_RETURN(RebaseDetails details, decode_rebase_details(record, bytes));
  QV_TRY(wake_auto_sync_driver(session));
  return details;
}

RuntimeCallResult<RebaseDetails> resync(SessionHolder& session, const ExchangeHolder& exchange) {
  QV_ASSIGN_OR_RETURN(PreparedRebase prepared, prepare_resync(session, exchange));
  RuntimeCallResult<RebaseDetails> details = apply_prepared_rebase(session, prepared);
  RuntimeCallResult<void> released = prepared.release();
  if (!details) return details;
  if (!released) return std::unexpected(std::move(released).error());
  return details;
}

RuntimeCallResult<std::uint64_t> clear_quarantines(SessionHolder& session) {
  QV_ASSIGN_OR_RETURN(AdapterCallNesting nesting, enter_session_adapter_nesting(session));
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, session_handle_of(session));
  std::uint64_t cleared = 0;
  QV_TRY(call_runtime(
      [&](ErrorV1* error) { return quorvel_runtime_session_clear_quarantines_v1(handle, &cleared, error); }));
  return cleared;
}

RuntimeCallResult<std::vector<std::string>> take_unnamed_quarantines(SessionHolder& session) {
  QV_ASSIGN_OR_RETURN(AdapterCallNesting nesting, enter_session_adapter_nesting(session));
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, session_handle_of(session));
  RuntimeBuffer list{};
  QV_TRY(call_runtime(
      [&](ErrorV1* error) { return quorvel_runtime_session_take_unnamed_quarantines_v1(handle, &list, error); }));
  QV_ASSIGN_OR_RETURN(const base::Bytes bytes, take_runtime_buffer(list));
  return decode_unnamed_quarantines(bytes);
}

void name_unnamed_quarantines(SessionHolder& session, std::vector<std::string>& quarantined) {
  RuntimeCallResult<std::vector<std::string>> unnamed = take_unnamed_quarantines(session);
  if (!unnamed) return;
  for (std::string& id : *unnamed) {
    if (std::find(quarantined.begin(), quarantined.end(), id) == quarantined.end()) {
      quarantined.push_back(std::move(id));
    }
  }
}

}  // namespace quorvel::sdk
