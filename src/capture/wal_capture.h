// WalCapture is the per-connection state of the capture VFS for the engine profile
// "wal-exclusive-v1". Neither the main database file nor the WAL exists as a file:
// the main file is a page table (MainManifest) whose pages are read from the local
// branch, and the WAL is a byte buffer inside the database's SharedWalState. A WAL
// sync that holds exactly one newly committed transaction becomes one local commit
// of the branch; nothing else is durable.
//
// Ownership and threads:
// - A WalCapture is created by wal_capture_attach, owned by its connection's
//   registered VFS (or by whoever attached it) and touched only on that connection's
//   owner thread. It implements CaptureBracket; destroying it closes it.
// - A SharedWalState is created once per database by the database owner and shared
//   by every WAL capture of that database, on any of their owner threads. It has a
//   reader-writer lock over the WAL data and a mutex with a condition variable over
//   the mutation ownership; when both are needed the ownership mutex is taken first.
// - A MainManifest is immutable once shared; a checkpoint replaces it copy-on-write.
//
// The fields of WalCapture are public in the manner of LocalBranch: they are read by
// the wal_capture_* operations of this folder and by tests, and changed only by those
// operations.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/branch_access.h"
#include "branch/local_branch.h"
#include "branch/piece_manifest.h"
#include "capture/capture_bracket.h"
#include "capture/hot_page_cache.h"
#include "capture/recipe_recording.h"
#include "capture/sparse_binding.h"
#include "capture/transaction_ids.h"
#include "capture/wal_buffer.h"
#include "capture/wal_format.h"
#include "values/domain.h"
#include "values/recipe.h"

namespace quorvel::capture {

// ---------------------------------------------------------------------------
// The main file as a page table.

struct MainManifest {
  branch::SharedDigests base;                      // the branch's page list when taken
  std::map<std::uint64_t, values::Digest> overrides;  // pages a checkpoint wrote
  std::uint64_t page_count = 0;                    // the main file's size in pages

  // The page's digest: its override, else the base entry; none reads as zeros.
  std::optional<values::Digest> page_digest(std::uint64_t index) const;
  std::uint64_t base_length() const { return base ? base->size() : 0; }
};
using SharedMainManifest = std::shared_ptr<const MainManifest>;

// A manifest over `base` with no overrides and the list's length as page count.
SharedMainManifest main_manifest_from_base(branch::SharedDigests base);

// ---------------------------------------------------------------------------
// The state all WAL captures of one database share.

// The WAL generation whose commits have been recognised.
struct WalCommittedPrefix {
  WalHeaderBytes header{};
  std::uint64_t frame_count = 0;  // padding frames not counted
  WalChecksum checksum;           // after the last committed frame
  bool operator==(const WalCommittedPrefix&) const = default;
};

// Everything under the reader-writer lock.
struct WalSharedData {
  std::optional<WalCommittedPrefix> committed;
  std::optional<std::uint64_t> padding_count;  // present only when nonzero
  WalBuffer wal;                               // the whole WAL file
  std::uint64_t bookmark = 0;
  SharedMainManifest manifest;
  std::set<std::pair<std::uint64_t, values::Digest>> committed_page_versions;
  std::set<std::uint64_t> committed_sizes;
  std::uint64_t connection_count = 0;
  std::uint64_t next_connection_identity = 1;
};

class SharedWalState {
 public:
  // The empty state of a newly opened database: no WAL bytes, no committed prefix,
  // no main manifest, connection count 0, next connection identity 1.
  static std::shared_ptr<SharedWalState> create() { return std::make_shared<SharedWalState>(); }

  SharedWalState() = default;
  SharedWalState(const SharedWalState&) = delete;
  SharedWalState& operator=(const SharedWalState&) = delete;

  // A copy of the WAL data under the read lock (diagnostics and tests).
  WalSharedData snapshot() const;
  // The current WAL length, under the read lock (the VFS's xAccess and xDelete).
  std::uint64_t wal_length() const;
  // The owner's identity when the mutation ownership is held.
  std::optional<std::uint64_t> mutation_owner() const;

  // The locks; reached by the wal_capture_* operations.
  mutable std::shared_mutex data_mutex;
  WalSharedData data;  // guarded by data_mutex
  mutable std::mutex ownership_mutex;
  std::condition_variable ownership_changed;
  bool owned = false;        // guarded by ownership_mutex
  std::uint64_t owner = 0;   // guarded by ownership_mutex
  // Main-file pages read lately by any capture of the database (its own lock).
  HotPageCache hot_pages;
};

// ---------------------------------------------------------------------------
// The per-connection capture.

// Draws a fresh transaction ID for a bracket's write transaction.
class TransactionIdSource {
 public:
  virtual ~TransactionIdSource() = default;
  virtual base::Result<std::string> draw() = 0;
};

// The TransactionIdSource every capture gets at attach: generate_transaction_id.
std::shared_ptr<TransactionIdSource> default_transaction_id_source();

enum class WalBracketKind : std::uint8_t { none, transaction, checkpoint };

// What a bracket's first WAL change saved, so that the bracket's end can put the
// WAL back: the shared state's commit bookkeeping and WAL length at that moment, and
// the pre-bracket bytes of every range the bracket changed (offset to bytes). A
// truncation or delete whose removed range holds no saved bytes yet moves the removed
// segments into `tail` instead of copying them: the tail then holds the pre-bracket
// bytes from its offset up to the saved length, and no span reaches into it.
struct WalUndoSnapshot {
  std::optional<WalCommittedPrefix> committed;
  std::optional<std::uint64_t> padding_count;
  std::uint64_t wal_length = 0;
  std::uint64_t bookmark = 0;
  std::map<std::uint64_t, base::Bytes> spans;
  std::optional<WalBufferTail> tail;
};

// A half-open byte range of the WAL.
struct WalByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const WalByteRange&) const = default;
};

