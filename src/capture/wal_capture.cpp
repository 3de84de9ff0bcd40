// WAL capture state: the main manifest, the shared state's registration, attach and
// close, the database-wide mutation ownership and the transaction identity.
#include "capture/wal_capture.h"

#include <array>
#include <limits>

#include "base/checked.h"
#include "base/sync_point.h"
#include "sqlite3.h"

namespace quorvel::capture {

namespace {

using base::ErrorKind;

using branch::kMaxU64;

class GeneratedTransactionIds final : public TransactionIdSource {
 public:
  base::Result<std::string> draw() override { return generate_transaction_id(); }
};

// Empties the WAL data of the last connection (under the caller's write lock).
void empty_shared_data(WalSharedData& data) {
  // The connection count and `next_connection_identity` stay as they are: the caller has already
  // lowered the count, and identities keep rising, so a connection that registers later does not
  // get the identity of a closed one.
  data.wal.clear();
  data.committed.reset();
  data.padding_count.reset();
  data.bookmark = 0;
  data.manifest.reset();
  data.committed_page_versions.clear();
  data.committed_sizes.clear();
}

}  // namespace

// ---------------------------------------------------------------------------
// Main manifest and shared state.

std::optional<values::Digest> MainManifest::page_digest(std::uint64_t index) const {
  // The page count is tested before both tables, so it alone decides where the main file ends.
  // With a base of 10 pages and a page count of 6, index 7 has no digest although the base still
  // lists one.
  if (index >= page_count) return std::nullopt;
  if (auto it = overrides.find(index); it != overrides.end()) return it->second;
  if (base && index < base->size()) return (*base)[index];
  return std::nullopt;
}

SharedMainManifest main_manifest_from_base(branch::SharedDigests base) {
  auto manifest = std::make_shared<MainManifest>();
  // The size is read before `base` is moved away on the next line. A null base gives a main file
  // of zero pages.
  manifest->page_count = base ? base->size() : 0;
  manifest->base = std::move(base);
  return manifest;
}

WalSharedData SharedWalState::snapshot() const {
  std::shared_lock lock(data_mutex);
  return data;
}

std::uint64_t SharedWalState::wal_length() const {
  std::shared_lock lock(data_mutex);
  return data.wal.size();
}

// Release clears only `owned` and leaves the old number in `owner`, so `owner` means nothing until
// `owned` has been checked.
std::optional<std::uint64_t> SharedWalState::mutation_owner() const {
  std::lock_guard lock(ownership_mutex);
  if (!owned) return std::nullopt;
  return owner;
}

// Every check that can fail runs before the count or the next identity changes, so a refused
// registration leaves nothing to undo. On a fresh state the first connection gets identity 1 and
// the second 2; if both close, the next one gets 3.
base::Result<std::uint64_t> wal_state_register_connection(SharedWalState& state,
                                                          branch::SharedDigests pages) {
  std::unique_lock lock(state.data_mutex);
  WalSharedData& data = state.data;
  if (data.connection_count == kMaxU64) {
    return base::fail(ErrorKind::InternalFailure, "WAL connection count overflowed");
  }
  if (data.next_connection_identity == kMaxU64) {
    return base::fail(ErrorKind::InternalFailure, "WAL connection identity overflowed");
  }
  if (data.connection_count > 0) {
    // Every connection reads the manifest of the first one; `pages` is dropped.
    if (!data.manifest) {
      return base::fail(ErrorKind::InternalFailure, "attached WAL state has no main manifest");
    }
  } else {
    // Closing the last connection drops the manifest under the same lock that lowers the count, so
    // a count of zero together with a manifest means the state is inconsistent.
    if (data.manifest) {
      return base::fail(ErrorKind::InternalFailure, "detached WAL state retained a main manifest");
    }
    data.manifest = main_manifest_from_base(std::move(pages));
  }
  data.connection_count += 1;
  const std::uint64_t identity = data.next_connection_identity;
  data.next_connection_identity += 1;
  return identity;
}

// ---------------------------------------------------------------------------
// The capture.

WalCapture::WalCapture(branch::BranchAccess access, bool validate,
                       std::shared_ptr<SharedWalState> state, std::uint64_t identity)
    : branch(std::move(access)),
      transaction_id_source(default_transaction_id_source()),
      shared(std::move(state)),
      connection_identity(identity),
      validation(validate),
      registered(true) {}

WalCapture::~WalCapture() {
  if (!closed) (void)wal_capture_close(*this);
}

std::shared_ptr<TransactionIdSource> default_transaction_id_source() {
  return std::make_shared<GeneratedTransactionIds>();
}

base::Result<std::unique_ptr<WalCapture>> wal_capture_attach(branch::BranchAccess access,
                                                             bool validation,
                                                             std::shared_ptr<SharedWalState> state) {
  if (!state) return base::fail(ErrorKind::InternalFailure, "WAL capture has no shared WAL state");
  // The profile is checked before any name is removed, so a branch with another profile is refused
  // with its auxiliary names untouched.
  QV_ASSIGN_OR_RETURN(values::EngineProfile profile, branch::branch_front_engine_profile(access));
  if (profile != values::EngineProfile::WalExclusiveV1) {
    return base::fail(ErrorKind::ContractViolation,
                      "WAL capture requires the wal-exclusive-v1 engine profile");
  }
  // The WAL and its cursor live in memory; whatever an earlier process left under
  // their names is stale.
  QV_TRY(branch::branch_front_remove_auxiliary_names(
      access, std::array<std::string, 2>{"vfs/wal", "vfs/wal-cursor"}));
  QV_ASSIGN_OR_RETURN(branch::SharedDigests pages, branch::branch_front_manifest_digests(access));
  QV_ASSIGN_OR_RETURN(std::uint64_t identity,
                      wal_state_register_connection(*state, std::move(pages)));
  // The connection is already counted here, and the constructor sets `registered`, which is what
  // makes a later close lower the count again.
  auto capture =
      std::make_unique<WalCapture>(std::move(access), validation, std::move(state), identity);
  // The capture is closed to take back the registration. The caller gets the pin error; a failure
  // of that close is dropped.
  if (auto pinned = wal_capture_pin_main_pieces(*capture); !pinned) {
    (void)wal_capture_close(*capture);
    return base::fail(std::move(pinned).error());
  }
  return capture;
}

// Only the manifest pointer is copied under the lock. The manifest does not change once shared, so
// its pages can be walked afterwards without holding up writers. Entry i of the pins belongs to
// page i, and a page without a digest keeps its place as an empty entry.
base::Result<> wal_capture_pin_main_pieces(WalCapture& capture) {
  SharedMainManifest manifest;
  {
    std::shared_lock lock(capture.shared->data_mutex);
    manifest = capture.shared->data.manifest;
  }
  if (!manifest) return branch::branch_front_unpin_capture_pieces(capture.branch);
  branch::CapturePins pins;
  pins.reserve(manifest->page_count);
  for (std::uint64_t i = 0; i < manifest->page_count; ++i) pins.push_back(manifest->page_digest(i));
  return branch::branch_front_pin_capture_pieces(capture.branch, std::move(pins));
}

// Errors passed to `keep` do not stop the close: the remaining steps run and the first error is
// returned at the end. A failed unpin is different, as it returns at once with `closed` still
// false, so the next call can try it again.
base::Result<> wal_capture_close(WalCapture& capture) {
  if (capture.closed) return {};
  std::optional<base::RuntimeError> first;
  auto keep = [&first](base::Result<> result) {
    if (!result && !first) first = std::move(result).error();
  };

  // The undo comes before the release: once ownership is given up, another connection may start
  // changing the same WAL. After a durable commit the WAL bytes are kept.
  if (capture.active && !capture.durable_commit) keep(wal_capture_restore_undo(capture));
  keep(wal_capture_release_ownership(capture));
  wal_capture_reset_bracket(capture);
  capture.armed_transaction_id.reset();

  if (capture.registered) {
    SharedWalState& state = *capture.shared;
    // The count is lowered once, even when a later step fails and close is retried:
    // a second decrement would count another live connection out and could empty
    // the WAL under it.
    if (!capture.connection_count_lowered) {
      std::unique_lock lock(state.data_mutex);
      if (state.data.connection_count > 0) state.data.connection_count -= 1;
      // The count and the data change under one exclusive lock, so a connection registering at the
      // same time sees either the old manifest with a nonzero count or a fully emptied state.
      if (state.data.connection_count == 0) {
        empty_shared_data(state.data);
        capture.pins_clear_pending = true;
      }
      capture.connection_count_lowered = true;
    }
    if (capture.pins_clear_pending) {
      bool still_detached = false;
      {
        std::shared_lock lock(state.data_mutex);
        still_detached = state.data.connection_count == 0;
      }
      // A connection that registered after a failed attempt has pinned its own
      // pieces; they stand.
      if (still_detached) QV_TRY(branch::branch_front_unpin_capture_pieces(capture.branch));
      // Reached only once the pins are cleared or no longer this capture's to clear. A failed
      // unpin leaves the flag set, which brings a retry back here even though the count is not
      // lowered again.
      capture.pins_clear_pending = false;
    }
    capture.registered = false;
  }

  if (branch::LocalBranch* held = capture.branch.held_branch(); held != nullptr && !held->closed) {
    // Marked before the storage is closed, so the storage close is attempted once even if it
    // fails.
    held->closed = true;
    if (held->storage) keep(held->storage->close());
  }
  // Set even when an error was kept: that error is reported by this call, and later calls return
  // success at once.
  capture.closed = true;
  if (first) return base::fail(std::move(*first));
  return {};
}

// ---------------------------------------------------------------------------
// Mutation ownership and transaction identity.

void wal_capture_take_ownership(WalCapture& capture) {
  if (capture.ownership_held) return;
  SharedWalState& state = *capture.shared;
  std::unique_lock lock(state.ownership_mutex);
  if (state.owned && state.owner != capture.connection_identity) {
    QV_SYNC_POINT("wal_capture:ownership_wait");
  }
  // There is no timeout, so this blocks the connection's thread until the owner releases. The
  // condition is rechecked under the mutex after each wakeup, which covers spurious wakeups and
  // another waiter getting in first.
  state.ownership_changed.wait(
      lock, [&] { return !state.owned || state.owner == capture.connection_identity; });
  state.owned = true;
  state.owner = capture.connection_identity;
  lock.unlock();
  capture.ownership_held = true;
}

base::Result<> wal_capture_release_ownership(WalCapture& capture) {
  if (!capture.ownership_held) return {};
  SharedWalState& state = *capture.shared;
  {
    std::lock_guard lock(state.ownership_mutex);
    if (!state.owned || state.owner != capture.connection_identity) {
      return base::fail(ErrorKind::InternalFailure, "WAL mutation ownership changed unexpectedly");
    }
    state.owned = false;
  }
  // Waking one waiter is enough, since only one can become owner and its own release wakes the
  // next.
  state.ownership_changed.notify_one();
  capture.ownership_held = false;
  return {};
}

// The first call in a transaction fixes the ID and later calls keep it. An armed ID wins over a
// drawn one and is copied, so it stays armed. The counter rises in both cases, but only after a
// draw has succeeded.
base::Result<> wal_capture_ensure_transaction_id(WalCapture& capture) {
  if (capture.transaction_id) return {};
  if (capture.counters.transaction_id == kMaxU64) {
    return base::fail(base::overflow_error("transaction ID counter"));
  }
  std::string id;
  if (capture.armed_transaction_id) {
    id = *capture.armed_transaction_id;
  } else {
    QV_ASSIGN_OR_RETURN(id, capture.transaction_id_source->draw());
  }
  capture.counters.transaction_id += 1;
  capture.transaction_id = std::move(id);
  return {};
}

}  // namespace quorvel::capture
