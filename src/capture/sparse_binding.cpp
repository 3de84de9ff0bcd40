// The sparse binding's remote-read rule: a main-file page that the branch does not
// hold is read from the pinned remote revision, after checking that the branch's
// refusal names exactly the page asked for and that the pinned base holds it.
#include "capture/sparse_binding.h"

#include <utility>

namespace quorvel::capture {

base::Result<base::Bytes> sparse_resolve_remote_read_required(branch::BranchAccess& branch,
                                                              SparseBinding* binding,
                                                              std::uint64_t page_index,
                                                              base::Result<base::Bytes> read) {
  if (read || read.error().kind != base::ErrorKind::RemoteReadRequired) return read;
  const auto* detail = std::get_if<base::RemoteReadDetail>(&read.error().detail);
  if (detail == nullptr) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "remote-read-required error omitted its page identity");
  }
  auto digest = values::parse_digest_str(detail->digest);
  if (!digest) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "remote-read-required error contains an invalid digest");
  }
  if (detail->index != page_index) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "remote-read-required page index changed");
  }
  // Only a page the pinned base holds can be fetched: anything else (a page the
  // outbox wrote, or past the base's end) was lost locally and no remote has it.
  // The branch answers that one page of its base, so a cold scan costs one digest
  // per page here and not the whole base page list.
  QV_ASSIGN_OR_RETURN(branch::BasePiece base, branch::branch_front_base_piece(branch, page_index));
  if (!base.digest || *base.digest != *digest) {
    return base::fail(base::ErrorKind::Integrity,
                      "missing local after-image is not recoverable from the pinned remote base");
  }
  if (binding == nullptr || !binding->reader) return read;
  QV_ASSIGN_OR_RETURN(SparsePage page,
                      binding->reader->read_pinned_page(branch, base, page_index, *digest));
  if (!page.served_by_prefetch) {
    QV_TRY(branch::branch_front_install_remote_piece(branch, page_index, page.bytes));
  }
  return std::move(page.bytes);
}

}  // namespace quorvel::capture
