// LocalBranch is the open local branch: the in-memory form of everything kept under
// "branch/" in one local store (identity, base, clock, outbox, frozen prefix,
// prepared transaction, quarantine records and tombstones, pieces, rebase state and
// replay queue), together with the piece accounting and the capture names under
// "vfs/". Every other operation of this folder works on it.
//
// Ownership and threads: the database-owner thread of a session creates the branch,
// owns it (and through it the LocalStorageAdapter) for the session's life and is its
// only caller. The branch takes no lock; other threads reach it only through jobs
// on that owner.
//
// Durable changes go through the mutation protocol (branch_mutation.h): one group
// write with a receipt, memory changed only after the store applied the group, and
// any failed write poisons the branch until it is closed and opened again.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/branch_records.h"
#include "branch/frozen_prefix.h"
#include "branch/outbox.h"
#include "branch/piece_manifest.h"
#include "branch/quarantine_record.h"
#include "branch/rebase_state.h"
#include "storage/local_storage.h"
#include "values/domain.h"
#include "values/piece_codec.h"
#include "values/recipe.h"
#include "values/wire_error.h"

namespace quorvel::branch {

// Every piece is the image of one database page.
inline constexpr std::uint64_t kPieceSize = 65536;
// The largest piece count whose byte size (count × 65,536) still fits in u64.
inline constexpr std::uint64_t kMaxPieceCount = 281474976710655ull;
inline constexpr std::uint64_t kMaxU64 = 18446744073709551615ull;

using EncryptionKey = values::EncryptionKey;

// The options a branch is opened with (built by the database-owner thread from the
// session's open configuration).
struct BranchOpenOptions {
  values::ClientId client_id;
  std::uint64_t local_budget = 0;    // bytes resident pieces may occupy
  std::uint64_t minimum_budget = 0;  // the smallest acceptable local budget
  std::uint64_t quarantine_limit = 0;
  std::optional<EncryptionKey> encryption_key;
  values::EngineProfile engine_profile = values::EngineProfile::RollbackV1;
};

// One transaction waiting to be replayed: its recipe and the sequence of its queue
// entry name.
struct ReplayEntry {
  values::Recipe recipe;
  std::uint64_t sequence = 0;
  bool operator==(const ReplayEntry&) const = default;
};

// Where the publication of the frozen prefix stands (publication_attempts.h).
enum class PublicationAttemptState : std::uint8_t { Unsent = 1, InDoubt = 2, NotPublished = 3 };
struct PublicationAttempts {
  values::Digest prefix;  // the frozen prefix's identifier
  std::uint64_t attempts = 0;  // head swaps sent (or about to be)
  PublicationAttemptState state = PublicationAttemptState::Unsent;
  bool operator==(const PublicationAttempts&) const = default;
};

// The known ancestors of a base revision, oldest first (base_ancestry.h).
struct BaseAncestry {
  values::Digest revision;
  std::vector<values::Digest> ancestors;
  bool operator==(const BaseAncestry&) const = default;
};

// Digests staged for the rebase inbox so far.
using RebasePins = std::set<values::Digest>;
// The pieces a capture holds, by page index; an absent entry pins nothing.
using CapturePins = std::vector<std::optional<values::Digest>>;

struct LocalBranch {
  LocalBranch(std::unique_ptr<storage::LocalStorageAdapter> adapter, values::ClientId client,
              values::EngineProfile profile)
      : storage(std::move(adapter)), client_id(std::move(client)), engine_profile(profile) {}
  LocalBranch(const LocalBranch&) = delete;
  LocalBranch& operator=(const LocalBranch&) = delete;
  LocalBranch(LocalBranch&&) = default;
  LocalBranch& operator=(LocalBranch&&) = default;
  // Closes the adapter if close was never called (its result is dropped).
  ~LocalBranch();

  // The store; owned by the branch, nothing else holds it while the branch lives.
  std::unique_ptr<storage::LocalStorageAdapter> storage;

