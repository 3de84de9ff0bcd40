// RollbackCapture is the capture of the "rollback-v1" engine profile: SQLite runs on
// the rollback capture VFS in a rollback-journal mode (DELETE, TRUNCATE or PERSIST),
// and every call of SQLite on the main database file or on its rollback journal lands
// here. The main file is virtual: its pages come from the local branch, the pages the
// open transaction writes stay in memory until the transaction is durable, and the
// journal lives only in memory (it is never written to local storage).
//
// A write transaction becomes a local commit in two steps that follow SQLite's own
// commit: the main-file sync prepares it in the branch (the branch's one prepared
// transaction), and the journal's invalidation (deletion, truncation to zero bytes,
// or a zeroed 28-byte header at offset 0) promotes it into the outbox. A bracket that
// ends without a promotion aborts a prepared commit, and so does closing the capture,
// so a prepared transaction is always either promoted or aborted.
//
// The capture also implements CaptureBracket, through which statement execution,
// replay and the attachment drive its transaction bracket.
//
// Ownership and threads: a capture belongs to one SQLite connection (its registered
// VFS context owns it) and is used on that connection's owner thread only; it takes
// no locks. The rollback and commit signals are shared flags that SQLite's hooks set
// on the same thread. Destroying an open capture closes it (errors are dropped; call
// rollback_capture_close to see them).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/branch_access.h"
#include "capture/capture_bracket.h"
#include "capture/recipe_recording.h"
#include "capture/sparse_binding.h"
#include "values/recipe.h"

