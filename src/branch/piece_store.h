// The branch's piece store and piece cache. A piece is the 65,536-byte image of one
// page, stored once under "branch/pieces/<sha-256 of the bytes>". These operations keep
// the branch's piece accounting (resident, verified, required pieces and use ticks),
// read pieces with verification, admit the new pieces of a transaction within the
// local budget, install base pages fetched from the remote, evict the least recently
// used unrequired pieces, and delete capture names under "vfs/".
//
// Required pieces never leave: the after-images of the outbox and of the prepared
// transaction, the remote pieces of a rebase state, the rebase pins, and the capture
// pins that differ from the live manifest. Pieces only the live manifest references
// are not required: the remote base still holds them.
//
// Every durable change is one "branch-op-" group write (branch_mutation.h). Called only
// on the database-owner thread that owns the LocalBranch.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/local_branch.h"
#include "storage/local_storage.h"
#include "values/domain.h"

namespace quorvel::branch {

using PieceBytes = std::map<values::Digest, base::Bytes>;
using DigestSet = std::set<values::Digest>;

// Reads every stored piece (open): each name parsed, each value hashed against its
// name; the pieces become resident and verified and take use ticks in digest order.
base::Result<> branch_load_stored_pieces(LocalBranch& branch);

// The 65,536 bytes of a resident piece, verified; use ticks are left as they are.
base::Result<base::Bytes> branch_read_immutable_piece(LocalBranch& branch,
                                                      const values::Digest& digest);

// A copy of the resident pieces.
base::Result<DigestSet> branch_piece_map(const LocalBranch& branch);

// Installs base pages fetched from the remote (page index to bytes); returns the
// ascending page indices that are resident afterwards. With `evict` unrequired
// pieces may be evicted to make room; without, only what fits beside the resident
// pieces is installed.
base::Result<std::vector<std::uint64_t>> branch_install_cache_pieces(
    LocalBranch& branch, const std::map<std::uint64_t, base::Bytes>& pages, bool evict);

// Brings the resident size within the local budget (open).
base::Result<> branch_evict_to_budget(LocalBranch& branch);

// The capture pins that differ from the live manifest or lie beyond its end.
DigestSet branch_capture_pinned_pieces(const LocalBranch& branch);

// Recomputes the required pieces: capture pins that differ from the live manifest,
// plus branch_pinned_pieces with the rebase pins.
void branch_recompute_required_pieces(LocalBranch& branch);

// The after-images of the outbox and of the prepared transaction, the remote pieces
// of the rebase state, and `extra`.
DigestSet branch_pinned_pieces(const LocalBranch& branch, const RebasePins& extra);

// Checks the new pieces of a transaction against stored pieces and the budget, with
// `must_stay` and `also_stay` (two disjoint sets) the pieces that must stay resident
// with it; returns the digests to evict in the caller's group write.
base::Result<std::vector<values::Digest>> branch_admit_pieces(LocalBranch& branch,
                                                              const PieceBytes& new_pieces,
                                                              const DigestSet& must_stay,
                                                              const DigestSet& also_stay = {});

// The least recently used pieces outside `must_stay` and `also_stay` (disjoint)
// whose eviction makes room for the incoming digests; an empty list when they fit,
// absent when they cannot.
base::Result<std::optional<std::vector<values::Digest>>> branch_select_eviction_victims(
    const LocalBranch& branch, const DigestSet& incoming, const DigestSet& must_stay,
    const DigestSet& also_stay = {});

// Removes each digest from the resident pieces, verified pieces and use ticks.
void branch_forget_pieces(LocalBranch& branch, std::span<const values::Digest> digests);

// The new digests of a transaction that are not resident yet (to be written).
DigestSet branch_incoming_digests(const LocalBranch& branch, const PieceBytes& new_pieces);

// One put of "branch/pieces/<digest>" per incoming digest, in digest order, with the
// bytes the caller supplied; internal_failure "new piece bytes were not supplied:
// <digest>" when the bytes do not cover a digest. The bytes move into the puts: pass
// the map by std::move to spare copying every piece.
base::Result<std::vector<storage::LocalOperation>> collect_commit_piece_puts(
    const DigestSet& incoming, PieceBytes supplied);
base::Result<std::vector<storage::LocalOperation>> collect_prepare_piece_puts(
    const DigestSet& incoming, PieceBytes supplied);
// One put per selected cache piece, in digest order; the bytes move as above.
base::Result<std::vector<storage::LocalOperation>> collect_cache_piece_names(
    PieceBytes selected);

// Deletes the given "vfs/" names the store holds; false when none of them is held
// (nothing written).
base::Result<bool> branch_aux_delete(LocalBranch& branch, std::span<const std::string> names);

}  // namespace quorvel::branch
