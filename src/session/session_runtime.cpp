#include "session/session_runtime.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/mutex.h"
#include "session/publication_lock.h"

namespace quorvel::session {
namespace {

std::unexpected<base::RuntimeError> session_closed() {
  return base::fail(base::ErrorKind::StorageUnavailable, std::string(kQuorvelSessionClosed));
}

// Keeps the first error of a best-effort sequence.
void keep_first(base::Result<>& kept, base::Result<> next) {
  if (kept && !next) kept = std::move(next);
}

}  // namespace

base::Result<SessionCallToken> session_call_enter(const std::shared_ptr<owner::SessionCallGuard>& guard,
                                                 bool holds_transaction) {
  return owner::SessionCallScope::enter(guard, holds_transaction);
}

void SessionCallHold::close_session() {
  gate_->closed = true;
  guard_->close();
}

void SessionCallHold::release() noexcept {
  if (!lock_.owns_lock()) return;
  // After close the owner-layer guard refuses every entry on its closed flag, so
  // ending the drain only wakes the waiters.
  guard_->end_drain();
  lock_.unlock();
}

base::Result<SessionCallHold> session_calls_drain(const std::shared_ptr<owner::SessionCallGuard>& guard,
                                                  const std::shared_ptr<ExclusiveGate>& gate) {
  // One exclusive holder at a time: a second drainer waits here, behind the first.
  std::unique_lock lock(gate->mutex);
  if (gate->closed) return session_closed();
  guard->begin_drain();
  return SessionCallHold(guard, gate, std::move(lock));
}

void publication_lock_release(SessionCallHold hold) { hold.release(); }

base::Result<std::vector<ConnectionRuntime>> ReaderPool::take(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  if (closed_) return session_closed();
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, idle_.size()));
  const auto first = idle_.end() - static_cast<std::ptrdiff_t>(count);
  std::vector<ConnectionRuntime> taken(std::make_move_iterator(first), std::make_move_iterator(idle_.end()));
  idle_.erase(first, idle_.end());
  return taken;
}

std::optional<ConnectionRuntime> ReaderPool::give_back(ConnectionRuntime connection) {
  std::lock_guard lock(mutex_);
  if (closed_ || idle_.size() >= kReaderPoolCapacity) return connection;
  idle_.push_back(std::move(connection));
  return std::nullopt;
}

std::vector<ConnectionRuntime> ReaderPool::close_and_take_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  return std::exchange(idle_, {});
}

base::Result<base::PoisonGuard> lock_connection_registry(SessionConnectionRegistry& registry) {
  auto guard = registry.mutex.lock();
  if (!guard) return base::fail(base::ErrorKind::InternalFailure, std::string(kRegistryPoisoned));
  return guard;
}

bool connection_owner_is_open(owner::ConnectionOwner& owner) {
  // Reads the owner's flag, with no job: a count or snapshot taken while a long
  // statement runs adds nothing to the owner's queues.
  return owner.accepts_jobs();
}

SessionRuntime::SessionRuntime(owner::CapturedSession captured, DefaultConnectionOptions default_options)
    : captured_(std::move(captured)),
      remote_reader_template_(captured_.binding.remote_reader_template),
      call_guard_(std::make_shared<owner::SessionCallGuard>()),
      exclusive_gate_(std::make_shared<ExclusiveGate>()),
      reader_pool_(std::make_shared<ReaderPool>(call_guard_)),
      materialization_lock_(owner::make_materialization_lock()),
      initialization_observation_(std::make_shared<owner::InitializationObservation>()) {
  default_connection_.options = std::move(default_options);
}

SessionRuntime::~SessionRuntime() {
  // A runtime dropped without an explicit close (a failed registration, a failed
  // close export) still stops every owner; the result has nobody to go to. A
  // failed allocation part way leaves the rest to the owners' own drops below
  // (each stops and joins its thread) instead of ending the process here.
  try {
    (void)session_close(*this);
  } catch (const std::bad_alloc&) {
    base::forgive_out_of_memory_poisoning();
  } catch (...) {
    base::keep_poisoning();
  }
  default_connection_.connection.reset();
  captured_.database_owner.reset();
}

base::Result<> session_close(SessionRuntime& runtime) {
  auto drained = session_calls_drain(runtime.call_guard_, runtime.exclusive_gate_);
  if (!drained) return {};  // closed before
  SessionCallHold hold = std::move(*drained);
  hold.close_session();

  std::vector<ConnectionRuntime> idle = runtime.reader_pool_->close_and_take_all();

  std::vector<std::shared_ptr<owner::ConnectionOwner>> registered;
  bool closed_before = false;
  {
    auto guard = lock_connection_registry(runtime.connections_);
    // The idle list is dropped with the early returns below: each owner is then
    // stopped and joined by its drop, outside the registry lock.
    if (!guard) return base::fail(std::move(guard).error());
    closed_before = runtime.connections_.closed;
    runtime.connections_.closed = true;
    if (!closed_before) {
      for (auto& [identity, entry] : runtime.connections_.entries) {
        if (auto owner = entry.owner.lock()) registered.push_back(std::move(owner));
      }
    }
  }
  if (closed_before) return {};

  base::Result<> kept;
  for (auto& owner : registered) keep_first(kept, owner->close());
  registered.clear();
  keep_first(kept, close_pooled_connections(std::move(idle)));
  (void)apply_held_publication(runtime);
  if (const auto& database_owner = runtime.captured_.database_owner) {
    // The connections reach the branch through the database owner, so when it
    // failed (a panic ended it, say) their closes failed for that reason: its
    // failure is the one reported.
    if (base::Result<> closed = database_owner->close(); !closed) kept = std::move(closed);
  }
  publication_lock_release(std::move(hold));
  return kept;
}

base::Result<> close_pooled_connections(std::vector<ConnectionRuntime> connections) {
  base::Result<> kept;
  for (ConnectionRuntime& connection : connections) {
    if (connection.owner) keep_first(kept, connection.owner->close());
    connection.owner.reset();
    connection.observation.reset();
  }
  return kept;
}

base::Result<> close_connection_runtime(ConnectionRuntime& connection) {
  if (!connection.owner) return {};
  return owner::close_connection_runtime(*connection.owner);
}

}  // namespace quorvel::session
