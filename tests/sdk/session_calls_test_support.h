// Helpers of the session, sync and object tests: a filesystem bucket opened as an
// exchange through the SDK's own call, sessions bound to it (or local ones) opened
// through the SDK's open calls on directories of their own, rows written and read
// through the session's statement target, and a release table that records every
// token the SDK gives back and can fail chosen releases.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/runtime_abi.h"
#include "sdk/exchange_calls.h"
#include "sdk/runtime_client.h"
#include "sdk/session_calls.h"
#include "sdk/runtime_call_matchers.h"
#include "sdk/statement_target.h"
#include "support/temp_dir.h"

namespace quorvel::sdk::test {

// EXPECT_THAT(result, CallFailsWith(18, "message"));
MATCHER_P2(CallFailsWith, code, message, "fails with the given runtime code and message") {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  if (arg.error().code == static_cast<std::uint32_t>(code) && arg.error().message == message) return true;
  *result_listener << "failed with code " << arg.error().code << ": " << arg.error().message;
  return false;
}

#define QV_SDK_ASSIGN(lhs, expr)                                                                    \
  auto QV_CONCAT(qv_sdk_result_, __LINE__) = (expr);                                                \
  ASSERT_TRUE(QV_CONCAT(qv_sdk_result_, __LINE__).has_value())                                      \
      << QV_CONCAT(qv_sdk_result_, __LINE__).error().code << ": "                                   \
      << QV_CONCAT(qv_sdk_result_, __LINE__).error().message;                                       \
  lhs = std::move(*QV_CONCAT(qv_sdk_result_, __LINE__))

inline SdkSyncPolicy manual_policy() { return SdkSyncPolicy{SyncMode::Manual, 30, 200, 1000, 250, 30000}; }
inline SdkSyncPolicy automatic_policy() { return SdkSyncPolicy{SyncMode::Automatic, 1, 50, 50, 10, 100}; }

inline OpenSettings open_settings(SdkSyncPolicy policy = manual_policy()) {
  OpenSettings settings;
  settings.local_budget_bytes = 64ull << 20;
  settings.minimum_local_budget_bytes = 1ull << 20;
  settings.local_compaction_bytes = 8ull << 20;
  settings.sync_policy = policy;
  return settings;
}

// The records the release calls saw: one letter per kind ('b' buffer, 'o' sync
// outcome, 'p' prepared sync, 'r' prepared rebase) and the token.
struct ReleaseRecord {
  char kind;
  std::uint64_t token;
  bool operator==(const ReleaseRecord&) const = default;
};

// Installs release calls that forward to the runtime, record every call, and fail
// the next `fail_*` calls of their kind with code 18 (the token then stays
// registered). Process-wide while it lives; restores the previous calls after.
class RecordingReleases {
 public:
  RecordingReleases() {
    state().reset();
    previous_ = set_runtime_release_calls(RuntimeReleaseCalls{&buffer, &outcome, &prepared, &rebase});
  }
  ~RecordingReleases() { set_runtime_release_calls(previous_); }
  RecordingReleases(const RecordingReleases&) = delete;
  RecordingReleases& operator=(const RecordingReleases&) = delete;

  void fail_prepared(int count) { state().fail_prepared = count; }
  void fail_outcome(int count) { state().fail_outcome = count; }
  void fail_rebase(int count) { state().fail_rebase = count; }
  void fail_buffer(int count) { state().fail_buffer = count; }

  // The calls of one kind, in order.
  std::vector<std::uint64_t> calls(char kind) const {
    std::lock_guard lock(state().mutex);
    std::vector<std::uint64_t> tokens;
    for (const ReleaseRecord& record : state().records) {
      if (record.kind == kind) tokens.push_back(record.token);
    }
    return tokens;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<ReleaseRecord> records;
    std::atomic<int> fail_prepared{0}, fail_outcome{0}, fail_rebase{0}, fail_buffer{0};
    void reset() {
      std::lock_guard lock(mutex);
      records.clear();
      fail_prepared = fail_outcome = fail_rebase = fail_buffer = 0;
    }
  };
  static State& state() {
    static State instance;
    return instance;
  }
  static std::uint32_t record(char kind, std::atomic<int>& failures, std::uint64_t token, ErrorV1* error,
                              RuntimeReleaseCalls::Release real) {
    {
      std::lock_guard lock(state().mutex);
      state().records.push_back({kind, token});
    }
    if (failures.fetch_sub(1) > 0) {
      if (error != nullptr) error->code = 18;
      return 18;
    }
    failures.store(0);
    return real(token, error);
  }
  static std::uint32_t buffer(std::uint64_t token, ErrorV1* error) {
    return record('b', state().fail_buffer, token, error, &quorvel_runtime_buffer_release_v1);
  }
  static std::uint32_t outcome(std::uint64_t token, ErrorV1* error) {
    return record('o', state().fail_outcome, token, error, &quorvel_runtime_outcome_release_v1);
  }
  static std::uint32_t prepared(std::uint64_t token, ErrorV1* error) {
    return record('p', state().fail_prepared, token, error, &quorvel_runtime_prepared_release_v1);
  }
  static std::uint32_t rebase(std::uint64_t token, ErrorV1* error) {
    return record('r', state().fail_rebase, token, error, &quorvel_runtime_rebase_release_v1);
  }

  RuntimeReleaseCalls previous_;
};

// A filesystem bucket directory opened as an exchange.
struct Bucket {
  ::quorvel::testing::TempDir dir;
  std::shared_ptr<ExchangeHolder> exchange;

  explicit Bucket(RemoteSettings settings = {}) {
    auto opened = open_directory_exchange(dir.path() + "/bucket", settings);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
    if (opened) exchange = std::move(*opened);
  }
};

// A session on a directory of its own: bound to `bucket` (sparse, following the
// head) or local. Declared after its Bucket, so it is dropped (closed and
// released) before the exchange.
struct TestSession {
  ::quorvel::testing::TempDir dir;
  std::shared_ptr<SessionHolder> holder;
  std::shared_ptr<SessionStatementTarget> target;

  TestSession(const Bucket* bucket, const std::string& client, OpenSettings settings = open_settings(),
              std::optional<Revision> revision = std::nullopt) {
    auto opened = bucket != nullptr
                      ? open_sparse_session(dir.path(), client, revision, settings, *bucket->exchange)
                      : open_configured_session(dir.path(), client, settings);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
    if (!opened) return;
    holder = std::move(*opened);
    target = std::make_shared<SessionStatementTarget>(holder);
  }
  ~TestSession() {
    target.reset();
    holder.reset();
  }

  void execute(const std::string& sql) {
    auto done = target->execute_mutation(sql, SdkBindings{});
    EXPECT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error().message);
  }
  // The single integer `sql` selects.
  std::int64_t integer(const std::string& sql) {
    auto rows = target->execute(sql, SdkBindings{});
    EXPECT_TRUE(rows.has_value()) << sql << ": " << (rows ? "" : rows.error().message);
    if (!rows || rows->row_count() != 1) return -1;
    return rows->value(0, 0).integer();
  }
};

inline Revision revision_filled(std::uint8_t byte) {
  Revision revision;
  revision.fill(byte);
  return revision;
}

// The u32 / u64 at `offset` of a record, read as the runtime would.
template <class Record>
std::uint32_t u32_at(const Record& record, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(&record) + offset, sizeof value);
  return value;
}
template <class Record>
std::uint64_t u64_at(const Record& record, std::size_t offset) {
  std::uint64_t value;
  std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(&record) + offset, sizeof value);
  return value;
}

}  // namespace quorvel::sdk::test
