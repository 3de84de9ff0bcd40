// The emission callback under a host that emits from several threads of one
// callback call: every emission lands exactly once, a breach recorded by one thread
// refuses every later emission on all of them, and the adapters' order checks still
// refuse what did not arrive in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "storage/host_bucket_adapter.h"
#include "storage/host_errors.h"
#include "storage/host_local_adapter.h"
#include "support/result_matchers.h"

namespace quorvel::storage {
namespace {

using base::ErrorKind;
using testing::FailsWith;

constexpr int kThreads = 4;

// Runs `work(t)` on kThreads threads that start together, and joins them.
void on_threads(const std::function<void(int)>& work) {
  // The count must equal the number of threads started, because each arrives once; with fewer
  // arrivals they would all wait forever.
  std::latch started(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it; the latch and work are taken by reference, which
    // holds because the threads are joined before this function returns.
    threads.emplace_back([&, t] {
      started.arrive_and_wait();
      work(t);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// The dash keeps names distinct: without it, thread 1 with 12 and thread 11 with 2 would both give
// "t112".
std::string value_name(int thread, int i) { return "t" + std::to_string(thread) + "-" + std::to_string(i); }

// The threads interleave differently from run to run, so both lists are sorted before they are
// compared. A lost, doubled or garbled value among the 4 * 5000 still makes them differ.
TEST(HostEmissionThreadsTest, EveryEmissionFromFourThreadsLandsOnce) {
  constexpr int kPerThread = 5000;
  HostEmission emission(kLocalEmitNullData);
  std::atomic<int> refused{0};
  on_threads([&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      // This string dies at the end of the iteration, while the landed values are read after the
      // join, so the emission has to hold its own bytes.
      const std::string value = value_name(t, i);
      if (host_emit(&emission, reinterpret_cast<const std::uint8_t*>(value.data()), value.size()) != kHostEmitAccepted) {
        refused.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(refused.load(), 0);
  EXPECT_FALSE(emission.error.has_value());
  std::vector<std::string> landed;
  for (const base::Bytes& value : emission.values) landed.emplace_back(value.begin(), value.end());
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) expected.push_back(value_name(t, i));
  }
  std::sort(landed.begin(), landed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(landed, expected);
}

TEST(HostEmissionThreadsTest, ABreachOnOneThreadRefusesEveryLaterEmission) {
  HostEmission emission(kBucketEmitNullData);
  std::atomic<bool> breached{false};
  std::atomic<int> accepted_after{0};
  on_threads([&](int t) {
    for (int i = 0; i < 2000; ++i) {
      if (t == 0 && i == 1000) {
        // A null pointer with a nonzero length is the breach; the text recorded for it is the one
        // given to the constructor.
        EXPECT_EQ(host_emit(&emission, nullptr, 3), kHostEmitRefused);
        // Set only after the refused call has returned, so a thread that sees true knows the
        // breach is already recorded.
        breached.store(true);
        // Thread 0 carries on with i from 1001 to 1999 and sees its own store, so at least 999
        // emissions are tried after the breach.
        continue;
      }
      // Must be read before emitting. Read afterwards, it could be true for an emission accepted
      // just before the breach, and the test would fail wrongly.
      const bool after = breached.load();
      const std::uint8_t byte = 1;
      if (host_emit(&emission, &byte, 1) == kHostEmitAccepted && after) accepted_after.fetch_add(1);
    }
  });
  EXPECT_EQ(accepted_after.load(), 0);
  ASSERT_TRUE(emission.error.has_value());
  EXPECT_EQ(emission.error->kind, ErrorKind::ContractViolation);
  EXPECT_EQ(emission.error->message, kBucketEmitNullData);
}

// A list callback whose threads all emit every matching name at once: the names
// repeat, so the adapter refuses the list as out of order, however the threads ran.
struct ThreadedListHost {
  std::vector<std::string> names;

  static std::uint32_t list(void* user, const std::uint8_t*, std::uint64_t, HostEmitV1 emit, void* context,
                            HostErrorV1*) {
    const auto& names = static_cast<ThreadedListHost*>(user)->names;
    // The threads share names without a lock because they only read it, and they are joined before
    // the callback returns, so no emission comes after the call has ended.
    on_threads([&](int) {
      for (const std::string& name : names) {
        emit(context, reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
      }
    });
    return 0;
  }
};

// Starting at 100000 gives each number six digits, so lexical order equals numeric order; with
// plain numbers "p10" would sort before "p9". The list is therefore in strict order by itself, and
// only the repeats break it.
std::vector<std::string> many_names(const std::string& prefix) {
  std::vector<std::string> names;
  for (int i = 0; i < 500; ++i) names.push_back(prefix + std::to_string(100000 + i));
  return names;
}

TEST(HostEmissionThreadsTest, ALocalListEmittingFromFourThreadsAtOnceIsRefusedAsOutOfOrder) {
  // Four threads emit 2000 names of which 500 are distinct, so no interleaving can be strictly
  // increasing. The names all begin with the prefix listed below, which leaves order as the reason
  // for refusal.
  ThreadedListHost host{many_names("branch/pieces/p")};
  LocalAdapterV1 record{};
  record.struct_size = kLocalAdapterSize;
  record.abi_version = kHostAbiVersion;
  record.user_data = &host;
  record.read = [](void*, const std::uint8_t*, std::uint64_t, HostEmitV1, void*, HostErrorV1*) -> std::uint32_t {
    return 2;
  };
  record.list = &ThreadedListHost::list;
  record.commit = [](void*, const std::uint8_t*, std::uint64_t, const LocalOperationV1*, std::uint64_t,
                     std::uint32_t*, HostErrorV1*) -> std::uint32_t { return 1; };
  record.close = [](void*, HostErrorV1*) -> std::uint32_t { return 0; };
  record.counters = [](void*, LocalCounterSnapshotV1*) {};
  record.destroy = [](void*) {};
  auto adapter = make_host_local_adapter(&record);
  ASSERT_TRUE(adapter.has_value());
  const auto prefix = *values::parse_local_name_prefix(std::string_view("branch/pieces/"));
  // Thread timing varies between attempts, but the error must be the same each time.
  for (int attempt = 0; attempt < 5; ++attempt) {
    EXPECT_THAT((*adapter)->list(prefix), FailsWith(ErrorKind::ContractViolation,
                                                     "host local list must emit matching names in strict lexical order"));
  }
}

}  // namespace
}  // namespace quorvel::storage
