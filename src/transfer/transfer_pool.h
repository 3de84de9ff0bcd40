// ImmutableBatchReader reads one-off batches of immutable bucket objects for remote
// readers and exchanges. TransferPool is its fixed-concurrency implementation: each
// read_batch starts min(distinct names, read concurrency) workers
// "quorvel_runtime-transfer-<n>" for that call alone, which drain a shared work
// queue into a results table, and joins them all before it returns. Every distinct
// name is read even when an earlier one failed; the error returned is that of the
// earliest failing name of the request.
//
// A TransferPool keeps only its read concurrency and spawner and is shared by the
// reader that built it; any thread may call read_batch, and calls do not share
// state. The adapter is called by up to `workers` threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "platform/threads.h"
#include "storage/bucket_storage.h"

namespace quorvel::transfer {

class ImmutableBatchReader {
 public:
  virtual ~ImmutableBatchReader() = default;
  // One buffer per requested name, in request order, or one error.
  virtual base::Result<std::vector<base::Bytes>> read_batch(
      storage::BucketStorageAdapter& adapter, std::span<const std::string> names) = 0;
};

class TransferPool final : public ImmutableBatchReader {
 public:
  explicit TransferPool(std::uint64_t read_concurrency,
                        platform::ThreadSpawner spawner = platform::start_named_thread)
      : read_concurrency_(read_concurrency), spawner_(std::move(spawner)) {}

  // Failures: internal_failure "immutable batch reader has an invalid concurrency
  // limit" (concurrency outside 1 to 256; nothing is read); internal_failure with the
  // bucket key rule's message for a name that is not a bucket key (that name is not
  // read); unavailable "transfer worker could not start: <system text>", once the
  // workers already running have finished their current read and been joined; the
  // adapter's error for a failed read; the out-of-memory error (base::out_of_memory_error)
  // for a read that ran out of memory on its worker. A worker's panic is rethrown
  // after the join.
  base::Result<std::vector<base::Bytes>> read_batch(storage::BucketStorageAdapter& adapter,
                                                    std::span<const std::string> names) override;

 private:
  const std::uint64_t read_concurrency_;
  const platform::ThreadSpawner spawner_;
};

// A batch read into one slot per requested revision, as a list: the first empty slot
// fails with internal_failure "revision batch completed without every header".
template <class Header>
base::Result<std::vector<Header>> complete_header_batch(std::vector<std::optional<Header>> slots) {
  std::vector<Header> out;
  out.reserve(slots.size());
  for (auto& slot : slots) {
    if (!slot) {
      return base::fail(base::ErrorKind::InternalFailure,
                        "revision batch completed without every header");
    }
    out.push_back(std::move(*slot));
  }
  return out;
}

}  // namespace quorvel::transfer
