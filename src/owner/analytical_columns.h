// The column form of an analytical reader's batches, and the read-ahead a reader
// keeps per cursor read in that form (see analytical_cursor_next_columns in
// analytical_reader.h).
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "sqlite/column_batch.h"

namespace quorvel::owner {

// One batch of a cursor, column by column: up to the requested number of rows, and
// whether the cursor reached its end with it (it is then closed).
struct AnalyticalColumns {
  sqlite::ColumnBatch batch;
  bool exhausted = false;
};

// The batch a reader reads ahead for one cursor while its caller consumes the
// previous one. Owner thread only.
struct AnalyticalReadAhead {
  // The size every batch of the cursor is read with.
  std::uint64_t batch_size = 0;
  // The batch read ahead, or the failure that reading it met; taken by the next
  // request.
  std::optional<base::Result<AnalyticalColumns>> ready;
  // The buffer the next read-ahead fills (handed back by the caller).
  sqlite::ColumnBatch spare;
  // A read-ahead job is queued and has not run yet.
  bool queued = false;
};

}  // namespace quorvel::owner
