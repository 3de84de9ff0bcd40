// The writer process of the automatic-sync history test, and what it shares with
// the parent that starts, kills and restarts it.
//
// A writer is one bound session on a local directory of its own, bound to an
// exchange (retention target 2, high watermark 3) over the one shared bucket
// directory, reached through a host bucket that fails a share of the puts and of
// the head swaps (before and after the store applied them) until the parent
// switches the faults off. It inserts rows with unique keys (writer id, sequence),
// drives automatic synchronisation through the drive export with random elapsed times,
// and resolves every conflict through the rebase exports, choosing a road at
// random. After a restart it first finishes a rebase that its branch kept staged
// and lets a connection resume a replay cut short.
//
// What the parent learns from a writer:
// - its key log: "I <seq>" appended and fsynced before an insert is attempted (so a
//   restarted writer never reuses a sequence), "A <seq>" after the insert export
//   returned success (the acknowledged inserts);
// - its event log: one line per notable event, "quarantined", "failed", "backoff",
//   "conflict", "resolved", "unresolved", "resumed", "away", "retired" (an insert
//   refused because retention collected the base it needed pages of; never
//   acknowledged), "error" (the parent prints it on failure and checks the first
//   two kinds and the last);
// - its final report, written when it drained: the branch's base revision and its
//   quarantine record count;
// - the board, an anonymous shared mapping: a heartbeat bumped between exports
//   (never inside one), its insert progress, whether it is driving or resolving a
//   conflict, the drain order and its drained flag.
//
// Retention (2, 3) in every writer's exchange, and a collector process beside them
// (the parent's), press collection hard, so a writer that stayed away (killed, slow
// to resolve a lost race, or away after a publication that failed before its head
// swap) often finds its base collected. It must still get its rows to the head: a
// resolution refused because its frozen prefix's publication cannot be told any
// more is an error that ends the writer ("error: stranded").
//
// A writer runs single-threaded on its own calls; the runtime's threads are its
// own business. It ends with _exit: 0 when drained and current, another code when it
// gave up (the event log says why).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "bound_session_support.h"
#include "storage/filesystem_bucket_storage.h"
#include "support/remote_faulty_host_bucket.h"

