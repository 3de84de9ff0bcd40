// Helpers of the remote-history tests over a published fixture: readers built the way
// the exchange builds them (over a counting bucket, with a counting batch reader),
// and the faults that the fixture's wrappers do not inject (a bucket whose chosen
// operations fail, a batch reader that drops a result, a read executor that counts
// its batches).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "exchange/remote_reader.h"
#include "support/remote_bucket_wrappers.h"
#include "support/remote_fixture.h"
#include "transfer/immutable_read_service.h"
#include "transfer/transfer_pool.h"

namespace quorvel::exchange::testing {

using quorvel::testing::fixture_must;

inline std::optional<EncryptionKey> fixture_reader_key(const quorvel::testing::RemoteFixture& fixture) {
  return fixture.options().key;
}

// Fails the operations named in `failures` ("get:<key>", "get", "head_get",
// "floor_get") with the given error; forwards everything else.
class FailingBucket final : public quorvel::testing::ForwardingBucket {
 public:
  using ForwardingBucket::ForwardingBucket;

  std::map<std::string, base::RuntimeError> failures;

  base::Result<base::Bytes> get(const values::BucketKey& key) override {
    if (auto hit = failures.find("get:" + key.str()); hit != failures.end()) return base::fail(hit->second);
    if (auto hit = failures.find("get"); hit != failures.end()) return base::fail(hit->second);
    return ForwardingBucket::get(key);
  }
  base::Result<base::Bytes> head_get() override {
    if (auto hit = failures.find("head_get"); hit != failures.end()) return base::fail(hit->second);
    return ForwardingBucket::head_get();
  }
  base::Result<base::Bytes> floor_get() override {
    if (auto hit = failures.find("floor_get"); hit != failures.end()) return base::fail(hit->second);
    return ForwardingBucket::floor_get();
  }
};

// Reads through the target and then drops the last result of every non-empty batch.
class DroppingBatchReader final : public transfer::ImmutableBatchReader {
 public:
  explicit DroppingBatchReader(std::shared_ptr<transfer::ImmutableBatchReader> target)
      : target_(std::move(target)) {}
  base::Result<std::vector<base::Bytes>> read_batch(storage::BucketStorageAdapter& adapter,
                                                    std::span<const std::string> names) override {
    QV_ASSIGN_OR_RETURN(std::vector<base::Bytes> results, target_->read_batch(adapter, names));
    if (!results.empty()) results.pop_back();
    return results;
  }

 private:
  std::shared_ptr<transfer::ImmutableBatchReader> target_;
};

// An executor that counts its batches and answers from a function.
class ScriptedExecutor final : public transfer::ImmutableReadExecutor {
 public:
  std::function<base::Result<std::vector<base::Bytes>>(std::span<const values::BucketKey>)> answer;
  int batches = 0;

  base::Result<std::vector<base::Bytes>> read_batch(
      std::span<const values::BucketKey> names) override {
    ++batches;
    return answer(names);
  }
};

// A fixture, a counting bucket over its store and a reader over that bucket whose
// batches are counted, with the fixture's engine profile and key.
struct CountedReader {
  std::shared_ptr<quorvel::testing::CountingBucket> bucket;
  std::shared_ptr<quorvel::testing::CountingBatchReader> batches;
  RemoteReader reader;

  void reset_counts() {
    bucket->reset();
    batches->reset();
  }
};

inline CountedReader counted_reader(const quorvel::testing::RemoteFixture& fixture,
                                    std::shared_ptr<storage::BucketStorageAdapter> target = nullptr,
                                    std::optional<std::optional<EncryptionKey>> key = std::nullopt,
                                    std::optional<values::EngineProfile> profile = std::nullopt) {
  auto bucket = std::make_shared<quorvel::testing::CountingBucket>(target ? target : fixture.bucket());
  auto batches = std::make_shared<quorvel::testing::CountingBatchReader>(
      std::make_shared<transfer::TransferPool>(4));
  RemoteReader reader = RemoteReader::with_batch_reader(
      bucket, profile.value_or(fixture.options().engine_profile),
      key ? *key : fixture_reader_key(fixture), batches);
  return CountedReader{std::move(bucket), std::move(batches), std::move(reader)};
}

inline std::unique_ptr<quorvel::testing::RemoteFixture> make_fixture(
    quorvel::testing::RemoteFixtureOptions options = {}) {
  return fixture_must(quorvel::testing::RemoteFixture::create(std::move(options)));
}

inline std::vector<values::Digest> retained_digests(const quorvel::testing::RemoteFixture& fixture) {
  std::vector<values::Digest> out;
  for (std::size_t index : fixture.retained_indexes()) out.push_back(fixture.revision(index).digest);
  return out;
}


// The message of a revision that has left the retained history.
inline std::string outside(const values::Digest& digest) {
  return "revision is outside retained history: " + digest.str();
}

}  // namespace quorvel::exchange::testing
