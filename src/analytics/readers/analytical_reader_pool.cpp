// Opening and shutting down a pool of analytical readers; see
// analytical_reader_pool.h. The per-request operations are in
// analytical_reader_requests.cpp.
#include "analytics/readers/analytical_reader_pool.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "analytics/readers/reader_no_throw.h"
#include "owner/initialization_observation.h"
#include "owner/owner_branch_operations.h"
#include "runtime_abi/auto_sync_state.h"
#include "runtime_abi/call_guards.h"
#include "runtime_abi/session_engine.h"
#include "session/remote_reader_template.h"
#include "session/session_connections.h"

namespace quorvel::analytics {
namespace {

using base::ErrorKind;

constexpr std::uint8_t kAnalyticalReaderKind = 1;

std::unexpected<base::RuntimeError> session_closed() {
  return base::fail(ErrorKind::StorageUnavailable, std::string(session::kQuorvelSessionClosed));
}

void keep_first(base::Result<>& kept, base::Result<> next) {
  if (kept && !next) kept = std::move(next);
}

// Stops and joins a reader's owner with the attachment close as its final job. It
// takes no call of the session: the pool's open holds the session exclusively when
// it closes readers, and the shutdown may run after the session closed. An owner
// closed before gives success; one that a panic ended is only joined.
base::Result<> close_reader_owner(owner::ConnectionOwner& reader) {
  if (!reader.has_thread()) return {};
  if (!reader.accepts_jobs()) return reader.close_with(std::nullopt);
  return reader.close_with(owner::ConnectionOwner::FinalOperation(
      [](owner::ConnectionOwnerState& state) { return owner::connection_owner_close_attachment(state); }));
}

base::Result<> close_readers(std::vector<session::ConnectionRuntime>& readers) {
  base::Result<> kept;
  for (session::ConnectionRuntime& reader : readers) {
    if (reader.owner) keep_first(kept, close_reader_owner(*reader.owner));
  }
  readers.clear();
  return kept;
}

// The readers an open has obtained so far; unless handed to the pool they are
// closed (not returned to the idle list) when the open fails.
class ObtainedReaders {
 public:
  explicit ObtainedReaders(std::vector<session::ConnectionRuntime> readers) : readers_(std::move(readers)) {}
  ObtainedReaders(const ObtainedReaders&) = delete;
  ObtainedReaders& operator=(const ObtainedReaders&) = delete;
  ~ObtainedReaders() { (void)close_readers(readers_); }

  std::vector<session::ConnectionRuntime>& list() { return readers_; }
  std::vector<session::ConnectionRuntime> release() { return std::exchange(readers_, {}); }

 private:
  std::vector<session::ConnectionRuntime> readers_;
};

// The registry is locked, not poisoned and open.
base::Result<base::PoisonGuard> lock_open_registry(session::SessionConnectionRegistry& registry) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, session::lock_connection_registry(registry));
  if (registry.closed) return session_closed();
  return guard;
}

base::Result<> check_registry_open(session::SessionRuntime& runtime) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_open_registry(runtime.connections()));
  return {};
}

base::Result<> check_identity_room(session::SessionRuntime& runtime, std::uint64_t fresh) {
  session::SessionConnectionRegistry& registry = runtime.connections();
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_open_registry(registry));
  if (fresh > std::numeric_limits<std::uint64_t>::max() - registry.next_identity) {
    return base::fail(ErrorKind::InternalFailure, "session connection identity space is exhausted");
  }
  return {};
}

// Every connection open of the session reads the remote-reader template under its
// lock, so a poisoned template fails the open. A reader's attachment itself is
// built from the captured session; a sparse session's template gives each reader a
// remote reader of its own for the pages the local branch lacks.
base::Result<std::shared_ptr<owner::RemoteReaderTemplate>> remote_reader_template_of(
    session::SessionRuntime& runtime) {
  auto guard = runtime.remote_reader_template_mutex().lock();
  if (!guard) return base::fail(ErrorKind::InternalFailure, std::string(session::kTemplatePoisoned));
  return runtime.remote_reader_template();
}

// A reader's owner: attached at construction, read-only (so without a checkpoint
// policy), anchored to the session's call guard. Readers write nothing, so their
// captures skip the WAL validation that only writes use.
base::Result<owner::ConnectionOwnerSpawn> reader_spawn(session::SessionRuntime& runtime,
                                                       const std::shared_ptr<owner::RemoteReaderTemplate>& remote) {
  owner::ConnectionOwnerSpawn spawn;
  spawn.attachment =
      owner::session_connection_parameters(runtime.captured(), runtime.materialization_lock(), /*wal_validation=*/false);
  spawn.attachment.initialization_observation = runtime.initialization_observation();
  spawn.attachment.defer_materialization = false;
  if (remote) {
    QV_ASSIGN_OR_RETURN(spawn.attachment.sparse_reader, session::connection_sparse_reader(*remote));
  }
  spawn.read_only = true;
  spawn.call_guard = runtime.call_guard();
  return spawn;
}

