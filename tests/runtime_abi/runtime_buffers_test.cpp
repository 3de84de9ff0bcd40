/*
 * Drives the release exports of four token registries (buffers, sync outcomes, prepared syncs and
 * prepared rebases) with live, zero, repeated, unissued and foreign tokens, and with a poisoned
 * registry lock. A table pairs each export with a function that registers one entry, so a single
 * loop covers the four kinds. The other tests look at buffer registration itself: empty input,
 * memory that must not be copied, and many threads at once. The registries are shared by the whole
 * process, so tests that poison a lock do it in a child process. An error's message is itself a
 * registered buffer, which matters wherever the buffer registry is counted or poisoned.
 */
#include "runtime_abi/runtime_buffers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/runtime_abi.h"
#include "runtime_abi/error_record_support.h"
#include "runtime_abi/token_registries.h"
#include "support/result_matchers.h"

namespace quorvel::runtime_abi {
namespace {

using base::ErrorKind;
using quorvel::testing::buffer_text;
using quorvel::testing::IsOk;
using quorvel::testing::is_reset_record;
using quorvel::testing::take_error_message;

using ReleaseExport = uint32_t (*)(uint64_t, ErrorV1*);

// One row per token kind. `unknown` is the message that goes with code 18 for a token the registry
// does not hold, and `poisoned` the one that goes with code 1 when its lock is poisoned.
struct ReleaseCase {
  const char* name;
  ReleaseExport release;
  uint64_t (*register_one)();
  const char* unknown;
  const char* poisoned;
};

// The text must not be empty: empty bytes get token 0, which a release accepts as a no-op, so the
// second release would not be refused.
uint64_t register_buffer() { return register_runtime_text("rows").value().token; }
// The null pointer is enough here, as the release tests need an entry to remove and not a working
// outcome.
uint64_t register_outcome() {
  return sync_outcome_registry().register_entry(SyncOutcomeEntry{nullptr, 1}).value();
}
uint64_t register_prepared() {
  return prepared_sync_registry().register_entry(PreparedSyncEntry{nullptr, 1}).value();
}
uint64_t register_rebase() {
  return prepared_rebase_registry().register_entry(PreparedRebaseEntry{nullptr, 1}).value();
}

const ReleaseCase kReleases[] = {
    {"buffer", quorvel_runtime_buffer_release_v1, register_buffer,
     "buffer token is invalid or released", "buffer registry lock is poisoned"},
    {"outcome", quorvel_runtime_outcome_release_v1, register_outcome,
     "sync-outcome token is invalid or released", "sync-outcome registry lock is poisoned"},
    {"prepared", quorvel_runtime_prepared_release_v1, register_prepared,
     "prepared-sync token is invalid or released", "prepared-sync registry lock is poisoned"},
    {"rebase", quorvel_runtime_rebase_release_v1, register_rebase,
     "prepared-rebase token is invalid or released", "prepared-rebase registry lock is poisoned"},
};

// Picks the lock by the row's name, and a name without a branch falls through to the
// prepared-rebase lock. A new row in `kReleases` therefore needs its own branch here, or the test
// would poison the wrong registry.
base::PoisonableMutex& registry_mutex(const ReleaseCase& c) {
  const std::string name = c.name;
  if (name == "buffer") return buffer_registry().mutex_for_testing();
  if (name == "outcome") return sync_outcome_registry().mutex_for_testing();
  if (name == "prepared") return prepared_sync_registry().mutex_for_testing();
  return prepared_rebase_registry().mutex_for_testing();
}

// Fills every byte with a nonzero pattern, so a record that reads as reset afterwards must have
// been written by the call.
ErrorV1 scribbled_record() {
  ErrorV1 record;
  std::memset(&record, 0x5C, sizeof record);
  return record;
}

TEST(RuntimeBufferTest, EmptyBytesGiveTheEmptyBufferAndDrawNoToken) {
  // Read before and after the registration: an unchanged counter shows that no token was drawn.
  const std::uint64_t next = identifier_counter_for_testing();
  auto buffer = register_runtime_buffer({});
  ASSERT_THAT(buffer, IsOk());
  EXPECT_EQ(buffer->token, 0u);
  EXPECT_EQ(buffer->data, nullptr);
  EXPECT_EQ(buffer->length, 0u);
  EXPECT_EQ(identifier_counter_for_testing(), next);
}

TEST(RuntimeBufferTest, RegisteredBlockHasExactlyItsLength) {
  std::vector<std::uint8_t> bytes = {'T', 'R', 'R', '2', 0, 7};
  // Gives the vector room for at least 4096 bytes while it holds 6, so the capacity check below
  // fails if the spare room is carried into the registry.
  bytes.reserve(4096);
  auto buffer = register_runtime_buffer(std::move(bytes));
  ASSERT_THAT(buffer, IsOk());
  EXPECT_NE(buffer->token, 0u);
  EXPECT_EQ(buffer->length, 6u);
  // The explicit length 6 keeps the embedded zero byte; without it the expected string would stop
  // after "TRR2".
  EXPECT_EQ(buffer_text(*buffer), std::string("TRR2\0\7", 6));
  ASSERT_THAT(buffer_registry().inspect_for_testing(buffer->token,
                                                    [&](const BufferBlock& block) {
                                                      EXPECT_EQ(block.capacity(), 6u);
                                                      EXPECT_EQ(block.data(), buffer->data);
                                                    }),
              IsOk());
  ErrorV1 error;
  EXPECT_EQ(quorvel_runtime_buffer_release_v1(buffer->token, &error), 0u);
}

TEST(RuntimeBufferTest, RegisteredByteBlockStaysWhereItIs) {
  EXPECT_EQ(register_runtime_block(base::ByteBlock()).value().token, 0u);
  auto* bytes = static_cast<std::uint8_t*>(std::malloc(5));
  ASSERT_NE(bytes, nullptr);
  std::memcpy(bytes, "TRR2\x01", 5);
  // The block takes over the malloc'd memory here, so the test does not free `bytes` itself.
  auto buffer = register_runtime_block(base::ByteBlock::adopt(bytes, 5));
  ASSERT_THAT(buffer, IsOk());
  EXPECT_NE(buffer->token, 0u);
  EXPECT_EQ(buffer->data, bytes) << "the block is registered without a copy";
  EXPECT_EQ(buffer_text(*buffer), std::string("TRR2\x01", 5));
  ASSERT_THAT(buffer_registry().inspect_for_testing(buffer->token,
                                                    [&](const BufferBlock& block) {
                                                      EXPECT_EQ(block.capacity(), 5u);
                                                      EXPECT_EQ(block.data(), bytes);
                                                    }),
              IsOk());
  ErrorV1 error;
  EXPECT_EQ(quorvel_runtime_buffer_release_v1(buffer->token, &error), 0u);
}

TEST(RuntimeBufferTest, ReleaseExportsFollowOneProcedure) {
  for (const ReleaseCase& c : kReleases) {
    SCOPED_TRACE(c.name);
    // Token 0 is a no-op that leaves the record reset.
    ErrorV1 error = scribbled_record();
    EXPECT_EQ(c.release(0, &error), 0u);
    EXPECT_TRUE(is_reset_record(error));

    const uint64_t token = c.register_one();
    // Scribbled again, so the reset is checked for a real release as well as for token 0.
    error = scribbled_record();
    EXPECT_EQ(c.release(token, &error), 0u);
    EXPECT_TRUE(is_reset_record(error));

    // A second release of the same token.
    EXPECT_EQ(c.release(token, &error), 18u);
    // The code is returned and also stored in the record, and both must agree.
    EXPECT_EQ(error.code, 18u);
    EXPECT_EQ(take_error_message(error), c.unknown);

    // A token that was never issued.
    EXPECT_EQ(c.release(identifier_counter_for_testing() + 1000, &error), 18u);
    EXPECT_EQ(take_error_message(error), c.unknown);

    // A null record: the code still comes back.
    EXPECT_EQ(c.release(token, nullptr), 18u);
  }
}

// This holds only while token values differ between kinds: if an outcome and a buffer could share
// a number, the buffer export would release an unrelated buffer instead of refusing.
TEST(RuntimeBufferTest, TokensOfAnotherKindAreUnknown) {
  const uint64_t outcome = register_outcome();
  ErrorV1 error;
  EXPECT_EQ(quorvel_runtime_buffer_release_v1(outcome, &error), 18u);
  EXPECT_EQ(take_error_message(error), "buffer token is invalid or released");
  // The outcome was not touched by the refused release.
  EXPECT_EQ(quorvel_runtime_outcome_release_v1(outcome, &error), 0u);

  const uint64_t buffer = register_buffer();
  EXPECT_EQ(quorvel_runtime_rebase_release_v1(buffer, &error), 18u);
  EXPECT_EQ(take_error_message(error), "prepared-rebase token is invalid or released");
  EXPECT_EQ(quorvel_runtime_buffer_release_v1(buffer, &error), 0u);
}

TEST(RuntimeBufferTest, ReleaseRuntimeBuffersSkipsZeroAndUnknownTokens) {
  auto a = register_runtime_text("first");
  auto b = register_runtime_text("second");
  ASSERT_TRUE(a && b);
  const std::size_t before = buffer_registry().size().value();
  // Of these five values only two name a live buffer. The last repeats `a->token`, which is
  // already released when it is reached.
  const std::uint64_t tokens[] = {0, a->token, identifier_counter_for_testing() + 1000, b->token,
                                  a->token};
  release_runtime_buffers(tokens);
  // Compared before the refused release below, because the message of a refusal is registered as a
  // buffer too and would change the count.
  EXPECT_EQ(buffer_registry().size().value(), before - 2);
  ErrorV1 error;
  EXPECT_EQ(quorvel_runtime_buffer_release_v1(a->token, &error), 18u);
  take_error_message(error);
}

TEST(RuntimeBufferTest, ConcurrentRegistrationAndRelease) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  // Sized before the threads start, and each thread touches only its own element, so neither
  // vector needs a lock.
  std::vector<std::vector<std::uint64_t>> tokens(kThreads);
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string text = "thread " + std::to_string(t) + " buffer " + std::to_string(i);
        auto buffer = register_runtime_text(text);
        if (!buffer || buffer_text(*buffer) != text) {
          ++mismatches[t];
          continue;
        }
        tokens[t].push_back(buffer->token);
        // Each group of three uses both ways to release: i = 0 goes through the export, i = 1 is
        // left alone, and i = 2 gives back buffers 1 and 2 together. With 300 a multiple of 3, the
        // last index 299 ends a group and nothing stays registered.
        if (i % 3 == 0) {
          ErrorV1 error;
          if (quorvel_runtime_buffer_release_v1(buffer->token, &error) != 0) ++mismatches[t];
        } else if (i % 3 == 2) {
          // The second-last token is the one from the preceding i, still live at this point.
          const std::uint64_t both[] = {tokens[t][tokens[t].size() - 2], buffer->token};
          release_runtime_buffers(both);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], 0);
    all.insert(tokens[t].begin(), tokens[t].end());
    // Everything was given back: releasing any token again is refused.
    ErrorV1 error;
    for (const std::uint64_t token : tokens[t]) {
      if (quorvel_runtime_buffer_release_v1(token, &error) != 18u) ++mismatches[t];
      take_error_message(error);
    }
    EXPECT_EQ(mismatches[t], 0);
  }
  // A token issued twice would collapse in the set, so its size must be the full 8 * 300 = 2400.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(RuntimeBufferDeathTest, PoisonedRegistryRefusesReleaseAndKeepsTheEntry) {
  // The child runs the test binary again from its start instead of continuing from a fork of this
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const ReleaseCase& c : kReleases) {
    SCOPED_TRACE(c.name);
    // The child exits with 0 only if the returned code, the record's code and the message are all
    // right. Poisoning happens there, so the parent's registries stay usable for the next row.
    EXPECT_EXIT(
        {
          const uint64_t token = c.register_one();
          try {
            // The guard is destroyed while the exception unwinds, and that is what poisons the
            // lock; leaving the block normally would not.
            auto guard = registry_mutex(c).lock();
            throw std::runtime_error("fails while holding the registry lock");
          } catch (const std::runtime_error&) {
          }
          ErrorV1 error;
          const uint32_t code = c.release(token, &error);
          // The poisoned buffer registry cannot register the message itself.
          const bool message_ok = std::string(c.name) == "buffer"
                                      ? error.message.token == 0
                                      : buffer_text(error.message) == c.poisoned;
          std::fprintf(stderr, "code %u record %u message '%s'\n", code, error.code,
                       buffer_text(error.message).c_str());
          // The clean-up of a failing call stays silent.
          const uint64_t tokens[] = {token};
          release_runtime_buffers(tokens);
          std::_Exit(code == 1 && error.code == 1 && message_ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Poison stops new registrations and releases but not reads through a buffer already handed out.
// The attempted release must leave the bytes in place, since they are read after it.
TEST(RuntimeBufferDeathTest, PoisonedBufferRegistryKeepsBuffersReadable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto buffer = register_runtime_text("still here");
        try {
          auto guard = buffer_registry().mutex_for_testing().lock();
          throw std::runtime_error("fails while holding the buffer registry lock");
        } catch (const std::runtime_error&) {
        }
        const std::uint64_t tokens[] = {buffer->token};
        release_runtime_buffers(tokens);
        auto refused = register_runtime_text("new");
        const bool ok = buffer_text(*buffer) == "still here" && !refused &&
                        refused.error().message == "buffer registry lock is poisoned" &&
                        refused.error().kind == ErrorKind::InternalFailure;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel::runtime_abi