namespace quorvel::auto_sync::e2e {

inline constexpr int kMaxWriters = 8;

// Shared by the parent and every writer process; lock-free atomics only, so they
// work across processes in a shared mapping.
struct WriterBoard {
  std::atomic<std::uint32_t> drain;                  // parent: stop inserting, drain
  std::atomic<std::uint32_t> drained[kMaxWriters];   // writer: nothing pending any more
  std::atomic<std::uint64_t> heartbeat[kMaxWriters];  // writer: bumped outside any export
  std::atomic<std::uint64_t> progress[kMaxWriters];  // writer: inserts attempted so far
  std::atomic<std::uint32_t> phase[kMaxWriters];     // writer: a WriterPhase
  std::atomic<std::uint32_t> collector_stop;         // parent: the collector ends
  std::atomic<std::uint64_t> collections;            // collector: runs that completed
  std::atomic<std::uint64_t> collector_beat;         // collector: bumped between its calls
  std::atomic<std::uint64_t> publications;           // writers: steps that published
  std::atomic<std::uint32_t> away;                   // writers: id + 1 of the one away, or 0
  std::atomic<std::uint32_t> faults_off;             // parent: the writers' buckets stop failing
  testing::BucketFaultTally faults;                  // writers' buckets: injected failures
};

// What a writer is doing, for the parent's aimed kills.
enum WriterPhase : std::uint32_t { kPhaseOther = 0, kPhaseDriving = 1, kPhaseResolving = 2 };
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// The table every writer inserts into. No key constraint on (w, s): a transaction
// applied twice would show as a second row instead of a quarantined replay.
inline constexpr std::string_view kHistorySchema = "CREATE TABLE t (w INTEGER NOT NULL, s INTEGER NOT NULL, v TEXT)";

struct WriterPlan {
  int id = 0;
  int writers = 0;            // writers on the board
  std::string root;           // the writer's local directory
  std::string bucket_root;    // the shared bucket directory
  std::string key_log;        // "I <seq>" / "A <seq>" lines
  std::string event_log;      // diagnostic lines
  std::string report;         // written when the writer drained
  std::uint64_t inserts = 0;  // sequences 1..inserts
  std::uint64_t seed = 0;
  SessionKey key{};
  WriterBoard* board = nullptr;
  std::chrono::seconds deadline{60};
  testing::BucketFaultShares faults;  // injected until the parent switches them off
};

inline std::string writer_client(int id) { return "history-writer-" + std::to_string(id); }

// The beginning of the refusal of a writer whose frozen prefix's publication can no
// longer be told: it would be stranded, which the test never accepts.
inline constexpr std::string_view kStrandedRefusal =
    "frozen publication left retained history before it was acknowledged";

// The refusal of a read of a revision that retention collected.
inline constexpr std::string_view kRetiredRevision = "revision is outside retained history";

// How the failures that end a publication before its head swap begin.
inline constexpr std::string_view kPutFailedBefore = "test bucket: put failed before";
inline constexpr std::string_view kPutFailedAfter = "test bucket: put failed after";
inline constexpr std::string_view kCleaningTenure = "remote head is in a cleaning tenure";
// The cleaning tenure's times in these runs (the parent sets them before it forks),
// and how long a writer's open waits out refusals: well past the takeover.
inline constexpr std::uint64_t kHistoryTenureBoundNanos = 1'000'000'000;
inline constexpr std::uint64_t kHistoryTenureTakeoverNanos = 4'000'000'000;
inline constexpr std::chrono::seconds kOpenRetryTime{30};
// And how a failed head swap begins: it may have moved the head.
inline constexpr std::string_view kSwapFailed = "test bucket: head swap";

// The sequences a writer's key log names.
struct KeyLog {
  std::set<std::uint64_t> intended;
  std::set<std::uint64_t> acknowledged;
};

inline KeyLog read_key_log(const std::string& path) {
  KeyLog log;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line cut by a kill has no newline: it was never completed
    std::istringstream fields(line);
    char tag = 0;
    std::uint64_t seq = 0;
    if (!(fields >> tag >> seq)) continue;
    if (tag == 'I') log.intended.insert(seq);
    if (tag == 'A') log.acknowledged.insert(seq);
  }
  return log;
}

// Appends lines to a file, each with one write; fsynced when `durable`.
class LineLog {
 public:
  LineLog(const std::string& path, bool durable)
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)), durable_(durable) {}
  ~LineLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineLog(const LineLog&) = delete;
  LineLog& operator=(const LineLog&) = delete;

  bool append(const std::string& text) {
    const std::string line = text + "\n";
    if (fd_ < 0 || ::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    return !durable_ || ::fsync(fd_) == 0;
  }

 private:
  int fd_;
  bool durable_;
};

class HistoryWriter {
 public:
  explicit HistoryWriter(const WriterPlan& plan)
      : plan_(plan), random_(plan.seed), keys_(plan.key_log, true), events_(plan.event_log, false) {}

