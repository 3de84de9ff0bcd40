// Helpers of the publication tests: a publisher (a real local branch on a filesystem
// local store, whose commits freeze into a prepared sync with a piece reader over
// the branch's own pieces), an empty filesystem bucket directory that several
// adapters (several "processes") can open, a bucket wrapper that records puts and
// runs a hook before each head swap, and the cell edits the tests race against.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "branch/branch_open.h"
#include "branch/local_branch.h"
#include "branch/local_commit.h"
#include "branch/piece_store.h"
#include "branch/prepared_sync.h"
#include "branch/publication_outcome.h"
#include "branch/sync_prefix.h"
#include "exchange/publication.h"
#include "storage/filesystem_bucket_storage.h"
#include "storage/filesystem_local_storage.h"
#include "support/fault_injection_fs.h"
#include "support/remote_bucket_wrappers.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"
#include "transfer/upload_policy.h"
#include "values/bucket_records.h"
#include "values/domain.h"
#include "values/recipe.h"

namespace quorvel::exchange::testing {

using quorvel::testing::ForwardingBucket;

inline values::TransactionId txid(const std::string& text) {
  return *values::parse_transaction_id(text);
}

// A compressible 65,536-byte page that differs for every seed.
inline base::Bytes publication_page(std::uint32_t seed) {
  base::Bytes page(values::kPieceSize, static_cast<std::uint8_t>(seed * 31 + 7));
  for (std::size_t i = 0; i < 4; ++i) page[i] = static_cast<std::uint8_t>(seed >> (8 * i));
  return page;
}

// Piece bytes by digest, filled from a branch; any thread may read it.
class MemoryPieceReader final : public branch::PublicationPieceReader {
 public:
  void put(base::Bytes bytes) {
    std::lock_guard lock(mutex_);
    values::Digest digest = values::digest_of_bytes(bytes);
    pieces_.insert_or_assign(std::move(digest), std::move(bytes));
  }
  void remove(const values::Digest& digest) {
    std::lock_guard lock(mutex_);
    pieces_.erase(digest);
  }
  // Replaces the bytes kept under a digest (they no longer hash to it).
  void corrupt(const values::Digest& digest) {
    std::lock_guard lock(mutex_);
    pieces_.at(digest)[100] ^= 0x5a;
  }
  std::uint64_t reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  base::Result<std::optional<base::Bytes>> read_piece(
      const values::Digest& digest) const override {
    std::lock_guard lock(mutex_);
    ++reads_;
    auto found = pieces_.find(digest);
    if (found == pieces_.end()) return std::optional<base::Bytes>();
    return std::optional<base::Bytes>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<values::Digest, base::Bytes> pieces_;  // guarded by mutex_
  mutable std::uint64_t reads_ = 0;               // guarded by mutex_
};

// One publisher's local branch.
class Publisher {
 public:
  explicit Publisher(std::string client = "client-1",
                     std::optional<branch::EncryptionKey> key = std::nullopt)
      : client_(std::move(client)), key_(key) {
    fs_->set_real_syncs(false);
    open();
  }

  branch::LocalBranch& branch() { return *branch_; }
  const std::shared_ptr<MemoryPieceReader>& reader() const { return reader_; }
  const std::optional<branch::EncryptionKey>& key() const { return key_; }

  // One local commit writing the pages (index to seed) of a database of piece_count.
  // `sql` is the recipe's one statement.
  void commit(const std::string& id, const std::map<std::uint64_t, std::uint32_t>& pages,
              std::uint64_t piece_count, const std::string& sql = "INSERT INTO t VALUES(1)") {
    branch::AfterImageBytes images;
    for (const auto& [index, seed] : pages) images.emplace(index, publication_page(seed));
    auto recipe = values::new_recipe(id, {values::RecipeStatement{sql, {}}});
    ASSERT_TRUE(recipe.has_value());
    auto committed = branch::branch_commit_local(branch(), txid(id), values::CommitProfile::Rollback,
                                                 std::move(*recipe), std::move(images), piece_count);
    ASSERT_TRUE(committed.has_value()) << base::to_string(committed.error());
  }

