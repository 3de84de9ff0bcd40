/*
 * Drives the wrapper returned by host_concurrency_policy_validate against a scripted table of
 * C-style callbacks. FakePolicyHost fills that table with static functions that get back to it
 * through user_data. A test sets the fake's fields, calls start, observe or reset on the wrapper,
 * then checks both the returned result and what the fake logged. Damaged tables are tried first;
 * the fixture then starts from a good one to check limits, observations and error texts.
 */
#include "storage/host_concurrency_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/host_errors.h"
#include "support/result_matchers.h"

namespace quorvel::storage {
namespace {

using base::ErrorKind;
using testing::FailsWith;
using testing::IsOk;

// A host policy that answers a programmable limit and records what it was given.
struct FakePolicyHost {
  std::uint64_t limit = 4;
  // False leaves the out slot untouched, so the caller gets whatever the wrapper put there before
  // the call.
  bool write_limit = true;
  std::optional<std::uint32_t> code;
  // The error record only borrows these bytes, so the string must stay unchanged until the wrapper
  // has read them. When empty, the error's message fields are not touched.
  std::string message;
  // Runs after the message is filled in, so it can overwrite any field of the error record.
  std::function<void(HostErrorV1&)> tamper;

  // calls, depths and limits_seen grow together, so one index describes one callback; observations
  // grows for observe alone.
  std::vector<std::string> calls;
  std::vector<std::uint32_t> depths;
  std::vector<std::uint64_t> limits_seen;  // the pre-set limit each call received
  std::vector<TransferObservationV1> observations;

  // The record holds this object's raw address, so the fake must stay in place for as long as the
  // record or a policy made from it is in use.
  ConcurrencyPolicyV1 record() {
    ConcurrencyPolicyV1 r{};
    r.struct_size = 40;
    r.abi_version = 1;
    r.user_data = this;
    r.start = &start_cb;
    r.observe = &observe_cb;
    r.reset = &reset_cb;
    return r;
  }

  std::uint32_t answer(const char* call, std::uint64_t* out, HostErrorV1* error) {
    calls.push_back(call);
    depths.push_back(storage_callback_depth());
    // Must come before the write below, or it would log the fake's own answer.
    limits_seen.push_back(*out);
    // Written even when a failure code follows, so the error cases also show that the error wins
    // over the limit.
    if (write_limit) *out = limit;
    if (!message.empty()) {
      error->message = reinterpret_cast<const std::uint8_t*>(message.data());
      error->message_len = message.size();
    }
    if (tamper) tamper(*error);
    return code.value_or(0);
  }

  static FakePolicyHost& self(void* user_data) { return *static_cast<FakePolicyHost*>(user_data); }
  static std::uint32_t start_cb(void* u, std::uint64_t* out, HostErrorV1* e) {
    return self(u).answer("start", out, e);
  }
  static std::uint32_t reset_cb(void* u, std::uint64_t* out, HostErrorV1* e) {
    return self(u).answer("reset", out, e);
  }
  static std::uint32_t observe_cb(void* u, std::uint64_t* out, HostErrorV1* e,
                                  TransferObservationV1 observation) {
    self(u).observations.push_back(observation);
    return self(u).answer("observe", out, e);
  }
};

// The first case breaks both size and version and expects the size text, which fixes the order of
// those two checks. Each callback is then removed alone, so one missing pointer is enough for
// refusal.
TEST(HostConcurrencyPolicyTest, ValidationRefusesBadRecordsInOrder) {
  FakePolicyHost host;
  using Damage = std::function<void(ConcurrencyPolicyV1&)>;
  const char* kMissing = "concurrency policy is missing a required callback";
  const std::vector<std::pair<Damage, const char*>> cases = {
      {[](ConcurrencyPolicyV1& r) {
         r.struct_size = 24;
         r.abi_version = 9;
       },
       "concurrency policy has the wrong structure size"},
      {[](ConcurrencyPolicyV1& r) { r.abi_version = 9; }, "concurrency policy has an unsupported ABI version"},
      {[](ConcurrencyPolicyV1& r) { r.start = nullptr; }, kMissing},
      {[](ConcurrencyPolicyV1& r) { r.observe = nullptr; }, kMissing},
      {[](ConcurrencyPolicyV1& r) { r.reset = nullptr; }, kMissing},
  };
  for (const auto& [damage, message] : cases) {
    // A new record for each case keeps one case's damage out of the next.
    ConcurrencyPolicyV1 record = host.record();
    damage(record);
    EXPECT_THAT(host_concurrency_policy_validate(&record), FailsWith(ErrorKind::ContractViolation, message));
  }
  EXPECT_THAT(host_concurrency_policy_validate(nullptr),
              FailsWith(ErrorKind::ContractViolation, "concurrency policy is null"));
}

// host_ is declared before policy_, so the policy is destroyed first and its user_data pointer
// stays valid throughout.
class HostPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This record dies when SetUp returns, yet the tests call the policy afterwards, so the
    // wrapper cannot rely on its address.
    const ConcurrencyPolicyV1 record = host_.record();
    QV_ASSERT_OK_AND_ASSIGN(policy_, host_concurrency_policy_validate(&record));
  }
  FakePolicyHost host_;
  std::unique_ptr<HostConcurrencyPolicy> policy_;
};

