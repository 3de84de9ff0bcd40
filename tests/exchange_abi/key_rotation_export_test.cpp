// The key-rotation export: its checks in their order with exact messages, a
// rotation of a published filesystem bucket into an empty one (and the same
// rotation again), one directory reached through a symbolic link refused as both
// ends, and two rotations over the same two exchanges in opposite roles running in
// parallel without deadlock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "session/session_sync_support.h"
#include "storage/host_errors.h"
#include "support/temp_dir.h"
#include "sync_operation_support.h"

namespace quorvel::exchange_abi::test {
namespace {

using session::test::execute_ok;
using session::test::FailsWithCode;
using session::test::kContractViolationCode;
using session::test::Succeeds;

// Size declared for the report output. It is the default in rotate, and one check passes one byte
// less to reach the size refusal.
constexpr std::uint32_t kReportSize = sizeof(KeyRotationReportV1);

// Starts from the init export and sets only the new key, to 32 equal nonzero bytes. Every call
// gives the same key, and a case that edits one field starts from options the rotation accepts.
KeyRotationOptionsV1 rotation_options() {
  KeyRotationOptionsV1 options;
  quorvel_runtime_key_rotation_options_init_v1(&options);
  std::memset(options.new_key, 0x5a, sizeof options.new_key);
  return options;
}

// Keeps the report next to the call outcome, because the tests also inspect what a refused call
// left in the report.
struct RotationResult {
  CallOutcome call;
  KeyRotationReportV1 report{};
};
RotationResult rotate(const KeyRotationOptionsV1* options, std::uint64_t source, std::uint64_t target,
                      std::uint32_t size = kReportSize) {
  RotationResult result;
  // The 0xab fill marks bytes the export has not written. A report still full of it was never
  // touched, while one equal to a freshly initialised report was reset by the export itself.
  std::memset(&result.report, 0xab, sizeof result.report);
  result.call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_rotate_encryption_key_v1(options, source, target, &result.report, size, error);
  });
  return result;
}

// Tells whether the export reset the report and then wrote nothing more. The comparison covers the
// whole structure, so it holds only while the init export writes every byte of it.
bool is_prefilled(const KeyRotationReportV1& report) {
  KeyRotationReportV1 fresh;
  quorvel_runtime_key_rotation_report_init_v1(&fresh);
  return std::memcmp(&report, &fresh, sizeof fresh) == 0;
}

// Publishes a small database into the bucket behind `exchange` through a sync
// operation of a session in `root` (closed and released again).
void publish_database(const std::string& root, std::uint64_t exchange) {
  const std::uint64_t session = session::test::open_session(root, session::test::kWalProfile);
  execute_ok(session, "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
  execute_ok(session, "INSERT INTO t (v) VALUES ('one'), ('two')");
  // The operation is exchanged, completed and released in this order, before the session that
  // started it is closed. A failed ASSERT returns from this helper alone, but GoogleTest then
  // skips the test body, since SetUp has recorded a fatal failure, and still runs TearDown.
  StartResult started = start_sync(session);
  ASSERT_THAT(started.call, Succeeds());
  ASSERT_THAT(exchange_sync(started.operation, exchange).call, Succeeds());
  ASSERT_THAT(complete_sync(started.operation).call, Succeeds());
  ASSERT_THAT(release_sync(started.operation), Succeeds());
  ASSERT_THAT(session::test::close_session(session), Succeeds());
  ASSERT_THAT(session::test::release_session(session), Succeeds());
}

// Gives each test two open exchanges over separate directories: a source holding one published
// database and a target into which nothing has been published.
class KeyRotationExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = open_exchange(source_dir_.path() + "/bucket");
    target_ = open_exchange(target_dir_.path() + "/bucket");
    publish_database(session_dir_.path(), source_);
  }
  void TearDown() override {
    for (std::uint64_t handle : {source_, target_}) {
      // TearDown also runs after a failed SetUp, so a handle may still be zero because its
      // exchange was never opened.
      if (handle != 0) drop_exchange(handle);
    }
  }

  quorvel::testing::TempDir session_dir_, source_dir_, target_dir_;
  std::uint64_t source_ = 0, target_ = 0;
};

