// Helpers of the open, rows and re-encryption export tests: a bucket directory
// opened as a registered Remote, open options with a manual sync policy (no
// automatic-sync thread runs behind a test), a call's error texts taken from its
// record, and the clean-up of what an open registered. The clean-up closes through
// the SDK and removes the handle from its registry directly, so these tests do not
// depend on the close and release exports of the object families.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "application_abi/entries.h"
#include "application_abi/registries.h"
#include "application_abi_test_support.h"
#include "quorvel/application_abi_v1.h"
#include "sdk/database_ops.h"
#include "sdk/database_sync.h"
#include "sdk/remote_ops.h"
#include "sdk/snapshot_ops.h"
#include "support/temp_dir.h"

namespace quorvel::application_abi::open_rows_test {

using test::ErrorTexts;

// The failure texts of the call `call(&error)` (which must return 1), with the
// record released; a success gives category 0 and empty texts.
template <class Call>
ErrorTexts failure_of(Call&& call) {
  QuorvelErrorV1 error{};
  const std::uint32_t status = call(&error);
  if (status == 0) {
    EXPECT_TRUE(test::is_reset(error));
    return ErrorTexts{};
  }
  EXPECT_EQ(status, 1u);
  return test::take_error(error);
}

// Open options with the init values and a manual sync policy.
inline QuorvelOpenOptionsV1 manual_open_options() {
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.sync_policy.mode = QUORVEL_SYNC_MANUAL_V1;
  return options;
}

using test::bytes_of;

// The text of a slice an export wrote (empty for a zero-length slice).
inline std::string slice_text(const QuorvelSlice& slice) {
  return slice.length == 0 ? std::string() : std::string(reinterpret_cast<const char*>(slice.data), slice.length);
}

// A bucket directory of its own, opened as a Remote and registered.
struct RegisteredRemote {
  ::quorvel::testing::TempDir dir;
  std::shared_ptr<sdk::Remote> remote;
  std::shared_ptr<RemoteEntry> entry;
  std::uint64_t handle = 0;

  RegisteredRemote() {
    auto opened = sdk::remote_from_directory(bucket(), sdk::RemoteOptions{});
    EXPECT_TRUE(opened.has_value());
    if (!opened) return;
    remote = *opened;
    auto inserted = remote_registry_insert(remote);
    EXPECT_TRUE(inserted.has_value());
    handle = inserted.value_or(0);
    auto found = remote_registry_lookup(handle);
    if (found) entry = std::move(*found);
  }
  ~RegisteredRemote() {
    close();
    (void)remote_registry().remove(handle);
  }

  std::uint64_t borrowers() const {
    auto locked = lock_entry(entry);
    return locked ? (*locked)->borrowers : ~std::uint64_t{0};
  }
  // Closes the Remote as its close export does once it has no borrowers.
  void close() {
    auto locked = lock_entry(entry);
    if (!locked || (*locked)->closed) return;
    auto closed = sdk::remote_close(*(*locked)->remote);
    EXPECT_TRUE(closed.has_value()) << (closed ? "" : closed.error().message);
    (*locked)->closed = true;
  }
  void mark_released() {
    auto locked = lock_entry(entry);
    if (locked) (*locked)->released = true;
  }
  std::string bucket() const { return dir.path() + "/bucket"; }
};

// Closes a registered Database (giving back its Remote borrow) and removes its
// handle.
inline void close_database(std::uint64_t handle) {
  auto entry = database_registry_lookup(handle);
  ASSERT_TRUE(entry.has_value());
  {
    auto locked = lock_entry(*entry);
    ASSERT_TRUE(locked.has_value());
    EXPECT_TRUE(sdk::database_close(*(*locked)->database).has_value());
    (*locked)->closed = true;
    if ((*locked)->remote) {
      auto remote = lock_entry((*locked)->remote);
      ASSERT_TRUE(remote.has_value());
      EXPECT_TRUE(lower_counter((*remote)->borrowers, "test borrower underflow").has_value());
    }
  }
  EXPECT_TRUE(database_registry().remove(handle).has_value());
}

// The same for a registered Snapshot.
inline void close_snapshot(std::uint64_t handle) {
  auto entry = snapshot_registry_lookup(handle);
  ASSERT_TRUE(entry.has_value());
  {
    auto locked = lock_entry(*entry);
    ASSERT_TRUE(locked.has_value());
    EXPECT_TRUE(sdk::snapshot_close(*(*locked)->snapshot).has_value());
    (*locked)->closed = true;
    auto remote = lock_entry((*locked)->remote);
    ASSERT_TRUE(remote.has_value());
    EXPECT_TRUE(lower_counter((*remote)->borrowers, "test borrower underflow").has_value());
  }
  EXPECT_TRUE(snapshot_registry().remove(handle).has_value());
}

// The SDK Database of a registered handle.
inline std::shared_ptr<sdk::Database> database_of(std::uint64_t handle) {
  auto entry = database_registry_lookup(handle);
  if (!entry) return nullptr;
  auto locked = lock_entry(*entry);
  return locked ? (*locked)->database : nullptr;
}

inline std::shared_ptr<sdk::Snapshot> snapshot_of(std::uint64_t handle) {
  auto entry = snapshot_registry_lookup(handle);
  if (!entry) return nullptr;
  auto locked = lock_entry(*entry);
  return locked ? (*locked)->snapshot : nullptr;
}

// Runs SQL through the SDK, expecting success.
inline void execute(sdk::Database& database, std::string_view sql) {
  auto done = sdk::database_execute(database, sql, sdk::SdkBindings{});
  EXPECT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error().message);
}

// The integer column 0 of `sql` on a Snapshot, row by row.
inline std::vector<std::int64_t> snapshot_integers(sdk::Snapshot& snapshot, std::string_view sql) {
  auto rows = sdk::snapshot_query(snapshot, sql, sdk::SdkBindings{}, sdk::QueryEngine::Sqlite);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message);
  std::vector<std::int64_t> values;
  if (!rows) return values;
  for (const auto& row : rows->rows) values.push_back(std::get<std::int64_t>(row.at(0).value));
  return values;
}

// Rows {1, 2} in table t, published to the Remote by a Database opened through
// quorvel_open_v1 and closed again; returns the published revision.
inline sdk::Revision publish_rows(const RegisteredRemote& remote, const std::string& path) {
  const QuorvelOpenOptionsV1 options = manual_open_options();
  std::uint64_t handle = 0;
  EXPECT_EQ(quorvel_open_v1(bytes_of(path), path.size(), remote.handle, &options, &handle, nullptr), 0u);
  auto database = database_of(handle);
  if (!database) return {};
  execute(*database, "CREATE TABLE t(x INTEGER)");
  execute(*database, "INSERT INTO t VALUES (1), (2)");
  auto synced = sdk::synchronize_database(*database);
  EXPECT_TRUE(synced.has_value()) << (synced ? "" : synced.error().message);
  sdk::Revision revision{};
  if (synced && std::holds_alternative<sdk::SyncPublished>(*synced)) {
    revision = std::get<sdk::SyncPublished>(*synced).revision;
  } else {
    ADD_FAILURE() << "nothing was published";
  }
  database.reset();
  close_database(handle);
  return revision;
}

}  // namespace quorvel::application_abi::open_rows_test
