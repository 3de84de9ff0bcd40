// Host callbacks of an exchange that do what no host should, through the exports: a
// bucket list callback that emits from several threads of its own during a
// collection, and a concurrency-policy callback that calls back into the exchange
// whose upload it steers. Neither may corrupt memory or hang the exchange: emission
// is safe from any thread (its order still checked), and re-entry from a policy
// callback is refused as it is from a storage callback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <latch>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "exchange_abi/exchange_abi_test_support.h"
#include "exchange_abi/reentry_probe.h"
#include "support/remote_memory_bucket.h"
#include "support/temp_dir.h"
#include "support/threaded_emission.h"
#include "values/bucket_records.h"

namespace quorvel::exchange_abi::test {
namespace {

using session::test::apply_sync;
using session::test::close_session;
using session::test::execute_ok;
using session::test::kRollbackProfile;
using session::test::open_session;
using session::test::prepare_sync;
using session::test::release_outcome;
using session::test::release_prepared;
using session::test::release_session;

using quorvel::testing::emit_from_threads;
using quorvel::testing::kEmitThreads;
using quorvel::testing::ListThreads;

// A MemoryBucket behind a record of its own whose list may emit from threads; every
// other callback forwards unchanged. `mode` is set while no exchange call runs.
struct ThreadedListBucket {
  quorvel::testing::MemoryBucket bucket;
  BucketAdapterV1 inner = bucket.record();
  ListThreads mode = ListThreads::None;

  static ThreadedListBucket& self(void* user) { return *static_cast<ThreadedListBucket*>(user); }

  BucketAdapterV1 record() {
    BucketAdapterV1 r = inner;
    r.user_data = this;
    r.get = [](void* u, const uint8_t* k, uint64_t n, HostEmitV1 e, void* c, HostErrorV1* err) {
      return self(u).inner.get(self(u).inner.user_data, k, n, e, c, err);
    };
    r.put = [](void* u, const uint8_t* k, uint64_t n, const uint8_t* b, uint64_t len, HostErrorV1* err) {
      return self(u).inner.put(self(u).inner.user_data, k, n, b, len, err);
    };
    r.exists = [](void* u, const uint8_t* k, uint64_t n, uint32_t* flag, HostErrorV1* err) {
      return self(u).inner.exists(self(u).inner.user_data, k, n, flag, err);
    };
    r.list = [](void* u, const uint8_t* p, uint64_t n, HostEmitV1 e, void* c, HostErrorV1* err) -> uint32_t {
      ThreadedListBucket& host = self(u);
      if (host.mode == ListThreads::None) return host.inner.list(host.inner.user_data, p, n, e, c, err);
      std::vector<std::string> keys;
      const HostEmitV1 collect = [](void* into, const uint8_t* bytes, uint64_t len) -> uint32_t {
        static_cast<std::vector<std::string>*>(into)->emplace_back(reinterpret_cast<const char*>(bytes), len);
        return 0;
      };
      const uint32_t code = host.inner.list(host.inner.user_data, p, n, collect, &keys, err);
      if (code != 0) return code;
      return emit_from_threads(host.mode, keys, e, c);
    };
    r.delete_object = [](void* u, const uint8_t* k, uint64_t n, HostErrorV1* err) {
      return self(u).inner.delete_object(self(u).inner.user_data, k, n, err);
    };
    r.head_get = [](void* u, HostEmitV1 e, void* c, HostErrorV1* err) {
      return self(u).inner.head_get(self(u).inner.user_data, e, c, err);
    };
    r.floor_get = [](void* u, HostEmitV1 e, void* c, HostErrorV1* err) {
      return self(u).inner.floor_get(self(u).inner.user_data, e, c, err);
    };
    r.head_swap = [](void* u, uint8_t has, const uint8_t* x, uint64_t xn, const uint8_t* b, uint64_t bn,
                     uint32_t* swapped, HostErrorV1* err) {
      return self(u).inner.head_swap(self(u).inner.user_data, has, x, xn, b, bn, swapped, err);
    };
    r.floor_swap = [](void* u, uint8_t has, const uint8_t* x, uint64_t xn, const uint8_t* b, uint64_t bn,
                      uint32_t* swapped, HostErrorV1* err) {
      return self(u).inner.floor_swap(self(u).inner.user_data, has, x, xn, b, bn, swapped, err);
    };
    r.counters = [](void* u, BucketCounterSnapshotV1* snapshot) {
      self(u).inner.counters(self(u).inner.user_data, snapshot);
    };
    return r;
  }
};

// One local session publishing into one exchange.
class HostCallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = open_session(session_dir_.path(), kRollbackProfile); }
  void TearDown() override {
    EXPECT_THAT(close_session(session_), Succeeds());
    EXPECT_THAT(release_session(session_), Succeeds());
    if (exchange_ != 0) close_and_release(exchange_);
  }

