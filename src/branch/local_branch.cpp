// The open local branch: creation of a fresh branch, close, verified reads of
// resident pieces, after-image digesting, the summary and the shared error builders.
#include "branch/local_branch.h"

#include <string>
#include <utility>

#include "branch/branch_mutation.h"
#include "branch/branch_names.h"
#include "branch/branch_store_support.h"
#include "values/revision.h"

namespace quorvel::branch {

namespace {

using base::ErrorKind;

base::RuntimeError closed_error() {
  return base::make_error(ErrorKind::StorageUnavailable, "local branch is closed");
}

// Size is tested even for a digest already verified, so a truncated piece fails on a later read
// too. Hashing is skipped once the digest is in verified_pieces; until then the bytes must hash to
// the digest that names them.
bool is_verified_piece(const LocalBranch& branch, const values::Digest& digest,
                       const base::Bytes& bytes) {
  if (bytes.size() != kPieceSize) return false;
  if (branch.verified_pieces.contains(digest)) return true;
  return values::digest_of_bytes(bytes) == digest;
}

}  // namespace

// Reads and decodes both records before assigning a field, so a failure in either leaves the
// branch's base, manifest and clock as they were.
base::Result<> branch_load_base_and_clock(LocalBranch& branch) {
  QV_ASSIGN_OR_RETURN(auto base_name, branch_fixed_name(kBaseName));
  auto base_bytes = branch.storage->read(base_name);
  if (!base_bytes) return base::fail(required_record_read_error(std::move(base_bytes).error()));
  auto base = branch_base_decode(*base_bytes);
  if (!base) return base::fail(stored_record_error(base.error()));

  QV_ASSIGN_OR_RETURN(auto clock_name, branch_fixed_name(kClockName));
  auto clock_bytes = branch.storage->read(clock_name);
  if (!clock_bytes) return base::fail(required_record_read_error(std::move(clock_bytes).error()));
  auto clock = branch_clock_decode(*clock_bytes);
  if (!clock) return base::fail(stored_record_error(clock.error()));

  branch.base_revision = base->revision;
  branch.base_piece_digests = base->piece_digests;
  // The manifest covers the base pieces alone at this point; outbox commits are not applied here.
  branch.manifest = piece_manifest_from_digests(base->piece_digests);
  branch.manifest.reset_counters();
  branch.next_commit = clock->next_commit;
  branch.next_operation = clock->next_operation;
  return {};
}

// Replaces the whole set rather than adding to it, and only after the listing succeeded. A prefix
// that fails to parse is an internal failure because it comes from a constant, not from the store
// or the caller.
base::Result<> branch_load_capture_names(LocalBranch& branch) {
  auto vfs_prefix = values::parse_local_name_prefix(kCaptureNamespace);
  if (!vfs_prefix) return base::fail(ErrorKind::InternalFailure, std::string(kOwnedNameAssertion));
  QV_ASSIGN_OR_RETURN(auto vfs_names, branch.storage->list(*vfs_prefix));
  branch.capture_names = std::set<values::LocalName>(vfs_names.begin(), vfs_names.end());
  return {};
}

// Uses the branch's client ID, key identity and engine profile, so these must be set first, as
// branch_new_empty does.
base::Result<> branch_write_initialization(LocalBranch& branch) {
  auto branch_prefix = values::parse_local_name_prefix(kBranchNamespace);
  if (!branch_prefix) {
    return base::fail(ErrorKind::InternalFailure, std::string(kOwnedNameAssertion));
  }
  QV_ASSIGN_OR_RETURN(auto existing, branch.storage->list(*branch_prefix));
  // Leftover records without an identity cannot be attributed to this branch, so the store is
  // refused instead of being written over.
  if (!existing.empty()) {
    return base::fail(ErrorKind::Integrity, "branch state exists without durable identity");
  }

  // The initialisation group: identity, empty base, clock 0/0, tombstone marker.
  std::vector<storage::LocalOperation> operations;
  QV_ASSIGN_OR_RETURN(auto identity_name, branch_fixed_name(kIdentityName));
  operations.push_back(storage::LocalOperation::put(
      identity_name, branch_identity_encode(branch.client_id, branch.encryption_key_identity,
                                            branch.engine_profile)));
  QV_ASSIGN_OR_RETURN(auto base_name, branch_fixed_name(kBaseName));
  // No base revision and no piece digests: a branch that has just been created starts with zero
  // pages.
  operations.push_back(
      storage::LocalOperation::put(base_name, branch_base_encode(std::nullopt, {})));
  QV_ASSIGN_OR_RETURN(auto clock_put, branch_clock_put(0, 0));
  operations.push_back(std::move(clock_put));
  QV_ASSIGN_OR_RETURN(auto marker_name, branch_fixed_name(kQuarantineTombstonesMarkerName));
  operations.push_back(
      storage::LocalOperation::put(marker_name, base::to_bytes(kQuarantineTombstonesMarkerValue)));

  // All four puts go into one group, so the identity is not written separately from the base and
  // clock that a later load requires.
  QV_ASSIGN_OR_RETURN(bool applied, branch_group_commit(branch, kInitGroupId, operations));
  // False means the store already knows this group ID. That contradicts the listing above, which
  // found none of the records the group would have left behind.
  if (!applied) {
    return base::fail(ErrorKind::Integrity, "branch initialization receipt has no visible state");
  }
  return {};
}

LocalBranch::~LocalBranch() {
  // A moved-from branch has a null storage pointer, so returning a branch by value does not close
  // the adapter its new owner now holds. The closed flag prevents a second close after
  // branch_close.
  if (storage && !closed) (void)storage->close();
}

base::Result<LocalBranch> branch_new_empty(std::unique_ptr<storage::LocalStorageAdapter> storage,
                                           const BranchOpenOptions& options) {
  // Tested first because the budget refusal below calls close through this pointer.
  if (!storage) return base::fail(ErrorKind::InternalFailure, "local storage adapter is missing");
  // A budget equal to the minimum is accepted: 10 against 10 passes, 9 against 10 is refused.
  if (options.local_budget < options.minimum_budget) {
    (void)storage->close();
    return base::fail(ErrorKind::BudgetRefused, "budget " + std::to_string(options.local_budget) +
                                                    " is below minimum " +
                                                    std::to_string(options.minimum_budget));
  }
  LocalBranch branch(std::move(storage), options.client_id, options.engine_profile);
  // The key and its identity are set together; without a key both stay empty, and the identity
  // record is then encoded with no key identity.
  if (options.encryption_key) {
    branch.encryption_key = options.encryption_key;
    branch.encryption_key_identity = values::encryption_key_identity(
        values::EncryptionKeyView(options.encryption_key->data(), values::kEncryptionKeySize));
  }
  branch.quarantine_limit = options.quarantine_limit;
  branch.local_budget = options.local_budget;
  return branch;
}

// The identity read decides whether creation may go on, so it comes before any write. Base and
// clock are then loaded from the store, so memory reflects the stored records and not values
// assumed here.
base::Result<LocalBranch> branch_create_fresh(std::unique_ptr<storage::LocalStorageAdapter> storage,
                                              const BranchOpenOptions& options) {
  QV_ASSIGN_OR_RETURN(LocalBranch branch, branch_new_empty(std::move(storage), options));
  // On failure the branch is destroyed on return, which closes the adapter.
  QV_TRY(branch_load_capture_names(branch));
  QV_ASSIGN_OR_RETURN(auto identity_name, branch_fixed_name(kIdentityName));
  auto identity = branch.storage->read(identity_name);
  if (identity) {
    return base::fail(ErrorKind::ContractViolation, "local branch already exists");
  }
  // Only Missing shows that no identity exists. Any other read failure leaves that question open,
  // and initialising then could hit an existing branch.
  if (identity.error().kind != ErrorKind::Missing) return base::fail(std::move(identity).error());
  QV_TRY(branch_write_initialization(branch));
  QV_TRY(branch_load_base_and_clock(branch));
  return branch;
}

void branch_close(LocalBranch& branch) {
  if (branch.closed) return;
  // Set before the adapter is closed, so a failing close is not tried again here or in the
  // destructor.
  branch.closed = true;
  if (branch.storage) (void)branch.storage->close();
}

// Looks at the closed flag alone; a poisoned branch that is still open passes.
base::Result<> branch_check_open(const LocalBranch& branch) {
  if (branch.closed) return base::fail(closed_error());
  return {};
}

base::Result<values::EngineProfile> branch_engine_profile(const LocalBranch& branch) {
  QV_TRY(branch_check_open(branch));
  return branch.engine_profile;
}

// Higher ticks mean later use. Starting from tick 0, touching A, B, A leaves A at 2, B at 1 and
// the next tick at 3. At the maximum the counter stays put instead of wrapping to 0, which would
// make the newest use look oldest; pieces touched from then on share one tick.
void branch_touch_piece(LocalBranch& branch, const values::Digest& digest) {
  branch.use_ticks[digest] = branch.next_use_tick;
  if (branch.next_use_tick != kMaxU64) ++branch.next_use_tick;
}

base::Result<base::Bytes> branch_read_resident_piece(LocalBranch& branch,
                                                     const values::Digest& digest) {
  QV_TRY(branch_check_open(branch));
  // Decides how an absent piece is reported: losing a required piece is an integrity error, while
  // any other absent piece is plain Missing, which a caller can tell apart by kind.
  const bool required = branch.required_pieces.contains(digest);
  if (!branch.resident_pieces.contains(digest)) {
    if (required) {
      return base::fail(ErrorKind::Integrity,
                        with_digest("unpublished piece is missing: ", digest));
    }
    return base::fail(ErrorKind::Missing, digest.str());
  }
  QV_ASSIGN_OR_RETURN(auto name, branch_owned_name_from_digest(digest));
  auto bytes = branch.storage->read(name);
  if (!bytes) {
    // Other storage errors do not prove the piece is gone, so the accounting is kept and a later
    // call can try again.
    if (bytes.error().kind != ErrorKind::Missing) return base::fail(std::move(bytes).error());
    // The store no longer has the piece, so all three records of it are dropped together and
    // resident bytes stop counting it. required_pieces keeps the digest, so later reads still
    // report the loss as an integrity error.
    branch.resident_pieces.erase(digest);
    branch.verified_pieces.erase(digest);
    branch.use_ticks.erase(digest);
    if (required) {
      return base::fail(ErrorKind::Integrity,
                        with_digest("unpublished piece is missing: ", digest));
    }
    return base::fail(std::move(bytes).error());
  }
  if (!is_verified_piece(branch, digest, *bytes)) {
    // The piece stays in resident_pieces; without the verified mark, the next read hashes its
    // bytes again.
    branch.verified_pieces.erase(digest);
    return base::fail(ErrorKind::Integrity,
                      with_digest("local piece bytes disagree with name: ", digest));
  }
  // Reached only after the check passed, so a failed read neither marks the piece verified nor
  // refreshes its tick.
  branch.verified_pieces.insert(digest);
  branch_touch_piece(branch, digest);
  return std::move(*bytes);
}

// Yields one after-image per page but one piece per distinct content. If pages 3 and 7 hold equal
// bytes, after_images gets two entries with the same digest and new_pieces gets one.
base::Result<DigestedAfterImages> digest_after_images(
    std::map<std::uint64_t, base::Bytes> after_images,
    std::span<const values::Digest> known) {
  // An empty span means the digests are computed here, so it is accepted for any number of pages.
  if (!known.empty() && known.size() != after_images.size()) {
    return base::fail(ErrorKind::InternalFailure, "after-image digests do not match the pages");
  }
  DigestedAfterImages out;
  out.after_images.reserve(after_images.size());
  std::size_t position = 0;
  for (auto& [index, bytes] : after_images) {
    if (bytes.size() != kPieceSize) {
      return base::fail(ErrorKind::ContractViolation, "after-image piece has the wrong size");
    }
    // The map iterates by ascending page index, which is why position lines up with known: for
    // pages 3 and 7, known[0] belongs to 3 and known[1] to 7. Supplied digests are used without
    // hashing the bytes again.
    values::Digest digest = known.empty() ? values::digest_of_bytes(bytes) : known[position];
    ++position;
    // The first page of a digest gives its bytes up to the new piece; a later page
    // of the same digest is compared with them.
    auto found = out.new_pieces.find(digest);
    if (found == out.new_pieces.end()) {
      out.new_pieces.emplace(digest, std::move(bytes));
    } else if (found->second != bytes) {
      return base::fail(ErrorKind::Integrity,
                        with_digest("content-addressed piece collision: ", digest));
    }
    // The digest is moved last because the lookup, the insertion and the collision message above
    // still need it.
    out.after_images.push_back(values::AfterImage{index, std::move(digest)});
  }
  return out;
}

base::Result<BranchSummary> branch_metadata_summary(const LocalBranch& branch) {
  QV_TRY(branch_check_open(branch));
  // Guards the multiplications below. 281474976710655 pieces give 18446744073709486080 bytes,
  // which fits in 64 bits; one more piece would give 2^64 and wrap to 0.
  if (branch.resident_pieces.size() > kMaxPieceCount ||
      branch.required_pieces.size() > kMaxPieceCount) {
    return base::fail(ErrorKind::InternalFailure, "local piece bytes overflowed");
  }
  BranchSummary summary;
  summary.base_revision = branch.base_revision;
  summary.page_count = branch.manifest.page_count();
  summary.outbox_length = branch.outbox.size();
  summary.resident_bytes = branch.resident_pieces.size() * kPieceSize;
  summary.required_bytes = branch.required_pieces.size() * kPieceSize;
  summary.local_budget = branch.local_budget;
  summary.engine_profile = branch.engine_profile;
  // The frozen prefix identifier and the rebase phase stay empty when the branch has neither, so a
  // reader can tell absence from a value.
  if (branch.frozen_prefix) summary.frozen_prefix_identifier = branch.frozen_prefix->identifier;
  if (branch.rebase_state) {
    summary.rebase_phase = std::string(values::rebase_phase_text(branch.rebase_state->phase));
  }
  summary.replay_queue_length = branch.replay_queue.size();
  summary.quarantine_limit = branch.quarantine_limit;
  summary.tombstone_count = branch.tombstones.size();
  summary.quarantine_records = branch.quarantine_records;
  return summary;
}

// This and the next two builders differ only in the error kind they pass on, which tells whether
// the store, the caller or the branch itself supplied the bad record.
base::RuntimeError stored_record_error(const values::WireError& error) {
  return values::wire_error_to_runtime(error, ErrorKind::Integrity);
}

base::RuntimeError caller_record_error(const values::WireError& error) {
  return values::wire_error_to_runtime(error, ErrorKind::ContractViolation);
}

base::RuntimeError branch_record_error(const values::WireError& error) {
  return values::wire_error_to_runtime(error, ErrorKind::InternalFailure);
}

// Meant for records that must be there once an identity exists. The identity read in
// branch_create_fresh does not go through it, since Missing is the expected answer there.
base::RuntimeError required_record_read_error(base::RuntimeError error) {
  if (error.kind == ErrorKind::Missing) {
    return base::make_error(ErrorKind::Integrity, "branch metadata is incomplete");
  }
  return error;
}

base::RuntimeError identity_mismatch_error(std::string_view field, std::string_view expected,
                                           std::string_view found) {
  // The explicit std::string conversions select the other overload; passing the views on unchanged
  // would make this function call itself without end.
  return identity_mismatch_error(std::string(field), std::string(expected), std::string(found));
}

base::RuntimeError identity_mismatch_error(std::string field, std::string expected,
                                           std::string found) {
  // The text is built in its own statement, before the three strings are moved into the detail.
  std::string message =
      "durable identity mismatch for " + field + ": expected " + expected + ", found " + found;
  return base::make_error(
      ErrorKind::IdentityRefused, std::move(message),
      base::IdentityMismatchDetail{std::move(field), std::move(expected), std::move(found)});
}

base::RuntimeError identity_collision_error(std::string_view identifier) {
  std::string message = "identity collision: ";
  message += identifier;
  return base::make_error(ErrorKind::IdentityCollision, std::move(message),
                          base::IdentifierDetail{std::string(identifier)});
}

// The primary error keeps its kind, so callers still branch on the original failure; only the
// message of the cleanup error survives.
base::RuntimeError attachment_cleanup_error(base::RuntimeError primary,
                                            const base::RuntimeError& cleanup) {
  primary.message += "; attachment cleanup also failed: ";
  primary.message += cleanup.message;
  return primary;
}

base::RuntimeError branch_error_from_bytes(base::ErrorKind kind, std::string_view message) {
  return base::make_error(kind, std::string(message));
}

}  // namespace quorvel::branch
