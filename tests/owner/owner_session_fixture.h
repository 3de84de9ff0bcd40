// A captured session for the owner tests: a database owner over a filesystem store
// in a fresh directory and connection owners spawned on it the way a session opens
// its connections (captures reach the branch through the database owner).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "owner/connection_owner.h"
#include "owner/database_owner.h"
#include "owner/database_owner_handle.h"
#include "owner_test_bindings.h"
#include "support/temp_dir.h"
#include "values/sql_codec.h"

namespace quorvel::owner::test {

// The values of rows a statement call encoded on the owner (empty rows when they
// cannot be finished or decoded, which the test then reports).
inline values::SqlRows decoded(values::SqlRowsWriter& rows) {
  auto encoded = std::move(rows).finish();
  EXPECT_TRUE(encoded) << base::to_string(encoded.error());
  if (!encoded) return {};
  auto decoded_rows = values::decode_sql_rows(encoded->view());
  EXPECT_TRUE(decoded_rows) << base::to_string(decoded_rows.error());
  return decoded_rows ? std::move(*decoded_rows) : values::SqlRows{};
}

inline std::string profile_test_name(const ::testing::TestParamInfo<values::EngineProfile>& info) {
  return info.param == values::EngineProfile::WalExclusiveV1 ? "Wal" : "Rollback";
}

class OwnerSession {
 public:
  explicit OwnerSession(values::EngineProfile profile) : profile_(profile) { open(); }

  // Closes the database owner (its connections must be closed already) and opens
  // the session again on the same directory.
  void reopen() {
    EXPECT_TRUE(session_.database_owner->close().has_value());
    session_ = CapturedSession{};
    open();
  }

  // The spawn parameters of one more connection of the session.
  ConnectionOwnerSpawn connection(bool defer = false) {
    ConnectionOwnerSpawn spawn;
    spawn.attachment = session_connection_parameters(session_, lock_, /*wal_validation=*/true);
    spawn.attachment.defer_materialization = defer;
    spawn.checkpoint_thresholds = CheckpointThresholds{};
    spawn.call_guard = guard_;
    return spawn;
  }

  SpawnedConnectionOwner spawn(bool defer = false) {
    auto spawned = spawn_connection_owner(connection(defer));
    EXPECT_TRUE(spawned.has_value()) << base::to_string(spawned.error());
    return spawned ? std::move(*spawned) : SpawnedConnectionOwner{};
  }

  CapturedSession& session() { return session_; }
  const std::shared_ptr<DatabaseOwner>& database_owner() const { return session_.database_owner; }
  const std::shared_ptr<SessionCallGuard>& guard() const { return guard_; }
  values::EngineProfile profile() const { return profile_; }
  bool wal() const { return profile_ == values::EngineProfile::WalExclusiveV1; }

 private:
  void open() {
    auto client = values::parse_client_id("client-1");
    branch::BranchOpenOptions settings{std::move(*client), 1ull << 30, 0, 8, std::nullopt, profile_};
    auto opened = open_captured_session(FilesystemStorageSpec{dir_.path(), settings, 1 << 20, nullptr},
                                        SqliteTarget{dir_.file("main.db"), std::nullopt}, profile_, std::nullopt);
    EXPECT_TRUE(opened.has_value()) << base::to_string(opened.error());
    if (opened) session_ = std::move(*opened);
  }

  values::EngineProfile profile_;
  quorvel::testing::TempDir dir_;
  CapturedSession session_;
  MaterializationLock lock_ = make_materialization_lock();
  std::shared_ptr<SessionCallGuard> guard_ = std::make_shared<SessionCallGuard>();
};

}  // namespace quorvel::owner::test
