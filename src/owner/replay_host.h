// The replay host of a connection owner and the replay driver around it.
//
// `AttachmentReplayHost` implements the replay runner's ReplayHost over one
// captured attachment: the branch operations reach the local branch the way the
// attachment does (the held branch, the database owner, or the capture's own
// access, which may itself go through the database owner), and the recipe runs on
// the attachment's connection (attachment_replay.h).
//
// `owner_run_replay` runs the replay runner with that host and afterwards restores
// the connection settings the application had before the replay: a replay that
// changed the connection's settings leaves the connection as replay left it while
// the rebase is still replaying, and the first run that finds the rebase finished
// closes the connection and reopens it with the settings it had before.
//
// Threads: everything here runs on the attachment's owner thread, except the
// submission, which any thread but that owner's may call. On the owner form the
// branch operations block the owner thread on jobs of the database owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "owner/attachment.h"
#include "owner/connection_owner.h"
#include "owner/replay_runner.h"

namespace quorvel::owner {

class AttachmentReplayHost final : public ReplayHost {
 public:
  explicit AttachmentReplayHost(CapturedAttachment& attachment) : attachment_(attachment) {}

  base::Result<std::optional<branch::RebaseState>> read_replay_rebase_state() override;
  base::Result<std::optional<branch::ReplayEntry>> peek_replay_queue_head() override;
  base::Result<bool> outbox_contains_transaction(const std::string& transaction_id) override;
  base::Result<bool> replay_connection_idle() override;
  base::Result<bool> replay_recipe_on_connection(const branch::ReplayEntry& entry) override;
  base::Result<bool> replay_schema_already_present(const branch::ReplayEntry& entry) override;
  base::Result<values::TransactionId> complete_replay_with_commit() override;
  base::Result<values::TransactionId> complete_replay_without_commit() override;
  base::Result<branch::QuarantineRecord> quarantine_replay_head(std::optional<std::int32_t> error_code,
                                                                std::string error_name,
                                                                std::string error_message) override;

 private:
  // internal_failure "capture has released its local branch" without a way.
  base::Result<branch::BranchAccess*> branch();

  CapturedAttachment& attachment_;
};

// Runs the replay runner on the attachment and restores the application's
// connection settings as described above. The run's stop, if any, is in the answer;
// the restoration never changes it and its own failures are dropped.
ReplayProgress owner_run_replay(CapturedAttachment& attachment);

// The replay resumption the attachment runs when it comes up while the branch's
// rebase is replaying (its AttachmentReplayRunner): owner_run_replay, with the
// run's stop as the error and its completions and quarantines kept in the
// attachment's kept replay report (dropped when it has none).
base::Result<> owner_resume_durable_replay(CapturedAttachment& attachment);

// The replay job of a rebase application: owner_run_replay on the connection
// owner's attachment, as one caller job. It neither enters the session call guard
// (the application holds the session's publication lock, the guard's exclusive
// hold, around the whole replay) nor materializes the attachment: the replay opens
// the connection itself when SQLite is absent, so the attachment must have been
// materialized once (its capture VFS registered). With the rebase no longer
// replaying the answer's stop is "no durable replay is active". Turn the answer
// into the application's report with replay_report. Fails with the owner's
// submission errors.
base::Result<ReplayProgress> owner_submit_durable_replay(ConnectionOwner& owner);

}  // namespace quorvel::owner
