// The replay runner: re-executes the replay queue of a branch whose rebase is in
// its replaying phase, one queued transaction at a time, on a SQLite connection
// whose capture writes into that branch. Each transaction either produces its one
// local commit (completed), needs none (completed), or no longer replays
// (quarantined, never lost); an environmental failure stops the whole run and
// leaves the transaction at the head of the queue for a later run.
//
// One exception to "no commit means quarantine": a transaction made only of
// idempotent schema statements (CREATE TABLE, INDEX or VIEW ... IF NOT EXISTS) that
// wrote nothing because the new base already holds those objects, each with exactly
// the definition the statement would store, completes without a commit. Its
// statements did on the new base what they say; with another definition under the
// same name it stays quarantined.
//
// The runner keeps nothing durable itself: every completion and quarantine is
// recorded by the branch before the next queued transaction is touched, so a run
// that stops, or a crash, leaves a queue from which the next run continues. It is
// written against `ReplayHost`, which a connection owner implements over its
// attachment (replay_host.h); it runs on that owner's thread, calls the host
// synchronously and takes no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "branch/local_branch.h"
#include "branch/quarantine_record.h"
#include "branch/rebase_state.h"
#include "values/domain.h"
#include "values/recipe.h"

namespace quorvel::owner {

// How the runner reaches the branch and the connection. Every operation may fail
// with a runtime error; the runner decides what a failure means.
class ReplayHost {
 public:
  virtual ~ReplayHost() = default;
  // A copy of the branch's rebase state, or none.
  virtual base::Result<std::optional<branch::RebaseState>> read_replay_rebase_state() = 0;
  // A copy of the replay queue's first entry, or none.
  virtual base::Result<std::optional<branch::ReplayEntry>> peek_replay_queue_head() = 0;
  // Whether the outbox holds a local commit with exactly this transaction ID.
  virtual base::Result<bool> outbox_contains_transaction(const std::string& transaction_id) = 0;
  // Whether the connection is outside any SQLite transaction with no capture
  // bracket open (an absent connection counts as idle when no bracket is open).
  virtual base::Result<bool> replay_connection_idle() = 0;
  // Runs the entry's recipe on the connection; true when every statement ran but
  // the transaction stayed open and was rolled back.
  virtual base::Result<bool> replay_recipe_on_connection(const branch::ReplayEntry& entry) = 0;
  // Asked when the entry's recipe ran to its end outside a transaction and left no
  // local commit: whether it consists of idempotent schema statements (CREATE ...
  // IF NOT EXISTS) whose objects the new base already holds with exactly the
  // definitions they would store, so that doing nothing is what they recorded.
  virtual base::Result<bool> replay_schema_already_present(const branch::ReplayEntry& entry) = 0;
  // Retire the queue head, whose local commit exists (with) or which needed none
  // (without); each answers the retired transaction ID.
  virtual base::Result<values::TransactionId> complete_replay_with_commit() = 0;
  virtual base::Result<values::TransactionId> complete_replay_without_commit() = 0;
  // Moves the queue head into quarantine with these error fields.
  virtual base::Result<branch::QuarantineRecord> quarantine_replay_head(std::optional<std::int32_t> error_code,
                                                                        std::string error_name,
                                                                        std::string error_message) = 0;
};

// What a completed run did.
struct ReplayReport {
  // The local transactions the new base already held, as the caller handed them in.
  std::vector<std::string> published_transaction_ids;
  // Completed by this run, in completion order.
  std::vector<std::string> replayed_transaction_ids;
  // Quarantined by this run, in order.
  std::vector<branch::QuarantineRecord> quarantined;
  // Always empty from the runner (the rebase application fills it on another path).
  std::vector<std::string> kept_transaction_ids;
  // The rebase's remote revision, as read at the start of the run.
  values::Digest remote_revision;
  bool connections_reset = false;
  bool operator==(const ReplayReport&) const = default;
};

// What one run did, finished or not. Its completions and quarantines are durable
// either way; a stopped run leaves the stopping transaction at the queue's head.
struct ReplayProgress {
  std::vector<std::string> replayed_transaction_ids;
  std::vector<branch::QuarantineRecord> quarantined;
  // The rebase's remote revision read at the start; none when the run could not start.
  std::optional<values::Digest> remote_revision;
  // Why the run stopped before the queue was finished; none once it is finished.
  std::optional<base::RuntimeError> stop;
};

// integrity_error "replay connection is not in autocommit mode": refused before a
// recipe runs on a connection that holds a transaction or an open bracket.
inline constexpr std::string_view kReplayConnectionNotIdle = "replay connection is not in autocommit mode";

// Runs the queue to its end or to the first stop. Without a rebase in phase
// replaying at the start, the stop is contract_violation "no durable replay is
// active" and nothing ran.
ReplayProgress run_replay_queue(ReplayHost& host);

// The report of a finished run with the caller's published transactions and flag,
// or the run's stop.
base::Result<ReplayReport> replay_report(ReplayProgress progress,
                                         std::vector<values::TransactionId> published_transaction_ids,
                                         bool connections_reset);

// run_replay_queue, then replay_report.
base::Result<ReplayReport> run_durable_replay(ReplayHost& host,
                                              std::vector<values::TransactionId> published_transaction_ids,
                                              bool connections_reset);

// True for a recipe without outcome predicates whose every statement sets or reads
// one of the engine profile's own pragmas ("journal_mode", "locking_mode",
// "mmap_size", "page_size", "synchronous", "wal_autocheckpoint"): such a
// transaction changes nothing a new base does not already have, and completes
// without running.
bool replay_recipe_settings_only_pragmas(const values::Recipe& recipe);

}  // namespace quorvel::owner
