#include "rebase/rebase_application.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/sync_point.h"
#include "capture/wal_capture.h"
#include "owner/connection_owner.h"
#include "owner/owner_branch_operations.h"
#include "owner/owner_rebase_jobs.h"
#include "owner/replay_host.h"
#include "rebase/rebase_preparation.h"
#include "rebase/rebase_remote_reader.h"
#include "session/publication_lock.h"
#include "session/remote_reader_template.h"

namespace quorvel::rebase {
namespace {

using Connections = std::vector<std::shared_ptr<owner::ConnectionOwner>>;

// What the probe of the further connections found.
struct ProbeResult {
  bool connections_reset = false;                    // some attachment was live
  std::shared_ptr<owner::ConnectionOwner> candidate;  // the first live, writable one
};

base::Result<ProbeResult> probe_connections(const Connections& connections) {
  ProbeResult result;
  for (const auto& connection : connections) {
    QV_ASSIGN_OR_RETURN(const owner::AttachmentProbe probe, owner::owner_submit_probe_attachment(*connection));
    if (!probe.live) continue;
    result.connections_reset = true;
    if (probe.writable && !result.candidate) result.candidate = connection;
  }
  return result;
}

// Best effort over every connection: the results are discarded.
void restore_connections(const Connections& connections) {
  for (const auto& connection : connections) (void)owner::owner_submit_restore_after_rebase(*connection);
}
// Restores the connections when the application is left by an exception (a failed
// allocation) while they are settled and the rebase has not begun, as a failed
// settle or begin does; a failure of the restore itself is dropped.
class RestoreConnectionsOnUnwind {
 public:
  explicit RestoreConnectionsOnUnwind(const Connections& connections) : connections_(connections) {}
  ~RestoreConnectionsOnUnwind() {
    if (!armed_ || std::uncaught_exceptions() <= unwinding_) return;
    try {
      restore_connections(connections_);
    } catch (...) {
    }
  }
  RestoreConnectionsOnUnwind(const RestoreConnectionsOnUnwind&) = delete;
  RestoreConnectionsOnUnwind& operator=(const RestoreConnectionsOnUnwind&) = delete;
  void release() { armed_ = false; }

