// Puts bytes into a bucket under the key of an object kind and digest, as the
// fixtures that publish or rotate histories by hand do.
#pragma once

#include "base/bytes.h"
#include "base/result.h"
#include "storage/bucket_storage.h"
#include "values/bucket_keys.h"
#include "values/domain.h"

namespace quorvel::testing {

inline base::Result<> put_object(storage::BucketStorageAdapter& bucket, values::BucketObjectKind kind,
                                 const values::Digest& digest, base::ByteView bytes) {
  return bucket.put(values::bucket_object_key(kind, digest), bytes);
}

}  // namespace quorvel::testing