  // Identity.
  values::ClientId client_id;
  std::optional<values::Digest> encryption_key_identity;
  std::optional<EncryptionKey> encryption_key;  // kept for sealing at synchronisation
  values::EngineProfile engine_profile;

  // Base and the live manifest (base advanced by every outbox commit in order).
  std::optional<values::Digest> base_revision;
  std::vector<values::Digest> base_piece_digests;
  PieceManifest manifest;
  // "branch/base-ancestry.json": of the base, or of an earlier base (then unused).
  std::optional<BaseAncestry> base_ancestry;

  // Clock ("branch/clock").
  std::uint64_t next_commit = 0;
  std::uint64_t next_operation = 0;

  // Pending history.
  Outbox outbox;  // ascending sequence, indexed by transaction ID
  std::shared_ptr<const FrozenPrefix> frozen_prefix;
  std::optional<values::LocalCommit> prepared;
  // The frozen prefix's publication attempts ("branch/sync/attempts.json"); none
  // without a frozen prefix, and none for one frozen by an earlier version.
  std::optional<PublicationAttempts> publication_attempts;
  // Publication calls of the frozen prefix (memory only: a reopened branch runs
  // none): those begun and not ended, those among them that sent a head swap, and
  // every head swap marked since the branch was opened.
  std::uint64_t publication_calls_running = 0;
  std::uint64_t publication_swaps_running = 0;
  std::uint64_t publication_swaps_marked = 0;

  // Quarantine.
  std::vector<QuarantineRecord> quarantine_records;  // ascending sequence
  std::map<values::TransactionId, QuarantineTombstone> tombstones;
  std::uint64_t next_quarantine_sequence = 0;
  std::uint64_t quarantine_limit = 0;
  // Quarantined transactions no result has named yet, in quarantine order
  // ("branch/quarantine-unnamed.json", unnamed_quarantines.h).
  std::vector<std::string> unnamed_quarantines;

  // Rebase.
  std::optional<RebaseState> rebase_state;
  std::vector<ReplayEntry> replay_queue;  // ascending (sequence, transaction ID bytes)
  std::optional<values::Digest> rebase_inbox;
  RebasePins rebase_pins;

  // Piece accounting.
  std::optional<CapturePins> capture_pins;
  std::set<values::Digest> resident_pieces;
  std::set<values::Digest> verified_pieces;
  std::map<values::Digest, std::uint64_t> use_ticks;
  std::uint64_t next_use_tick = 0;  // saturates at kMaxU64
  std::set<values::Digest> required_pieces;
  std::uint64_t local_budget = 0;

  // Names under "vfs/" the store holds.
  std::set<values::LocalName> capture_names;

