#include "owner/local_owner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync_point.h"
#include "support/result_matchers.h"
#include "support/thread_exit_registrations.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using base::Result;
using base::SyncPoints;
using ::testing::ElementsAre;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;

// The owner's state in these tests: a log of what ran, touched only by the owner.
struct Journal {
  std::vector<std::string> entries;
};
using JournalOwner = LocalOwner<Journal>;

constexpr char kStopped[] = "local owner stopped before completing the submitted operation";

class LocalOwnerTest : public ::testing::Test {
 protected:
  void TearDown() override { SyncPoints::instance().reset(); }

  static std::shared_ptr<JournalOwner> spawn(
      std::optional<JournalOwner::FinalOperation> final_operation = std::nullopt) {
    JournalOwner::SpawnParams params;
    params.thread_name = kDatabaseOwnerThreadName;
    params.construct = [] { return Result<Journal>(Journal{}); };
    params.final_operation = std::move(final_operation);
    auto owner = JournalOwner::spawn(std::move(params));
    EXPECT_TRUE(owner.has_value());
    return std::move(*owner);
  }

  static Result<> record(JournalOwner& owner, std::string entry) {
    return owner.run(Lane::kCaller, [entry = std::move(entry)](Journal& journal) -> Result<> {
      journal.entries.push_back(entry);
      return {};
    });
  }

  static std::vector<std::string> entries(JournalOwner& owner) {
    auto copied = owner.run(Lane::kCaller, [](Journal& journal) -> Result<std::vector<std::string>> {
      return journal.entries;
    });
    EXPECT_TRUE(copied.has_value());
    return copied.value_or(std::vector<std::string>{});
  }

  // Opens `latch` once the next job has been queued by some thread.
  // Opens the latch after the next push made by a thread other than `pusher_to_skip`:
  // the push that started an already running job may still be on its way out of
  // owner_push (the owner can run the job before its pusher leaves), and its
  // after-lock point must not stand for the next push.
  static void open_on_next_push(std::latch& latch, std::thread::id pusher_to_skip) {
    auto once = std::make_shared<std::once_flag>();
    SyncPoints::instance().set_callback("LocalOwner::push:after-lock", [&latch, once, pusher_to_skip] {
      if (std::this_thread::get_id() == pusher_to_skip) return;
      std::call_once(*once, [&latch] { latch.count_down(); });
    });
    SyncPoints::instance().enable();
  }
};

TEST_F(LocalOwnerTest, ReturnsTheOperationsValueOrErrorUnchanged) {
  auto owner = spawn();
  auto value = owner->run(Lane::kCaller, [](Journal&) -> Result<int> { return 42; });
  ASSERT_THAT(value, IsOk());
  EXPECT_EQ(*value, 42);
  EXPECT_THAT(owner->run(Lane::kCaller,
                         [](Journal&) -> Result<int> { return base::fail(ErrorKind::Conflict, "mine"); }),
              FailsWith(ErrorKind::Conflict, "mine"));
  // An operation's own error does not affect the owner.
  EXPECT_THAT(record(*owner, "after"), IsOk());
  EXPECT_THAT(owner->close(), IsOk());
}