  // The exit code of the process.
  int run() {
    const auto deadline = std::chrono::steady_clock::now() + plan_.deadline;
    if (!open()) return 10;
    BranchStatusV1 reopened;
    if (!ok(branch_status(session_, reopened), "branch status")) return 11;
    if (reopened.rebase_phase == 2) event("resumed: a replay cut short");
    swap_in_doubt_ = reopened.has_frozen_prefix != 0;  // a kill may have cut its head swap
    if (!finish_staged_rebase()) return 11;
    // The first statement attaches SQLite, which resumes a replay a kill cut short.
    if (!attach()) return 12;
    next_seq_ = 1;
    for (std::uint64_t seq : read_key_log(plan_.key_log).intended) next_seq_ = std::max(next_seq_, seq + 1);
    board().progress[plan_.id].store(next_seq_ - 1);

    std::uint64_t elapsed = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      board().heartbeat[plan_.id].fetch_add(1);
      const bool draining = board().drain.load() != 0;
      if (!draining && next_seq_ <= plan_.inserts && random_() % 2 == 0) insert();

      board().phase[plan_.id].store(kPhaseDriving);
      const SyncReport report = drive(session_, elapsed);
      board().phase[plan_.id].store(kPhaseOther);
      if (!ok(report.call, "drive")) return 20;
      const bool lost_upload = failed_before_swap(report);
      if (failed_swap(report)) swap_in_doubt_ = true;
      note(report);
      if (report.status.published_steps > last_published_) {
        board().publications.fetch_add(report.status.published_steps - last_published_);
        swap_in_doubt_ = false;
      }
      last_published_ = report.status.published_steps;
      if (lost_upload && !swap_in_doubt_ && random_() % 2 == 0) stay_away();
      if (report.status.state == QUORVEL_AUTO_SYNC_CONFLICT_V1) {
        board().phase[plan_.id].store(kPhaseResolving);
        const bool resolvable = resolve();
        board().phase[plan_.id].store(kPhaseOther);
        if (!resolvable) return 23;
      }
      if (report.status.state == QUORVEL_AUTO_SYNC_FAILED_V1 && !recover_from_failure()) return 21;
      elapsed = pick_elapsed(report.status);

      if (draining) {
        const int done = drained();
        if (done < 0) return 22;
        if (done > 0) return finish();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random_() % 2000));
    }
    event("error: deadline passed before the writer drained");
    return 30;
  }

 private:
  WriterBoard& board() { return *plan_.board; }

  void event(const std::string& text) { events_.append(text); }

  bool ok(const CallOutcome& outcome, const std::string& what) {
    if (outcome.returned == 0) return true;
    std::ostringstream text;
    text << "error: " << what << " " << outcome;
    event(text.str());
    return false;
  }

  // The exchange, over a host bucket that fails a share of the puts and head swaps
  // until the parent switches the faults off, and the session; a fresh branch cannot open while the
  // head is in a cleaning tenure, so a refused open is retried for a while: past the
  // time after which the open itself takes over a tenure whose collector died.
  bool open() {
    auto store = storage::filesystem_bucket_open(plan_.bucket_root);
    if (!store) {
      event("error: bucket store open " + base::to_string(store.error()));
      return false;
    }
    WriterBoard* shared = plan_.board;
    bucket_ = std::make_unique<testing::FaultyHostBucket>(
        std::shared_ptr<storage::BucketStorageAdapter>(std::move(*store)), plan_.faults, random_(),
        [shared] { return shared->faults_off.load() == 0; }, &shared->faults);
    bucket_record_ = bucket_->record();
    const auto opened = open_host_exchange(bucket_record_, 2, 3);
    if (!ok(opened.call, "exchange open")) return false;
    exchange_ = opened.handle;
    BoundOpen request{plan_.root, writer_client(plan_.id), plan_.key, std::nullopt};
    const auto until = std::chrono::steady_clock::now() + kOpenRetryTime;
    for (;;) {
      const CallOutcome outcome = open_bound(request, exchange_, &session_);
      if (outcome.returned == 0) return true;
      if (std::chrono::steady_clock::now() >= until ||
          (outcome.code != kSyncDeferredCode && outcome.code != kHistoryRetiredCode)) {
        return ok(outcome, "session open");
      }
      board().heartbeat[plan_.id].fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A rebase the branch kept staged (a kill between preparation and application) is
  // applied before anything else.
  bool finish_staged_rebase() {
    const rebase::test::TokenOutcome recovered = rebase::test::recover_export(session_);
    if (!ok(recovered.call, "recover prepared rebase")) return false;
    if (recovered.token == 0) return true;
    const rebase::test::ApplyOutcome applied = rebase::test::apply_rebase_export(session_, recovered.token);
    rebase::test::release_rebase(recovered.token);
    if (!ok(applied.call, "apply recovered rebase")) return false;
    note(applied.details, "recovered");
    swap_in_doubt_ = false;
    return true;
  }

  // Whether a statement was refused because it needed pages of a base that
  // retention collected before the session read them (a fresh branch takes the
  // head as its base when it opens, and the collector keeps only two revisions).
  static bool base_collected(const CallOutcome& outcome) {
    return outcome.returned != 0 && outcome.code == kHistoryRetiredCode &&
           outcome.message.rfind(kRetiredRevision, 0) == 0;
  }

  // Moves a branch whose base was collected onto the current head; a failure (a
  // cleaning tenure, for one) leaves it for the next attempt.
  void resync_collected_base() {
    const Resolution resolution = resolve_conflict(session_, exchange_, ResolutionRoad::Resync);
    if (resolution.resolved) {
      note(resolution.details, "resync of a collected base");
    } else {
      event("unresolved: collected base: " + describe(resolution));
    }
  }

  // Runs the first statement; a collected base is resynced and the statement run
  // again.
  bool attach() {
    for (int attempt = 0;; ++attempt) {
      const CallOutcome attached = run_sql(session_, "SELECT 1");
      if (attached.returned == 0) return true;
      if (attempt >= 200 || !base_collected(attached)) return ok(attached, "attach");
      resync_collected_base();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void insert() {
    const std::uint64_t seq = next_seq_++;
    board().progress[plan_.id].store(seq);
    if (!keys_.append("I " + std::to_string(seq))) {
      event("error: key log write failed");
      return;
    }
    const std::string sql = "INSERT INTO t (w, s, v) VALUES (" + std::to_string(plan_.id) + ", " +
                            std::to_string(seq) + ", 'w" + std::to_string(plan_.id) + "-s" + std::to_string(seq) + "')";
    const CallOutcome outcome = run_sql(session_, sql);
    if (outcome.returned == 0) {
      keys_.append("A " + std::to_string(seq));
    } else if (base_collected(outcome)) {
      // Refused with nothing written: never acknowledged, so never expected.
      event("retired: insert " + std::to_string(seq) + " refused on a collected base");
      resync_collected_base();
    } else {
      ok(outcome, "insert " + std::to_string(seq));
    }
  }

  // Random elapsed times: nothing, part of the armed delay, all of it, or more.
  std::uint64_t pick_elapsed(const AutoSyncStatusV1& status) {
    if (status.next_step_scheduled == 0) return 0;
    const std::uint64_t delay = status.next_delay_ms;
    switch (random_() % 4) {
      case 0: return 0;
      case 1: return delay / 2;
      case 2: return delay;
      default: return delay + random_() % (delay + 1);
    }
  }

  // Whether this step's publication ended before it called the bucket's head swap:
  // a put the bucket failed, or a head in a cleaning tenure (checked before the step
  // is noted).
  bool failed_before_swap(const SyncReport& report) const {
    const std::uint64_t failures = report.status.retryable_failures + report.status.fatal_failures;
    if (failures == last_failures_) return false;
    const std::string& error = report.last_error;
    return error.rfind(kPutFailedBefore, 0) == 0 || error.rfind(kPutFailedAfter, 0) == 0 ||
           error.rfind(kCleaningTenure, 0) == 0;
  }

  // Whether this step's head swap failed. The library cannot tell a swap the bucket
  // failed before sending from one whose answer was lost after the store applied
  // it: either may have moved the head, and only the bucket can tell.
  bool failed_swap(const SyncReport& report) const {
    const std::uint64_t failures = report.status.retryable_failures + report.status.fatal_failures;
    return failures != last_failures_ && report.last_error.rfind(kSwapFailed, 0) == 0;
  }

  // A device whose publication failed before its head swap loses its network for a
  // while: the writer calls nothing until the others published a few revisions
  // (the collector keeps only two), the drain is ordered, or a few seconds passed.
  // One writer at a time stays away, so that the others keep publishing.
  void stay_away() {
    std::uint32_t none = 0;
    if (!board().away.compare_exchange_strong(none, static_cast<std::uint32_t>(plan_.id) + 1)) return;
    const std::uint64_t from = board().publications.load();
    event("away: after a publication that failed before its head swap");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (board().publications.load() < from + 4 && board().drain.load() == 0 &&
           std::chrono::steady_clock::now() < until) {
      board().heartbeat[plan_.id].fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    board().away.store(0);
  }

  void note(const SyncReport& report) {
    for (const std::string& id : report.pull.quarantined) event("quarantined: " + id + " (pulled)");
    if (!report.pull.valid) event("error: malformed pull details");
    const std::uint64_t failures = report.status.retryable_failures + report.status.fatal_failures;
    if (failures != last_failures_ && !report.last_error.empty()) {
      event(std::string(report.status.state == QUORVEL_AUTO_SYNC_FAILED_V1 ? "failed: " : "backoff: ") +
            report.last_error);
    }
    last_failures_ = failures;
    if (report.status.conflicts != last_conflicts_ && !report.conflict_reason.empty()) {
      event("conflict: " + report.conflict_reason);
    }
    last_conflicts_ = report.status.conflicts;
  }

  void note(const rebase::test::RebaseDetails& details, const std::string& how) {
    for (const auto& entry : details.quarantined) event("quarantined: " + entry.transaction_id + " (" + how + ")");
    event("resolved: " + how + ", published " + std::to_string(details.published.size()) + ", replayed " +
          std::to_string(details.replayed.size()) + ", kept " + std::to_string(details.kept.size()));
  }

  // A failed resolution (a cleaning tenure, a head that moved meanwhile) leaves the
  // conflict; the next iteration tries again. False when the writer is stranded.
  bool resolve() {
    const ResolutionRoad road = random_() % 2 == 0 ? ResolutionRoad::Resync : ResolutionRoad::LosingSync;
    const Resolution resolution = resolve_conflict(session_, exchange_, road);
    if (!resolution.resolved) {
      if (resolution.failure.code == kHistoryRetiredCode &&
          resolution.failure.message.rfind(kStrandedRefusal, 0) == 0) {
        event("error: stranded: " + describe(resolution));
        return false;
      }
      event("unresolved: " + describe(resolution));
      return true;
    }
    swap_in_doubt_ = false;  // the resolution settled the frozen prefix
    std::string how = road == ResolutionRoad::Resync ? "resync" : "losing sync";
    if (resolution.recovered) how = "recovered";
    if (resolution.fell_back) how += " then resync";
    if (resolution.published) {
      event("resolved: losing sync found its prefix published");
      return true;
    }
    note(resolution.details, how);
    return true;
  }

  // Failed ends every step until a reset: a rebase left staged is finished (its
  // application resets the state); any other fatal failure is reported and the
  // writer gives up, since the test expects none.
  bool recover_from_failure() {
    const rebase::test::TokenOutcome recovered = rebase::test::recover_export(session_);
    if (!ok(recovered.call, "recover after failure")) return false;
    if (recovered.token == 0) {
      event("error: automatic synchronization failed with nothing staged to recover");
      return false;
    }
    const rebase::test::ApplyOutcome applied = rebase::test::apply_rebase_export(session_, recovered.token);
    rebase::test::release_rebase(recovered.token);
    if (!ok(applied.call, "apply rebase after failure")) return false;
    note(applied.details, "recovered after failure");
    swap_in_doubt_ = false;
    return true;
  }

  // 1 when every writer drained and this one stands on the remote head, 0 while
  // not yet, -1 on an export failure.
  int drained() {
    BranchStatusV1 status;
    if (!ok(branch_status(session_, status), "branch status")) return -1;
    if (status.pending_transactions == 0 && status.has_frozen_prefix == 0 && status.rebase_phase == 0) {
      board().drained[plan_.id].store(1);
    }
    for (int id = 0; id < plan_.writers; ++id) {
      if (board().drained[id].load() == 0) return 0;
    }
    const HeadOutcome head = current_head(exchange_);
    if (head.call.returned != 0) return 0;  // a cleaning tenure, for instance: ask again
    if (status.has_base_revision == 0 || hex(status.base_revision) != head.revision) return 0;
    base_ = head.revision;
    quarantine_records_ = status.quarantine_records;
    return 1;
  }

  int finish() {
    {
      std::ofstream report(plan_.report);
      report << base_ << "\n" << quarantine_records_ << "\n";
    }
    if (!ok(session::test::close_session(session_), "session close")) return 40;
    if (!ok(session::test::release_session(session_), "session release")) return 40;
    if (!ok(exchange_abi::test::close_exchange(exchange_), "exchange close")) return 40;
    if (!ok(exchange_abi::test::release_exchange(exchange_), "exchange release")) return 40;
    return 0;
  }

  const WriterPlan& plan_;
  std::mt19937_64 random_;
  std::unique_ptr<testing::FaultyHostBucket> bucket_;  // outlives the exchange
  BucketAdapterV1 bucket_record_{};
  LineLog keys_;
  LineLog events_;
  std::uint64_t exchange_ = 0;
  std::uint64_t session_ = 0;
  std::uint64_t next_seq_ = 1;
  std::uint64_t last_failures_ = 0;
  std::uint64_t last_published_ = 0;
  // A head swap of the frozen prefix failed (or a kill may have cut one), so it may
  // have reached the bucket, and its outcome is not known yet. Such a writer never stays away: once retention collected past
  // it, nobody can tell whether its rows were published, and it is refused (the
  // documented limit), which is not the fault this test looks for.
  bool swap_in_doubt_ = false;
  std::uint64_t last_conflicts_ = 0;
  std::string base_;
  std::uint64_t quarantine_records_ = 0;
};

// The writer process: runs and exits without returning into the test framework.
[[noreturn]] inline void writer_main(const WriterPlan& plan) {
  int code = 0;
  {
    HistoryWriter writer(plan);
    code = writer.run();
  }
  ::_exit(code);
}

// The genesis every writer starts from: a bound session on an empty bucket creates
// the table and publishes it through the drive export. Exits 0 once published.
[[noreturn]] inline void genesis_main(const std::string& root, const std::string& bucket_root, const SessionKey& key,
                                      const std::string& event_log) {
  LineLog events(event_log, false);
  auto fail = [&](const std::string& what, const CallOutcome& outcome) {
    std::ostringstream text;
    text << "error: genesis " << what << " " << outcome;
    events.append(text.str());
    ::_exit(2);
  };
  const auto exchange = open_exchange(bucket_root, 2, 3);
  if (exchange.call.returned != 0) fail("exchange open", exchange.call);
  std::uint64_t session = 0;
  const CallOutcome opened = open_bound({root, "history-genesis", key, std::nullopt}, exchange.handle, &session);
  if (opened.returned != 0) fail("session open", opened);
  const CallOutcome created = run_sql(session, kHistorySchema);
  if (created.returned != 0) fail("create table", created);
  for (int call = 0; call < 100; ++call) {
    const SyncReport report = drive(session, 1000);
    if (report.call.returned != 0) fail("drive", report.call);
    BranchStatusV1 status;
    const CallOutcome read = branch_status(session, status);
    if (read.returned != 0) fail("branch status", read);
    if (report.status.published_steps > 0 && status.pending_transactions == 0) {
      if (session::test::close_session(session).returned != 0) ::_exit(3);
      if (session::test::release_session(session).returned != 0) ::_exit(3);
      if (exchange_abi::test::close_exchange(exchange.handle).returned != 0) ::_exit(3);
      if (exchange_abi::test::release_exchange(exchange.handle).returned != 0) ::_exit(3);
      ::_exit(0);
    }
  }
  events.append("error: genesis was never published");
  ::_exit(4);
}

}  // namespace quorvel::auto_sync::e2e
