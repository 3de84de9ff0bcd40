// The frozen prefix: the outbox prefix a synchronisation has frozen for
// publication, held in memory as FrozenPrefix (shared immutably between the branch
// and the exchange) and stored as the record "branch/sync/frozen.json".
//
// Its identifier is the SHA-256 of the canonical JSON text of its identity object
// {"base_revision","commit_count","format":1,"manifest_root","transaction_ids"}, so
// two prefixes with the same base, the same transaction IDs in the same order and
// the same image after them share one identifier.
//
// Pure functions (no I/O, no shared state); any thread may call them. A FrozenPrefix
// is never changed in place once built. Refusals are WireError values.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "values/bucket_records.h"
#include "values/canonical_json.h"
#include "values/domain.h"
#include "values/recipe.h"
#include "values/wire_error.h"

namespace quorvel::branch {

// The intermediate value a freeze (or recovery) selects: copies of the first
// outbox commits, the piece digests of the image after them and the base revision
// they apply to.
struct SyncPrefixSelection {
  std::vector<values::LocalCommit> commits;
  std::vector<values::Digest> piece_digests;
  std::optional<values::Digest> base_revision;
  bool operator==(const SyncPrefixSelection&) const = default;
};

// The in-memory frozen prefix, fields in this order.
struct FrozenPrefix {
  std::vector<values::LocalCommit> commits;   // at least one
  std::vector<values::Digest> piece_digests;  // the image after the commits, by page
  std::optional<values::Digest> base_revision;
  std::vector<values::Digest> chunk_digests;  // one per chunk, in chunk order
  std::vector<values::Chunk> chunks;          // runs of 256 piece digests, last shorter
  values::Digest identifier;
  bool operator==(const FrozenPrefix&) const = default;
};

// What the record carries (and what frozen_prefix_decode returns).
struct FrozenPrefixRecord {
  std::vector<values::TransactionId> transaction_ids;
  values::Digest identifier;
  values::Digest manifest_root;
  std::optional<values::Digest> base_revision;
  std::uint64_t commit_count = 0;
  bool operator==(const FrozenPrefixRecord&) const = default;
};

// Chunks the selection's digests, builds the identity and its identifier.
values::WireResult<FrozenPrefix> new_frozen_prefix(SyncPrefixSelection selection);

// The identity object of the commits over the base revision and the chunk
// digests ("a frozen prefix must contain at least one commit" for none; every
// commit revalidated).
values::WireResult<values::WireValue> frozen_prefix_identity(
    const std::vector<values::LocalCommit>& commits,
    const std::optional<values::Digest>& base_revision,
    const std::vector<values::Digest>& chunk_digests);

// Rebuilds the identity and compares its digest with the stored identifier ("frozen
// prefix identifier disagrees with its snapshot"); returns the record view.
values::WireResult<FrozenPrefixRecord> frozen_prefix_check_identifier(const FrozenPrefix& prefix);

// The six-key record bytes, after checking the identifier.
values::WireResult<base::Bytes> frozen_prefix_encode(const FrozenPrefix& prefix);

// Reads a stored record; the identifier is not recomputed here.
values::WireResult<FrozenPrefixRecord> frozen_prefix_decode(base::ByteView bytes);

// Rebuilds the prefix from the selection taken from the outbox and requires it to
// equal the stored record ("frozen prefix marker disagrees with the outbox").
values::WireResult<FrozenPrefix> frozen_prefix_check_marker(const FrozenPrefixRecord& stored,
                                                            SyncPrefixSelection selection);

}  // namespace quorvel::branch
