#include "session/session_connections.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/sync_point.h"
#include "session/export_support.h"
#include "session/remote_reader_template.h"
#include "session/sparse_prefetch_install.h"

namespace quorvel::session {
namespace {

constexpr auto kLastIdentity = std::numeric_limits<std::uint64_t>::max();
const runtime_abi::RegistryMessages& kMessages = runtime_abi::kConnectionRegistry;

// A clone of the session's remote-reader template (shared, so a new reference).
base::Result<std::shared_ptr<owner::RemoteReaderTemplate>> clone_remote_reader_template(SessionRuntime& runtime) {
  auto guard = runtime.remote_reader_template_mutex().lock();
  if (!guard) return base::fail(base::ErrorKind::InternalFailure, std::string(kTemplatePoisoned));
  return runtime.remote_reader_template();
}

}  // namespace

base::Result<> session_connection_registry_insert(SessionConnectionRegistry& registry,
                                                  const std::shared_ptr<owner::ConnectionOwner>& owner,
                                                  std::uint8_t reader) {
  if (registry.next_identity == kLastIdentity) {
    return base::fail(base::ErrorKind::InternalFailure, "session connection identity space is exhausted");
  }
  const std::uint64_t identity = registry.next_identity++;
  std::erase_if(registry.entries, [](const auto& entry) { return entry.second.owner.expired(); });
  registry.entries.insert_or_assign(identity, SessionConnectionRegistry::Entry{owner, reader});
  return {};
}

base::Result<std::uint64_t> session_connection_count(SessionRuntime& runtime) {
  SessionConnectionRegistry& registry = runtime.connections();
  std::vector<std::shared_ptr<owner::ConnectionOwner>> pruned;  // dropped after the lock
  std::uint64_t count = 0;
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_connection_registry(registry));
  for (auto entry = registry.entries.begin(); entry != registry.entries.end();) {
    std::shared_ptr<owner::ConnectionOwner> owner = entry->second.owner.lock();
    if (!owner || !connection_owner_is_open(*owner)) {
      if (owner) pruned.push_back(std::move(owner));
      entry = registry.entries.erase(entry);
      continue;
    }
    if (entry->second.reader == 0) ++count;
    ++entry;
  }
  return count;
}

base::Result<ConnectionRuntime> session_primary_connection(
    SessionRuntime& runtime, bool wal_validation,
    const std::optional<runtime_abi::CheckpointPolicySettings>& checkpoint_policy,
    const std::optional<PrefetchOptionsV1>& prefetch) {
  // The open counts as an active call: a publication step or close waits for it.
  QV_ASSIGN_OR_RETURN(SessionCallToken token, session_call_enter(runtime.call_guard()));
  SessionConnectionRegistry& registry = runtime.connections();
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_connection_registry(registry));
  if (registry.closed) {
    return base::fail(base::ErrorKind::StorageUnavailable, std::string(kQuorvelSessionClosed));
  }
  if (checkpoint_policy && !runtime.wal_profile()) {
    return contract("checkpointing is available only for the WAL engine profile");
  }
  if (checkpoint_policy && runtime.exact_revision()) {
    return contract("checkpointing is unavailable for an exact-revision session");
  }
  QV_ASSIGN_OR_RETURN(std::shared_ptr<owner::RemoteReaderTemplate> remote_template,
                      clone_remote_reader_template(runtime));
  if (prefetch && !remote_template) return contract("prefetch requires a sparse remote source");

  owner::ConnectionOwnerSpawn spawn;
  spawn.attachment =
      owner::session_connection_parameters(runtime.captured(), runtime.materialization_lock(), wal_validation);
  spawn.attachment.initialization_observation = runtime.initialization_observation();
  spawn.attachment.kept_replay_report = runtime.kept_replay_report();
  // Each connection of a sparse session reads missing pages through a remote reader
  // of its own; with prefetch options the attachment binds a prefetch runtime of its
  // own to it when it materializes.
  if (remote_template) {
    QV_ASSIGN_OR_RETURN(spawn.attachment.sparse_reader, connection_sparse_reader(*remote_template));
    if (prefetch) {
      spawn.attachment.prefetch_options = owner::PrefetchOptions{*prefetch};
      spawn.attachment.sparse_install = sparse_install_prefetch_function(remote_template);
    }
  }
  // The connection attaches at construction: a deferred attachment would first
  // need the database owner's word that nothing is under way on the branch.
  spawn.attachment.defer_materialization = false;
  // A rebase whose replay was cut short (by a crash, or a failure the application
  // did not retry) is finished by the next connection that attaches, before its
  // first statement runs on the new base.
  spawn.attachment.resume_replay = !runtime.exact_revision();
  if (checkpoint_policy) {
    spawn.checkpoint_thresholds =
        owner::CheckpointThresholds{checkpoint_policy->soft_limit, checkpoint_policy->forced_threshold};
  }
  spawn.call_guard = runtime.call_guard();
  QV_ASSIGN_OR_RETURN(owner::SpawnedConnectionOwner spawned, owner::spawn_connection_owner(std::move(spawn)));
  if (auto inserted = session_connection_registry_insert(registry, spawned.owner, 0); !inserted) {
    // The new owner is stopped and joined by its drop, after the registry lock.
    guard.unique_lock().unlock();
    spawned.owner.reset();
    return base::fail(std::move(inserted).error());
  }
  return ConnectionRuntime{std::move(spawned.owner), runtime.initialization_observation()};
}