TEST_F(LocalOwnerTest, SubmittedJobsRunWhileTheirCallerGoesOnAndAnswerWhenAwaited) {
  auto first = spawn();
  auto second = spawn();
  // Both jobs are queued before either is awaited; the first waits until the second
  // has run, which only works because submitting did not wait.
  std::latch second_ran(1);
  auto a = first->submit(Lane::kCaller, [&](Journal& journal) -> Result<int> {
    second_ran.wait();
    journal.entries.push_back("a");
    return 1;
  });
  auto b = second->submit(Lane::kCaller, [&](Journal&) -> Result<int> {
    second_ran.count_down();
    return base::fail(ErrorKind::Conflict, "b");
  });
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_THAT(b->wait(), FailsWith(ErrorKind::Conflict, "b"));
  EXPECT_THAT(a->wait(), ::testing::Optional(1));
  EXPECT_THAT(entries(*first), ElementsAre("a"));

  // Refusals come at once; a job dropped by the close answers when awaited, and a
  // reply dropped unawaited waits for its job first.
  auto nested = first->run(Lane::kCaller, [&](Journal&) -> Result<> {
    auto inner = first->submit(Lane::kCaller, [](Journal&) -> Result<> { return {}; });
    if (inner) return {};
    return base::fail(std::move(inner).error());
  });
  EXPECT_THAT(nested, FailsWith(ErrorKind::ContractViolation, "recursive local-owner entry is refused"));
  { auto unawaited = second->submit(Lane::kCaller, [](Journal&) -> Result<> { return {}; }); }
  std::latch release(1);
  auto busy = first->submit(Lane::kCaller, [&](Journal&) -> Result<> {
    release.wait();
    return {};
  });
  auto dropped = first->submit(Lane::kMaintenance, [](Journal& journal) -> Result<> {
    journal.entries.push_back("never");
    return {};
  });
  ASSERT_THAT(busy, IsOk());
  ASSERT_THAT(dropped, IsOk());
  std::thread closer([&] { EXPECT_THAT(first->close(), IsOk()); });
  EXPECT_THAT(dropped->wait(), FailsWith(ErrorKind::StorageUnavailable, kStopped));
  release.count_down();
  EXPECT_THAT(busy->wait(), IsOk());
  closer.join();
  EXPECT_THAT(first->submit(Lane::kCaller, [](Journal&) -> Result<> { return {}; }),
              FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
}

TEST_F(LocalOwnerTest, KeepsTheFullThreadNameAndGivesTheKernelItsFirst15Bytes) {
  auto owner = spawn();
  auto names = owner->run(Lane::kCaller, [](Journal&) -> Result<std::pair<std::string, std::string>> {
    char kernel[64] = {};
    pthread_getname_np(pthread_self(), kernel, sizeof kernel);
    return std::pair{std::string(current_thread_name()), std::string(kernel)};
  });
  ASSERT_THAT(names, IsOk());
  EXPECT_EQ(names->first, "quorvel_runtime-database-owner");
  EXPECT_EQ(names->second, "quorvel_runtime");
  EXPECT_EQ(owner->thread_name(), "quorvel_runtime-database-owner");
}

// The owner thread keeps its name and its queue state without a thread-local that
// has a destructor, whose registration the C runtime aborts the process over when
// it has no memory for it.
TEST_F(LocalOwnerTest, TheOwnerThreadRegistersNoThreadExitDestructor) {
  auto owner = spawn();
  auto seen = owner->run(Lane::kCaller, [](Journal&) -> Result<std::pair<std::uint64_t, bool>> {
    const bool adopted = current_owner_shared() != nullptr;
    return std::pair{testing::this_thread_exit_registrations(), adopted};
  });
  ASSERT_THAT(seen, IsOk());
  EXPECT_EQ(seen->first, 0u);
  EXPECT_TRUE(seen->second);
  EXPECT_EQ(current_owner_shared(), nullptr);
}

TEST_F(LocalOwnerTest, ConstructionFailuresReachTheSpawner) {
  JournalOwner::SpawnParams failing;
  failing.thread_name = kConnectionOwnerThreadName;
  failing.construct = [] { return Result<Journal>(base::fail(ErrorKind::Integrity, "bad header")); };
  EXPECT_THAT(JournalOwner::spawn(std::move(failing)), FailsWith(ErrorKind::Integrity, "bad header"));

  JournalOwner::SpawnParams throwing;
  throwing.thread_name = kConnectionOwnerThreadName;
  throwing.construct = []() -> Result<Journal> { throw std::runtime_error("boom"); };
  EXPECT_THAT(JournalOwner::spawn(std::move(throwing)),
              FailsWith(ErrorKind::InternalFailure, "local owner stopped during construction"));

  // A failed allocation is no fault of the owner: it is reported as running out of
  // memory, and the next owner starts.
  JournalOwner::SpawnParams out_of_memory;
  out_of_memory.thread_name = kConnectionOwnerThreadName;
  out_of_memory.construct = []() -> Result<Journal> { throw std::bad_alloc(); };
  EXPECT_THAT(JournalOwner::spawn(std::move(out_of_memory)),
              FailsWith(ErrorKind::InternalFailure, std::string(base::kOutOfMemoryMessage)));
  auto owner = spawn();
  EXPECT_THAT(owner->close(), IsOk());
}

TEST_F(LocalOwnerTest, ManySubmittersEachGetEveryReplyInTheirOwnOrder) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  auto owner = spawn();
  std::vector<std::thread> submitters;
  std::atomic<int> replies{0};
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto echoed = owner->run(Lane::kCaller, [t, i](Journal& journal) -> Result<int> {
          journal.entries.push_back(std::to_string(t) + ":" + std::to_string(i));
          return i;
        });
        if (echoed && *echoed == i) replies.fetch_add(1);
      }
    });
  }
  for (auto& submitter : submitters) submitter.join();
  EXPECT_EQ(replies.load(), kThreads * kCalls);
  std::vector<int> next(kThreads, 0);
  auto log = entries(*owner);
  ASSERT_EQ(log.size(), static_cast<size_t>(kThreads * kCalls));
  for (const auto& entry : log) {
    const int t = std::stoi(entry.substr(0, entry.find(':')));
    EXPECT_EQ(std::stoi(entry.substr(entry.find(':') + 1)), next[t]++) << entry;
  }
}