TEST_F(KeyRotationExportTest, ChecksRunInOrderWithTheirExactMessages) {
  // Two more exchanges, closed, for the closed-handle checks.
  quorvel::testing::TempDir closed_dir;
  // These two are closed but not released until the cases are done. A released handle would be
  // reported as "invalid or released", and the "is closed" messages could not be reached.
  const std::uint64_t closed_a = open_exchange(closed_dir.path() + "/a");
  const std::uint64_t closed_b = open_exchange(closed_dir.path() + "/b");
  ASSERT_THAT(close_exchange(closed_a), Succeeds());
  ASSERT_THAT(close_exchange(closed_b), Succeeds());
  // Made of an ordinary letter only, so nothing but the length of 129 can cause the refusal.
  const std::string too_long(129, 'c');
  const std::string leading_dash = "-client";
  // The byte 0xff occurs in no valid UTF-8 sequence.
  const std::string not_utf8 = "\xff";

  // One refused call: an edit that spoils otherwise acceptable options, or leaves them alone when
  // the handles are at fault, and the message expected for it.
  struct Case {
    const char* message;
    std::function<void(KeyRotationOptionsV1&)> edit;
    std::uint64_t source, target;
  };
  const std::uint64_t s = source_, t = target_;
  // The handle cases at the end also pin precedence. With both handles 0 the source is named;
  // 777777 given twice is refused as not distinct before it is looked up as invalid. The two
  // closed handles are passed in both orders and the source is named each time, so the message
  // follows the role and not the numeric order of the handles.
  const std::vector<Case> cases = {
      {"key-rotation options have the wrong structure size", [](auto& o) { o.struct_size = 135; }, s, t},
      {"key-rotation options have an unsupported ABI version", [](auto& o) { o.abi_version = 2; }, s, t},
      {"key-rotation options contain unknown flags",
       [](auto& o) {
         // Two fields change here, yet the flags message is expected: the flags are judged before
         // the profile.
         o.flags = 4;
         o.engine_profile = 0;
       },
       s, t},
      {"key-rotation engine_profile is invalid", [](auto& o) { o.engine_profile = 3; }, s, t},
      {"immutable read concurrency must be between 1 and 256", [](auto& o) { o.immutable_read_concurrency = 0; }, s,
       t},
      {"immutable read concurrency must be between 1 and 256", [](auto& o) { o.immutable_read_concurrency = 257; }, s,
       t},
      {"immutable write concurrency must be between 1 and 128", [](auto& o) { o.immutable_write_concurrency = 129; },
       s, t},
      {"key-rotation client_id data is null for a nonempty slice", [](auto& o) { o.client_id_len = 3; }, s, t},
      {"key-rotation client_id is not UTF-8",
       [&](auto& o) {
         // The options hold a bare pointer and a length, so the string must outlive the call.
         // These strings are locals of the test and live past the loop.
         o.client_id = reinterpret_cast<const std::uint8_t*>(not_utf8.data());
         o.client_id_len = not_utf8.size();
       },
       s, t},
      {"client_id: client_id is not a portable non-empty token",
       [&](auto& o) {
         o.client_id = reinterpret_cast<const std::uint8_t*>(too_long.data());
         o.client_id_len = too_long.size();
       },
       s, t},
      {"client_id: client_id is not a portable non-empty token",
       [&](auto& o) {
         o.client_id = reinterpret_cast<const std::uint8_t*>(leading_dash.data());
         o.client_id_len = leading_dash.size();
       },
       s, t},
      {"new encryption key must not be all zero", [](auto& o) { std::memset(o.new_key, 0, 32); }, s, t},
      {"new encryption key must differ from the source key",
       [](auto& o) {
         // The flag makes the source key count. Without it the same equality is ignored, as the
         // next test shows.
         o.flags = QUORVEL_KEY_ROTATION_SOURCE_KEY_V1;
         std::memcpy(o.source_key, o.new_key, 32);
       },
       s, t},
      {"source exchange handle must be nonzero", [](auto&) {}, 0, 0},
      {"target exchange handle must be nonzero", [](auto&) {}, s, 0},
      {"key rotation requires distinct source and target exchange handles", [](auto&) {}, 777777, 777777},
      {"exchange handle is invalid or released", [](auto&) {}, 777777, t},
      {"exchange handle is invalid or released", [](auto&) {}, s, 777777},
      {"source exchange handle is closed", [](auto&) {}, closed_b, closed_a},
      {"source exchange handle is closed", [](auto&) {}, closed_a, closed_b},
      {"source exchange handle is closed", [](auto&) {}, closed_a, t},
      {"target exchange handle is closed", [](auto&) {}, s, closed_a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Fresh options for each case keep one edit from leaking into the next.
    KeyRotationOptionsV1 options = rotation_options();
    c.edit(options);
    RotationResult result = rotate(&options, c.source, c.target);
    EXPECT_THAT(result.call, FailsWithCode(kContractViolationCode, c.message));
    // Even the earliest options check leaves a reset report, so the export resets it before it
    // looks at the options.
    EXPECT_TRUE(is_prefilled(result.report));
  }

  KeyRotationOptionsV1 options = rotation_options();
  // With a wrong size the export must not write at all, not even the reset, so the 0xab fill has
  // to survive whole.
  RotationResult short_report = rotate(&options, s, t, kReportSize - 1);
  EXPECT_THAT(short_report.call,
              FailsWithCode(kContractViolationCode, "key-rotation report output has the wrong structure size"));
  std::uint8_t untouched[sizeof(KeyRotationReportV1)];
  std::memset(untouched, 0xab, sizeof untouched);
  EXPECT_EQ(std::memcmp(&short_report.report, untouched, sizeof untouched), 0);
  // Called directly because rotate passes the address of its own report every time.
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_rotate_encryption_key_v1(&options, s, t, nullptr, kReportSize, error);
              }),
              FailsWithCode(kContractViolationCode, "key-rotation report output is null"));
  RotationResult no_options = rotate(nullptr, s, t);
  EXPECT_THAT(no_options.call, FailsWithCode(kContractViolationCode, "key-rotation options are null"));
  EXPECT_TRUE(is_prefilled(no_options.report));
  {
    // While this object lives, the export refuses the call as one made from a storage callback.
    // The block ends it before the handles are dropped, since a close is refused from there too.
    storage::StorageCallbackScope callback;
    EXPECT_THAT(rotate(&options, s, t).call,
                FailsWithCode(kContractViolationCode, "recursive exchange call from a storage callback is refused"));
  }
  drop_exchange(closed_a);
  drop_exchange(closed_b);
}