 private:
  const Connections& connections_;
  int unwinding_ = std::uncaught_exceptions();
  bool armed_ = true;
};
void settle_connections(const Connections& connections) {
  for (const auto& connection : connections) (void)owner::owner_submit_settle_for_rebase(*connection);
}
// After a failed replay every further connection gives its SQLite connection up and
// attaches again (continuing the replay) when next used.
void retire_connection_attachments(session::SessionRuntime& runtime, const Connections& connections) {
  for (const auto& connection : connections)
    (void)owner::owner_submit_retire_attachment(*connection, runtime.materialization_lock());
}

// Moves the shared WAL state of a WAL session onto the branch's new base, and the
// branch's piece accounting onto the pins it answers.
base::Result<> rebase_wal_state(session::SessionRuntime& runtime) {
  const auto& database_owner = runtime.database_owner();
  QV_ASSIGN_OR_RETURN(branch::SharedDigests pages, owner::owner_submit_base_piece_digests(database_owner));
  if (!runtime.captured().wal_state)
    return base::fail(base::ErrorKind::InternalFailure, "shared WAL connection has no database-scoped WAL state");
  QV_ASSIGN_OR_RETURN(std::optional<branch::CapturePins> pins,
                      capture::wal_state_rebase(*runtime.captured().wal_state, std::move(pages)));
  return owner::owner_submit_rebased_piece_accounting(database_owner, std::move(pins));
}

// Points every connection at the rebased base, each with a sparse reader of its own
// made from `remote_template` (none without a template). Every connection is
// visited; the first failure is answered.
base::Result<> install_rebased_base(const Connections& connections, const RemoteReaderTemplateRef& remote_template) {
  std::optional<base::RuntimeError> first;
  for (const auto& connection : connections) {
    std::shared_ptr<capture::SparseRemoteReader> reader;
    if (remote_template) {
      base::Result<std::shared_ptr<capture::SparseRemoteReader>> made =
          session::connection_sparse_reader(*remote_template);
      if (!made) {
        if (!first) first = std::move(made).error();
        continue;
      }
      reader = std::move(*made);
    }
    base::Result<> installed = owner::owner_submit_rebased_base(*connection, std::move(reader));
    if (!installed && !first) first = std::move(installed).error();
  }
  if (first) return base::fail(std::move(*first));
  return {};
}

// The session's template becomes `remote_template`; without one the session keeps
// its own.
base::Result<> replace_remote_reader_template(session::SessionRuntime& runtime,
                                              RemoteReaderTemplateRef remote_template) {
  if (!remote_template) return {};
  auto guard = runtime.remote_reader_template_mutex().lock();
  if (!guard) return base::fail(base::ErrorKind::InternalFailure, std::string(session::kTemplatePoisoned));
  runtime.remote_reader_template() = std::move(remote_template);
  return {};
}

// A temporary connection owner for the replay: no checkpoint policy, no prefetch,
// attached at construction without resuming the replay itself (the application
// runs it as its own job), reading missing pages through the prepared template or,
// without one, the session's.
base::Result<std::shared_ptr<owner::ConnectionOwner>> spawn_replay_owner(
    session::SessionRuntime& runtime, const RemoteReaderTemplateRef& remote_template) {
  RemoteReaderTemplateRef reader_template = remote_template;
  if (!reader_template) {
    auto guard = runtime.remote_reader_template_mutex().lock();
    if (!guard) return base::fail(base::ErrorKind::InternalFailure, std::string(session::kTemplatePoisoned));
    reader_template = runtime.remote_reader_template();
  }
  owner::ConnectionOwnerSpawn spawn;
  spawn.attachment = owner::session_connection_parameters(runtime.captured(), runtime.materialization_lock(),
                                                          /*wal_validation=*/false);
  spawn.attachment.initialization_observation = runtime.initialization_observation();
  spawn.attachment.defer_materialization = false;
  spawn.attachment.resume_replay = false;
  if (reader_template) {
    QV_ASSIGN_OR_RETURN(spawn.attachment.sparse_reader, session::connection_sparse_reader(*reader_template));
  }
  spawn.call_guard = runtime.call_guard();
  QV_ASSIGN_OR_RETURN(owner::SpawnedConnectionOwner spawned, owner::spawn_connection_owner(std::move(spawn)));
  return std::move(spawned.owner);
}

std::vector<std::string> transaction_texts(const std::vector<values::TransactionId>& ids) {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const values::TransactionId& id : ids) texts.push_back(id.str());
  return texts;
}

// The replay of the begun rebase's queue on the candidate, or on a temporary owner
// closed again before this returns.
base::Result<owner::ReplayReport> replay_queue(session::SessionRuntime& runtime, const Connections& connections,
                                               const ProbeResult& probe, const RemoteReaderTemplateRef& remote_template,
                                               std::vector<values::TransactionId> published) {
  std::shared_ptr<owner::ConnectionOwner> temporary;
  owner::ConnectionOwner* host = probe.candidate.get();
  if (host == nullptr) {
    QV_ASSIGN_OR_RETURN(temporary, spawn_replay_owner(runtime, remote_template));
    host = temporary.get();
  }
  QV_SYNC_POINT("rebase_application:before-replay");
  base::Result<owner::ReplayProgress> progress = owner::owner_submit_durable_replay(*host);
  QV_SYNC_POINT("rebase_application:after-replay");
  // What a stopped run completed or quarantined is durable; it is named by the
  // report of the application that finishes the queue.
  if (progress && progress->stop) runtime.kept_replay_report()->keep(*progress);
  base::Result<owner::ReplayReport> report =
      progress ? owner::replay_report(std::move(*progress), std::move(published), probe.connections_reset)
               : base::Result<owner::ReplayReport>(base::fail(std::move(progress).error()));
  base::Result<> closed = owner::owner_cursor_close_all(std::move(temporary), {});
  if (!report) {
    retire_connection_attachments(runtime, connections);
    return report;
  }
  QV_TRY(closed);
  return report;
}

// Names in `report` every quarantined transaction the branch lists as not yet named
// (a replay that answered nobody: resumed by an attaching connection, stopped, or
// cut short by a crash before its report) and counts the report's own as named. A
// failed write leaves them listed, to be named by a later result, rather than
// failing a rebase that is applied already.
void name_quarantines(session::SessionRuntime& runtime, owner::ReplayReport& report) {
  base::Result<std::vector<branch::QuarantineRecord>> named =
      owner::owner_submit_name_quarantines(runtime.database_owner(), report.quarantined);
  if (named) report.quarantined = std::move(*named);
}

// The begin of a rebase application: what the branch queued and found published,
// and whether the application resumes a rebase that began earlier.
struct Begun {
  branch::RebaseBeginOutcome outcome;
  bool resumed = false;
};

// Begins the rebase of `state`; or, when the branch already replays this very
// rebase (an earlier application stopped on an environmental failure such as a
// BUSY lock and left the rest of its queue), resumes it with nothing newly queued
// or published. Any other state is refused by the branch's begin.
base::Result<Begun> begin_or_resume(const std::shared_ptr<owner::DatabaseOwner>& database_owner,
                                    const branch::RebaseState& state) {
  QV_ASSIGN_OR_RETURN(const std::optional<branch::RebaseState> current,
                      owner::owner_submit_rebase_state(database_owner));
  if (current && current->phase == values::RebasePhase::Replaying && current->identifier == state.identifier) {
    return Begun{{}, true};
  }
  QV_ASSIGN_OR_RETURN(branch::RebaseBeginOutcome begun, owner::owner_submit_begin_rebase(database_owner, state));
  return Begun{std::move(begun), false};
}

}  // namespace

