// The operation frame of the SDK objects and the objects' reference bookkeeping.
#include "sdk/sdk_objects.h"

#include <utility>

#include "sdk/error_mapping.h"

namespace quorvel::sdk {

SdkResult<base::PoisonGuard> OperationLock::lock() {
  // The mutex's own error is dropped for one fixed message, so callers see the same failure
  // whichever operation poisoned the lock.
  base::Result<base::PoisonGuard> guard = mutex_.lock();
  if (!guard) return sdk_failure(error_code::kInternalFailure, std::string(kOperationLockPoisoned));
  return std::move(*guard);
}

std::optional<std::uint64_t> PendingBusyTimeout::pending() const {
  std::lock_guard lock(mutex_);
  return value_;
}

SdkResult<void> PendingBusyTimeout::apply(StatementTarget& target) {
  std::lock_guard lock(mutex_);
  // With nothing pending this succeeds without a runtime call, which is the usual case once one
  // apply has gone through.
  if (!value_) return {};
  // mutex_ stays held across this call, so pending() sees the value from before the attempt or
  // from after its outcome, not in between.
  RuntimeCallResult<void> applied = target.initialize_busy_timeout(*value_);
  if (!applied) return std::unexpected(map_runtime_error(std::move(applied).error()));
  // Reached only on success. If setting 5000 ms fails above, value_ still holds 5000 and the next
  // enter_operation tries it again.
  value_.reset();
  return {};
}

SdkResult<base::PoisonGuard> lock_operation(OperationFrame& frame) { return frame.lock.lock(); }

base::PoisonGuard lock_operation_for_close(OperationFrame& frame) { return frame.lock.lock_ignoring_poison(); }

SdkResult<void> apply_pending_busy_timeout(OperationFrame& frame, StatementTarget& target) {
  return frame.busy_timeout.apply(target);
}

SdkResult<void> rollback_abandoned_transaction(OperationFrame& frame, StatementTarget& target) {
  if (!frame.rollback_pending.load(std::memory_order_acquire)) return {};
  // The flag says only that a Transaction was released while open, so the runtime is asked what is
  // true now: SQLite rejects a ROLLBACK with no transaction open.
  RuntimeCallResult<bool> open = target.transaction_state();
  if (!open) return std::unexpected(map_runtime_error(std::move(open).error()));
  if (*open) {
    RuntimeCallResult<DecodedRows> rolled_back = target.execute("ROLLBACK", SdkBindings{});
    if (!rolled_back) return std::unexpected(map_runtime_error(std::move(rolled_back).error()));
  }
  // Both a finished rollback and a transaction found already ended arrive here. The failures above
  // return first, so the next operation retries before its body runs.
  frame.rollback_pending.store(false, std::memory_order_release);
  return {};
}

SdkResult<base::PoisonGuard> enter_operation(OperationFrame& frame, StatementTarget& target,
                                             SdkError (*closed_error)()) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_operation(frame));
  // Checked under the lock because a close may have finished while this call waited for it. The
  // error is built by a function, so it costs nothing on the normal path.
  if (frame.closed.load(std::memory_order_acquire)) return std::unexpected(closed_error());
  // This comes before the caller's body, whose statements would otherwise run inside the abandoned
  // transaction and be lost or committed with it.
  QV_TRY(rollback_abandoned_transaction(frame, target));
  QV_TRY(apply_pending_busy_timeout(frame, target));
  return guard;
}

// No runtime call is made here: the rollback itself is left to the next enter_operation on this
// frame. Taking the lock waits for a running operation to end, and on a poisoned lock the flag
// stays unset.
SdkResult<void> mark_rollback_pending(OperationFrame& frame) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_operation(frame));
  frame.rollback_pending.store(true, std::memory_order_release);
  return {};
}

// ---- Database ----

Database::Database(std::shared_ptr<SessionHolder> session, std::shared_ptr<ExchangeHolder> remote_exchange,
                   std::shared_ptr<const AnalyticalEnginePath> analytical_engine, ConnectionOptions connection_options)
    : analytical_engine_(std::move(analytical_engine)),
      connection_options_(connection_options),
      frame_(connection_options.busy_timeout_ms),
      state_(remote_exchange ? DatabaseSessionState::RemoteBound : DatabaseSessionState::Local),
      remote_exchange_(std::move(remote_exchange)),
      target_(std::make_shared<SessionStatementTarget>(std::move(session))) {}