TEST_F(KeyRotationExportTest, TheSameRotationTwicePublishesOnceWithTheSameDigests) {
  KeyRotationOptionsV1 options = rotation_options();
  RotationResult first = rotate(&options, source_, target_);
  ASSERT_THAT(first.call, Succeeds());
  EXPECT_EQ(first.report.struct_size, kReportSize);
  EXPECT_EQ(first.report.published, 1u);
  EXPECT_GT(first.report.piece_count, 0u);
  EXPECT_EQ(first.report.has_source_key_id, 0u);  // an unsealed source
  const std::uint8_t zero[32] = {};
  EXPECT_EQ(std::memcmp(first.report.source_key_id, zero, 32), 0);

  // The target's head is the genesis the report names.
  std::uint8_t head[32];
  std::uint32_t has_head = 0;
  ASSERT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_exchange_current_revision_v1(target_, head, &has_head, error);
              }),
              Succeeds());
  EXPECT_EQ(has_head, 1u);
  EXPECT_EQ(std::memcmp(head, first.report.target_revision, 32), 0);

  RotationResult second = rotate(&options, source_, target_);
  ASSERT_THAT(second.call, Succeeds());
  EXPECT_EQ(second.report.published, 0u);
  // Only published may differ, going from 1 to 0. The byte comparison then holds the piece count,
  // revisions and all other fields to their first values.
  KeyRotationReportV1 expected = first.report;
  expected.published = 0;
  EXPECT_EQ(std::memcmp(&second.report, &expected, sizeof expected), 0);

  // Without flag bit 0 the source key is not read, even when it equals the new key.
  std::memcpy(options.source_key, options.new_key, 32);
  RotationResult unread_key = rotate(&options, source_, target_);
  ASSERT_THAT(unread_key.call, Succeeds());
  EXPECT_EQ(std::memcmp(&unread_key.report, &expected, sizeof expected), 0);

  // The source revision named explicitly is the same rotation.
  options.flags = QUORVEL_KEY_ROTATION_REVISION_V1;
  // The flags were assigned, not added to, so the source key, still equal to the new key, stays
  // unread here.
  std::memcpy(options.revision, first.report.source_revision, 32);
  RotationResult named = rotate(&options, source_, target_);
  ASSERT_THAT(named.call, Succeeds());
  EXPECT_EQ(std::memcmp(&named.report, &expected, sizeof expected), 0);
}

