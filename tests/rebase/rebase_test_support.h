// Helpers of the rebase-preparation tests: two writer sessions on directories of
// their own (different client IDs) publishing into one filesystem bucket through
// an exchange opened by its export, so that one of them loses the race for the
// head; the two preparation exports with their outputs; and the prepared rebase
// registered under a token.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exchange_abi/exchange_abi_test_support.h"
#include "quorvel/runtime_abi.h"
#include "rebase/prepared_rebase.h"
#include "runtime_abi/token_registries.h"
#include "session/session_statement_support.h"
#include "session/session_sync_support.h"
#include "session/session_test_fixture.h"
#include "support/temp_dir.h"

namespace quorvel::rebase::test {

using session::test::call_export;
using session::test::CallOutcome;
using session::test::execute_ok;
using session::test::FailsWithCode;
using session::test::Succeeds;

inline constexpr std::uint32_t kContractCode = 18;
inline constexpr std::uint32_t kHistoryRetiredCode = 13;

struct TokenOutcome {
  CallOutcome call;
  std::uint64_t token = 0;
};
inline TokenOutcome prepare_rebase_export(std::uint64_t session, std::uint64_t exchange, std::uint64_t prepared,
                                          std::uint64_t outcome) {
  TokenOutcome result;
  result.token = 99;  // the export clears it
  result.call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_prepare_rebase_v1(session, exchange, prepared, outcome, &result.token, error);
  });
  return result;
}
inline TokenOutcome prepare_resync_export(std::uint64_t session, std::uint64_t exchange) {
  TokenOutcome result;
  result.token = 99;
  result.call = call_export(
      [&](ErrorV1* error) { return quorvel_runtime_session_prepare_resync_v1(session, exchange, &result.token, error); });
  return result;
}

// The prepared rebase under `token` (null when the token is unknown).
inline std::shared_ptr<runtime_abi::PreparedRebase> prepared_rebase_of(std::uint64_t token) {
  auto entry = runtime_abi::prepared_rebase_registry().lookup(token);
  EXPECT_TRUE(entry.has_value());
  return entry ? entry->rebase : nullptr;
}
inline void release_rebase(std::uint64_t token) {
  EXPECT_THAT(call_export([&](ErrorV1* error) { return quorvel_runtime_rebase_release_v1(token, error); }),
              Succeeds());
}

// Opens a session on `root` with its own client ID through the open export.
inline std::uint64_t open_writer(const std::string& root, std::uint32_t profile, const std::string& client) {
  session::test::OpenOptions options(root, profile);
  options.client_text = client;
  options.record.client_id = reinterpret_cast<const std::uint8_t*>(options.client_text.data());
  options.record.client_id_len = options.client_text.size();
  std::uint64_t handle = 0;
  EXPECT_THAT(call_export([&](ErrorV1* error) { return quorvel_runtime_session_open_v1(&options.record, &handle, error); }),
              Succeeds());
  return handle;
}

// A prepared sync of a session and the outcome its exchange reported.
struct SyncAttempt {
  std::uint64_t prepared = 0;
  std::uint64_t outcome = 0;
  SyncOutcomeV1 record{};
};

// Two writer sessions, A and B, and one exchange over a shared filesystem bucket.
class TwoWriters : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override {
    a_ = open_writer(dir_a_.path(), GetParam(), "writer-a");
    b_ = open_writer(dir_b_.path(), GetParam(), "writer-b");
    const auto opened = exchange_abi::test::open_filesystem(bucket_root());
    ASSERT_THAT(opened.call, Succeeds());
    exchange_ = opened.handle;
  }
  void TearDown() override {
    for (const std::uint64_t token : rebase_tokens_) release_rebase(token);
    for (const SyncAttempt& attempt : attempts_) {
      session::test::release_prepared(attempt.prepared);
      session::test::release_outcome(attempt.outcome);
    }
    if (exchange_ != 0) exchange_abi::test::close_and_release(exchange_);
    for (const std::uint64_t session : {a_, b_}) {
      if (session == 0) continue;
      EXPECT_THAT(session::test::close_session(session), Succeeds());
      EXPECT_THAT(session::test::release_session(session), Succeeds());
    }
  }

  std::string bucket_root() const { return bucket_dir_.path() + "/bucket"; }

  // The same statements on any session give the same pages.
  static void write(std::uint64_t session, int rows, int first = 0) {
    execute_ok(session, "CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v TEXT)");
    execute_ok(session, "WITH RECURSIVE n(x) AS (SELECT " + std::to_string(first + 1) +
                            " UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(first + rows) +
                            ") INSERT INTO t (k, v) SELECT x, printf('%d', x) || hex(zeroblob(30000)) FROM n");
  }

  // Prepares the session's sync and runs it through the exchange; the tokens are
  // released at the end of the test.
  SyncAttempt sync(std::uint64_t session) {
    SyncAttempt attempt;
    const auto prepared = session::test::prepare_sync(session);
    EXPECT_THAT(prepared.call, Succeeds());
    attempt.prepared = prepared.token;
    const auto executed = exchange_abi::test::execute(exchange_, prepared.token);
    EXPECT_THAT(executed.call, Succeeds());
    attempt.record = executed.outcome;
    attempt.outcome = executed.outcome.outcome_token;
    attempts_.push_back(attempt);
    return attempt;
  }
  // A sync that wins the head and is applied; answers the published revision.
  values::Digest publish(std::uint64_t session) {
    const SyncAttempt attempt = sync(session);
    EXPECT_EQ(attempt.record.kind, QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
    EXPECT_THAT(session::test::apply_sync(session, attempt.outcome).call, Succeeds());
    return session::test::raw_digest(attempt.record.published_revision);
  }
  // A sync that loses the race for the head.
  SyncAttempt lose(std::uint64_t session) {
    const SyncAttempt attempt = sync(session);
    EXPECT_EQ(attempt.record.kind, QUORVEL_SYNC_OUTCOME_NOT_PUBLISHED_V1);
    return attempt;
  }
  std::uint64_t keep(std::uint64_t token) {
    rebase_tokens_.push_back(token);
    return token;
  }

  quorvel::testing::TempDir dir_a_;
  quorvel::testing::TempDir dir_b_;
  quorvel::testing::TempDir bucket_dir_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  std::uint64_t exchange_ = 0;
  std::vector<SyncAttempt> attempts_;
  std::vector<std::uint64_t> rebase_tokens_;
};

}  // namespace quorvel::rebase::test
