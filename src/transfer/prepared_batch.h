// A prepared batch of immutable object names: each distinct name once, in the order
// of its first occurrence, and for every requested position the index of its name
// among them. Objects are immutable and content-addressed, so a name asked for twice
// is read once and its bytes are copied to every position that asked for it.
//
// Plain values; any thread may use them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "values/domain.h"

namespace quorvel::transfer {

struct PreparedBatch {
  std::vector<std::size_t> first_positions;  // per unique name: where it first occurs
  std::vector<std::size_t> unique_index;     // per requested position: its unique name

  std::size_t unique_count() const { return first_positions.size(); }
};

PreparedBatch prepare_batch(std::span<const std::string> names);
PreparedBatch prepare_batch(std::span<const values::BucketKey> names);

// One read result per unique name; empty while not yet read.
using BatchSlots = std::vector<std::optional<base::Result<base::Bytes>>>;

// The batch's bytes in request order. The first slot, in unique order, that holds an
// error ends the walk with that error; an empty slot fails with internal_failure
// `missing_message`. The slots' bytes are moved out (copied only for repeated names).
base::Result<std::vector<base::Bytes>> assemble_batch(const PreparedBatch& batch,
                                                      BatchSlots& slots,
                                                      std::string_view missing_message);

}  // namespace quorvel::transfer
