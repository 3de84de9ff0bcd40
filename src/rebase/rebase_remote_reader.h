// The remote side of a rebase preparation.
//
// RebaseRemoteReader is built from an exchange's bucket and its immutable read
// concurrency: the bucket, an immutable batch reader (revisions, manifests, chunks,
// proofs) and an immutable read service (the pieces a staging fetches), both bound
// to that concurrency, and no retained-history cache. From it the preparation makes
// the remote-reader template it reads every remote object through: the reader's
// bucket and batch reader, a retained-history cache, and the remote identity (the
// branch's engine profile and its optional encryption key, taken from the session's
// open configuration in memory, never from a durable record).
//
// Plain values; a reader is used by the one preparing thread, while its shared
// members (bucket, batch reader, read service, cache) are safe across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "exchange/remote_reader.h"
#include "exchange/retained_history_cache.h"
#include "rebase/prepared_rebase.h"
#include "storage/bucket_storage.h"
#include "transfer/immutable_read_service.h"
#include "transfer/transfer_pool.h"
#include "values/domain.h"

namespace quorvel::rebase {

struct RebaseRemoteReader {
  std::shared_ptr<storage::BucketStorageAdapter> bucket;
  std::shared_ptr<transfer::ImmutableBatchReader> batch_reader;
  std::shared_ptr<transfer::ImmutableReadService> read_service;
  // Absent when built by rebase_remote_reader_new; a caller that already holds the
  // cache of this remote identity may place it here to share what it verified.
  exchange::RetainedHistoryCacheRef history_cache;
};

// contract_violation "immutable read concurrency must be between 1 and 256" outside
// 1 to 256; otherwise the reader over `bucket` at that concurrency.
base::Result<RebaseRemoteReader> rebase_remote_reader_new(std::shared_ptr<storage::BucketStorageAdapter> bucket,
                                                          std::uint64_t read_concurrency);

// The template of the reader for this remote identity: the reader's cache when it
// carries one (contract_violation "retained-history cache belongs to another remote
// identity" when that cache is of another bucket object, profile or key), else a
// new empty cache.
base::Result<RemoteReaderTemplateRef> remote_reader_template_new(const RebaseRemoteReader& reader,
                                                                 values::EngineProfile engine_profile,
                                                                 const std::optional<values::EncryptionKey>& key);

// A copy of the prepared rebase's template (sharing its bucket, batch reader and
// cache), or null when it has none.
RemoteReaderTemplateRef clone_remote_reader_template(const PreparedRebase& prepared);

}  // namespace quorvel::rebase
