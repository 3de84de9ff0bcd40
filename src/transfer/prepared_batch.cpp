// Batch preparation and assembly; see prepared_batch.h.
#include "transfer/prepared_batch.h"

#include <map>
#include <utility>

namespace quorvel::transfer {
namespace {

template <class Names, class Text>
PreparedBatch prepare(const Names& names, Text text) {
  PreparedBatch batch;
  batch.unique_index.reserve(names.size());
  std::map<std::string_view, std::size_t> seen;  // byte-wise order of names
  for (std::size_t position = 0; position < names.size(); ++position) {
    auto [entry, inserted] = seen.try_emplace(text(names[position]), batch.first_positions.size());
    if (inserted) batch.first_positions.push_back(position);
    batch.unique_index.push_back(entry->second);
  }
  return batch;
}

}  // namespace

PreparedBatch prepare_batch(std::span<const std::string> names) {
  return prepare(names, [](const std::string& name) { return std::string_view(name); });
}

PreparedBatch prepare_batch(std::span<const values::BucketKey> names) {
  return prepare(names, [](const values::BucketKey& name) { return name.text(); });
}

base::Result<std::vector<base::Bytes>> assemble_batch(const PreparedBatch& batch,
                                                      BatchSlots& slots,
                                                      std::string_view missing_message) {
  for (auto& slot : slots) {
    if (!slot) return base::fail(base::ErrorKind::InternalFailure, std::string(missing_message));
    if (!*slot) return base::fail(slot->error());
  }
  // Each slot's bytes are moved to the last request of their name and copied only
  // for the earlier repeats: a large object (a revision record) is not copied.
  std::vector<std::size_t> remaining(slots.size(), 0);
  for (std::size_t unique : batch.unique_index) ++remaining[unique];
  std::vector<base::Bytes> out;
  out.reserve(batch.unique_index.size());
  for (std::size_t unique : batch.unique_index) {
    base::Bytes& bytes = **slots[unique];
    if (--remaining[unique] == 0) {
      out.push_back(std::move(bytes));
    } else {
      out.push_back(bytes);
    }
  }
  return out;
}

}  // namespace quorvel::transfer
