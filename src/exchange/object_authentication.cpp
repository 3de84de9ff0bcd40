// Content checks and revision authentication; see object_authentication.h.
#include "exchange/object_authentication.h"

#include <utility>

#include "values/revision.h"
#include "values/wire_error.h"

namespace quorvel::exchange {

base::Result<> check_object_content(const values::Digest& digest, base::ByteView bytes) {
  if (values::digest_of_bytes(bytes) != digest) {
    return base::fail(base::ErrorKind::Integrity,
                      "content-addressed object digest disagrees with its name");
  }
  return {};
}

base::Result<RetainedRevisionRef> authenticate_revision(const values::Digest& digest,
                                                        base::ByteView bytes,
                                                        values::EngineProfile engine_profile,
                                                        const std::optional<EncryptionKey>& key) {
  QV_TRY(check_object_content(digest, bytes));
  QV_ASSIGN_OR_RETURN(values::Revision revision,
                      values::wire_to_runtime(values::decode_revision(bytes)));
  if (revision.engine_profile() != engine_profile) {
    return base::fail(base::ErrorKind::ContractViolation,
                      "remote revision uses a different SQLite engine profile");
  }
  QV_TRY(values::wire_to_runtime(values::check_revision_key_identity(revision, key_view(key))));
  return make_retained_revision(digest, std::move(revision));
}

}  // namespace quorvel::exchange
