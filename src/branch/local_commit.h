// The outbox of the local branch and the local commit that feeds it. The outbox is
// the ordered list of unpublished local commits; each is stored as a local commit
// record under "branch/outbox/<20-digit sequence>-<transaction hex>.json". A local
// commit turns one captured transaction (after-images plus recipe) into an outbox
// record, its new pieces and the advanced clock, written as ONE group whose receipt
// names the transaction ("txn:<id>", or the "replay-" form while a rebase replays),
// so that repeating a commit after a crash can never apply it twice.
//
// Outbox invariants, checked by branch_scan_outbox at open and kept by every writer:
// consecutive sequences; the last sequence plus 1 equals next_commit when the outbox
// is not empty; no transaction ID twice; each record's name carries its own sequence
// and transaction ID.
//
// Called only on the database-owner thread that owns the LocalBranch.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/local_branch.h"
#include "storage/local_storage.h"
#include "values/domain.h"
#include "values/recipe.h"

namespace quorvel::branch {

// After-images of one transaction: page index to the page's 65,536 bytes.
using AfterImageBytes = std::map<std::uint64_t, base::Bytes>;

// Index of SQLite's lock-byte page (the page holding byte offset 1,073,741,824),
// which SQLite never writes, and the first page count that includes it.
inline constexpr std::uint64_t kLockBytePageIndex = 16384;
inline constexpr std::uint64_t kLockBytePageCount = kLockBytePageIndex + 1;

// ---------------------------------------------------------------------------
// Shared with the prepared transaction.

// The digest of a page of 65,536 zero bytes (the lock-byte page's content).
const values::Digest& zero_page_digest();

// True when a transaction that takes the database from `previous_page_count` to
// `piece_count` pages crosses 16,385 pages without an after-image for index 16,384.
bool needs_lock_byte_page(const std::vector<values::AfterImage>& after_images,
                          std::uint64_t previous_page_count, std::uint64_t piece_count);

// When needed (above), inserts the zero page as the after-image of index 16,384
// (the list stays sorted) and adds it to the new pieces.
void add_lock_byte_page(DigestedAfterImages& digested, std::uint64_t previous_page_count,
                        std::uint64_t piece_count);

// True when an existing commit (outbox or prepared) carries the same profile, recipe,
// piece count and after-images (indexes and digests, in order) as the request;
// sequence and previous piece count are not compared. `request_images` are the
// request's digested after-images WITHOUT the lock-byte page; it is added here
// against the existing commit's own previous piece count, so that repeating a
// commit that grew the database across the lock-byte page still compares equal
// after the live page count has moved past it.
bool commit_content_equals(const values::LocalCommit& existing, values::CommitProfile profile,
                           const values::Recipe& recipe, std::uint64_t piece_count,
                           const std::vector<values::AfterImage>& request_images);

// One delete of "branch/pieces/<digest>" per victim, in victim order.
base::Result<std::vector<storage::LocalOperation>> piece_delete_operations(
    std::span<const values::Digest> victims);

// After an applied write: each incoming digest, in digest order, becomes resident
// and verified and takes the next use tick.
void adopt_incoming_pieces(LocalBranch& branch, const std::set<values::Digest>& incoming);

// Writes one local commit. True when written now; false when the same transaction
// was already in the outbox with equal content (nothing written). The WAL capture
// passes CommitProfile::Wal. `piece_count` is the database size in pieces after the
// transaction. `known_digests`, when not empty, are the digests of the after-images
// in page order, already computed by the caller from the same bytes; they spare
// hashing every page a second time. The page bytes move into the group write: pass
// `after_images` by std::move so that no page is copied on its way to the store.
base::Result<bool> branch_commit_local(LocalBranch& branch,
                                       const values::TransactionId& transaction_id,
                                       values::CommitProfile profile, values::Recipe recipe,
                                       AfterImageBytes after_images,
                                       std::uint64_t piece_count,
                                       std::span<const values::Digest> known_digests = {});

// Open: lists "branch/outbox/", reads and checks every record against its name, the
// others and the clock's next_commit, and fills the outbox. Runs after the clock
// was read.
base::Result<> branch_scan_outbox(LocalBranch& branch);

// The outbox commits in order; valid until the next branch write.
base::Result<std::span<const values::LocalCommit>> branch_outbox_commits(const LocalBranch& branch);

}  // namespace quorvel::branch
