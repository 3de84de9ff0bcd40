// The sparse binding's remote-read rule: a branch piece that is not held locally is
// read from the pinned remote revision.
#include "capture/sparse_binding.h"

namespace quorvel::capture {

base::Result<base::Bytes> sparse_resolve_remote_read_required(SparseBinding* binding,
                                                              std::uint64_t page_index,
                                                              base::Result<base::Bytes> read) {
  if (read || read.error().kind != base::ErrorKind::RemoteReadRequired) return read;
  if (binding == nullptr || !binding->reader) return read;
  const auto* detail = std::get_if<base::RemoteReadDetail>(&read.error().detail);
  if (detail == nullptr) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "remote-read-required error omitted its page identity");
  }
  if (detail->index != page_index) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "remote-read-required page index changed");
  }
  auto digest = values::parse_digest_str(detail->digest);
  if (!digest) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "remote-read-required error contains an invalid digest");
  }
  return binding->reader->read_remote_page(page_index, *digest);
}

}  // namespace quorvel::capture
