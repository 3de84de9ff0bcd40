// A minimal publisher and an auditor of a shared filesystem bucket, for tests where
// publishers and collectors run side by side (in separate processes or threads).
//
// StressPublisher publishes one revision at a time the way publication does: it reads
// the cells, stands off a head in a cleaning tenure, resolves the retained history,
// uploads every object the new head needs (its new pieces, all its chunks, the
// manifest, the ancestry proof from the floor or genesis, the revision) and moves the
// head by compare-and-swap from exactly the bytes it read, keeping the epoch. Each
// publisher opens its own store on the directory, as another process would.
//
// audit_bucket checks that the bucket holds a sound history: an open head whose proof
// exists and covers the retained interval, and for every retained revision its
// record, manifest and chunks (verified against each other) and every piece, opened
// with the key.
//
// One thread uses a publisher at a time; its reader's batch reads start threads of
// their own and join them before returning.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "exchange/remote_reader.h"
#include "storage/bucket_storage.h"
#include "support/remote_fixture.h"
#include "values/domain.h"

namespace quorvel::testing {

// The engine profile of stress buckets.
inline constexpr values::EngineProfile kStressProfile = values::EngineProfile::WalExclusiveV1;

// A filesystem bucket store on `root` (created as needed) without fsync.
base::Result<std::shared_ptr<storage::BucketStorageAdapter>> open_stress_bucket(
    const std::string& root);

// A reader over the bucket with the stress profile and `key`, read concurrency 2.
base::Result<exchange::RemoteReader> stress_reader(
    std::shared_ptr<storage::BucketStorageAdapter> bucket, const FixtureKey& key);

class StressPublisher {
 public:
  // `tag` makes this publisher's transaction IDs and page contents unique (a process
  // ID, for instance); `pages` is the database size of every revision it writes.
  StressPublisher(std::shared_ptr<storage::BucketStorageAdapter> bucket, FixtureKey key,
                  std::string tag, std::size_t pages);

  // One attempt: true when the head moved to the new revision, false when it stood
  // off (cleaning head, moving cells, lost swap). Errors are real faults.
  base::Result<bool> publish_once();

 private:
  std::shared_ptr<storage::BucketStorageAdapter> bucket_;
  FixtureKey key_;
  std::string tag_;
  std::size_t pages_;
  std::uint64_t counter_ = 0;
};

// What audit_bucket found.
struct BucketAudit {
  std::uint64_t retained_revisions = 0;
  std::uint64_t pieces = 0;
  std::uint64_t head_epoch = 0;
};

// Fails with the first fault found (integrity_error "audit: ..." for the cell state,
// the readers' own errors otherwise).
base::Result<BucketAudit> audit_bucket(std::shared_ptr<storage::BucketStorageAdapter> bucket,
                                       const FixtureKey& key);

}  // namespace quorvel::testing