  bool closed = false;
  bool poisoned = false;
};

// A snapshot of the branch for status reports.
struct BranchSummary {
  std::optional<values::Digest> base_revision;
  std::uint64_t page_count = 0;
  std::uint64_t outbox_length = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t required_bytes = 0;
  std::uint64_t local_budget = 0;
  values::EngineProfile engine_profile = values::EngineProfile::RollbackV1;
  std::optional<values::Digest> frozen_prefix_identifier;
  std::optional<std::string> rebase_phase;  // "staged" or "replaying"
  std::uint64_t replay_queue_length = 0;
  std::uint64_t quarantine_limit = 0;
  std::uint64_t tombstone_count = 0;
  std::vector<QuarantineRecord> quarantine_records;
};

// The after-images of one transaction, digested.
struct DigestedAfterImages {
  std::vector<values::AfterImage> after_images;      // page order
  std::map<values::Digest, base::Bytes> new_pieces;  // distinct pieces
};

// ---------------------------------------------------------------------------
// Creation (an empty store) and close. The full open with recovery is branch_open
// (branch_open.h); these are the steps it shares.

// The first steps of every open: a local budget below the minimum budget is refused
// with budget_refused "budget <b> is below minimum <m>" after the adapter was closed;
// otherwise an empty branch holding the adapter, with the options' identity (and the
// key's identity), quarantine limit and local budget.
base::Result<LocalBranch> branch_new_empty(std::unique_ptr<storage::LocalStorageAdapter> storage,
                                           const BranchOpenOptions& options);

// Initialises a store that has no "branch/identity": any name under "branch/" is
// refused with integrity_error "branch state exists without durable identity"; then
// the group "branch-init-v1" puts the identity of the branch, the empty base, the
// clock 0/0 and the tombstone marker. A group the store reports as already applied is
// integrity_error "branch initialization receipt has no visible state". Memory is
// not changed: the caller reads base and clock back.
base::Result<> branch_write_initialization(LocalBranch& branch);

// Creates a new branch on a store that holds nothing under "branch/": checks the
// budget, lists the capture names, writes the group "branch-init-v1" (identity,
// empty base, clock 0/0, tombstone marker) and reads base and clock back. A store
// that already holds a branch identity is refused with contract_violation "local
// branch already exists". On any error the adapter has been closed.
base::Result<LocalBranch> branch_create_fresh(std::unique_ptr<storage::LocalStorageAdapter> storage,
                                              const BranchOpenOptions& options);

// Steps shared with the full open: the names under "vfs/" become the capture names;
// "branch/base" and "branch/clock" are read (missing: integrity_error "branch metadata
// is incomplete"; undecodable: integrity_error with the record's text) and set the
// base, a manifest over the base pieces and the clock.
base::Result<> branch_load_capture_names(LocalBranch& branch);
base::Result<> branch_load_base_and_clock(LocalBranch& branch);

// Sets the closed flag and closes the adapter, once; a failing adapter close is not
// reported and a second close does nothing.
void branch_close(LocalBranch& branch);

// ---------------------------------------------------------------------------
// Shared operations.

// storage_unavailable "local branch is closed" on a closed branch.
base::Result<> branch_check_open(const LocalBranch& branch);

base::Result<values::EngineProfile> branch_engine_profile(const LocalBranch& branch);

// The 65,536 bytes of a resident piece, verified against its name (once per opening)
// and with its use tick refreshed.
base::Result<base::Bytes> branch_read_resident_piece(LocalBranch& branch,
                                                     const values::Digest& digest);

// Digests one transaction's after-images (page index to page bytes). `known`, when
// not empty, holds their digests in page order, computed by the caller from the
// same bytes; its size must match. The page bytes move into the new pieces (pass
// the map by std::move to spare copying every page).
base::Result<DigestedAfterImages> digest_after_images(
    std::map<std::uint64_t, base::Bytes> after_images,
    std::span<const values::Digest> known = {});

base::Result<BranchSummary> branch_metadata_summary(const LocalBranch& branch);

// Gives the next use tick to `digest` and advances the tick (held at its maximum).
void branch_touch_piece(LocalBranch& branch, const values::Digest& digest);

// ---------------------------------------------------------------------------
// Error mappings and builders.

// A record read back from storage that fails to decode.
base::RuntimeError stored_record_error(const values::WireError& error);
// A record built from caller input that fails to encode.
base::RuntimeError caller_record_error(const values::WireError& error);
// A record the branch itself builds that fails to encode.
base::RuntimeError branch_record_error(const values::WireError& error);
// A storage read of a record that must exist: missing becomes integrity_error
// "branch metadata is incomplete"; other errors pass unchanged.
base::RuntimeError required_record_read_error(base::RuntimeError error);

// identity_refused "durable identity mismatch for <field>: expected <e>, found <f>".
base::RuntimeError identity_mismatch_error(std::string_view field, std::string_view expected,
                                           std::string_view found);
base::RuntimeError identity_mismatch_error(std::string field, std::string expected,
                                           std::string found);
// identity_collision "identity collision: <identifier>".
base::RuntimeError identity_collision_error(std::string_view identifier);
// The primary error with "; attachment cleanup also failed: <cleanup>" appended.
base::RuntimeError attachment_cleanup_error(base::RuntimeError primary,
                                            const base::RuntimeError& cleanup);
base::RuntimeError branch_error_from_bytes(base::ErrorKind kind, std::string_view message);

}  // namespace quorvel::branch