// Each callback runs with the storage-callback depth raised, so that the runtime
// refuses a call back into it; the depth is lowered again after every call.
TEST_F(HostPolicyTest, ReturnsTheLimitAsWrittenWithTheDepthRaised) {
  host_.limit = 0xFFFFFFFFFFFFull;  // no bounds are applied
  EXPECT_EQ(policy_->start(), base::Result<std::uint64_t>(0xFFFFFFFFFFFFull));
  host_.limit = 3;
  EXPECT_EQ(policy_->observe({}), base::Result<std::uint64_t>(3));
  EXPECT_EQ(policy_->reset(), base::Result<std::uint64_t>(3));
  EXPECT_THAT(host_.calls, ::testing::ElementsAre("start", "observe", "reset"));
  // The slot starts at 0 even after start answered 0xFFFFFFFFFFFF, so no limit carries over
  // between calls.
  EXPECT_THAT(host_.limits_seen, ::testing::Each(0u));
  EXPECT_THAT(host_.depths, ::testing::Each(1u));
  EXPECT_EQ(storage_callback_depth(), 0u);
}

TEST_F(HostPolicyTest, UnwrittenLimitIsZero) {
  host_.write_limit = false;
  // The fake's limit is still 4, so a 0 can come only from the slot's starting value.
  EXPECT_EQ(policy_->start(), base::Result<std::uint64_t>(0));
}

TEST_F(HostPolicyTest, ObservationRecordCarriesOutcomePlusOne) {
  struct Case {
    TransferObservation in;
    std::uint64_t duration;
    std::uint32_t saturated, outcome;
  };
  const std::vector<Case> cases = {
      {{1500, false, TransferOutcome::Succeeded}, 1500, 0, 1},
      {{7, true, TransferOutcome::Unavailable}, 7, 1, 2},
      {{9, false, TransferOutcome::OtherFailure}, 9, 0, 3},
      {{0, false, TransferOutcome::Succeeded}, 1, 0, 1},  // a service time is at least 1 ns
  };
  for (const Case& c : cases) EXPECT_THAT(policy_->observe(c.in), IsOk());
  // Stops the test on a mismatch, since the loop below indexes both vectors by the same i.
  ASSERT_EQ(host_.observations.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TransferObservationV1& seen = host_.observations[i];
    EXPECT_EQ(seen.struct_size, 24u);
    EXPECT_EQ(seen.abi_version, 1u);
    EXPECT_EQ(seen.duration, cases[i].duration);
    EXPECT_EQ(seen.saturated, cases[i].saturated);
    EXPECT_EQ(seen.outcome, cases[i].outcome);
  }
}

// The first two cases return code 0 and still fail, so the error record's header is checked on
// success too. In the fourth the fake leaves the message pointer alone and only the length becomes
// 2. In the fifth, 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue. The last two
// show that the host's text is used when there is one, and a default text otherwise.
TEST_F(HostPolicyTest, HostErrorsUseThePolicyTexts) {
  struct Case {
    std::uint32_t code;
    std::string message;
    std::function<void(HostErrorV1&)> tamper;
    ErrorKind kind;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {0, "", [](HostErrorV1& e) { e.struct_size = 0; }, ErrorKind::ContractViolation,
       "host policy error has the wrong structure size"},
      {0, "", [](HostErrorV1& e) { e.abi_version = 3; }, ErrorKind::ContractViolation,
       "host policy error has an unsupported ABI version"},
      {22, "", nullptr, ErrorKind::ContractViolation, "host policy returned an unknown error code"},
      {7, "", [](HostErrorV1& e) { e.message_len = 2; }, ErrorKind::ContractViolation,
       "host policy error message data is null for a nonempty slice"},
      {7, "\xc3\x28", nullptr, ErrorKind::ContractViolation, "host policy error message is not UTF-8"},
      {7, "", nullptr, ErrorKind::Unavailable, "host concurrency policy returned unavailable"},
      {16, "no budget left", nullptr, ErrorKind::BudgetRefused, "no budget left"},
  };
  for (const Case& c : cases) {
    host_.code = c.code;
    host_.message = c.message;
    host_.tamper = c.tamper;
    EXPECT_THAT(policy_->start(), FailsWith(c.kind, c.expected)) << c.code;
    EXPECT_THAT(policy_->observe({}), FailsWith(c.kind, c.expected)) << c.code;
    EXPECT_THAT(policy_->reset(), FailsWith(c.kind, c.expected)) << c.code;
  }
  host_.code = 20;
  // The last case left a message behind, which would replace the default text expected here.
  host_.message.clear();
  host_.tamper = [](HostErrorV1& e) {
    e.sqlite_primary = 5;
    // SQLite keeps the primary code in the low byte of the extended one: 517 is 2 * 256 + 5, which
    // matches the 5 above.
    e.sqlite_extended = 517;
  };
  auto result = policy_->start();
  EXPECT_THAT(result, FailsWith(ErrorKind::Sqlite, "host concurrency policy returned sqlite_error"));
  EXPECT_EQ(result.error().detail, base::ErrorDetail(base::SqliteDetail{5, 517}));
}

}  // namespace
}  // namespace quorvel::storage