  void open_threaded(ThreadedListBucket& host) {
    const BucketAdapterV1 record = host.record();
    const ExchangeOptionsV1 options = default_options();
    exchange_ = 99;
    ASSERT_THAT(call_export([&](ErrorV1* error) {
                  return quorvel_runtime_exchange_open_with_bucket_v1(&options, &record, &exchange_, error);
                }),
                Succeeds());
  }
  void open_exchange() {
    const OpenOutcome opened = open_filesystem(bucket_dir_.path() + "/bucket");
    ASSERT_THAT(opened.call, Succeeds());
    exchange_ = opened.handle;
  }

  // One more local commit, prepared for the exchange.
  std::uint64_t prepare() {
    execute_ok(session_, "CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v TEXT)");
    execute_ok(session_, "INSERT INTO t (v) VALUES ('row " + std::to_string(++rows_) + "')");
    const auto prepared = prepare_sync(session_);
    EXPECT_THAT(prepared.call, Succeeds());
    return prepared.token;
  }
  void publish(const UploadOptionsV1* uploads = nullptr) {
    const std::uint64_t token = prepare();
    const ExecuteOutcome executed = execute_with_uploads(exchange_, token, uploads);
    ASSERT_THAT(executed.call, Succeeds());
    ASSERT_EQ(executed.outcome.kind, QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
    EXPECT_THAT(apply_sync(session_, executed.outcome.outcome_token).call, Succeeds());
    release_outcome(executed.outcome.outcome_token);
    release_prepared(token);
  }

  quorvel::testing::TempDir session_dir_;
  quorvel::testing::TempDir bucket_dir_;
  std::uint64_t session_ = 0;
  std::uint64_t exchange_ = 0;
  int rows_ = 0;
};

values::HeadState head_state(const quorvel::testing::MemoryBucket& bucket) {
  const std::optional<std::string> bytes = bucket.head();
  EXPECT_TRUE(bytes.has_value());
  auto head = values::decode_head(base::to_bytes(bytes.value_or("")));
  EXPECT_TRUE(head.has_value());
  return head ? head->state : values::HeadState::Cleaning;
}

// ---------------------------------------------------------------------------
// Emission from the host's own threads during a collection.

TEST_F(HostCallbacksTest, ABucketListEmittingFromFourThreadsInTurnsCollects) {
  ThreadedListBucket host;
  open_threaded(host);
  for (int i = 0; i < 4; ++i) publish();
  const std::size_t objects = host.bucket.object_count();
  host.mode = ListThreads::Turns;
  const ReportOutcome collected = collect(exchange_, 1);
  ASSERT_THAT(collected.call, Succeeds());
  EXPECT_EQ(collected.report.collected, 1u);
  EXPECT_EQ(collected.report.deferred, 0u);
  EXPECT_GT(collected.report.deleted_objects, 0u);
  EXPECT_EQ(host.bucket.object_count(), objects - collected.report.deleted_objects);
  EXPECT_EQ(head_state(host.bucket), values::HeadState::Open);
}

// Four threads emitting at once land one emission at a time; their keys then repeat,
// which the order check refuses. The collection hands the head back and deletes
// nothing; the next honest collection runs.
TEST_F(HostCallbacksTest, ABucketListEmittingFromFourThreadsAtOnceIsRefusedAsOutOfOrder) {
  ThreadedListBucket host;
  open_threaded(host);
  for (int i = 0; i < 4; ++i) publish();
  const std::size_t objects = host.bucket.object_count();
  host.mode = ListThreads::Concurrent;
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_THAT(collect(exchange_, 1).call,
                FailsWithCode(kContractViolation, "host bucket list must emit matching keys in strict lexical order"));
    EXPECT_EQ(host.bucket.object_count(), objects);
    EXPECT_EQ(head_state(host.bucket), values::HeadState::Open);
  }
  host.mode = ListThreads::None;
  const ReportOutcome collected = collect(exchange_, 1);
  ASSERT_THAT(collected.call, Succeeds());
  EXPECT_EQ(collected.report.deferred, 0u);
  EXPECT_GT(collected.report.deleted_objects, 0u);
  publish();
}

