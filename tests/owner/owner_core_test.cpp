#include "owner/owner_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync_point.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using base::SyncPoints;
using quorvel::testing::IsOk;

class ReplySlotTest : public ::testing::Test {
 protected:
  void TearDown() override { SyncPoints::instance().reset(); }
};

// How a reply reaches its receiver, with and without a spin first: a value sent
// before or after the receiver looks, and a sender dropped unsent.
TEST_F(ReplySlotTest, DeliversTheValueOrNothingWhateverTheOrder) {
  struct Case {
    const char* name;
    bool send;
    bool before_receive;
    bool spin;
  };
  const Case cases[] = {
      {"sent first, no spin", true, true, false},   {"sent first, spin", true, true, true},
      {"sent later, no spin", true, false, false},  {"sent later, spin", true, false, true},
      {"dropped first", false, true, false},        {"dropped later, no spin", false, false, false},
      {"dropped later, spin", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpinBudget budget(std::chrono::microseconds(1), std::chrono::microseconds(2));
    ReplySlot<std::string> slot;
    std::optional<ReplySlot<std::string>::Sender> sender(slot.sender());
    auto settle = [&] {
      if (c.send) sender->send("answer");
      sender.reset();
    };
    std::optional<std::string> received;
    if (c.before_receive) {
      settle();
      received = slot.receive(c.spin ? &budget : nullptr);
    } else {
      std::thread other(settle);
      received = slot.receive(c.spin ? &budget : nullptr);
      other.join();
    }
    if (c.send) {
      ASSERT_TRUE(received.has_value());
      EXPECT_EQ(*received, "answer");
    } else {
      EXPECT_FALSE(received.has_value());
    }
  }
}

// A receiver sleeps only when its reply is not there yet, and the sender wakes it.
TEST_F(ReplySlotTest, TheReceiverSleepsOnlyForAReplyNotYetSent) {
  std::atomic<int> sleeps{0};
  SyncPoints::instance().set_callback("ReplySlot::receive:sleeping", [&] { sleeps.fetch_add(1); });
  SyncPoints::instance().load_dependencies({{"ReplySlot::receive:sleeping", "test:send"}});
  SyncPoints::instance().enable();

  ReplySlot<int> ready;
  auto sent_first = ready.sender();
  sent_first.send(1);
  EXPECT_EQ(ready.receive(nullptr), 1);
  EXPECT_EQ(sleeps.load(), 0);

  ReplySlot<int> waited;
  std::thread sender([s = waited.sender()]() mutable {
    SyncPoints::instance().process("test:send");  // the receiver is about to sleep
    s.send(2);
  });
  EXPECT_EQ(waited.receive(nullptr), 2);
  sender.join();
  EXPECT_EQ(sleeps.load(), 1);
}

// A slot that handed out its sender is not destroyed before the sender settled it,
// even when nobody receives.
TEST_F(ReplySlotTest, DestroyingASlotWaitsForItsSender) {
  std::atomic<bool> sender_done{false};
  std::thread holder;
  {
    ReplySlot<int> slot;
    std::latch taken(1);
    holder = std::thread([&, s = slot.sender()]() mutable {
      taken.count_down();
      sender_done.store(true);
      s.send(7);
    });
    taken.wait();
  }
  EXPECT_TRUE(sender_done.load());
  holder.join();
}

class OwnerCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = std::make_shared<OwnerShared>();
    worker_.emplace(shared_, std::thread([this] {
                      owner_thread_begin(*shared_, "quorvel_runtime-database-owner");
                      (void)owner_serve(*shared_, &log_);
                    }));
  }
  void TearDown() override {
    EXPECT_THAT(worker_->close(std::nullopt), IsOk());
    SyncPoints::instance().reset();
  }

  // Runs a job that logs `marker` and returns once the owner, with nothing left to
  // do after it, is about to sleep (it holds its lock until it does).
  void run_until_asleep(const std::string& marker) {
    auto asleep = std::make_shared<std::latch>(1);
    auto once = std::make_shared<std::once_flag>();
    SyncPoints::instance().set_callback("LocalOwner::serve:sleeping", [this, marker, asleep, once] {
      if (!log_.empty() && log_.back() == marker)
        std::call_once(*once, [&] { asleep->count_down(); });
    });
    SyncPoints::instance().enable();
    run(marker);
    asleep->wait();
    SyncPoints::instance().reset();
  }

  // Queues a job that appends `entry` to the owner's log and waits for it.
  void run(const std::string& entry) {
    ReplySlot<bool> slot;
    ASSERT_THAT(owner_push(*shared_, Lane::kCaller,
                           [entry, sender = slot.sender()](void* state) mutable {
                             static_cast<std::vector<std::string>*>(state)->push_back(entry);
                             sender.send(true);
                           }),
                IsOk());
    EXPECT_EQ(slot.receive(&shared_->reply_spin), true);
  }

  std::shared_ptr<OwnerShared> shared_;
  std::vector<std::string> log_;  // touched only on the owner thread
  std::optional<OwnerThread> worker_;
};

// Jobs queued while the owner runs a job, and hints given meanwhile, wake nothing.
TEST_F(OwnerCoreTest, AJobForARunningOwnerWakesNothing) {
  std::latch running(1);
  std::latch release(1);
  ReplySlot<bool> first;
  ASSERT_THAT(owner_push(*shared_, Lane::kCaller,
                         [&, sender = first.sender()](void*) mutable {
                           running.count_down();
                           release.wait();
                           sender.send(true);
                         }),
              IsOk());
  running.wait();
  const std::uint64_t wakes = shared_->wakes.load();
  std::vector<std::unique_ptr<ReplySlot<bool>>> replies;
  for (int i = 0; i < 3; ++i) {
    owner_expect_job(*shared_);
    replies.push_back(std::make_unique<ReplySlot<bool>>());
    ASSERT_THAT(owner_push(*shared_, Lane::kCaller,
                           [i, sender = replies.back()->sender()](void* state) mutable {
                             static_cast<std::vector<std::string>*>(state)->push_back(std::to_string(i));
                             sender.send(true);
                           }),
                IsOk());
  }
  EXPECT_EQ(shared_->wakes.load(), wakes);
  release.count_down();
  EXPECT_EQ(first.receive(nullptr), true);
  for (auto& reply : replies) EXPECT_EQ(reply->receive(nullptr), true);
  run("last");
  EXPECT_EQ(log_, (std::vector<std::string>{"0", "1", "2", "last"}));
}

// A job or a hint for a sleeping owner wakes it once; the hint's owner then takes
// the job that follows.
TEST_F(OwnerCoreTest, AJobOrAHintForASleepingOwnerWakesItOnce) {
  run_until_asleep("before job");
  std::uint64_t wakes = shared_->wakes.load();
  run("woken");
  EXPECT_EQ(shared_->wakes.load(), wakes + 1);

  run_until_asleep("before hint");
  wakes = shared_->wakes.load();
  owner_expect_job(*shared_);
  EXPECT_EQ(shared_->wakes.load(), wakes + 1);
  run("after hint");
  EXPECT_EQ(log_, (std::vector<std::string>{"before job", "woken", "before hint", "after hint"}));
}

}  // namespace
}  // namespace quorvel::owner