struct WalCaptureCounters {
  std::uint64_t main_read = 0;
  std::uint64_t checkpoint_write = 0;
  std::uint64_t checkpoint_sync = 0;
  std::uint64_t wal_read = 0;
  std::uint64_t wal_write = 0;
  std::uint64_t wal_truncate = 0;
  std::uint64_t wal_sync = 0;
  std::uint64_t wal_delete = 0;
  std::uint64_t transaction_id = 0;
  std::uint64_t committed_transaction = 0;
  std::uint64_t rollback_restore = 0;
  std::uint64_t bookmark_invalidation = 0;
  std::uint64_t padding_frame = 0;
  bool operator==(const WalCaptureCounters&) const = default;
};

class WalCapture final : public CaptureBracket {
 public:
  WalCapture(branch::BranchAccess access, bool validation, std::shared_ptr<SharedWalState> state,
             std::uint64_t identity);
  WalCapture(const WalCapture&) = delete;
  WalCapture& operator=(const WalCapture&) = delete;
  // Closes the capture when it is still open; a failure is dropped.
  ~WalCapture() override;

  // CaptureBracket.
  bool bracket_active() const override;
  bool durable_commit_seen() const override;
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

  // State.
  branch::BranchAccess branch;
  std::optional<WalUndoSnapshot> undo;
  // The bracket's recorded statements. Once the WAL sync has handed them to the
  // local commit, as many empty placeholders: the count still holds for the status.
  std::vector<CapturedStatement> statements;
  CheckedRecipeRecorder recorder;
  CaptureSignal rollback_signal;  // the recorder's rollback signal
  bool replay_prefix = false;     // the recorder's replay-prefix flag
  std::vector<WalByteRange> written_ranges;  // sorted, disjoint
  std::optional<SparseBinding> sparse;
  std::optional<std::string> armed_transaction_id;
  std::optional<std::string> transaction_id;
  std::shared_ptr<TransactionIdSource> transaction_id_source;
  std::shared_ptr<SharedWalState> shared;
  std::uint64_t connection_identity = 0;
  WalCaptureCounters counters;

  bool exact_revision = false;
  bool validation = false;
  bool registered = false;
  // Close has lowered the shared connection count already; a retried close must not
  // lower it again.
  bool connection_count_lowered = false;
  // Close emptied the shared state as the last connection and still has to clear the
  // branch's capture pins.
  bool pins_clear_pending = false;
  bool ownership_held = false;
  bool active = false;
  bool rollback_only = false;
  bool durable_commit = false;
  bool wal_mutated = false;
  bool closed = false;
  WalBracketKind kind = WalBracketKind::none;
};

// ---------------------------------------------------------------------------
// Attach and close (wal_capture.cpp).

// Checks the branch's profile ("WAL capture requires the wal-exclusive-v1 engine
// profile", contract_violation), deletes "vfs/wal" and "vfs/wal-cursor", registers with
// the shared state and pins the main manifest's pieces.
base::Result<std::unique_ptr<WalCapture>> wal_capture_attach(branch::BranchAccess access,
                                                             bool validation,
                                                             std::shared_ptr<SharedWalState> state);

// Ends the capture for good. Safe to retry after a failure: the shared connection
// count is lowered exactly once, and a retry repeats only the step that failed.
base::Result<> wal_capture_close(WalCapture& capture);

// Internal steps shared by the traffic, sync and bracket files.
base::Result<std::uint64_t> wal_state_register_connection(SharedWalState& state,
                                                          branch::SharedDigests pages);
base::Result<> wal_capture_pin_main_pieces(WalCapture& capture);
void wal_capture_take_ownership(WalCapture& capture);
base::Result<> wal_capture_release_ownership(WalCapture& capture);
base::Result<> wal_capture_ensure_transaction_id(WalCapture& capture);

// ---------------------------------------------------------------------------
// File traffic (wal_traffic.cpp).

base::Result<> wal_capture_require_transaction_bracket(const WalCapture& capture);
base::Result<> wal_capture_require_checkpoint_bracket(const WalCapture& capture);

