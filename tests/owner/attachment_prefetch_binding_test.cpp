/*
 * Exercises bind_prefetch_runtime, which turns a reader, optional prefetch options and an owner
 * handle into a sparse state. Without options it builds a plain state; with them it draws an
 * identity from a process-wide counter and passes a request, including a poster and a submitter,
 * to an install function. The tests supply that function to see the request, and use reference
 * counts to tell who still holds the owner or the reader. Identities are compared with a counter
 * value read beforehand, because the counter lives on from test to test.
 */
#include "owner/prefetch_binding.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <thread>

#include "support/fake_prefetch_runtime.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;

// Exists to be passed around: the tests compare its pointer and its use count and never look at a
// page it returns.
class FakeReader : public SparseRemoteReader {
 public:
  base::Result<capture::SparsePage> read_pinned_page(branch::BranchAccess&, const branch::BasePiece&,
                                                     std::uint64_t, const values::Digest&) override {
    return capture::SparsePage{};
  }
};

using FakeRuntime = quorvel::testing::FakePrefetchRuntime;

// The target is the value a test can follow, from these options into the request that reaches the
// installer.
PrefetchOptions options_with_target(std::uint64_t target) {
  PrefetchOptions options;
  options.record.flags = 2;  // background prefetch
  options.record.background_target = target;
  return options;
}

// An installer that keeps what it was given and builds a state with a runtime.
struct RecordingInstaller {
  // Held through a shared_ptr because function() hands out a callable with its own copy of the
  // handle; the test and the callable thus see the same slot. An empty optional inside means the
  // installer was never called.
  std::shared_ptr<std::optional<SparseInstallRequest>> seen = std::make_shared<std::optional<SparseInstallRequest>>();
  SparseInstallPrefetch function() {
    return [seen = seen](SparseInstallRequest request) -> base::Result<SparseState> {
      SparseState state;
      state.reader = request.reader;
      state.runtime = std::make_shared<FakeRuntime>();
      state.deferral = capture::PrefetchDeferral::idle;
      // The request is moved only after its reader has been copied into the state.
      seen->emplace(std::move(request));
      return state;
    };
  }
};

// Restores the process-wide counter after a test that moves it by hand.
class CounterRestore {
 public:
  CounterRestore() : saved_(prefetch_runtime_identity_counter().load()) {}
  ~CounterRestore() { prefetch_runtime_identity_counter().store(saved_); }

 private:
  std::uint64_t saved_;
};

// An installer is supplied, yet it must stay uncalled and the counter must not move. A use count
// of 1 shows that the plain state keeps no handle on the owner.
TEST(AttachmentPrefetchBindingTest, WithoutOptionsBuildsThePlainStateAndDrawsNoIdentity) {
  auto owner = std::make_shared<OwnerShared>();
  auto reader = std::make_shared<FakeReader>();
  const std::uint64_t before = prefetch_runtime_identity_counter().load();
  RecordingInstaller installer;
  auto state = bind_prefetch_runtime(reader, {}, std::nullopt, owner, true, installer.function());
  ASSERT_THAT(state, IsOk());
  EXPECT_EQ(state->reader, reader);
  EXPECT_EQ(state->runtime, nullptr);
  EXPECT_EQ(state->deferral, capture::PrefetchDeferral::not_applicable);
  EXPECT_EQ(prefetch_runtime_identity_counter().load(), before);
  EXPECT_FALSE(installer.seen->has_value());
  EXPECT_EQ(owner.use_count(), 1);
}

TEST(AttachmentPrefetchBindingTest, WithOptionsHandsTheInstallationTwoSharesOfOneOwnerHolder) {
  auto owner = std::make_shared<OwnerShared>();
  auto reader = std::make_shared<FakeReader>();
  RecordingInstaller installer;
  const std::uint64_t before = prefetch_runtime_identity_counter().load();
  auto state = bind_prefetch_runtime(reader, {}, options_with_target(4), owner, true, installer.function());
  ASSERT_THAT(state, IsOk());
  EXPECT_NE(state->runtime, nullptr);
  ASSERT_TRUE(installer.seen->has_value());
  SparseInstallRequest& request = **installer.seen;
  // The counter holds the last identity handed out, so the next one is one higher: a counter at 7
  // gives 8.
  EXPECT_EQ(request.identity, before + 1);
  EXPECT_EQ(request.options.record.background_target, 4u);
  EXPECT_TRUE(request.replay);
  EXPECT_EQ(request.reader, reader);
  // Both interfaces share one holder, which holds the owner handle once.
  EXPECT_EQ(request.poster.host(), request.submitter.host());
  EXPECT_EQ(request.poster.host()->owner(), owner);
  // One count is the test's own handle and the other belongs to the shared holder. The stored
  // request keeps that holder alive, so resetting it below brings the count back to 1.
  EXPECT_EQ(owner.use_count(), 2);
  // The poster works from a thread other than the owner's; the submitter refuses it.
  bool ran = false;
  // Posting only queues the task; nothing here drains the maintenance queue, so ran stays false.
  EXPECT_THAT(request.poster.post([&](void*) { ran = true; }), IsOk());
  EXPECT_EQ(owner->maintenance_queue.size(), 1u);
  EXPECT_THAT(request.submitter.submit([](void*) {}),
              FailsWith(ErrorKind::ContractViolation, "internal maintenance submission requires the local owner"));
  EXPECT_FALSE(ran);
  // The owner handle goes with the last share of the holder.
  installer.seen->reset();
  EXPECT_EQ(owner.use_count(), 1);
}

