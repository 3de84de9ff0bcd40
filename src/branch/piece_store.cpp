// Piece accounting, verified reads, admission, eviction, the piece cache and the
// auxiliary cleanup of the local branch.
#include "branch/piece_store.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/checked.h"
#include "branch/branch_mutation.h"
#include "branch/branch_names.h"
#include "branch/branch_store_support.h"
#include "branch/piece_check.h"

namespace quorvel::branch {

namespace {

using base::ErrorKind;

// The count is tested before the multiplication, so a count above the limit never reaches the
// product. Callers get an error instead of a wrapped byte total that would seem to fit the budget.
base::Result<std::uint64_t> piece_bytes(std::uint64_t count) {
  if (count > kMaxPieceCount) {
    return base::fail(ErrorKind::InternalFailure, "local piece bytes overflowed");
  }
  return count * kPieceSize;
}

// The prefix is a constant, so a refusal by the parser cannot come from stored data or a caller
// and is reported as an internal failure.
base::Result<values::LocalNamePrefix> piece_prefix() {
  auto prefix = values::parse_local_name_prefix(kPiecePrefix);
  if (!prefix) return base::fail(ErrorKind::InternalFailure, std::string(kOwnedNameAssertion));
  return std::move(*prefix);
}

// Makes each digest resident and verified with the next use tick, in the given order.
void admit_resident(LocalBranch& branch, const DigestSet& digests) {
  for (const auto& digest : digests) {
    branch.resident_pieces.insert(digest);
    branch.verified_pieces.insert(digest);
    branch_touch_piece(branch, digest);
  }
}

// Moves each incoming digest's bytes out of `supplied` into its put.
base::Result<std::vector<storage::LocalOperation>> piece_puts(const DigestSet& incoming,
                                                              PieceBytes& supplied) {
  std::vector<storage::LocalOperation> puts;
  puts.reserve(incoming.size());
  for (const auto& digest : incoming) {
    // A digest without bytes fails the whole collection, so no group is built that names a piece
    // it cannot write. Bytes supplied for digests outside `incoming` are simply not used.
    auto bytes = supplied.find(digest);
    if (bytes == supplied.end()) {
      return base::fail(ErrorKind::InternalFailure,
                        with_digest("new piece bytes were not supplied: ", digest));
    }
    QV_ASSIGN_OR_RETURN(auto name, branch_owned_name_from_digest(digest));
    // The bytes are moved, which leaves an emptied entry in the map. That is harmless here because
    // the set holds each digest once and the callers own their map by value.
    puts.push_back(storage::LocalOperation::put(std::move(name), std::move(bytes->second)));
  }
  return puts;
}

// Only builds the operations. The branch's records still list the victims until the caller has
// committed the group and called branch_forget_pieces.
base::Result<std::vector<storage::LocalOperation>> victim_deletes(
    std::span<const values::Digest> victims) {
  std::vector<storage::LocalOperation> deletes;
  deletes.reserve(victims.size());
  for (const auto& digest : victims) {
    QV_ASSIGN_OR_RETURN(auto name, branch_owned_name_from_digest(digest));
    deletes.push_back(storage::LocalOperation::erase(std::move(name)));
  }
  return deletes;
}

}  // namespace

base::Result<> branch_load_stored_pieces(LocalBranch& branch) {
  QV_ASSIGN_OR_RETURN(auto prefix, piece_prefix());
  QV_ASSIGN_OR_RETURN(auto names, branch.storage->list(prefix));
  // The pieces are read here in name order and hashed on the check's threads; the
  // first fault in name order is the verdict, whether it is a name, a read, a size
  // or a hash (the hashes of the pieces before a name or read fault still count).
  PieceCheck check(names.size());
  // A digest is appended only after its piece was submitted, so the size of this list is the index
  // of the next piece, and an index returned by the check finds its digest here.
  std::vector<values::Digest> digests;
  digests.reserve(names.size());
  std::optional<base::RuntimeError> stopped;  // the fault that ended the reading
  for (const auto& name : names) {
    const std::size_t index = digests.size();
    if (check.failed_below(index)) break;
    auto digest = parse_piece_name(name.text());
    if (!digest) {
      stopped = stored_record_error(digest.error());
      break;
    }
    auto bytes = branch.storage->read(name);
    if (!bytes) {
      stopped = std::move(bytes).error();
      break;
    }
    if (bytes->size() != kPieceSize) {
      stopped = base::make_error(ErrorKind::Integrity,
                                 with_digest("local piece bytes disagree with name: ", *digest));
      break;
    }
    check.submit(index, std::move(*bytes), *digest);
    digests.push_back(std::move(*digest));
  }
  // This result is looked at before `stopped`, because every submitted piece precedes the one that
  // ended the reading. If pieces 0 to 4 were submitted, reading piece 5 failed and the hash of
  // piece 3 disagrees, piece 3 is reported. It also joins the workers before the digests are used
  // further.
  if (auto bad = check.finish()) {
    return base::fail(ErrorKind::Integrity,
                      with_digest("local piece bytes disagree with name: ", digests[*bad]));
  }
  if (stopped) return base::fail(std::move(*stopped));

  // The new state is built in locals and assigned at the end, so a fault above leaves the branch's
  // piece records untouched. Ticks follow name order: three pieces get 0, 1 and 2, and the next
  // use gets 3. Until pieces are used, eviction therefore goes by name.
  DigestSet resident;
  std::map<values::Digest, std::uint64_t> ticks;
  std::uint64_t next_tick = 0;
  for (const auto& digest : digests) {
    resident.insert(digest);
    ticks[digest] = next_tick;
    if (next_tick != kMaxU64) ++next_tick;
  }
  // This assignment copies the set and must stay ahead of the next one, which moves it away.
  branch.verified_pieces = resident;
  branch.resident_pieces = std::move(resident);
  branch.use_ticks = std::move(ticks);
  branch.next_use_tick = next_tick;
  return {};
}

base::Result<base::Bytes> branch_read_immutable_piece(LocalBranch& branch,
                                                      const values::Digest& digest) {
  QV_TRY(branch_check_open(branch));
  if (!branch.resident_pieces.contains(digest)) {
    return base::fail(ErrorKind::Integrity,
                      with_digest("immutable local piece is missing: ", digest));
  }
  QV_ASSIGN_OR_RETURN(auto name, branch_owned_name_from_digest(digest));
  auto bytes = branch.storage->read(name);
  if (!bytes) {
    // Storage no longer has a piece that the branch counted as resident, so it is forgotten and
    // stops taking up budget. Other read errors say nothing about whether the piece exists, and
    // its records stay.
    if (bytes.error().kind != ErrorKind::Missing) return base::fail(std::move(bytes).error());
    const values::Digest gone[] = {digest};
    branch_forget_pieces(branch, gone);
    return base::fail(ErrorKind::Integrity,
                      with_digest("immutable local piece is missing: ", digest));
  }
  // The size is compared on every read, but a digest already in verified_pieces is not hashed
  // again. The hash is the costly part, so it is evaluated last and only when needed.
  const bool verified = bytes->size() == kPieceSize && (branch.verified_pieces.contains(digest) ||
                                                        values::digest_of_bytes(*bytes) == digest);
  if (!verified) {
    // Only the verified mark is dropped. The piece stays resident, so it still counts against the
    // budget and the next read hashes it again.
    branch.verified_pieces.erase(digest);
    return base::fail(ErrorKind::Integrity,
                      with_digest("local piece bytes disagree with name: ", digest));
  }
  branch.verified_pieces.insert(digest);
  return std::move(*bytes);
}

base::Result<DigestSet> branch_piece_map(const LocalBranch& branch) {
  QV_TRY(branch_check_open(branch));
  return branch.resident_pieces;
}

// Collects the pinned digests that the live manifest no longer has at the same page. With pins A,
// B, C and live digests A, X, the result is B and C: page 1 changed and page 2 was cut off. A is
// left out because the live page still carries it.
DigestSet branch_capture_pinned_pieces(const LocalBranch& branch) {
  DigestSet pinned;
  if (!branch.capture_pins) return pinned;
  const auto& live = branch.manifest.digests();
  for (std::size_t index = 0; index < branch.capture_pins->size(); ++index) {
    const auto& pin = (*branch.capture_pins)[index];
    if (!pin) continue;
    if (index >= live.size() || live[index] != *pin) pinned.insert(*pin);
  }
  return pinned;
}

// The result is a set, so a digest used by several commits or sources appears once and its size
// counts pieces, not references.
DigestSet branch_pinned_pieces(const LocalBranch& branch, const RebasePins& extra) {
  DigestSet pinned;
  for (const auto& commit : branch.outbox) {
    for (const auto& image : commit.after_images()) pinned.insert(image.digest);
  }
  if (branch.prepared) {
    for (const auto& image : branch.prepared->after_images()) pinned.insert(image.digest);
  }
  if (branch.rebase_state) {
    pinned.insert(branch.rebase_state->remote_piece_digests.begin(),
                  branch.rebase_state->remote_piece_digests.end());
  }
  pinned.insert(extra.begin(), extra.end());
  return pinned;
}

// required_pieces is a stored result, not a live view. It has to be computed again after a change
// to the outbox, the prepared commit, the rebase state or pins, the capture pins or the manifest,
// because branch_evict_to_budget and branch_install_cache_pieces take it as it stands.
void branch_recompute_required_pieces(LocalBranch& branch) {
  DigestSet required = branch_capture_pinned_pieces(branch);
  required.merge(branch_pinned_pieces(branch, branch.rebase_pins));
  branch.required_pieces = std::move(required);
}

// There are three outcomes: an empty list means that everything fits already, a filled list names
// the pieces to delete, and an empty optional means that even deleting every candidate would not
// free enough. Callers must keep the first and the last apart. Nothing is changed here.
base::Result<std::optional<std::vector<values::Digest>>> branch_select_eviction_victims(
    const LocalBranch& branch, const DigestSet& incoming, const DigestSet& must_stay,
    const DigestSet& also_stay) {
  std::uint64_t count = branch.resident_pieces.size();
  for (const auto& digest : incoming) {
    // A digest that is already resident takes no additional space, so it must not be counted
    // twice.
    if (branch.resident_pieces.contains(digest)) continue;
    QV_TRY(base::checked_increment<std::uint64_t>(count, 1, "resident piece count"));
  }
  QV_ASSIGN_OR_RETURN(std::uint64_t needed, piece_bytes(count));
  if (needed <= branch.local_budget) return std::vector<values::Digest>{};

  std::vector<std::pair<std::uint64_t, values::Digest>> candidates;
  for (const auto& digest : branch.resident_pieces) {
    if (must_stay.contains(digest) || also_stay.contains(digest)) continue;
    auto tick = branch.use_ticks.find(digest);
    // A resident piece without a tick is treated as the oldest. Sorting the pairs puts the least
    // recently used first and breaks equal ticks by digest, so the same state gives the same
    // victims.
    candidates.emplace_back(tick == branch.use_ticks.end() ? 0 : tick->second, digest);
  }
  std::sort(candidates.begin(), candidates.end());
  const std::uint64_t excess = needed - branch.local_budget;
  // Rounds up, since a piece can only be deleted whole. With a budget of 10.5 pieces and 12
  // needed, the excess is 1.5 pieces and two must go.
  const std::uint64_t need = excess / kPieceSize + (excess % kPieceSize != 0 ? 1 : 0);
  if (candidates.size() < need) return std::optional<std::vector<values::Digest>>();
  std::vector<values::Digest> victims;
  victims.reserve(need);
  for (std::uint64_t i = 0; i < need; ++i) victims.push_back(candidates[i].second);
  return std::optional<std::vector<values::Digest>>(std::move(victims));
}

// The three records are cleared together. A digest left in verified_pieces would let bytes stored
// under that name later pass without a hash, and a leftover tick would give them an outdated age.
void branch_forget_pieces(LocalBranch& branch, std::span<const values::Digest> digests) {
  for (const auto& digest : digests) {
    branch.resident_pieces.erase(digest);
    branch.verified_pieces.erase(digest);
    branch.use_ticks.erase(digest);
  }
}

// Decides whether the new pieces can be stored and which resident ones must make way. It writes
// and deletes nothing: the victims are returned, and removing them is left to the caller.
base::Result<std::vector<values::Digest>> branch_admit_pieces(LocalBranch& branch,
                                                              const PieceBytes& new_pieces,
                                                              const DigestSet& must_stay,
                                                              const DigestSet& also_stay) {
  for (const auto& [digest, bytes] : new_pieces) {
    if (!branch.resident_pieces.contains(digest)) continue;
    QV_ASSIGN_OR_RETURN(auto stored, branch_read_resident_piece(branch, digest));
    // The same digest must mean the same content, so bytes supplied for a resident piece are
    // compared with the stored ones.
    if (stored != bytes) {
      return base::fail(ErrorKind::Integrity,
                        with_digest("content-addressed piece collision: ", digest));
    }
  }
  // The two sets are added by size, so a digest in both counts twice; they should be disjoint for
  // the sum to be exact.
  QV_ASSIGN_OR_RETURN(const std::uint64_t stay_count,
                      base::checked_add<std::uint64_t>(must_stay.size(), also_stay.size(),
                                                       "required piece count"));
  QV_ASSIGN_OR_RETURN(std::uint64_t required_bytes, piece_bytes(stay_count));
  // Tested ahead of the victim selection because no eviction can help when the pieces that must
  // stay exceed the budget by themselves, and this message can give both figures.
  if (required_bytes > branch.local_budget) {
    return base::fail(ErrorKind::WriteCapacityExceeded,
                      "unpublished pieces require " + std::to_string(required_bytes) +
                          " bytes, above budget " + std::to_string(branch.local_budget));
  }
  DigestSet incoming;
  for (const auto& entry : new_pieces) incoming.insert(entry.first);
  QV_ASSIGN_OR_RETURN(auto victims,
                      branch_select_eviction_victims(branch, incoming, must_stay, also_stay));
  if (!victims) {
    return base::fail(ErrorKind::WriteCapacityExceeded,
                      "unpublished commit cannot fit in local budget");
  }
  return std::move(*victims);
}

base::Result<> branch_evict_to_budget(LocalBranch& branch) {
  QV_ASSIGN_OR_RETURN(auto victims,
                      branch_select_eviction_victims(branch, {}, branch.required_pieces));
  if (!victims) {
    return base::fail(ErrorKind::BudgetRefused, "resident pieces cannot fit the local budget");
  }
  if (victims->empty()) return {};
  QV_ASSIGN_OR_RETURN(auto operations, victim_deletes(*victims));
  // The records are changed only after the commit succeeded, so a failed deletion leaves the
  // pieces listed as resident.
  QV_TRY(branch_commit_operation(branch, std::move(operations),
                                 "branch eviction receipt has no visible state"));
  branch_forget_pieces(branch, *victims);
  return {};
}

// Leaves out digests that are already resident, so that only pieces that still need a put remain.
DigestSet branch_incoming_digests(const LocalBranch& branch, const PieceBytes& new_pieces) {
  DigestSet incoming;
  for (const auto& entry : new_pieces) {
    if (!branch.resident_pieces.contains(entry.first)) incoming.insert(entry.first);
  }
  return incoming;
}

base::Result<std::vector<storage::LocalOperation>> collect_commit_piece_puts(
    const DigestSet& incoming, PieceBytes supplied) {
  return piece_puts(incoming, supplied);
}

base::Result<std::vector<storage::LocalOperation>> collect_prepare_piece_puts(
    const DigestSet& incoming, PieceBytes supplied) {
  return piece_puts(incoming, supplied);
}

base::Result<std::vector<storage::LocalOperation>> collect_cache_piece_names(
    PieceBytes selected) {
  DigestSet digests;
  for (const auto& entry : selected) digests.insert(entry.first);
  return piece_puts(digests, selected);
}

// Returns, in ascending order, the page indexes whose pieces are resident afterwards. A page that
// does not fit is left out of the result and is not an error, so callers must compare the result
// with what they asked for. Without `evict` only the free part of the budget is used.
base::Result<std::vector<std::uint64_t>> branch_install_cache_pieces(
    LocalBranch& branch, const std::map<std::uint64_t, base::Bytes>& pages, bool evict) {
  QV_TRY(branch_check_open(branch));
  // Every page is checked before anything is read, chosen or written.
  std::vector<std::pair<std::uint64_t, values::Digest>> checked;
  checked.reserve(pages.size());
  for (const auto& [index, bytes] : pages) {
    if (index >= branch.base_piece_digests.size()) {
      return base::fail(ErrorKind::ContractViolation,
                        "base piece index is outside the pinned revision");
    }
    if (bytes.size() != kPieceSize) {
      return base::fail(ErrorKind::Integrity, "faulted piece has the wrong size");
    }
    if (values::digest_of_bytes(bytes) != branch.base_piece_digests[index]) {
      return base::fail(ErrorKind::Integrity,
                        "faulted piece digest disagrees with the base manifest");
    }
    checked.emplace_back(index, branch.base_piece_digests[index]);
  }

  std::vector<std::uint64_t> result;
  // Pages of this batch that are already resident are read (verified, tick refreshed)
  // first and then stay: evicting one of them to make room for another page of the
  // same batch would report an index as resident that no longer is.
  DigestSet keep = branch.required_pieces;
  std::vector<std::pair<std::uint64_t, values::Digest>> absent;
  for (const auto& [index, digest] : checked) {
    if (branch.resident_pieces.contains(digest)) {
      auto stored = branch_read_resident_piece(branch, digest);
      if (stored) {
        keep.insert(digest);
        result.push_back(index);
        continue;
      }
      // A piece that storage reports as missing falls through to the absent pages, so the bytes
      // supplied for it can be written again.
      if (stored.error().kind != ErrorKind::Missing) return base::fail(std::move(stored).error());
    }
    absent.emplace_back(index, digest);
  }

  // Whether a page fits depends only on how many of the selected digests are not
  // resident: the resident pieces and those that must stay do not change while the
  // selection grows, so the eviction candidates are counted once. (Asking the full
  // eviction selection for every page made a batch quadratic in its size.)
  std::uint64_t evictable = 0;
  if (evict) {
    for (const auto& digest : branch.resident_pieces) {
      if (!keep.contains(digest)) ++evictable;
    }
  }
  std::uint64_t selected_absent = 0;  // selected digests that are not resident
  PieceBytes selection;
  for (const auto& [index, digest] : absent) {
    if (keep.contains(digest) && branch.resident_pieces.contains(digest)) {
      result.push_back(index);  // another index of this batch made it resident
      continue;
    }
    // Two pages can share a digest. If pages 2 and 7 do, the bytes are selected once and both
    // indexes are reported.
    if (selection.contains(digest)) {
      result.push_back(index);
      continue;
    }
    // A trial count that becomes selected_absent only if the page fits, so a rejected page takes
    // no room from later ones.
    std::uint64_t absent_count = selected_absent;
    if (!branch.resident_pieces.contains(digest)) {
      QV_TRY(base::checked_increment<std::uint64_t>(absent_count, 1, "resident piece count"));
    }
    std::uint64_t count = branch.resident_pieces.size();
    QV_TRY(base::checked_increment<std::uint64_t>(count, absent_count, "resident piece count"));
    QV_ASSIGN_OR_RETURN(std::uint64_t needed, piece_bytes(count));
    bool fits = needed <= branch.local_budget;
    // With a budget of 10 pieces, 9 resident and 3 of them evictable, the fourth absent page makes
    // 13, needs 3 evictions and fits. The fifth would need 4 and is left out.
    if (!fits && evict) {
      const std::uint64_t excess = needed - branch.local_budget;
      const std::uint64_t need = excess / kPieceSize + (excess % kPieceSize != 0 ? 1 : 0);
      fits = need <= evictable;
    }
    // The loop goes on after a page that does not fit, because a later page may share a digest
    // that is already selected and costs nothing.
    if (!fits) continue;
    selected_absent = absent_count;
    selection.emplace(digest, pages.at(index));
    result.push_back(index);
  }
  // Resident pages were added in an earlier pass than the selected ones, so the indexes need
  // sorting.
  std::sort(result.begin(), result.end());
  if (selection.empty()) return result;

  std::vector<values::Digest> victims;
  if (evict) {
    DigestSet incoming;
    for (const auto& entry : selection) incoming.insert(entry.first);
    QV_ASSIGN_OR_RETURN(auto chosen, branch_select_eviction_victims(branch, incoming, keep));
    if (!chosen) {
      return base::fail(ErrorKind::InternalFailure, "selected cache batch no longer fits");
    }
    victims = std::move(*chosen);
  }
  // The digests are saved here because `selection` is moved away when the puts are built, and they
  // are needed after the commit.
  DigestSet installed;
  for (const auto& entry : selection) installed.insert(entry.first);
  QV_ASSIGN_OR_RETURN(auto operations, victim_deletes(victims));
  QV_ASSIGN_OR_RETURN(auto puts, collect_cache_piece_names(std::move(selection)));
  // Deletes and puts form one group, with the deletes first, so making room and filling it are
  // requested in a single commit.
  for (auto& put : puts) operations.push_back(std::move(put));
  QV_TRY(branch_commit_operation(branch, std::move(operations),
                                 "piece-cache receipt has no visible state"));
  // Residency follows the commit: victims are forgotten and the new pieces admitted only once it
  // succeeded. The new ones count as verified because their bytes were hashed at the start.
  branch_forget_pieces(branch, victims);
  admit_resident(branch, installed);
  return result;
}

base::Result<bool> branch_aux_delete(LocalBranch& branch, std::span<const std::string> names) {
  QV_TRY(branch_check_open(branch));
  std::vector<storage::LocalOperation> deletes;
  // All names are checked before any delete is built, so one name outside the namespace refuses
  // the whole request, even when names before it are held.
  for (const auto& name : names) {
    if (!is_capture_name(name)) {
      return base::fail(ErrorKind::ContractViolation,
                        "auxiliary access is restricted to the vfs namespace");
    }
  }
  for (const auto& name : names) {
    auto local = values::parse_local_name(name);
    if (!local || !branch.capture_names.contains(*local)) continue;  // not held: dropped
    deletes.push_back(storage::LocalOperation::erase(std::move(*local)));
  }
  // False tells the caller that none of the names was held. No empty group is committed, so asking
  // again for names already gone writes nothing.
  if (deletes.empty()) return false;
  QV_TRY(branch_commit_operation(branch, std::move(deletes),
                                 "auxiliary delete receipt has no visible state"));
  return true;
}

}  // namespace quorvel::branch