namespace quorvel::capture {

// The local name under which older versions kept the journal; a capture deletes an
// entry under it when it attaches.
inline constexpr std::string_view kRollbackJournalName = "vfs/rollback-journal";

// Draws a fresh transaction ID for the first main-file change of a bracket.
using RollbackTransactionIdSource = std::function<base::Result<std::string>()>;

// The default source is generate_transaction_id (capture/transaction_ids.h).

// Event counters; no operation reads them back, tests and diagnostics do.
struct RollbackCounters {
  std::uint64_t main_read = 0;
  std::uint64_t main_write = 0;
  std::uint64_t main_truncate = 0;
  std::uint64_t main_sync = 0;
  std::uint64_t journal_write = 0;
  std::uint64_t journal_sync = 0;
  std::uint64_t commit_signal = 0;
  std::uint64_t prepared_commit = 0;
  std::uint64_t promoted_commit = 0;
  std::uint64_t aborted_commit = 0;
  std::uint64_t transaction_id = 0;
  bool operator==(const RollbackCounters&) const = default;
};

class RollbackCapture;

// ---------------------------------------------------------------------------
// Life cycle.

// Reads the branch's page count, deletes an auxiliary entry stored under
// kRollbackJournalName, and returns an idle capture holding `access`. On failure the
// access is dropped (a held branch is released unclosed, as the caller gave it).
base::Result<std::unique_ptr<RollbackCapture>> rollback_capture_attach(branch::BranchAccess access);

// Aborts a prepared, unpromoted commit of an open bracket, resets the bracket, and
// closes a directly held branch. Nothing when already closed. Returns the abort's
// error, else success.
base::Result<> rollback_capture_close(RollbackCapture& capture);

// The attachment marks an exact-revision session: write-side traffic is refused with
// read_only_revision "exact-revision session cannot write the main database".
void rollback_capture_set_exact_revision(RollbackCapture& capture, bool exact_revision);
// Installs (or replaces) the sparse binding of a sparse session.
void rollback_capture_install_sparse(RollbackCapture& capture, SparseBinding binding);
// Replaces the transaction ID source (tests draw predictable IDs).
void rollback_capture_set_transaction_id_source(RollbackCapture& capture,
                                                RollbackTransactionIdSource source);

// ---------------------------------------------------------------------------
// Main-file traffic (the capture VFS's file methods of the main database file).

base::Result<base::Bytes> rollback_main_read(RollbackCapture& capture, std::uint64_t offset,
                                             std::uint64_t length);
base::Result<> rollback_main_write(RollbackCapture& capture, std::uint64_t offset,
                                   base::ByteView bytes);
base::Result<> rollback_main_truncate(RollbackCapture& capture, std::uint64_t size);
base::Result<std::uint64_t> rollback_main_size(RollbackCapture& capture);
// The main file's xSync: prepares the transaction's commit in the branch.
base::Result<> rollback_main_sync(RollbackCapture& capture);

// ---------------------------------------------------------------------------
// Journal traffic (the main rollback journal's file methods). A delete, a
// truncation to zero bytes or a zeroed header written at offset 0 promote the
// prepared commit when the transaction may commit.

base::Result<base::Bytes> rollback_journal_read(RollbackCapture& capture, std::uint64_t offset,
                                                std::uint64_t length);
base::Result<> rollback_journal_write(RollbackCapture& capture, std::uint64_t offset,
                                      base::ByteView bytes);
base::Result<> rollback_journal_truncate(RollbackCapture& capture, std::uint64_t size);
base::Result<> rollback_journal_sync(RollbackCapture& capture);
base::Result<std::uint64_t> rollback_journal_size(RollbackCapture& capture);
base::Result<> rollback_journal_delete(RollbackCapture& capture);

// ---------------------------------------------------------------------------
// Commit protocol steps (called by the traffic above and by the bracket's end;
// exposed for tests and for the bootstrap).

base::Result<> rollback_assign_transaction_id(RollbackCapture& capture);
base::Result<> rollback_journal_invalidated(RollbackCapture& capture);
base::Result<> rollback_abort_prepared(RollbackCapture& capture);

// ---------------------------------------------------------------------------
// Prefetch forwards (sparse_binding.h) over this capture's sparse binding. Without a
// sparse binding each does nothing and succeeds; none checks whether the capture is
// closed.

base::Result<> rollback_capture_prefetch_wake(RollbackCapture& capture);
base::Result<> rollback_capture_prefetch_flush(RollbackCapture& capture);
base::Result<std::optional<branch::PrefetchBinding>> rollback_capture_prefetch_poll(RollbackCapture& capture);
base::Result<> rollback_capture_prefetch_take(RollbackCapture& capture);
// Carries the deferral flag (a flush was deferred since the last take or submit).
base::Result<> rollback_capture_prefetch_submit(RollbackCapture& capture,
                                                std::optional<branch::PrefetchInstallOutcome> outcome);
base::Result<> rollback_capture_detach_prefetch(RollbackCapture& capture);
// A statement starts: handed to the prefetch runtime when one is bound, otherwise
// dropped.
base::Result<> rollback_capture_submit_statement_prefetch(RollbackCapture& capture, PrefetchStatement statement);
// The statement handed over has run: the sparse reader's statement end.
base::Result<> rollback_capture_notify_sparse_reader(RollbackCapture& capture, bool statement_wrote);

// ---------------------------------------------------------------------------
// The capture.

class RollbackCapture final : public CaptureBracket {
 public:
  ~RollbackCapture() override;
  RollbackCapture(const RollbackCapture&) = delete;
  RollbackCapture& operator=(const RollbackCapture&) = delete;

  // CaptureBracket.
  bool bracket_active() const override { return bracket_active_; }
  bool durable_commit_seen() const override { return promoted_; }
  base::Result<> arm_replay_transaction_id(std::string transaction_id) override;
  base::Result<> begin_transaction_bracket() override;
  base::Result<> record_statement(CapturedStatement statement) override;
  base::Result<> record_checked_statement(CapturedStatement statement,
                                          std::optional<std::string> context) override;
  base::Result<> record_checked_statement(CapturedStatement statement,
                                          std::optional<std::string> context,
                                          std::vector<std::string> settings) override;
  base::Result<> complete_checked_statement(values::StatementPredicate outcome) override;
  void set_rollback_signal(CaptureSignal signal) override;
  void set_commit_signal(CaptureSignal signal) override;
  void set_replay_prefix(bool replay_prefix) override;
  base::Result<> drop_failed_statement(const CapturedStatement& statement) override;
  base::Result<> mark_rollback_only() override;
  base::Result<> end_bracket(bool committed) override;