TEST(AttachmentPrefetchBindingTest, ConcurrentBindingsGetConsecutiveIdentities) {
  auto owner = std::make_shared<OwnerShared>();
  const std::uint64_t before = prefetch_runtime_identity_counter().load();
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  // Each thread writes to its own variable, and both are read after the joins, so the results need
  // no lock.
  auto bind_into = [&](std::uint64_t* out) {
    SparseInstallPrefetch install = [out](SparseInstallRequest request) -> base::Result<SparseState> {
      *out = request.identity;
      return SparseState{};
    };
    auto state = bind_prefetch_runtime(std::make_shared<FakeReader>(), {}, options_with_target(1), owner, false, install);
    EXPECT_TRUE(state.has_value());
  };
  std::thread a(bind_into, &first);
  std::thread b(bind_into, &second);
  a.join();
  b.join();
  EXPECT_NE(first, second);
  // Either thread may draw first, so the smaller and larger values are compared. Starting from 7,
  // the pair must be 8 and 9 in some order; a lost update would give 8 twice.
  EXPECT_EQ(std::min(first, second), before + 1);
  EXPECT_EQ(std::max(first, second), before + 2);
}

// At the maximum value the draw must fail instead of wrapping to 0, and must leave the counter
// where it is. The use counts of 1 show that the failed call kept neither the owner nor the
// reader.
TEST(AttachmentPrefetchBindingTest, ExhaustedIdentitiesFailAndReleaseTheOwnerHandle) {
  CounterRestore restore;
  auto owner = std::make_shared<OwnerShared>();
  auto reader = std::make_shared<FakeReader>();
  prefetch_runtime_identity_counter().store(std::numeric_limits<std::uint64_t>::max());
  RecordingInstaller installer;
  EXPECT_THAT(bind_prefetch_runtime(reader, {}, options_with_target(1), owner, false, installer.function()),
              FailsWith(ErrorKind::InternalFailure, "prefetch runtime identity space is exhausted"));
  EXPECT_EQ(owner.use_count(), 1);
  EXPECT_EQ(reader.use_count(), 1);
  EXPECT_FALSE(installer.seen->has_value());
  EXPECT_EQ(prefetch_runtime_identity_counter().load(), std::numeric_limits<std::uint64_t>::max());
}

// The owner is needed only when options are given; its absence is reported before the installer is
// called.
TEST(AttachmentPrefetchBindingTest, WithOptionsButNoOwnerNothingIsInstalled) {
  RecordingInstaller installer;
  EXPECT_THAT(bind_prefetch_runtime(std::make_shared<FakeReader>(), {}, options_with_target(1), nullptr, false,
                                    installer.function()),
              FailsWith(ErrorKind::InternalFailure, "prefetch runtime requires a local owner"));
  EXPECT_FALSE(installer.seen->has_value());
}

TEST(AttachmentPrefetchBindingTest, TheLastIdentityBeforeExhaustionIsHandedOut) {
  // Must come before the store, since it saves the counter in its constructor and puts it back
  // when the test ends.
  CounterRestore restore;
  prefetch_runtime_identity_counter().store(std::numeric_limits<std::uint64_t>::max() - 1);
  // From max - 1 the draw returns max, which is still a valid identity. Only the following draw
  // fails.
  EXPECT_EQ(draw_prefetch_runtime_identity().value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_THAT(draw_prefetch_runtime_identity(),
              FailsWith(ErrorKind::InternalFailure, "prefetch runtime identity space is exhausted"));
}

}  // namespace
}  // namespace quorvel::owner
