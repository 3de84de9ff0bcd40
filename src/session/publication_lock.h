// The publication lock of a session: the exclusive hold of its call guard, taken
// for exactly one operation that changes local publication state (sync preparation
// and application, the rebase host steps, rebase application and recovery,
// clearing quarantine records). While a PublicationLock lives, no other call of
// the session runs, every registered connection has run all work queued before
// the lock and is idle outside any transaction, and any publication whose local
// acknowledgement was owed has been applied.
//
// Ownership: the caller owns the PublicationLock it acquired and gives it back with
// release() (or its drop) on the same thread before its operation returns. The held
// publication slot lives in the SessionRuntime under its own lock.
//
// Threads: any thread but an owner thread of the session. Lock order, outermost
// first: the caller's engine lifecycle lock, the exclusive hold, the connection
// registry lock (briefly), one owner queue lock at a time (only to push a job), the
// held publication lock (briefly).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "owner/connection_owner.h"
#include "session/session_runtime.h"

namespace quorvel::session {

inline constexpr std::string_view kExactRevisionMutation =
    "exact-revision session cannot mutate local publication state";

class PublicationLock {
 public:
  PublicationLock(PublicationLock&&) noexcept = default;
  PublicationLock& operator=(PublicationLock&&) = delete;
  PublicationLock(const PublicationLock&) = delete;
  PublicationLock& operator=(const PublicationLock&) = delete;
  ~PublicationLock() { release(); }

  // True when this acquisition applied a held publication.
  bool applied_held() const { return applied_held_; }
  // The owners of the registered connections, as registered when the lock was taken.
  const std::vector<std::shared_ptr<owner::ConnectionOwner>>& connections() const { return connections_; }

  // Drops the connection references, then gives the exclusive hold back. A second
  // release does nothing.
  void release() noexcept;

 private:
  friend base::Result<PublicationLock> publication_lock_acquire(
      SessionRuntime& runtime, std::shared_ptr<const HeldPublicationOutcome> hold);
  PublicationLock(std::vector<std::shared_ptr<owner::ConnectionOwner>> connections, SessionCallHold hold,
                  bool applied_held)
      : connections_(std::move(connections)), hold_(std::move(hold)), applied_held_(applied_held) {}

  std::vector<std::shared_ptr<owner::ConnectionOwner>> connections_;
  std::optional<SessionCallHold> hold_;
  bool applied_held_ = false;
};

// Acquires the lock: drain, registry snapshot (pruning owners that are gone or
// closed), a barrier job on each registered owner's maintenance queue, the idle
// check on each, then the held publication. `hold`, when given, is kept as the held
// publication if the drain, snapshot, barrier or idle check fails (never for an
// exact-revision session; a different held outcome is kept instead).
base::Result<PublicationLock> publication_lock_acquire(SessionRuntime& runtime,
                                                       std::shared_ptr<const HeldPublicationOutcome> hold = nullptr);

// Takes the held publication out and applies it on the database owner: false when
// none was held, true when applied, or the error (the outcome is then dropped).
// "held publication lock was poisoned" leaves the slot untouched.
base::Result<bool> apply_held_publication(SessionRuntime& runtime);

// The storage-callback refusal of run_publication_step.
base::Result<> refuse_publication_step_in_storage_callback();

// The frame of every operation that changes local publication state on behalf of
// a caller (sync preparation, the sync-and-rebase host operations): refused at once
// inside a host storage callback (contract_violation "recursive session call from
// a storage callback is refused"; the drain would wait for the thread the callback
// runs on); the publication lock with no hold; read_only_revision "exact-revision
// session cannot mutate local publication state"; then `step()` (-> base::Result<T>)
// with the lock held. The lock is released on every path before returning.
template <class Step>
auto run_publication_step(SessionRuntime& runtime, Step step) -> std::invoke_result_t<Step&> {
  QV_TRY(refuse_publication_step_in_storage_callback());
  QV_ASSIGN_OR_RETURN(PublicationLock lock, publication_lock_acquire(runtime));
  if (runtime.exact_revision()) {
    return base::fail(base::ErrorKind::ReadOnlyRevision, std::string(kExactRevisionMutation));
  }
  return step();
}

}  // namespace quorvel::session