base::Result<std::uint64_t> ConnectionHandleRegistry::register_entry(ConnectionRecordRef record) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, runtime_abi::draw_identifier(kMessages.exhausted_noun));
  // The map node is allocated before the lock, so a failed allocation throws with
  // nothing held and never poisons the registry; linking it in allocates nothing.
  std::map<std::uint64_t, ConnectionRecordRef> staging;
  staging.emplace(handle, std::move(record));
  auto node = staging.extract(staging.begin());
  {
    QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, mutex_.lock());
    auto inserted = entries_.insert(std::move(node));
    if (inserted.inserted) return handle;
    node = std::move(inserted.node);
  }
  // The new record is dropped on return, outside the lock.
  return base::fail(base::ErrorKind::InternalFailure, std::string(kMessages.collision));
}

base::Result<ConnectionRecordRef> ConnectionHandleRegistry::lookup(std::uint64_t handle) const {
  if (handle == 0) return contract(kMessages.zero_key);
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, mutex_.lock());
  const auto found = entries_.find(handle);
  if (found == entries_.end()) return contract(kMessages.unknown_key);
  return found->second;
}

base::Result<ConnectionRecordRef> ConnectionHandleRegistry::take(std::uint64_t handle) {
  if (handle == 0) return contract(kMessages.zero_key);
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, mutex_.lock());
  const auto found = entries_.find(handle);
  if (found == entries_.end()) return contract(kMessages.unknown_key);
  ConnectionRecordRef record = std::move(found->second);
  entries_.erase(found);
  return record;
}

base::Result<ConnectionRecordRef> ConnectionHandleRegistry::take_closed(std::uint64_t handle) {
  QV_ASSIGN_OR_RETURN(const ConnectionRecordRef record, lookup(handle));
  {
    // A call in progress on the connection holds its lifecycle lock until the call
    // ends. The release waits for it without the registry lock, which every call on
    // every other connection needs for its lookup.
    QV_SYNC_POINT("connection_release:before-lifecycle-lock");
    QV_ASSIGN_OR_RETURN(base::PoisonGuard lifecycle, record->lifecycle_mutex.lock());
    if (!record->closed || record->runtime) {
      return contract("connection handle must be closed before release");
    }
  }
  // Closed is final and an emptied runtime slot is never filled again, so the
  // verdict still holds; only a concurrent release may have taken the entry since.
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, mutex_.lock());
  const auto found = entries_.find(handle);
  if (found == entries_.end()) return contract(kMessages.unknown_key);
  ConnectionRecordRef taken = std::move(found->second);
  entries_.erase(found);
  return taken;
}

base::Result<bool> ConnectionHandleRegistry::has_session(std::uint64_t session) const {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, mutex_.lock());
  for (const auto& [handle, record] : entries_) {
    if (record->session == session) return true;
  }
  return false;
}

ConnectionHandleRegistry& connection_registry() {
  static auto* registry = new ConnectionHandleRegistry();
  return *registry;
}

base::Result<std::uint64_t> register_connection(
    SessionRuntime& runtime, std::uint64_t session, bool wal_validation,
    const std::optional<runtime_abi::CheckpointPolicySettings>& checkpoint_policy,
    const std::optional<PrefetchOptionsV1>& prefetch) {
  QV_ASSIGN_OR_RETURN(ConnectionRuntime connection,
                      session_primary_connection(runtime, wal_validation, checkpoint_policy, prefetch));
  return connection_registry().register_entry(std::make_shared<ConnectionRecord>(std::move(connection), session));
}

}  // namespace quorvel::session
