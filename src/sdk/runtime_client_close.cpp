// The session and exchange holders and the order in which the SDK closes and
// releases runtime handles: close first, release only after (or, for a connection,
// always after) the close, and clear the handle only once its release succeeded,
// so that a failed close or release can be tried again later.
#include "analytics/duckdb_handles.h"
#include "sdk/runtime_client.h"

namespace quorvel::sdk {

SessionHolder::SessionHolder(std::uint64_t session, Settings settings)
    : session_(session),
      adapter_context_(std::move(settings.adapter_context)),
      observer_(std::move(settings.observer)),
      engine_profile_(settings.engine_profile),
      exact_revision_(settings.exact_revision),
      retire_driver_(settings.retire_driver) {}

SessionHolder::~SessionHolder() { drop_session_holder(*this); }

RuntimeCallResult<AdapterCallNesting> enter_session_adapter_nesting(const SessionHolder& holder) {
  return adapter_call_nesting_enter(holder.adapter_context());
}

ExchangeHolder::ExchangeHolder(std::uint64_t exchange, std::shared_ptr<const BucketAdapterV1> adapter,
                               std::shared_ptr<BucketAdapterCallContext> adapter_context)
    : exchange_(exchange), adapter_(std::move(adapter)), adapter_context_(std::move(adapter_context)) {}

ExchangeHolder::~ExchangeHolder() { (void)close_exchange(*this); }

std::shared_ptr<const BucketAdapterV1> ExchangeHolder::adapter() const {
  std::lock_guard lock(references_mutex_);
  return adapter_;
}

std::shared_ptr<BucketAdapterCallContext> ExchangeHolder::adapter_context() const {
  std::lock_guard lock(references_mutex_);
  return adapter_context_;
}

RuntimeCallResult<AdapterCallNesting> enter_exchange_adapter_nesting(const ExchangeHolder& holder) {
  return adapter_call_nesting_enter(holder.adapter_context());
}

RuntimeCallResult<void> close_runtime_connection(const SessionHolder& session,
                                                 std::atomic<std::uint64_t>& connection) {
  const std::uint64_t handle = connection.load(std::memory_order_acquire);
  if (handle == 0) return {};
  auto nesting = enter_session_adapter_nesting(session);
  if (!nesting) return std::unexpected(std::move(nesting).error());
  RuntimeCallResult<void> closed =
      call_runtime([&](ErrorV1* error) { return quorvel_runtime_connection_close_v1(handle, error); });
  // The release runs even after a failed close: a connection the runtime already
  // considers closed is given back all the same.
  RuntimeCallResult<void> released =
      call_runtime([&](ErrorV1* error) { return quorvel_runtime_connection_release_v1(handle, error); });
  if (released) connection.store(0, std::memory_order_release);
  if (!closed) return closed;
  return released;
}

void close_runtime_connection_quietly(const SessionHolder& session, std::atomic<std::uint64_t>& connection) {
  (void)close_runtime_connection(session, connection);
}

RuntimeCallResult<void> close_runtime_session(SessionHolder& holder) {
  const std::uint64_t handle = holder.session();
  if (handle == 0) return {};
  if (holder.retire_driver_ != nullptr) {
    RuntimeCallResult<void> retired = holder.retire_driver_(holder);
    if (!retired) return retired;
  }
  auto nesting = enter_session_adapter_nesting(holder);
  if (!nesting) return std::unexpected(std::move(nesting).error());
  RuntimeCallResult<void> closed =
      call_runtime([&](ErrorV1* error) { return quorvel_runtime_session_close_v1(handle, error); });
  // A close that fails after the session closed (the steps after that are best
  // effort and report the first failure, an owner's panic say) leaves a closed
  // session, which the release takes as for a clean close; a close that failed
  // before leaves it open, and the release refuses without changing anything.
  RuntimeCallResult<void> released =
      call_runtime([&](ErrorV1* error) { return quorvel_runtime_session_release_v1(handle, error); });
  if (released) holder.session_.store(0, std::memory_order_release);
  if (!closed) return closed;
  return released;
}

void drop_session_holder(SessionHolder& holder) {
  (void)close_runtime_session(holder);
  holder.adapter_context_.reset();
  holder.observer_ = nullptr;
}

RuntimeCallResult<void> close_exchange(ExchangeHolder& holder) {
  const std::uint64_t handle = holder.exchange();
  if (handle == 0) return {};
  auto nesting = enter_exchange_adapter_nesting(holder);
  if (!nesting) return std::unexpected(std::move(nesting).error());
  RuntimeCallResult<void> closed =
      call_runtime([&](ErrorV1* error) { return quorvel_runtime_exchange_close_v1(handle, error); });
  if (!closed) return closed;
  RuntimeCallResult<void> released =
      call_runtime([&](ErrorV1* error) { return quorvel_runtime_exchange_release_v1(handle, error); });
  if (released) {
    holder.exchange_.store(0, std::memory_order_release);
    std::lock_guard lock(holder.references_mutex_);
    holder.adapter_.reset();
    holder.adapter_context_.reset();
  }
  return released;
}

RuntimeCallResult<void> close_duckdb_analytics(DuckDbAnalytics& analytics_handle) {
  const std::uint64_t handle = analytics_handle.handle.load(std::memory_order_acquire);
  if (handle == 0) return {};
  // The DuckDB bodies are called directly, as the exports would run them.
  if (base::Result<> closed = analytics::close_runtime_duckdb_handle(handle); !closed) {
    return std::unexpected(runtime_call_error_from(closed.error()));
  }
  if (base::Result<> released = analytics::release_runtime_duckdb_handle(handle); !released) {
    return std::unexpected(runtime_call_error_from(released.error()));
  }
  analytics_handle.handle.store(0, std::memory_order_release);
  return {};
}

void close_duckdb_analytics_quietly(DuckDbAnalytics& analytics_handle) {
  (void)close_duckdb_analytics(analytics_handle);
}

}  // namespace quorvel::sdk
