/*
 * Converts between a live remote reader and the template a session keeps, then wraps a reader made
 * from that template for a connection's capture. Building a reader can fail, and that error is
 * passed up before any sparse reader exists.
 */
#include "session/remote_reader_template.h"

#include <memory>
#include <utility>

#include "prefetch/sparse_remote.h"

namespace quorvel::session {

std::shared_ptr<RemoteReaderTemplate> remote_reader_template_new(const exchange::RemoteReader& reader) {
  // Leaves out resolved_snapshots, the last member, so a template made here starts without any
  // even if `reader` had remembered some.
  return std::make_shared<RemoteReaderTemplate>(RemoteReaderTemplate{
      reader.bucket_handle(), reader.batch_reader_handle(), reader.history_cache_handle(), reader.engine_profile(),
      reader.key()});
}

base::Result<exchange::RemoteReader> remote_reader_from_template(const RemoteReaderTemplate& remote_template) {
  QV_ASSIGN_OR_RETURN(exchange::RemoteReader reader,
                      exchange::RemoteReader::with_cache(remote_template.bucket, remote_template.engine_profile,
                                                         remote_template.key, remote_template.batch_reader,
                                                         remote_template.history_cache));
  for (const auto& [digest, snapshot] : remote_template.resolved_snapshots) reader.remember_snapshot(digest, snapshot);
  return reader;
}

base::Result<std::shared_ptr<capture::SparseRemoteReader>> connection_sparse_reader(
    const RemoteReaderTemplate& remote_template) {
  QV_ASSIGN_OR_RETURN(exchange::RemoteReader reader, remote_reader_from_template(remote_template));
  // The reader is moved in, so the sparse reader owns it alone.
  return std::make_shared<prefetch::SparseRemote>(std::move(reader));
}

}  // namespace quorvel::session
