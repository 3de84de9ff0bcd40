// Content checks and revision authentication; see object_authentication.h.
#include "exchange/object_authentication.h"

#include <exception>
#include <system_error>
#include <thread>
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

namespace {

// The checks after the record decoded: engine profile, then key identity.
base::Result<RetainedRevisionRef> accept_revision(const values::Digest& digest, values::Revision revision,
                                                  values::EngineProfile engine_profile,
                                                  const std::optional<EncryptionKey>& key) {
  if (revision.engine_profile() != engine_profile) {
    return base::fail(base::ErrorKind::ContractViolation,
                      "remote revision uses a different SQLite engine profile");
  }
  QV_TRY(values::wire_to_runtime(values::check_revision_key_identity(revision, key_view(key))));
  return make_retained_revision(digest, std::move(revision));
}

}  // namespace

base::Result<RetainedRevisionRef> authenticate_revision(const values::Digest& digest,
                                                        base::ByteView bytes,
                                                        values::EngineProfile engine_profile,
                                                        const std::optional<EncryptionKey>& key) {
  QV_TRY(check_object_content(digest, bytes));
  QV_ASSIGN_OR_RETURN(values::Revision revision,
                      values::wire_to_runtime(values::decode_revision(bytes)));
  return accept_revision(digest, std::move(revision), engine_profile, key);
}

base::Result<RetainedRevisionRef> authenticate_revision(const values::Digest& digest, base::Bytes&& bytes,
                                                        RecipeReading reading,
                                                        values::EngineProfile engine_profile,
                                                        const std::optional<EncryptionKey>& key) {
  if (reading == RecipeReading::Build) return authenticate_revision(digest, bytes, engine_profile, key);
  // From this size on the record's SHA-256 runs beside its reading; both only read
  // the bytes (a revision takes the buffer over without moving its contents), and
  // the content check's verdict is still the first one reported.
  constexpr std::size_t kHashBesideBytes = std::size_t{4} << 20;
  // The check's verdict, or the exception it threw (a failed allocation), which is
  // rethrown here once the thread is joined. A jthread: when the reading below
  // throws, the thread is joined on the way out, never left running or destroyed
  // joinable.
  base::Result<> content;
  std::exception_ptr content_failure;
  std::jthread hasher;
  if (bytes.size() >= kHashBesideBytes) {
    try {
      hasher = std::jthread([&content, &content_failure, &digest, view = base::ByteView(bytes)] {
        try {
          content = check_object_content(digest, view);
        } catch (...) {
          content_failure = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to spare: the check runs first, on this one.
    }
  }
  if (!hasher.joinable()) QV_TRY(check_object_content(digest, bytes));
  values::WireResult<values::Revision> decoded = values::decode_revision_keeping_record(bytes);
  if (hasher.joinable()) {
    hasher.join();
    if (content_failure) std::rethrow_exception(content_failure);
    QV_TRY(std::move(content));
  }
  QV_ASSIGN_OR_RETURN(values::Revision revision, values::wire_to_runtime(std::move(decoded)));
  return accept_revision(digest, std::move(revision), engine_profile, key);
}

}  // namespace quorvel::exchange
