// Helpers of the query, Connection and Database tests: Databases over real
// runtime sessions (local, or bound to a filesystem bucket opened as an exchange)
// on directories of their own, SdkError matchers, and a scoped change of an
// environment variable.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sdk/database_ops.h"
#include "sdk/exchange_calls.h"
#include "sdk/sdk_objects.h"
#include "sdk/session_calls.h"
#include "support/temp_dir.h"

namespace quorvel::sdk::query_test {

// EXPECT_THAT(result, SdkFailsWith("code", "message"));
MATCHER_P2(SdkFailsWith, code, message, "fails with the given application code and message") {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  if (arg.error().code == std::string_view(code) && arg.error().message == std::string_view(message)) return true;
  *result_listener << "failed with " << arg.error().code << ": " << arg.error().message;
  return false;
}

MATCHER(SdkSucceeds, "succeeds") {
  if (arg) return true;
  *result_listener << "failed with " << arg.error().code << ": " << arg.error().message;
  return false;
}

#define QV_QUERY_OK(lhs, expr)                                                                              \
  auto QV_CONCAT(qv_query_ok_, __LINE__) = (expr);                                                          \
  ASSERT_TRUE(QV_CONCAT(qv_query_ok_, __LINE__).has_value())                                                \
      << QV_CONCAT(qv_query_ok_, __LINE__).error().code << ": " << QV_CONCAT(qv_query_ok_, __LINE__).error().message; \
  lhs = std::move(*QV_CONCAT(qv_query_ok_, __LINE__))

inline SdkSyncPolicy manual_sync_policy() { return SdkSyncPolicy{SyncMode::Manual, 30, 200, 1000, 250, 30000}; }
inline SdkSyncPolicy automatic_sync_policy() { return SdkSyncPolicy{SyncMode::Automatic, 1, 50, 50, 10, 100}; }

inline constexpr std::uint8_t kRollbackV1 = 0;
inline constexpr std::uint8_t kWalExclusiveV1 = 1;

struct DatabaseSetup {
  ConnectionOptions connection;
  std::uint8_t engine_profile = kWalExclusiveV1;
  std::shared_ptr<const AnalyticalEnginePath> analytical_engine;
  SdkSyncPolicy sync_policy = manual_sync_policy();
};

// A filesystem bucket directory opened as an exchange.
struct TestBucket {
  ::quorvel::testing::TempDir dir;
  std::shared_ptr<ExchangeHolder> exchange;

  TestBucket() {
    auto opened = open_directory_exchange(dir.path() + "/bucket", RemoteSettings{});
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
    if (opened) exchange = std::move(*opened);
  }
};

// A Database on a directory of its own: local, or bound to `bucket` (which must
// outlive it).
struct TestDatabase {
  ::quorvel::testing::TempDir dir;
  std::shared_ptr<Database> database;

  explicit TestDatabase(DatabaseSetup setup = {}, const TestBucket* bucket = nullptr,
                        const std::string& client = "client-1") {
    OpenSettings settings;
    settings.local_budget_bytes = 64ull << 20;
    settings.minimum_local_budget_bytes = 1ull << 20;
    settings.local_compaction_bytes = 8ull << 20;
    settings.engine_profile = setup.engine_profile;
    settings.sync_policy = setup.sync_policy;
    settings.connection.checkpoint = setup.connection.checkpoint;
    auto opened = bucket != nullptr
                      ? open_sparse_session(dir.path(), client, std::nullopt, settings, *bucket->exchange)
                      : open_configured_session(dir.path(), client, settings);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
    if (!opened) return;
    database = std::make_shared<Database>(std::move(*opened), bucket != nullptr ? bucket->exchange : nullptr,
                                          std::move(setup.analytical_engine), setup.connection);
  }

  Database& operator*() const { return *database; }
};

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* previous = std::getenv(name)) previous_ = previous;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// The DuckDB library the test environment names.
inline std::string duckdb_library() {
  const char* path = std::getenv("QUORVEL_DUCKDB_LIBRARY");
  return path == nullptr ? std::string() : std::string(path);
}

// The single integer of a one-row, one-column result.
inline std::optional<std::int64_t> single_integer(const SdkResult<SdkRows>& rows) {
  if (!rows || rows->rows.size() != 1 || rows->rows[0].size() != 1) return std::nullopt;
  if (rows->rows[0][0].kind() != SdkValueKind::Integer) return std::nullopt;
  return std::get<std::int64_t>(rows->rows[0][0].value);
}

inline SdkBindings no_bindings() { return SdkBindings::positional(); }

}  // namespace quorvel::sdk::query_test
