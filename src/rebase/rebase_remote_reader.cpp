/*
 * Builds the remote side of a rebase preparation in two steps: first a reader over a bucket, then
 * a template that binds this reader to one engine profile and key. The template shares the
 * reader's bucket and batch reader by pointer, and a copied template goes on sharing the same
 * cache.
 */
#include "rebase/rebase_remote_reader.h"

#include <memory>
#include <utility>

namespace quorvel::rebase {

base::Result<RebaseRemoteReader> rebase_remote_reader_new(std::shared_ptr<storage::BucketStorageAdapter> bucket,
                                                          std::uint64_t read_concurrency) {
  // The checked value sizes both the read service and the transfer pool, so a value out of range
  // fails before either is created.
  QV_ASSIGN_OR_RETURN(const std::uint64_t concurrency, transfer::check_read_concurrency(read_concurrency));
  QV_ASSIGN_OR_RETURN(std::shared_ptr<transfer::ImmutableReadService> read_service,
                      transfer::ImmutableReadService::create(concurrency));
  return RebaseRemoteReader{std::move(bucket), std::make_shared<transfer::TransferPool>(concurrency),
                            std::move(read_service), nullptr};
}

base::Result<RemoteReaderTemplateRef> remote_reader_template_new(const RebaseRemoteReader& reader,
                                                                 values::EngineProfile engine_profile,
                                                                 const std::optional<values::EncryptionKey>& key) {
  exchange::RetainedHistoryCacheRef cache = reader.history_cache;
  // A supplied cache must match bucket, profile and key, or history loaded for one remote identity
  // would be served for another.
  if (!cache) {
    cache = std::make_shared<exchange::RetainedHistoryCache>(reader.bucket, engine_profile, key);
  } else if (!cache->cache_identity_matches(reader.bucket, engine_profile, key)) {
    return base::fail(base::ErrorKind::ContractViolation, "retained-history cache belongs to another remote identity");
  }
  return std::make_shared<session::RemoteReaderTemplate>(
      session::RemoteReaderTemplate{reader.bucket, reader.batch_reader, std::move(cache), engine_profile, key});
}

RemoteReaderTemplateRef clone_remote_reader_template(const PreparedRebase& prepared) {
  if (!prepared.remote_template) return nullptr;
  return std::make_shared<session::RemoteReaderTemplate>(*prepared.remote_template);
}

}  // namespace quorvel::rebase
