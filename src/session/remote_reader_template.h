// RemoteReaderTemplate is what a sparse session keeps to read remote history: the
// exchange's bucket, the immutable batch reader that fans reads out to transfer
// threads, the retained-history cache of the remote, and the remote identity (the
// branch's engine profile and its optional encryption key). Every connection of the
// session makes a RemoteReader of its own from it, so connections never share a
// reader's state, while the bucket, the batch reader and the cache are shared.
//
// Ownership: the session runtime holds the template (shared) under its template
// mutex; a connection gets a shared copy when it is opened and keeps it for its
// life. The template is never changed after it is made, so sharing it is cloning it.
//
// Threads: any thread may read a template; the shared members are thread-safe.
#pragma once

#include <memory>
#include <optional>

#include "base/result.h"
#include "capture/sparse_binding.h"
#include "exchange/remote_reader.h"
#include "exchange/retained_history_cache.h"
#include "owner/database_owner.h"
#include "storage/bucket_storage.h"
#include "transfer/immutable_read_service.h"
#include "values/domain.h"

namespace quorvel::owner {

struct RemoteReaderTemplate {
  std::shared_ptr<storage::BucketStorageAdapter> bucket;
  std::shared_ptr<transfer::ImmutableBatchReader> batch_reader;
  exchange::RetainedHistoryCacheRef history_cache;
  values::EngineProfile engine_profile = values::EngineProfile::WalExclusiveV1;
  std::optional<values::EncryptionKey> key;
  // Revision snapshots a pinned session's open resolved (its base among them):
  // verified content of content-addressed revisions, which every reader made from
  // the template starts with instead of reading the manifest and chunks again.
  // Empty for sessions that follow the remote head.
  exchange::RemoteReader::RecentSnapshots resolved_snapshots;
};

}  // namespace quorvel::owner

namespace quorvel::session {

using owner::RemoteReaderTemplate;

// The template of `reader`: its bucket, batch reader and retained-history cache,
// with its engine profile and key.
std::shared_ptr<RemoteReaderTemplate> remote_reader_template_new(const exchange::RemoteReader& reader);

// A new reader over the template's shared members (its own recent-snapshot list,
// which starts with the template's resolved snapshots).
base::Result<exchange::RemoteReader> remote_reader_from_template(const RemoteReaderTemplate& remote_template);

// The sparse reader a connection's capture carries: a remote reader of its own,
// made from the template, that serves the pages the local branch lacks from the
// branch's pinned remote base.
base::Result<std::shared_ptr<capture::SparseRemoteReader>> connection_sparse_reader(
    const RemoteReaderTemplate& remote_template);

}  // namespace quorvel::session