Database::~Database() {
  // The session reads from the exchange, so it goes first. Nobody else can hold
  // this object any more, so the references need no lock.
  target_.reset();
  remote_exchange_.reset();
}

// The caller gets its own reference, so a target fetched just before finish_close stays alive, and
// its session with it, until that copy is dropped.
std::shared_ptr<SessionStatementTarget> Database::target() const {
  std::lock_guard lock(references_mutex_);
  return target_;
}

std::shared_ptr<SessionHolder> Database::session() const {
  std::lock_guard lock(references_mutex_);
  return target_ ? target_->session() : nullptr;
}

std::shared_ptr<ExchangeHolder> Database::remote_exchange() const {
  std::lock_guard lock(references_mutex_);
  return remote_exchange_;
}

std::optional<DatabaseRuntimeStatus> Database::last_status() const {
  std::lock_guard lock(references_mutex_);
  return last_status_;
}

void Database::finish_close(std::optional<DatabaseRuntimeStatus> captured) {
  // These locals carry the references out of the locked block, because dropping the last one
  // closes a runtime handle and readers of references_mutex_ should not wait for that.
  std::shared_ptr<SessionStatementTarget> target;
  std::shared_ptr<ExchangeHolder> exchange;
  {
    std::lock_guard lock(references_mutex_);
    last_status_ = std::move(captured);
    // Moving from a shared_ptr leaves it null, which is what target() and session() report from
    // here on.
    target = std::move(target_);
    exchange = std::move(remote_exchange_);
  }
  // Stored before the closed flag, so a thread that sees closed() return true also sees the Closed
  // state and the emptied references.
  state_.store(DatabaseSessionState::Closed, std::memory_order_release);
  frame_.closed.store(true, std::memory_order_release);
  // Dropped outside the mutex, the session before the exchange.
  target.reset();
  exchange.reset();
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<ConnectionStatementTarget> target, const ConnectionOptions& options,
                       std::shared_ptr<const AnalyticalEnginePath> analytical_engine)
    : target_(std::move(target)),
      options_(options),
      maximum_rows_(options.maximum_rows),
      runtime_session_(target_->session()->session()),
      analytical_engine_(std::move(analytical_engine)),
      frame_(options.busy_timeout_ms) {}

// ---- Snapshot ----

Snapshot::Snapshot(std::optional<SnapshotDirectoryGuard> directory, std::shared_ptr<SessionHolder> session,
                   std::shared_ptr<ExchangeHolder> remote_exchange, Revision revision, std::uint64_t maximum_rows,
                   std::shared_ptr<const AnalyticalEnginePath> analytical_engine)
    : directory_(std::move(directory)),
      revision_(revision),
      maximum_rows_(maximum_rows),
      analytical_engine_(std::move(analytical_engine)),
      remote_exchange_(std::move(remote_exchange)),
      target_(std::make_shared<SessionStatementTarget>(std::move(session))) {}

// Written out so that the session still goes before the exchange if the members are ever
// reordered.
Snapshot::~Snapshot() {
  target_.reset();
  remote_exchange_.reset();
}

std::shared_ptr<SessionStatementTarget> Snapshot::target() const {
  std::lock_guard lock(references_mutex_);
  return target_;
}

std::shared_ptr<SessionHolder> Snapshot::session() const {
  std::lock_guard lock(references_mutex_);
  return target_ ? target_->session() : nullptr;
}

std::shared_ptr<ExchangeHolder> Snapshot::remote_exchange() const {
  std::lock_guard lock(references_mutex_);
  return remote_exchange_;
}

void Snapshot::finish_close() {
  std::shared_ptr<SessionStatementTarget> target;
  std::shared_ptr<ExchangeHolder> exchange;
  {
    std::lock_guard lock(references_mutex_);
    target = std::move(target_);
    exchange = std::move(remote_exchange_);
  }
  // The references are already null by now, so a reader can briefly get a null target() while
  // closed() is still false and must test the pointer itself.
  frame_.closed.store(true, std::memory_order_release);
  target.reset();
  exchange.reset();
}

// ---- Remote ----

SdkResult<std::shared_ptr<ExchangeHolder>> Remote::borrow_exchange() const {
  // The flag matters only at the moment of borrowing: mark_closed() leaves exchange_ in place, and
  // holders handed out earlier stay valid.
  if (closed()) return std::unexpected(remote_closed_error());
  return exchange_;
}

}  // namespace quorvel::sdk