  // Freezes the outbox (or `count` commits of it) into a prepared sync whose reader
  // holds every piece the branch holds.
  std::optional<branch::PreparedSync> prepare(std::optional<std::uint64_t> count = std::nullopt) {
    auto resident = branch::branch_piece_map(branch());
    EXPECT_TRUE(resident.has_value());
    for (const values::Digest& digest : *resident) {
      auto bytes = branch::branch_read_immutable_piece(branch(), digest);
      EXPECT_TRUE(bytes.has_value());
      if (bytes) reader_->put(std::move(*bytes));
    }
    auto prepared = branch::branch_prepare_publication(branch(), count, reader_);
    EXPECT_TRUE(prepared.has_value()) << base::to_string(prepared.error());
    return prepared ? std::move(*prepared) : std::nullopt;
  }

  // Installs a published revision as the base of this pristine branch.
  void install_base(const values::Digest& revision, const std::vector<values::Digest>& pieces) {
    auto installed = branch::branch_install_base(branch(), revision, pieces);
    ASSERT_TRUE(installed.has_value()) << base::to_string(installed.error());
  }

  base::Result<bool> apply(const branch::Published& outcome) {
    return branch::apply_publication_outcome(branch(), outcome);
  }

  // Closes the branch and opens it again from its store.
  void reopen() {
    branch::branch_close(*branch_);
    branch_.reset();
    open();
  }

  std::optional<values::EncryptionKeyView> key_view() const {
    if (!key_) return std::nullopt;
    return values::EncryptionKeyView(*key_);
  }

  RemoteIdentity identity() const {
    return RemoteIdentity{values::EngineProfile::RollbackV1, key_};
  }

 private:
  void open() {
    auto store = storage::FilesystemLocalStorage::open(dir_.path(), 1 << 20, fs_);
    ASSERT_TRUE(store.has_value()) << base::to_string(store.error());
    branch::BranchOpenOptions options{*values::parse_client_id(client_), 1ull << 30, 0, 8, key_,
                                      values::EngineProfile::RollbackV1};
    auto opened = branch::branch_open(std::move(*store), options);
    ASSERT_TRUE(opened.has_value()) << base::to_string(opened.error());
    branch_.emplace(std::move(*opened));
  }

  std::string client_;
  std::optional<branch::EncryptionKey> key_;
  quorvel::testing::TempDir dir_;
  std::shared_ptr<quorvel::testing::FaultInjectionFs> fs_ =
      std::make_shared<quorvel::testing::FaultInjectionFs>();
  std::optional<branch::LocalBranch> branch_;
  std::shared_ptr<MemoryPieceReader> reader_ = std::make_shared<MemoryPieceReader>();
};

// An empty bucket directory; every open() is another adapter over it, as another
// process would hold.
class BucketDirectory {
 public:
  BucketDirectory() { fs_->set_real_syncs(false); }
  std::shared_ptr<storage::BucketStorageAdapter> open() {
    auto opened = storage::filesystem_bucket_open(dir_.path() + "/bucket", fs_);
    EXPECT_TRUE(opened.has_value()) << base::to_string(opened.error());
    return std::shared_ptr<storage::BucketStorageAdapter>(std::move(*opened));
  }

 private:
  quorvel::testing::TempDir dir_;
  std::shared_ptr<quorvel::testing::FaultInjectionFs> fs_ =
      std::make_shared<quorvel::testing::FaultInjectionFs>();
};

// Records every put key in call order, fails puts of chosen keys, and runs a hook
// before each head swap.
class RecordingBucket final : public ForwardingBucket {
 public:
  using ForwardingBucket::ForwardingBucket;

  // Set before the bucket is shared.
  std::function<void(storage::BucketStorageAdapter& target)> before_swap;
  std::map<std::string, base::RuntimeError> failing_puts;

