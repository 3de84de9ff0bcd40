// CellObservation is one reading of the bucket's two mutable cells, head and floor,
// kept both as the raw bytes read and decoded. Readers of remote history detect a
// moving head or floor by comparing the raw bytes of two observations, never the
// decoded values, so an observation is only ever compared with observations_equal.
//
// Cell layout (written only by compare-and-swap on the whole value):
//   head   a Head record in canonical JSON (revision, epoch, optional ancestry proof,
//          state "open" or "cleaning")
//   floor  the bare 64-character digest of the oldest retained revision
// An absent cell is one the adapter reports as missing. A floor without a head is
// never a valid observation.
//
// Plain values and stateless functions; any thread may call them. The adapter is
// called on the caller's thread.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "storage/bucket_storage.h"
#include "values/bucket_records.h"
#include "values/domain.h"

namespace quorvel::exchange {

struct CellObservation {
  std::optional<base::Bytes> head_bytes;   // the head cell exactly as read
  std::optional<base::Bytes> floor_bytes;  // the floor cell exactly as read
  std::optional<values::Head> head;        // head_bytes decoded; present exactly with them
  std::optional<values::Digest> floor;     // floor_bytes decoded; present exactly with them
};

// Equal when the head bytes are equal (both absent, or both present and identical)
// and the floor bytes are equal in the same sense. Decoded fields take no part.
bool observations_equal(const CellObservation& a, const CellObservation& b);

// Both cells' bytes: the adapter's cell_pair when it supports one, else head_get and
// then floor_get, a missing cell counting as absent. Other adapter errors are
// returned unchanged.
base::Result<storage::BucketCellPair> read_cells(storage::BucketStorageAdapter& bucket);

// read_cells, then the head and floor decoded (a decoding failure becomes a runtime
// error through the wire error conversion). A floor with no head fails with
// integrity_error "remote floor exists without a head", after the floor decoded.
base::Result<CellObservation> read_cell_observation(storage::BucketStorageAdapter& bucket);

// Decodes a pair of cell bytes as read_cell_observation does.
base::Result<CellObservation> decode_cell_observation(storage::BucketCellPair cells);

// The observation that holds after a successful head_swap to `new_head`: its
// canonical encoding and the head itself, the floor carried over from `previous`.
// An encoding failure is converted like any wire error.
base::Result<CellObservation> observation_after_head_swap(const CellObservation& previous,
                                                          const values::Head& new_head);

}  // namespace quorvel::exchange