// Queues the pin on every reader before awaiting any, so the readers begin their
// transactions together; every reply is awaited and the first error in index order
// is returned. The session is held exclusively, so nothing commits in between.
base::Result<> pin_readers(const std::vector<session::ConnectionRuntime>& readers) {
  using Pending = owner::PendingReply<base::Result<>>;
  std::vector<base::Result<Pending>> replies;
  replies.reserve(readers.size());
  for (const session::ConnectionRuntime& reader : readers) {
    replies.push_back(reader.owner->submit(owner::Lane::kCaller, [](owner::ConnectionOwnerState& state) {
      base::Result<> pinned = owner::pin_analytical_reader(*state);
      // A pinned reader holds its read transaction until clean-up: its reads are
      // admitted while a later drain waits (a checkpoint may wait for them).
      state->note_transaction_state();
      return pinned;
    }));
  }
  base::Result<> kept;
  for (base::Result<Pending>& reply : replies) {
    if (!reply) {
      keep_first(kept, base::fail(std::move(reply).error()));
      continue;
    }
    keep_first(kept, reply->wait());
  }
  return kept;
}

base::Result<> register_new_readers(session::SessionRuntime& runtime,
                                    const std::vector<session::ConnectionRuntime>& readers, std::size_t first) {
  session::SessionConnectionRegistry& registry = runtime.connections();
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_open_registry(registry));
  for (std::size_t i = first; i < readers.size(); ++i) {
    QV_TRY(session::session_connection_registry_insert(registry, readers[i].owner, kAnalyticalReaderKind));
  }
  return {};
}

base::Result<AnalyticalReaderPoolRef> open_readers(session::SessionRuntime& runtime, std::uint64_t reader_count) {
  if (reader_count == 0 || reader_count > kAnalyticalReaderLimit) {
    return base::fail(ErrorKind::ContractViolation, "analytical reader count must be between 1 and 64");
  }
  // Held to the end: no call of the session runs until every reader is pinned, so
  // all of them see the same committed state.
  QV_ASSIGN_OR_RETURN(session::SessionCallHold hold,
                      session::session_calls_drain(runtime.call_guard(), runtime.exclusive_gate()));
  QV_TRY(check_registry_open(runtime));
  QV_ASSIGN_OR_RETURN(const bool replay_pending, owner::owner_submit_replay_pending(runtime.database_owner()));
  if (replay_pending) {
    return base::fail(ErrorKind::ContractViolation, "analytical reads require completed local replay");
  }
  QV_ASSIGN_OR_RETURN(const std::shared_ptr<owner::RemoteReaderTemplate> remote, remote_reader_template_of(runtime));

  QV_ASSIGN_OR_RETURN(std::vector<session::ConnectionRuntime> idle, runtime.reader_pool()->take(reader_count));
  ObtainedReaders readers(std::move(idle));
  const std::size_t reused = readers.list().size();
  const std::uint64_t fresh = reader_count - reused;
  QV_TRY(check_identity_room(runtime, fresh));
  for (std::uint64_t i = 0; i < fresh; ++i) {
    QV_ASSIGN_OR_RETURN(owner::ConnectionOwnerSpawn spawn, reader_spawn(runtime, remote));
    QV_ASSIGN_OR_RETURN(owner::SpawnedConnectionOwner spawned, owner::spawn_connection_owner(std::move(spawn)));
    readers.list().push_back(session::ConnectionRuntime{std::move(spawned.owner), runtime.initialization_observation()});
  }
  QV_TRY(pin_readers(readers.list()));
  QV_TRY(register_new_readers(runtime, readers.list(), reused));
  return std::make_shared<AnalyticalReaderPool>(readers.release(), runtime.reader_pool(), runtime.call_guard(),
                                                reader_count);
}