  std::vector<std::string> put_keys() const {
    std::lock_guard lock(mutex_);
    return puts_;
  }
  std::uint64_t swaps() const {
    std::lock_guard lock(mutex_);
    return swap_positions_.size();
  }
  // The put keys grouped by the head swap that followed them (an attempt's puts all
  // finish before its swap); puts after the last swap are left out.
  std::vector<std::vector<std::string>> put_keys_per_swap() const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::string>> groups;
    std::size_t from = 0;
    for (std::size_t to : swap_positions_) {
      groups.emplace_back(puts_.begin() + static_cast<std::ptrdiff_t>(from),
                          puts_.begin() + static_cast<std::ptrdiff_t>(to));
      from = to;
    }
    return groups;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    puts_.clear();
    swap_positions_.clear();
  }

  base::Result<> put(const values::BucketKey& key, base::ByteView bytes) override {
    {
      std::lock_guard lock(mutex_);
      puts_.push_back(key.str());
    }
    if (auto failing = failing_puts.find(key.str()); failing != failing_puts.end()) {
      return base::fail(failing->second);
    }
    return ForwardingBucket::put(key, bytes);
  }
  base::Result<bool> head_swap(std::optional<base::ByteView> expected,
                               base::ByteView new_bytes) override {
    {
      std::lock_guard lock(mutex_);
      swap_positions_.push_back(puts_.size());
    }
    if (before_swap) before_swap(target());
    return ForwardingBucket::head_swap(expected, new_bytes);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> puts_;           // guarded by mutex_
  std::vector<std::size_t> swap_positions_;  // guarded by mutex_: puts_.size() at each swap
};

// Rewrites the head cell through the bucket's own swap: same revision and proof,
// `edit` applied to the decoded head.
inline void edit_head(storage::BucketStorageAdapter& bucket,
                      const std::function<void(values::Head&)>& edit) {
  auto bytes = bucket.head_get();
  ASSERT_TRUE(bytes.has_value()) << base::to_string(bytes.error());
  auto head = values::decode_head(*bytes);
  ASSERT_TRUE(head.has_value());
  edit(*head);
  auto encoded = values::encode_head(*head);
  ASSERT_TRUE(encoded.has_value());
  auto swapped = bucket.head_swap(base::ByteView(*bytes), *encoded);
  ASSERT_TRUE(swapped.has_value() && *swapped);
}

inline values::Head read_head(storage::BucketStorageAdapter& bucket) {
  auto bytes = bucket.head_get();
  EXPECT_TRUE(bytes.has_value());
  return *values::decode_head(*bytes);
}

inline std::shared_ptr<transfer::PlatformWriteExecutor> write_executor(std::uint64_t concurrency) {
  return *transfer::PlatformWriteExecutor::create(concurrency);
}

inline PublicationContext context_for(const Publisher& publisher,
                                      std::shared_ptr<storage::BucketStorageAdapter> bucket,
                                      bool retention = false, std::size_t encoders = 4) {
  auto context = make_publication_context(std::move(bucket), publisher.identity(), 4, retention);
  EXPECT_TRUE(context.has_value()) << base::to_string(context.error());
  context->piece_encoders = encoders;
  return std::move(*context);
}

inline const branch::Published* as_published(const branch::PublicationOutcome& outcome) {
  return std::get_if<branch::Published>(&outcome);
}
inline const branch::NotPublished* as_not_published(const branch::PublicationOutcome& outcome) {
  return std::get_if<branch::NotPublished>(&outcome);
}

// "<prefix>/<digest>" for each digest.
inline std::vector<std::string> keys_of(std::string_view prefix,
                                        const std::vector<values::Digest>& digests) {
  std::vector<std::string> keys;
  for (const auto& digest : digests) keys.push_back(std::string(prefix) + "/" + digest.str());
  return keys;
}
inline std::vector<std::string> keys_of(std::string_view prefix,
                                        const std::vector<branch::ChunkObject>& chunks) {
  std::vector<std::string> keys;
  for (const auto& chunk : chunks) keys.push_back(std::string(prefix) + "/" + chunk.digest.str());
  return keys;
}

}  // namespace quorvel::exchange::testing