  // Read-only views for the VFS, the attachment and tests (no checks, no effects).
  bool closed() const { return closed_; }
  bool exact_revision() const { return exact_revision_; }
  bool rollback_only() const { return rollback_only_; }
  bool prepared() const { return prepared_; }
  bool promoted() const { return promoted_; }
  // The journal buffer holds bytes (the VFS's xAccess and xDelete of the journal).
  bool journal_holds_bytes() const { return !journal_.empty(); }
  std::uint64_t page_count() const { return page_count_; }
  const std::optional<std::string>& transaction_id() const { return transaction_id_; }
  const std::optional<std::string>& armed_transaction_id() const { return armed_transaction_id_; }
  const std::vector<CapturedStatement>& statements() const { return statements_; }
  const std::map<std::uint64_t, base::Bytes>& dirty_pages() const { return dirty_pages_; }
  const RollbackCounters& counters() const { return counters_; }
  const std::optional<SparseBinding>& sparse_binding() const { return sparse_; }
  std::optional<SparseBinding>& sparse_binding() { return sparse_; }
  // The branch access, for the attachment's branch questions and for tests.
  branch::BranchAccess& branch_access() { return branch_; }

 private:
  explicit RollbackCapture(branch::BranchAccess access, std::uint64_t page_count);

  friend base::Result<std::unique_ptr<RollbackCapture>> rollback_capture_attach(
      branch::BranchAccess access);
  friend base::Result<> rollback_capture_close(RollbackCapture& capture);
  friend void rollback_capture_set_exact_revision(RollbackCapture& capture, bool exact_revision);
  friend void rollback_capture_install_sparse(RollbackCapture& capture,
                                              SparseBinding binding);
  friend void rollback_capture_set_transaction_id_source(RollbackCapture& capture,
                                                         RollbackTransactionIdSource source);
  friend base::Result<base::Bytes> rollback_main_read(RollbackCapture& capture,
                                                      std::uint64_t offset, std::uint64_t length);
  friend base::Result<> rollback_main_write(RollbackCapture& capture, std::uint64_t offset,
                                            base::ByteView bytes);
  friend base::Result<> rollback_main_truncate(RollbackCapture& capture, std::uint64_t size);
  friend base::Result<std::uint64_t> rollback_main_size(RollbackCapture& capture);
  friend base::Result<> rollback_main_sync(RollbackCapture& capture);
  friend base::Result<base::Bytes> rollback_journal_read(RollbackCapture& capture,
                                                         std::uint64_t offset,
                                                         std::uint64_t length);
  friend base::Result<> rollback_journal_write(RollbackCapture& capture, std::uint64_t offset,
                                               base::ByteView bytes);
  friend base::Result<> rollback_journal_truncate(RollbackCapture& capture, std::uint64_t size);
  friend base::Result<> rollback_journal_sync(RollbackCapture& capture);
  friend base::Result<std::uint64_t> rollback_journal_size(RollbackCapture& capture);
  friend base::Result<> rollback_journal_delete(RollbackCapture& capture);
  friend base::Result<> rollback_assign_transaction_id(RollbackCapture& capture);
  friend base::Result<> rollback_journal_invalidated(RollbackCapture& capture);
  friend base::Result<> rollback_abort_prepared(RollbackCapture& capture);
  friend struct RollbackInternals;

  branch::BranchAccess branch_;
  // Main-sync record: set by the main-file sync, with the generation it saw.
  bool main_synced_ = false;
  std::uint64_t main_synced_generation_ = 0;
  std::vector<CapturedStatement> statements_;
  CheckedRecipeRecorder recorder_;
  CaptureSignal rollback_signal_;
  CaptureSignal commit_signal_;
  bool replay_prefix_ = false;
  base::Bytes journal_;
  std::optional<SparseBinding> sparse_;
  std::optional<std::string> armed_transaction_id_;
  std::optional<std::string> transaction_id_;
  RollbackTransactionIdSource transaction_id_source_;
  std::uint64_t recorder_events_at_prepare_ = 0;
  std::map<std::uint64_t, base::Bytes> dirty_pages_;  // page index to 65,536 bytes
  std::uint64_t page_count_ = 0;
  std::uint64_t main_dirty_generation_ = 0;
  RollbackCounters counters_;
  bool exact_revision_ = false;
  bool bracket_active_ = false;
  bool prepared_ = false;
  bool promoted_ = false;
  bool rollback_only_ = false;
  bool closed_ = false;
};

}  // namespace quorvel::capture