base::Result<base::Bytes> wal_capture_main_read(WalCapture& capture, std::uint64_t offset,
                                                std::uint64_t length);
// The same read into `out` (exactly the bytes asked for): no buffer of its own.
base::Result<> wal_capture_main_read_into(WalCapture& capture, std::uint64_t offset,
                                         std::span<std::uint8_t> out);
base::Result<std::uint64_t> wal_capture_main_size(WalCapture& capture);
base::Result<> wal_capture_main_write(WalCapture& capture, std::uint64_t offset,
                                      base::ByteView bytes);
base::Result<> wal_capture_main_truncate(WalCapture& capture, std::uint64_t size);
// The VFS's xSync of the main file: the checkpoint bracket check, then the checkpoint
// sync counter ("checkpoint sync counter overflowed").
base::Result<> wal_capture_main_sync(WalCapture& capture);

base::Result<base::Bytes> wal_capture_wal_read(WalCapture& capture, std::uint64_t offset,
                                               std::uint64_t length);
base::Result<std::uint64_t> wal_capture_wal_size(WalCapture& capture);
base::Result<> wal_capture_wal_write(WalCapture& capture, std::uint64_t offset,
                                     base::ByteView bytes);
base::Result<> wal_capture_wal_truncate(WalCapture& capture, std::uint64_t size);
base::Result<> wal_capture_wal_delete(WalCapture& capture);
base::Result<> wal_capture_restore_undo(WalCapture& capture);

// ---------------------------------------------------------------------------
// Sync and commit recognition (wal_sync.cpp).

// One committed transaction found by the scan of a WAL sync.
struct WalCommitCandidate {
  WalHeaderBytes header{};
  std::uint64_t committed_frame_count = 0;
  WalChecksum checksum;
  std::map<std::uint64_t, base::Bytes> pages;  // page index to after-image
  std::uint32_t commit_size = 0;
  std::uint64_t end_offset = 0;
  std::uint64_t padding_count = 0;
};

// The xSync of the WAL: hands the one committed transaction this bracket wrote to
// the branch as a local commit. A refused bracket (rollback-only or the rollback
// signal set) whose frames hold a commit fails with "rollback-only transaction
// cannot commit", so SQLite rolls back instead of counting it committed.
base::Result<> wal_capture_wal_sync(WalCapture& capture);
// Runs under the shared state's read lock held by the caller.
base::Result<std::optional<WalCommitCandidate>> wal_capture_parse_wal(const WalCapture& capture,
                                                                      const WalSharedData& data);

// ---------------------------------------------------------------------------
// Bracket (wal_bracket.cpp).

base::Result<> wal_capture_begin_bracket(WalCapture& capture, WalBracketKind kind);
void wal_capture_reset_bracket(WalCapture& capture);
base::Result<> wal_capture_release_bracket(WalCapture& capture);
base::Result<> wal_capture_refresh_main_manifest(WalCapture& capture);

// ---------------------------------------------------------------------------
// Status, rebase and prefetch forwards (wal_status.cpp).

struct WalCaptureStatus {
  std::optional<std::uint64_t> committed_frames;
  std::optional<std::string> transaction_id;
  std::uint64_t statement_count = 0;
  std::uint64_t wal_bytes = 0;
  std::uint64_t bookmark = 0;
  std::uint64_t padding_frames = 0;
  std::uint64_t undo_bytes = 0;
  bool bracket_active = false;
  bool checkpoint_bracket = false;
  bool durable_commit_seen = false;
  bool rollback_only = false;
  bool operator==(const WalCaptureStatus&) const = default;
};

WalCaptureStatus wal_capture_checkpoint_metric(const WalCapture& capture);

// Replaces the database's WAL state by an empty WAL over the branch's new page list.
// The answer is the pins the caller hands to the branch (none when no connection is
// registered). internal_failure "database rebase retained WAL mutation ownership".
base::Result<std::optional<branch::CapturePins>> wal_state_rebase(SharedWalState& state,
                                                                  branch::SharedDigests pages);

// Prefetch forwards (sparse_binding.h) over the capture's sparse binding.
base::Result<> wal_capture_prefetch_wake(WalCapture& capture);
base::Result<> wal_capture_prefetch_flush(WalCapture& capture);
base::Result<std::optional<branch::PrefetchBinding>> wal_capture_prefetch_poll(WalCapture& capture);
base::Result<> wal_capture_prefetch_take(WalCapture& capture);
base::Result<> wal_capture_prefetch_submit(WalCapture& capture,
                                           std::optional<branch::PrefetchInstallOutcome> outcome);
base::Result<> wal_capture_detach_prefetch(WalCapture& capture);
// A statement starts: handed to the prefetch runtime when one is bound, otherwise
// dropped.
base::Result<> wal_capture_submit_statement_prefetch(WalCapture& capture, PrefetchStatement statement);
// The statement handed over has run: the sparse reader's statement end.
base::Result<> wal_capture_notify_sparse_reader(WalCapture& capture, bool statement_wrote);

}  // namespace quorvel::capture