// ---------------------------------------------------------------------------
// A concurrency-policy callback calling back into its exchange.

// Calls every export that works on the exchange, and its close, from inside the
// first call of one policy callback ("start" or "observe").
struct PolicyProbe {
  std::string callback;
  std::uint64_t handle = 0;
  std::uint64_t token = 0;
  std::atomic<bool> fired{false};
  std::mutex mutex;
  std::vector<std::pair<std::string, CallOutcome>> outcomes;  // guarded by mutex

  void maybe_run(std::string_view called) {
    if (called != callback || fired.exchange(true)) return;
    std::vector<std::pair<std::string, CallOutcome>> seen;
    for (const auto& [name, call] : middle_exports(handle, token)) seen.emplace_back(name, call());
    seen.emplace_back("close", close_exchange(handle));
    std::lock_guard lock(mutex);
    outcomes = std::move(seen);
  }

  static PolicyProbe& self(void* user) { return *static_cast<PolicyProbe*>(user); }
  ConcurrencyPolicyV1 record() {
    ConcurrencyPolicyV1 policy;
    quorvel_runtime_concurrency_policy_init_v1(&policy);
    policy.user_data = this;
    policy.start = [](void* user, uint64_t* limit, HostErrorV1*) -> uint32_t {
      self(user).maybe_run("start");
      *limit = 2;
      return 0;
    };
    policy.observe = [](void* user, uint64_t* limit, HostErrorV1*, TransferObservationV1) -> uint32_t {
      self(user).maybe_run("observe");
      *limit = 2;
      return 0;
    };
    policy.reset = [](void*, uint64_t* limit, HostErrorV1*) -> uint32_t {
      *limit = 2;
      return 0;
    };
    return policy;
  }
};

TEST_F(HostCallbacksTest, PolicyCallbacksCannotCallBackIntoTheirExchange) {
  open_exchange();
  for (const char* callback : {"start", "observe"}) {
    SCOPED_TRACE(callback);
    PolicyProbe probe;
    probe.callback = callback;
    probe.handle = exchange_;
    const ConcurrencyPolicyV1 policy = probe.record();
    UploadOptionsV1 uploads;
    quorvel_runtime_upload_options_init_v1(&uploads);
    uploads.policy_kind = 3;
    uploads.fixed_limit = 0;
    uploads.custom_policy = &policy;
    const std::uint64_t token = prepare();
    probe.token = token;
    ExecuteOutcome executed;
    // A call that waited for the exchange its own upload holds would never return.
    within_watchdog([&] { executed = execute_with_uploads(exchange_, token, &uploads); });
    ASSERT_THAT(executed.call, Succeeds());
    ASSERT_EQ(executed.outcome.kind, QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
    ASSERT_TRUE(probe.fired.load());
    {
      std::lock_guard lock(probe.mutex);
      ASSERT_EQ(probe.outcomes.size(), 10u);
      for (const auto& [name, outcome] : probe.outcomes) {
        SCOPED_TRACE(name);
        EXPECT_THAT(outcome, FailsWithCode(kContractViolation, name == "close" ? kRecursiveClose : kRecursive));
      }
    }
    EXPECT_THAT(apply_sync(session_, executed.outcome.outcome_token).call, Succeeds());
    release_outcome(executed.outcome.outcome_token);
    release_prepared(token);
    // The exchange goes on working for every other call.
    ASSERT_THAT(exchange_status(exchange_).call, Succeeds());
  }
}

}  // namespace
}  // namespace quorvel::exchange_abi::test