TEST_F(KeyRotationExportTest, OneDirectoryReachedThroughASymbolicLinkIsRefusedAsBothEnds) {
  const std::string link = target_dir_.path() + "/link";
  ASSERT_EQ(::symlink((source_dir_.path() + "/bucket").c_str(), link.c_str()), 0);
  // The alias has a handle of its own, so the check for distinct handles passes and only the
  // comparison of the buckets themselves can refuse it.
  const std::uint64_t alias = open_exchange(link + "/");
  KeyRotationOptionsV1 options = rotation_options();
  EXPECT_THAT(rotate(&options, source_, alias).call,
              FailsWithCode(kContractViolationCode, "key rotation requires distinct source and target bucket namespaces"));
  drop_exchange(alias);
}

// Each rotation holds both lifecycle locks; taken in ascending handle order, two
// rotations over the same exchanges in opposite roles cannot deadlock.
TEST_F(KeyRotationExportTest, RotationsInOppositeRolesRunInParallelAndFinish) {
  const KeyRotationOptionsV1 options = rotation_options();
  // Each thread writes only to its own vector, sized beforehand, and both merely read the shared
  // options, so the test needs no lock.
  std::vector<RotationResult> forward(3), backward(3);
  std::thread a([&] {
    for (RotationResult& result : forward) result = rotate(&options, source_, target_);
  });
  std::thread b([&] {
    for (RotationResult& result : backward) result = rotate(&options, target_, source_);
  });
  // There is no timeout: a deadlock would show as a join that never returns. The results are
  // checked after both joins, on the test's own thread.
  a.join();
  b.join();
  // All three must succeed: once one has published, the later ones find the same rotation in place
  // and succeed without publishing again.
  for (const RotationResult& result : forward) EXPECT_THAT(result.call, Succeeds());
  // The way back is refused whichever ran first: an empty bucket is no published
  // source, a sealed one cannot be read without its key, and a published bucket is
  // no empty target.
  for (const RotationResult& result : backward) {
    // Which message appears depends on how far the forward rotations have got when this call looks
    // at the two buckets, so any of the three is accepted.
    EXPECT_THAT(result.call.message,
                ::testing::AnyOf("key rotation requires a published source", "piece encryption key is required",
                                 "key-rotation target contains another published database"));
  }
}

}  // namespace
}  // namespace quorvel::exchange_abi::test