TEST_F(LocalOwnerTest, EntryAndCloseFromInsideAJobAreRefusedWithoutDeadlock) {
  auto owner = spawn();
  JournalOwner* self = owner.get();
  auto inner = owner->run(Lane::kCaller, [self](Journal&) -> Result<std::pair<Result<int>, Result<>>> {
    auto nested = self->run(Lane::kCaller, [](Journal&) -> Result<int> { return 1; });
    return std::pair{nested, self->close()};
  });
  ASSERT_THAT(inner, IsOk());
  EXPECT_THAT(inner->first, FailsWith(ErrorKind::ContractViolation, "recursive local-owner entry is refused"));
  EXPECT_THAT(inner->second, FailsWith(ErrorKind::ContractViolation, "local owner cannot join itself"));
  EXPECT_THAT(owner->submit_maintenance([](Journal&) {}),
              FailsWith(ErrorKind::ContractViolation,
                        "internal maintenance submission requires the local owner"));
  EXPECT_THAT(owner->close(), IsOk());
}

// A hint that a job is coming is only a hint: with or without a job after it, from
// other threads or the owner's own, before and after close, every job still runs
// once and in order, and nothing hangs.
TEST_F(LocalOwnerTest, JobHintsNeverChangeWhatRuns) {
  auto owner = spawn();
  JournalOwner* self = owner.get();
  owner->expect_job();  // no job follows for a while: the owner spins, then sleeps
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        owner->expect_job();
        EXPECT_THAT(record(*owner, std::to_string(t) + ":" + std::to_string(i)), IsOk());
        if (i % 10 == 0) owner->expect_job();  // a hint without a job
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(owner->run(Lane::kCaller,
                         [self](Journal&) -> Result<> {
                           self->expect_job();
                           return {};
                         }),
              IsOk());
  auto log = entries(*owner);
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kThreads * kCalls));
  std::vector<int> next(kThreads, 0);
  for (const auto& entry : log) {
    const int t = std::stoi(entry.substr(0, entry.find(':')));
    EXPECT_EQ(std::stoi(entry.substr(entry.find(':') + 1)), next[t]++) << entry;
  }
  EXPECT_THAT(owner->close(), IsOk());
  owner->expect_job();
  EXPECT_THAT(record(*owner, "late"), FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
}

TEST_F(LocalOwnerTest, MaintenanceRunsOnlyWhenTheCallerQueueIsEmpty) {
  auto owner = spawn();
  JournalOwner* self = owner.get();
  std::latch first_running(1);
  std::latch second_queued(1);
  std::latch maintenance_ran(1);
  // The first job queues maintenance, then waits until a caller job is queued too.
  std::thread first([&] {
    EXPECT_THAT(owner->run(Lane::kCaller,
                           [&](Journal& journal) -> Result<> {
                             journal.entries.push_back("first");
                             EXPECT_THAT(self->submit_maintenance([&](Journal& j) {
                                           j.entries.push_back("maintenance");
                                           maintenance_ran.count_down();
                                         }),
                                         IsOk());
                             first_running.count_down();
                             second_queued.wait();
                             return {};
                           }),
                IsOk());
  });
  first_running.wait();
  open_on_next_push(second_queued, first.get_id());
  EXPECT_THAT(record(*owner, "second"), IsOk());
  first.join();
  // Reading the journal is itself a caller job and would go ahead of the
  // maintenance, so wait for the maintenance before reading.
  maintenance_ran.wait();
  EXPECT_THAT(entries(*owner), ElementsAre("first", "second", "maintenance"));
}

