// Helpers of the synchronisation and conflict-resolution tests: Databases on
// directories of their own, bound to one filesystem bucket (or local), built from
// the SDK's own session and exchange calls; statements through the Database
// operations; and matchers for SdkErrors.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/application_abi_v1.h"
#include "sdk/session_calls_driver_bodies.h"
#include "sdk/conflict_resolution.h"
#include "sdk/database_ops.h"
#include "sdk/database_sync.h"
#include "sdk/exchange_calls.h"
#include "sdk/sdk_objects.h"
#include "sdk/session_calls.h"
#include "session_calls_test_support.h"
#include "support/temp_dir.h"

namespace quorvel::sdk::test {

// EXPECT_THAT(result, SdkFailsWith("code", "message")).
MATCHER_P2(SdkFailsWith, code, message, "fails with the given application code and message") {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  if (arg.error().code == std::string_view(code) && arg.error().message == std::string_view(message)) return true;
  *result_listener << "failed with " << to_string(arg.error());
  return false;
}

#define QV_SDK_OK(lhs, expr)                                                                          \
  auto QV_CONCAT(qv_sdk_ok_, __LINE__) = (expr);                                                      \
  ASSERT_TRUE(QV_CONCAT(qv_sdk_ok_, __LINE__).has_value()) << to_string(QV_CONCAT(qv_sdk_ok_, __LINE__).error()); \
  lhs = std::move(*QV_CONCAT(qv_sdk_ok_, __LINE__))

// A policy whose timers keep the driver from stepping by itself during a test: it
// runs only when woken or resumed, and then finds nothing due.
inline SdkSyncPolicy idle_automatic_policy() {
  return SdkSyncPolicy{SyncMode::Automatic, 86'400'000, 86'400'000, 86'400'000, 86'400'000, 86'400'000};
}

// Opens a Database in `dir`: bound to `exchange` when one is given, else local.
inline std::shared_ptr<Database> open_test_database(const std::string& dir, const std::string& client,
                                                    const std::shared_ptr<ExchangeHolder>& exchange,
                                                    SdkSyncPolicy policy = manual_policy(),
                                                    std::uint8_t engine_profile = 1) {
  OpenSettings settings = open_settings(policy);
  settings.engine_profile = engine_profile;
  auto opened = exchange ? open_sparse_session(dir, client, std::nullopt, settings, *exchange)
                         : open_configured_session(dir, client, settings);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
  if (!opened) return nullptr;
  return std::make_shared<Database>(std::move(*opened), exchange, nullptr, ConnectionOptions{});
}

// A Database on a temporary directory of its own.
struct TestDatabase {
  ::quorvel::testing::TempDir dir;
  std::shared_ptr<Database> database;

  TestDatabase(const std::shared_ptr<ExchangeHolder>& exchange, const std::string& client,
               SdkSyncPolicy policy = manual_policy(), std::uint8_t engine_profile = 1)
      : database(open_test_database(dir.path(), client, exchange, policy, engine_profile)) {
    if (policy == idle_automatic_policy()) wait_for_first_step();
  }

  // The driver takes its first step as soon as the Database opens. Under the idle
  // policy nothing is due after it, so a test waits for that step to end before its
  // own statements: otherwise the step may publish them first.
  void wait_for_first_step() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = database_status(*database);
      if (!status) return;  // the test's own checks report the failure
      if (status->sync_state != "scheduled" && status->sync_state != "synchronizing") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the automatic-sync driver's first step did not end";
  }

  Database& operator*() const { return *database; }
  Database* operator->() const { return database.get(); }
};

inline void execute(Database& database, const std::string& sql) {
  auto done = database_execute(database, sql, SdkBindings::positional());
  EXPECT_TRUE(done.has_value()) << sql << ": " << (done ? "" : to_string(done.error()));
}

// The integers of the first column of `sql`'s rows, in order.
inline std::vector<std::int64_t> integers(Database& database, const std::string& sql) {
  auto rows = database_query(database, sql, SdkBindings::positional(), QueryEngine::Sqlite);
  EXPECT_TRUE(rows.has_value()) << sql << ": " << (rows ? "" : to_string(rows.error()));
  std::vector<std::int64_t> out;
  if (!rows) return out;
  for (const auto& row : rows->rows) out.push_back(std::get<std::int64_t>(row.at(0).value));
  return out;
}

inline std::optional<Revision> current_revision(const ExchangeHolder& exchange) {
  auto revision = read_current_revision(exchange);
  EXPECT_TRUE(revision.has_value()) << (revision ? "" : revision.error().message);
  return revision.value_or(std::nullopt);
}

// Synchronises and answers the variant `Variant` of the result (failing the test
// for any other outcome).
template <class Variant>
std::optional<Variant> sync_expecting(Database& database) {
  SdkResult<SyncResult> result = synchronize_database(database);
  EXPECT_TRUE(result.has_value()) << (result ? "" : to_string(result.error()));
  if (!result) return std::nullopt;
  const Variant* wanted = std::get_if<Variant>(&*result);
  EXPECT_NE(wanted, nullptr) << "synchronisation gave outcome " << result->index() + 1;
  if (wanted == nullptr) return std::nullopt;
  return *wanted;
}

// The driver in the Database's slot (0: none).
inline std::uint64_t installed_driver(Database& database) {
  std::shared_ptr<SessionHolder> session = database.session();
  if (!session) return 0;
  auto guard = session->driver_slot().mutex.lock();
  return guard ? session->driver_slot().driver : 0;
}

// The state the driver reports: 1 running, 2 paused, 3 stopped, 4 failed; 0 when
// the call fails.
inline std::uint32_t driver_state(std::uint64_t driver) {
  QuorvelAutoSyncDriverStatusV1 status;
  quorvel_auto_sync_driver_status_init_v1(&status);
  ErrorV1 error;
  quorvel_runtime_error_init_v1(&error);
  if (driver_bodies::status(driver, &status, sizeof status, &error) != 0) {
    if (error.message.token != 0) (void)quorvel_runtime_buffer_release_v1(error.message.token, nullptr);
    return 0;
  }
  if (status.failure_message.token != 0) (void)quorvel_runtime_buffer_release_v1(status.failure_message.token, nullptr);
  return status.state;
}

}  // namespace quorvel::sdk::test
