// Many batch reads and upload runs with random failures and delays, from two caller
// threads at once over one filesystem bucket; every result must match a sequential
// reference. Small by default; QV_TRANSFER_STRESS_ROUNDS=<n> runs n rounds per thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/result_matchers.h"
#include "transfer/immutable_read_service.h"
#include "transfer/transfer_pool.h"
#include "transfer/transfer_test_support.h"
#include "transfer/upload_policy.h"
#include "transfer/upload_test_support.h"

namespace quorvel::transfer {
namespace {

using base::ErrorKind;
using testing::FaultBucket;

// Both the objects put into the store up front and the names drawn for a batch come from indexes 0
// to 11, so a requested name is always one that was stored.
constexpr int kStoredObjects = 12;

// An unset or empty variable falls back to 3 rounds per thread.
int rounds_per_thread() {
  const char* text = std::getenv("QV_TRANSFER_STRESS_ROUNDS");
  return text != nullptr && *text != '\0' ? std::atoi(text) : 3;
}

// The prefix must stay two characters long: reference_read cuts it off with substr(2) to get the
// index back.
std::string stored_name(int i) { return "s/" + std::to_string(i); }
std::string stored_text(int i) { return "stored " + std::to_string(i); }

// The sequential reference of a batch read: the bytes in request order, or the error
// of the first distinct name, in request order, that fails.
base::Result<std::vector<base::Bytes>> reference_read(const std::vector<std::string>& names,
                                                      const FaultBucket& bucket) {
  std::set<std::string> seen;
  for (const std::string& name : names) {
    // A repeated name has the same outcome as its first use, so it is skipped. With s/5 and s/3
    // both failing, the request s/1, s/5, s/3, s/5 yields the error of s/5.
    if (!seen.insert(name).second) continue;
    if (auto found = bucket.failing_gets.find(name); found != bucket.failing_gets.end())
      return base::fail(found->second);
  }
  std::vector<base::Bytes> out;
  // Repeats are kept here, unlike in the failure scan: s/3, s/1, s/3 gives three entries, the
  // first and last equal.
  for (const std::string& name : names) out.push_back(testing::bytes_of(stored_text(std::stoi(name.substr(2)))));
  return out;
}

void expect_same(const base::Result<std::vector<base::Bytes>>& actual,
                 const base::Result<std::vector<base::Bytes>>& expected) {
  // A mismatch returns from this helper at once, so the comparisons below never read a value or an
  // error that is not there. The calling method carries on.
  ASSERT_EQ(actual.has_value(), expected.has_value())
      << (actual ? std::string("succeeded") : base::to_string(actual.error()));
  if (expected) {
    EXPECT_EQ(*actual, *expected);
  } else {
    EXPECT_EQ(actual.error(), expected.error());
  }
}

// One round of random work. Each Round has its own FaultBucket, so failures, delay and call counts
// start fresh and belong to one thread; the store underneath is what the threads share.
class Round {
 public:
  Round(std::shared_ptr<storage::BucketStorageAdapter> store, std::mt19937& random)
      : bucket_(std::move(store)), random_(random) {
    // The delay is either none or 50 microseconds, fixed before a pool runs.
    bucket_.delay = std::chrono::microseconds(pick(0, 1) * 50);
  }

  void batch_reads() {
    for (int i = 0; i < kStoredObjects; ++i) {
      if (pick(0, 9) == 0) {
        bucket_.failing_gets.emplace(stored_name(i),
                                     base::make_error(pick(0, 1) ? ErrorKind::Unavailable : ErrorKind::Missing,
                                                      "get " + std::to_string(i) + " failed"));
      }
    }
    std::vector<std::string> names;
    const int count = pick(0, 10);
    for (int i = 0; i < count; ++i) names.push_back(stored_name(pick(0, kStoredObjects - 1)));
    // The reference is computed after the failures are filled in and works from the failure map
    // alone, so it adds no get to the bucket.
    const auto expected = reference_read(names, bucket_);

    TransferPool pool(static_cast<std::uint64_t>(pick(1, 8)));
    // The same names go through the plain pool here and through the read service below. Both must
    // match one reference, whatever limit from 1 to 8 each of them drew.
    expect_same(pool.read_batch(bucket_, names), expected);

    std::vector<values::BucketKey> keys;
    for (const std::string& name : names) keys.push_back(testing::key(name));
    auto service = ImmutableReadService::create(static_cast<std::uint64_t>(pick(1, 8)));
    ASSERT_TRUE(service);
    auto read = (*service)->run(bucket_, kStoredObjects, [&](ImmutableReadExecutor& executor) {
      return executor.read_batch(keys);
    });
    expect_same(read, expected);
  }