base::Result<AnalyticalReaderPoolRef> open_on_session(std::uint64_t session_handle, std::uint64_t reader_count) {
  QV_ASSIGN_OR_RETURN(runtime_abi::SessionEngineRef engine, runtime_abi::lookup_session_handle(session_handle));
  // The open is admitted like a connection call and holds the engine lifecycle lock
  // only for its checks, never while it waits for the session's calls to leave: a
  // call in SQLite's busy handler (a truncating checkpoint) may wait for another
  // connection whose next call (its COMMIT) needs that lock to be admitted.
  std::shared_ptr<session::SessionRuntime> runtime;
  {
    QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, runtime_abi::lock_engine_lifecycle(*engine));
    if (engine->closed) {
      return base::fail(ErrorKind::ContractViolation, std::string(runtime_abi::kSessionClosed));
    }
    if (engine->local_operation_held) return base::fail(runtime_abi::active_local_operation_error(*engine));
    if (!engine->runtime) return base::fail(runtime_abi::open_engine_without_runtime_error());
  }
  QV_ASSIGN_OR_RETURN(const std::optional<runtime_abi::ConnectionCallAdmission> admission,
                      runtime_abi::ConnectionCallAdmission::enter(session_handle, runtime_abi::AdmissionForm::refusing));
  {
    QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, runtime_abi::lock_engine_lifecycle(*engine));
    if (!engine->runtime) return base::fail(runtime_abi::open_engine_without_runtime_error());
    runtime = engine->runtime;
  }

  base::Result<AnalyticalReaderPoolRef> pool = open_readers(*runtime, reader_count);
  base::Result<> observed = owner::owner_take_initialization_observation(
      runtime->initialization_observation().get(), session_handle,
      [](std::uint64_t handle) { return runtime_abi::note_local_change_for_auto_sync(handle); });
  if (!pool) return pool;
  if (!observed) {
    pool->reset();  // the pool's last reference: its readers are shut down
    return base::fail(std::move(observed).error());
  }
  return pool;
}

base::Result<> shutdown_readers(std::vector<session::ConnectionRuntime> readers,
                                const std::shared_ptr<owner::SessionCallGuard>& call_guard,
                                session::ReaderPool& idle) {
  if (readers.empty()) return {};
  // The readers hold their read transactions until cleaned up: the clean-up is
  // admitted while a drain waits, since a checkpoint may be waiting for them.
  base::Result<session::SessionCallToken> call = session::session_call_enter(call_guard, /*holds_transaction=*/true);
  if (!call) {
    base::Result<> closed = close_readers(readers);
    // A closed session already closed its readers; its closed error is no news.
    if (call.error().kind == ErrorKind::StorageUnavailable) return closed;
    return base::fail(std::move(call).error());
  }

  std::optional<base::RuntimeError> cleanup_failure;
  std::vector<session::ConnectionRuntime> clean;
  for (session::ConnectionRuntime& reader : readers) {
    base::Result<> cleaned = owner::connection_owner_call(
        *reader.owner, *call, [](owner::ConnectionState& state) { return owner::cleanup_analytical_reader(state); });
    if (cleaned) {
      // An owner closed meanwhile (its session closing) is only let go.
      if (reader.owner->has_thread()) clean.push_back(std::move(reader));
      continue;
    }
    base::Result<> closed = close_reader_owner(*reader.owner);
    if (cleanup_failure) continue;
    base::RuntimeError failure = std::move(cleaned).error();
    if (!closed) {
      failure.message = "analytical reader cleanup failed (" + failure.message + "); closing it also failed (" +
                        closed.error().message + ")";
    }
    cleanup_failure = std::move(failure);
  }
  readers.clear();

  base::Result<> closing;
  for (session::ConnectionRuntime& reader : clean) {
    std::optional<session::ConnectionRuntime> refused = idle.give_back(std::move(reader));
    if (refused && refused->owner) keep_first(closing, close_reader_owner(*refused->owner));
  }
  clean.clear();
  if (cleanup_failure) return base::fail(std::move(*cleanup_failure));
  return closing;
}

}  // namespace

AnalyticalReaderPool::AnalyticalReaderPool(std::vector<session::ConnectionRuntime> readers,
                                           std::shared_ptr<session::ReaderPool> idle,
                                           std::shared_ptr<owner::SessionCallGuard> call_guard,
                                           std::uint64_t reader_count)
    : readers_(std::move(readers)), idle_(std::move(idle)), call_guard_(std::move(call_guard)),
      reader_count_(reader_count) {}

AnalyticalReaderPool::~AnalyticalReaderPool() { (void)analytical_reader_shutdown(*this); }

base::Result<AnalyticalReaderPoolRef> open_analytical_readers_on_session(std::uint64_t session,
                                                                         std::uint64_t reader_count) noexcept {
  return detail::without_exceptions([&] { return open_on_session(session, reader_count); });
}

base::Result<AnalyticalReaderPoolRef> open_analytical_readers(session::SessionRuntime& runtime,
                                                              std::uint64_t reader_count) noexcept {
  return detail::without_exceptions([&] { return open_readers(runtime, reader_count); });
}

base::Result<> analytical_reader_shutdown(AnalyticalReaderPool& pool) noexcept {
  return detail::without_exceptions([&]() -> base::Result<> {
    std::vector<session::ConnectionRuntime> readers;
    {
      std::lock_guard lock(pool.mutex_);
      readers = std::exchange(pool.readers_, {});
    }
    return shutdown_readers(std::move(readers), pool.call_guard_, *pool.idle_);
  });
}

}  // namespace quorvel::analytics