TEST_F(LocalOwnerTest, CloseRunsQueuedCallerJobsThenTheFinalJobAndDropsMaintenance) {
  auto owner = spawn();
  JournalOwner* self = owner.get();
  std::latch first_running(1);
  std::latch queued(1);
  std::latch close_stopped(1);
  std::vector<std::string> seen;
  std::thread first([&] {
    EXPECT_THAT(owner->run(Lane::kCaller,
                           [&](Journal& journal) -> Result<> {
                             journal.entries.push_back("first");
                             EXPECT_THAT(self->submit_maintenance(
                                             [](Journal& j) { j.entries.push_back("maintenance"); }),
                                         IsOk());
                             first_running.count_down();
                             close_stopped.wait();
                             return {};
                           }),
                IsOk());
  });
  first_running.wait();
  open_on_next_push(queued, first.get_id());
  std::thread second([&] { EXPECT_THAT(record(*owner, "second"), IsOk()); });
  queued.wait();
  SyncPoints::instance().set_callback("LocalOwner::close:after-stop",
                                      [&] { close_stopped.count_down(); });
  auto closed = owner->close_with([&seen](Journal& journal) -> Result<> {
    seen = journal.entries;
    return base::fail(ErrorKind::Conflict, "final result");
  });
  EXPECT_THAT(closed, FailsWith(ErrorKind::Conflict, "final result"));
  first.join();
  second.join();
  EXPECT_THAT(seen, ElementsAre("first", "second"));
  EXPECT_THAT(owner->close(), IsOk());
  EXPECT_THAT(record(*owner, "late"), FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
  EXPECT_THAT(owner->post_maintenance([](Journal&) {}),
              FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
}

TEST_F(LocalOwnerTest, SubmissionThatLosesTheRaceWithCloseIsRefusedNotHung) {
  auto owner = spawn();
  // The submitter passes the recursion check, then close stops the owner before
  // the submitter takes the lock.
  SyncPoints::instance().load_dependencies(
      {{"LocalOwner::close:after-stop", "LocalOwner::push:before-lock"}});
  SyncPoints::instance().enable();
  std::thread submitter([&] {
    EXPECT_THAT(record(*owner, "late"), FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
  });
  EXPECT_THAT(owner->close(), IsOk());
  submitter.join();
}

TEST_F(LocalOwnerTest, SubmissionsRacingCloseEitherRunBeforeTheFinalJobOrAreRefused) {
  constexpr int kThreads = 6;
  std::vector<std::string> at_close;
  auto owner = spawn();
  // Close starts only once some submission has been queued.
  SyncPoints::instance().load_dependencies({{"LocalOwner::push:after-lock", "test:close"}});
  SyncPoints::instance().enable();
  std::vector<std::thread> submitters;
  std::atomic<int> accepted{0};
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        auto done = record(*owner, std::to_string(t) + ":" + std::to_string(i));
        if (!done) {
          EXPECT_THAT(done, FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
          return;
        }
        accepted.fetch_add(1);
      }
    });
  }
  QV_SYNC_POINT("test:close");
  EXPECT_THAT(owner->close_with([&at_close](Journal& journal) -> Result<> {
    at_close = journal.entries;
    return {};
  }),
              IsOk());
  for (auto& submitter : submitters) submitter.join();
  EXPECT_GE(accepted.load(), 1);
  EXPECT_EQ(at_close.size(), static_cast<size_t>(accepted.load()));
}

TEST_F(LocalOwnerTest, APanickingJobEndsTheOwnerAndAnswersEveryWaiter) {
  auto owner = spawn();
  std::latch waiter_queued(1);
  std::latch first_running(1);
  std::thread panicking([&] {
    EXPECT_THAT(owner->run(Lane::kCaller,
                           [&](Journal&) -> Result<> {
                             first_running.count_down();
                             waiter_queued.wait();
                             throw std::runtime_error("job failed");
                           }),
                FailsWith(ErrorKind::InternalFailure, "local owner operation panicked"));
  });
  first_running.wait();
  open_on_next_push(waiter_queued, panicking.get_id());
  EXPECT_TRUE(owner->accepts_jobs());
  EXPECT_THAT(record(*owner, "waiting"), FailsWith(ErrorKind::StorageUnavailable, kStopped));
  panicking.join();
  EXPECT_THAT(record(*owner, "later"), FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
  // Ended but not yet joined: it takes no job, and its close has the panic to report.
  EXPECT_FALSE(owner->accepts_jobs());
  EXPECT_TRUE(owner->has_thread());
  EXPECT_THAT(owner->close(),
              FailsWith(ErrorKind::InternalFailure, "local owner terminated after an internal panic"));
  EXPECT_FALSE(owner->has_thread());
  EXPECT_THAT(owner->close(), IsOk());
}

TEST_F(LocalOwnerTest, DroppingTheLastHandleOnTheOwnerThreadDoesNotBlock) {
  auto owner = spawn([](Journal&) -> Result<> { return {}; });
  // The test's own point waits until the owner thread has passed its last one, so
  // the detached thread is done with the sync points before the test ends.
  SyncPoints::instance().load_dependencies({{"LocalOwner::thread:end", "LocalOwnerTest:thread-ended"}});
  SyncPoints::instance().enable();
  std::latch handle_dropped(1);
  ASSERT_THAT(owner->post_maintenance([&handle_dropped, keep = owner](Journal&) { handle_dropped.wait(); }),
              IsOk());
  owner.reset();  // the queued job now holds the last handle
  handle_dropped.count_down();
  SyncPoints::instance().process("LocalOwnerTest:thread-ended");  // the owner thread ended
}

TEST_F(LocalOwnerTest, ReleasingTheLastHandleRunsQueuedWorkAndTheFinalJob) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto owner = spawn([finished](Journal& journal) -> Result<> {
    finished->store(journal.entries.size() == 1);
    return {};
  });
  EXPECT_THAT(record(*owner, "one"), IsOk());
  owner.reset();
  EXPECT_TRUE(finished->load());
}

}  // namespace
}  // namespace quorvel::owner
