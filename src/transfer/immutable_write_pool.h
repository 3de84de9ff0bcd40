// The immutable write pool: one upload run draws objects from the caller's
// UploadSource into a bounded pending queue, writes them with worker threads that
// exist only for the run, and asks a ConcurrencyPolicy after every finished write how
// many writes may be in flight.
//
// Threads: the caller's thread schedules and alone calls the policy and the source;
// workers "quorvel-runtime-immutable-write-<n>" only write and report. Workers start
// lazily as the limit allows, up to the run's worker cap, and never stop before the
// run ends; all are joined before upload_run returns, also on failure.
//
// Failure order: only the failure of the lowest object index is reported, after the
// writes already in flight have been collected; once a failure is recorded no new
// write starts and the queued objects are dropped.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "platform/threads.h"
#include "storage/bucket_storage.h"
#include "transfer/concurrency_policies.h"
#include "values/domain.h"

namespace quorvel::transfer {

// The bytes of one upload object: its own, or bytes the source already holds and
// shares (a large record is written from its one copy instead of being copied for
// the upload). Either way they stay unchanged until the write is done.
class UploadBytes {
 public:
  UploadBytes() = default;
  UploadBytes(base::Bytes owned) : owned_(std::move(owned)) {}  // NOLINT: implicit by design
  explicit UploadBytes(std::shared_ptr<const base::Bytes> shared) : shared_(std::move(shared)) {}

  base::ByteView view() const { return shared_ ? base::ByteView(*shared_) : base::ByteView(owned_); }
  operator base::ByteView() const { return view(); }  // NOLINT: implicit by design
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }

  friend bool operator==(const UploadBytes& a, const UploadBytes& b) { return equal(a.view(), b.view()); }
  friend bool operator==(const UploadBytes& a, const base::Bytes& b) { return equal(a.view(), b); }

 private:
  static bool equal(base::ByteView a, base::ByteView b) { return std::ranges::equal(a, b); }

  base::Bytes owned_;
  std::shared_ptr<const base::Bytes> shared_;
};

// One immutable object to write.
struct UploadObject {
  values::BucketKey name;
  UploadBytes bytes;
};

// The caller's producer of upload objects; called on the run's thread only. Objects
// are numbered 0, 1, 2, ... in the order drawn.
class UploadSource {
 public:
  virtual ~UploadSource() = default;
  // The next object, nullopt when exhausted, or an error that ends the run.
  virtual base::Result<std::optional<UploadObject>> next() = 0;
};

struct UploadRunSettings {
  ConcurrencyPolicy& policy;
  const TransferClock& clock;
  std::uint64_t concurrency_maximum;     // 1 to 128
  std::uint64_t pending_object_maximum;  // 1 to 128
  const platform::ThreadSpawner& spawner;
};

// A policy's answer as the limit a run uses: an error gives 1, 0 gives 1, and the
// result is clamped to both maxima.
std::uint64_t effective_limit(const base::Result<std::uint64_t>& answer,
                              std::uint64_t concurrency_maximum,
                              std::uint64_t pending_object_maximum);

// One upload run. Calls the policy's start first and its reset last, in every case.
// Failures: the source's or the adapter's error unchanged; the out-of-memory error
// (base::out_of_memory_error) for a put that ran out of memory, on whichever thread;
// internal_failure "upload concurrency policy panicked", "bucket immutable put
// panicked"; unavailable "immutable write worker could not start: <system text>". A
// worker's panic, or the source's, is rethrown once every worker is joined.
base::Result<> upload_run(const UploadRunSettings& settings, UploadSource& source,
                          storage::BucketStorageAdapter& adapter);

}  // namespace quorvel::transfer
