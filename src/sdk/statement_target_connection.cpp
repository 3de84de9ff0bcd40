// The explicit-connection target: the statement operations on a runtime
// connection handle, and the checkpoint, checkpoint-status and prefetch-status
// calls that only a Connection makes.
#include <cstddef>
#include <cstring>
#include <utility>

#include "sdk/statement_target.h"

namespace quorvel::sdk {
namespace {

constexpr std::string_view kInvalidCheckpointAvailability =
    "quorvel Runtime returned an invalid checkpoint availability flag";
constexpr std::string_view kInvalidCheckpointStatusFlag = "quorvel Runtime returned an invalid checkpoint status flag";
constexpr std::string_view kInvalidPrefetchEnabled = "quorvel Runtime returned an invalid prefetch enabled flag";
constexpr std::string_view kInvalidPrefetchState = "quorvel Runtime returned an invalid prefetch background state";

// The coordinator's background states are 0 to 8.
constexpr std::uint32_t kPrefetchBackgroundStates = 9;

}  // namespace

ConnectionStatementTarget::ConnectionStatementTarget(std::shared_ptr<SessionHolder> session,
                                                     std::uint64_t connection)
    : RuntimeStatementTarget(std::move(session), connection_statement_exports()), connection_(connection) {}

ConnectionStatementTarget::~ConnectionStatementTarget() { close_runtime_connection_quietly(*session(), connection_); }

RuntimeCallResult<std::uint64_t> ConnectionStatementTarget::call_handle() const {
  if (session()->session() == 0) return sdk_contract_failure(std::string(kSessionClosed));
  const std::uint64_t handle = connection();
  if (handle == 0) return sdk_contract_failure(std::string(kConnectionClosed));
  return handle;
}

RuntimeCallResult<void> ConnectionStatementTarget::close() { return close_runtime_connection(*session(), connection_); }

RuntimeCallResult<ConnectionCheckpoint> ConnectionStatementTarget::checkpoint_connection() {
  QV_ASSIGN_OR_RETURN(auto nesting, enter_session_adapter_nesting(*session()));
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, call_handle());
  auto record = zeroed_record<CheckpointResultV1>();
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_connection_checkpoint_v1(handle, &record, record_size<CheckpointResultV1>(), error);
  }));
  return ConnectionCheckpoint{.wal_frames = record.log_frames, .checkpointed_frames = record.checkpointed_frames};
}

RuntimeCallResult<std::optional<ConnectionCheckpointStatus>> ConnectionStatementTarget::read_checkpoint_status() {
  QV_ASSIGN_OR_RETURN(auto nesting, enter_session_adapter_nesting(*session()));
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, call_handle());
  auto record = headed_record<CheckpointStatusV1>();
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_connection_checkpoint_status_v1(handle, &record, record_size<CheckpointStatusV1>(),
                                                           error);
  }));
  if (record.present > 1) return sdk_contract_failure(std::string(kInvalidCheckpointAvailability));
  if (record.present == 0) return std::optional<ConnectionCheckpointStatus>{};
  if (record.due > 1 || record.soft_scheduled > 1) {
    return sdk_contract_failure(std::string(kInvalidCheckpointStatusFlag));
  }
  ConnectionCheckpointStatus status{.due = record.due == 1, .soft_scheduled = record.soft_scheduled == 1};
  static_assert(sizeof(status.values) == sizeof(CheckpointStatusV1) - offsetof(CheckpointStatusV1, soft_limit));
  std::memcpy(status.values.data(), &record.soft_limit, sizeof(status.values));
  return std::optional<ConnectionCheckpointStatus>(status);
}

RuntimeCallResult<std::optional<ConnectionPrefetchStatus>> ConnectionStatementTarget::read_prefetch_status() {
  QV_ASSIGN_OR_RETURN(auto nesting, enter_session_adapter_nesting(*session()));
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, call_handle());
  auto record = headed_record<PrefetchStatusV1>();
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_connection_prefetch_status_v1(handle, &record, record_size<PrefetchStatusV1>(), error);
  }));
  if (record.present > 1) return sdk_contract_failure(std::string(kInvalidPrefetchEnabled));
  if (record.present == 0) return std::optional<ConnectionPrefetchStatus>{};
  if (record.state >= kPrefetchBackgroundStates) return sdk_contract_failure(std::string(kInvalidPrefetchState));
  ConnectionPrefetchStatus status{.background_state = record.state};
  static_assert(sizeof(status.counters) == sizeof(record.values));
  std::memcpy(status.counters.data(), record.values, sizeof(status.counters));
  return std::optional<ConnectionPrefetchStatus>(status);
}

}  // namespace quorvel::sdk