base::Result<owner::ReplayReport> session_apply_rebase(session::SessionRuntime& runtime, PreparedRebase& prepared) {
  QV_ASSIGN_OR_RETURN(session::PublicationLock lock, session::publication_lock_acquire(runtime));
  if (runtime.exact_revision()) {
    return base::fail(base::ErrorKind::ReadOnlyRevision, std::string(session::kExactRevisionMutation));
  }
  const auto& database_owner = runtime.database_owner();

  // Nothing was staged: the branch stays where it is, and its outbox is kept.
  if (prepared.head_is_base) {
    QV_ASSIGN_OR_RETURN(owner::BaseAndOutbox read,
                        owner::owner_submit_base_and_outbox(database_owner, prepared.state.remote_revision));
    owner::ReplayReport report{{}, {}, {}, std::move(read.outbox_transaction_ids), read.revision, false};
    runtime.kept_replay_report()->take_into(report);
    name_quarantines(runtime, report);
    return report;
  }

  const branch::RebaseState state = prepared.state;
  RemoteReaderTemplateRef remote_template = clone_remote_reader_template(prepared);
  const Connections& connections = lock.connections();

  QV_ASSIGN_OR_RETURN(const ProbeResult probe, probe_connections(connections));
  RestoreConnectionsOnUnwind restore_on_unwind(connections);
  for (const auto& connection : connections) {
    if (base::Result<> settled = owner::owner_submit_settle_for_rebase(*connection); !settled) {
      restore_connections(connections);
      return base::fail(std::move(settled).error());
    }
  }
  QV_SYNC_POINT("rebase_application:before-begin");
  base::Result<Begun> begun = begin_or_resume(database_owner, state);
  if (!begun) {
    restore_connections(connections);
    return base::fail(std::move(begun).error());
  }
  restore_on_unwind.release();
  // A resumed rebase moved the base (and the WAL state) when it began.
  if (!begun->resumed && runtime.wal_profile()) QV_TRY(rebase_wal_state(runtime));
  if (base::Result<> installed = install_rebased_base(connections, remote_template); !installed) {
    settle_connections(connections);
    return base::fail(std::move(installed).error());
  }

  branch::RebaseBeginOutcome& outcome = begun->outcome;
  base::Result<owner::ReplayReport> report =
      outcome.queued.empty() && !begun->resumed
          ? base::Result<owner::ReplayReport>(owner::ReplayReport{transaction_texts(outcome.already_remote), {}, {}, {},
                                                                  state.remote_revision, probe.connections_reset})
          : replay_queue(runtime, connections, probe, remote_template, std::move(outcome.already_remote));
  if (!report) return report;
  QV_TRY(replace_remote_reader_template(runtime, std::move(remote_template)));
  prepared.remote_template.reset();
  runtime.kept_replay_report()->take_into(*report);
  name_quarantines(runtime, *report);
  return report;
}

base::Result<bool> session_finish_interrupted_replay(session::SessionRuntime& runtime) {
  QV_ASSIGN_OR_RETURN(session::PublicationLock lock, session::publication_lock_acquire(runtime));
  if (runtime.exact_revision()) return false;
  QV_ASSIGN_OR_RETURN(const std::optional<branch::RebaseState> current,
                      owner::owner_submit_rebase_state(runtime.database_owner()));
  if (!current || current->phase != values::RebasePhase::Replaying) return false;
  // The replay runs on a temporary owner: the further connections keep what they
  // hold, and the write gate lets only the queued recipes write meanwhile.
  QV_ASSIGN_OR_RETURN(owner::ReplayReport report,
                      replay_queue(runtime, lock.connections(), ProbeResult{}, nullptr, {}));
  runtime.kept_replay_report()->keep(report);
  return true;
}

base::Result<std::optional<PreparedRebase>> session_recover_prepared_rebase(session::SessionRuntime& runtime) {
  return session::run_publication_step(runtime, [&]() -> base::Result<std::optional<PreparedRebase>> {
    QV_ASSIGN_OR_RETURN(std::optional<branch::RebaseState> staged,
                        owner::owner_submit_staged_rebase_state(runtime.database_owner()));
    if (!staged) return std::nullopt;
    QV_ASSIGN_OR_RETURN(PreparedRebase recovered, recover_staged_rebase(std::move(*staged)));
    return std::optional<PreparedRebase>(std::move(recovered));
  });
}

}  // namespace quorvel::rebase
