// The callers' side of the bucket storage contract; see bucket_storage.h.
#include "storage/bucket_storage.h"

#include <utility>

namespace quorvel::storage {

namespace {

// A missing failure means the cell is absent; anything else is an error.
base::Result<std::optional<base::Bytes>> optional_cell(base::Result<base::Bytes> read) {
  if (read) return std::optional<base::Bytes>(std::move(*read));
  if (read.error().kind == base::ErrorKind::Missing) return std::optional<base::Bytes>();
  return base::fail(std::move(read).error());
}

}  // namespace

base::Result<BucketCellPair> read_cell_pair(BucketStorageAdapter& adapter) {
  auto pair = adapter.cell_pair();
  if (!pair) return base::fail(std::move(pair).error());
  if (pair->has_value()) return BucketCellPair(std::move(**pair));
  BucketCellPair out;
  QV_ASSIGN_OR_RETURN(out.head, optional_cell(adapter.head_get()));
  QV_ASSIGN_OR_RETURN(out.floor, optional_cell(adapter.floor_get()));
  return out;
}

}  // namespace quorvel::storage
