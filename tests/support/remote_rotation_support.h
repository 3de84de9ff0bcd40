// Support for key-rotation tests and benchmarks:
// - ScratchBucket: an empty filesystem bucket in a temporary directory (no fsync),
//   the usual rotation target;
// - publish_source_image: one genesis revision of chosen pages published into a
//   bucket, for images the RemoteFixture does not make (every page equal);
// - HookBucket: a forwarding bucket that runs caller hooks before each put and
//   around each head swap, which is how a test moves the source at a chosen point of
//   a rotation;
// - open_target_pieces: every piece object of a bucket opened under a key;
// - hash_tree: every file under a directory with the SHA-256 of its bytes, to show
//   a directory was not touched.
//
// Test code: one thread builds and inspects; the hook bucket may be called from the
// write executor's workers (its hooks are called under no lock of its own).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "storage/bucket_storage.h"
#include "storage/filesystem_bucket_storage.h"
#include "support/remote_bucket_wrappers.h"
#include "support/temp_dir.h"
#include "values/domain.h"
#include "values/piece_codec.h"

namespace quorvel::testing {

class ScratchBucket {
 public:
  static base::Result<std::unique_ptr<ScratchBucket>> create();

  const std::shared_ptr<storage::FilesystemBucketStorage>& store() const { return store_; }
  std::shared_ptr<storage::BucketStorageAdapter> bucket() const { return store_; }
  std::string root() const { return dir_.path() + "/bucket"; }

 private:
  ScratchBucket() = default;
  TempDir dir_;
  std::shared_ptr<storage::FilesystemBucketStorage> store_;
};

// Publishes a genesis whose page i is pages[i] (each 65,536 bytes), sealed under
// `key` when given, with the hot pieces listed, and swaps the head to it from "no
// head". Returns the revision digest.
base::Result<values::Digest> publish_source_image(storage::BucketStorageAdapter& bucket,
                                                  const std::vector<base::Bytes>& pages,
                                                  std::optional<values::EncryptionKey> key,
                                                  values::EngineProfile engine_profile,
                                                  std::vector<std::uint64_t> hot_pieces = {});

class HookBucket final : public ForwardingBucket {
 public:
  using ForwardingBucket::ForwardingBucket;

  // Set before the bucket is shared.
  std::function<void(const values::BucketKey& key)> before_put;
  std::function<void()> before_head_swap;
  std::function<void(bool swapped)> after_head_swap;

  base::Result<> put(const values::BucketKey& key, base::ByteView bytes) override;
  base::Result<bool> head_swap(std::optional<base::ByteView> expected,
                               base::ByteView new_bytes) override;
};

// Opens every "pieces/" object of the bucket under the key against the digest in its
// name; returns how many there were. The first failure is returned.
base::Result<std::uint64_t> open_target_pieces(storage::BucketStorageAdapter& bucket,
                                               const values::EncryptionKey& key);

// Relative path -> SHA-256 text of the content, for every regular file under root.
std::map<std::string, std::string> hash_tree(const std::string& root);

}  // namespace quorvel::testing
