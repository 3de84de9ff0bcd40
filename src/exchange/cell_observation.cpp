// Reading and comparing the head and floor cells; see cell_observation.h.
#include "exchange/cell_observation.h"

#include <utility>

#include "values/wire_error.h"

namespace quorvel::exchange {

// Comparing optionals covers absence: two missing cells are equal, while a missing cell differs
// from one present but empty.
bool observations_equal(const CellObservation& a, const CellObservation& b) {
  return a.head_bytes == b.head_bytes && a.floor_bytes == b.floor_bytes;
}

base::Result<storage::BucketCellPair> read_cells(storage::BucketStorageAdapter& bucket) {
  return storage::read_cell_pair(bucket);
}

// Takes the pair by value so its bytes can be moved into the result. The head is decoded first, so
// its error is the one returned when both cells are malformed.
base::Result<CellObservation> decode_cell_observation(storage::BucketCellPair cells) {
  CellObservation observation;
  if (cells.head) {
    QV_ASSIGN_OR_RETURN(observation.head, values::wire_to_runtime(values::decode_head(*cells.head)));
  }
  if (cells.floor) {
    QV_ASSIGN_OR_RETURN(observation.floor,
                        values::wire_to_runtime(values::decode_floor(*cells.floor)));
  }
  if (observation.floor && !observation.head) {
    return base::fail(base::ErrorKind::Integrity, "remote floor exists without a head");
  }
  // Moved only after decoding, which still reads from the pair.
  observation.head_bytes = std::move(cells.head);
  observation.floor_bytes = std::move(cells.floor);
  return observation;
}

base::Result<CellObservation> read_cell_observation(storage::BucketStorageAdapter& bucket) {
  QV_ASSIGN_OR_RETURN(storage::BucketCellPair cells, read_cells(bucket));
  return decode_cell_observation(std::move(cells));
}

// Builds the new observation without another read of the bucket. Only the floor comes from
// `previous`; the head is encoded again because observations_equal compares bytes, not decoded
// heads.
base::Result<CellObservation> observation_after_head_swap(const CellObservation& previous,
                                                          const values::Head& new_head) {
  QV_ASSIGN_OR_RETURN(base::Bytes head_bytes, values::wire_to_runtime(values::encode_head(new_head)));
  CellObservation observation;
  observation.head_bytes = std::move(head_bytes);
  observation.head = new_head;
  observation.floor_bytes = previous.floor_bytes;
  observation.floor = previous.floor;
  return observation;
}

}  // namespace quorvel::exchange