  void upload(int round) {
    const std::size_t count = static_cast<std::size_t>(pick(0, 12));
    std::optional<std::size_t> first_failure;
    for (std::size_t i = 0; i < count; ++i) {
      if (pick(0, 7) != 0) continue;
      bucket_.failing_puts.emplace(testing::object_name(i),
                                   base::make_error(pick(0, 1) ? ErrorKind::Unavailable : ErrorKind::Integrity,
                                                    "put " + std::to_string(i) + " failed"));
      // Indexes rise, so the first one kept is the lowest. If puts 3 and 7 are set to fail, the
      // upload must report put 3, even when put 7 finishes earlier.
      if (!first_failure) first_failure = i;
    }
    std::unique_ptr<ConcurrencyPolicy> policy;
    if (pick(0, 1)) {
      policy = std::move(*FixedConcurrency::create(static_cast<std::uint64_t>(pick(1, 8))));
    } else {
      policy = std::move(*AdaptiveConcurrency::create(1, 2, 8, 2, std::nullopt));
    }
    auto upload_policy = UploadPolicy::create(std::move(policy), static_cast<std::uint64_t>(pick(1, 8)),
                                              static_cast<std::uint64_t>(pick(1, 16)));
    ASSERT_TRUE(upload_policy);
    // Uploaded names start with "objects/" and stored ones with "s/", so uploads never change what
    // a concurrent read expects. Both threads may write the same object, but with the same bytes.
    testing::CountingSource source(count, &bucket_);
    auto uploaded = (*upload_policy)->upload(source, bucket_);
    SCOPED_TRACE("round " + std::to_string(round));
    if (first_failure) {
      EXPECT_THAT(uploaded, quorvel::testing::FailsWith(bucket_.failing_puts.at(testing::object_name(*first_failure)).kind,
                                                        "put " + std::to_string(*first_failure) + " failed"));
    } else {
      EXPECT_THAT(uploaded, quorvel::testing::IsOk());
    }
    // Every object before the first failure was written exactly once; nothing is
    // still being written.
    const std::size_t written = first_failure.value_or(count);
    // With a first failure at 3, objects 0, 1 and 2 are checked. Later ones are left out, since
    // the run may or may not have reached them.
    for (std::size_t i = 0; i < written; ++i) EXPECT_EQ(bucket_.puts_of(testing::object_name(i)), 1) << i;
    EXPECT_EQ(bucket_.puts_in_flight(), 0);
  }

 private:
  // Both ends are included, so pick(0, 7) == 0 is true one time in eight.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  FaultBucket bucket_;
  std::mt19937& random_;
};

TEST(TransferStressTest, ConcurrentReadsAndUploadsMatchTheSequentialReference) {
  testing::BucketFixture fixture;
  // The objects are stored before any thread starts, because every read counts on finding them.
  for (int i = 0; i < kStoredObjects; ++i) fixture.store_object(stored_name(i), stored_text(i));
  const int rounds = rounds_per_thread();
  std::vector<std::thread> callers;
  for (unsigned t = 0; t < 2; ++t) {
    callers.emplace_back([&, t] {
      // Each thread owns its generator, as one generator must not be used by two threads at once.
      // The fixed seeds repeat the same choices on every run; the interleaving of the threads can
      // still differ.
      std::mt19937 random(2026 + t);
      for (int round = 0; round < rounds; ++round) {
        Round(fixture.store, random).batch_reads();
        Round(fixture.store, random).upload(round);
      }
    });
  }
  // The threads use the fixture and the round count by reference, so they must end before this
  // scope does.
  for (auto& caller : callers) caller.join();
}

}  // namespace
}  // namespace quorvel::transfer
