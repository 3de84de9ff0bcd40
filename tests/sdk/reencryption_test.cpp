// Re-encryption of a Remote's bucket into a fresh bucket under a new key, on both
// SQLite engine profiles: the source's profile is the one its Databases were
// opened with, or is found by trying wal-exclusive-v1 and then rollback-v1; the
// target then opens under the new key with the source's rows. Also the refusals:
// the same Remote twice, closed Remotes, and what the runtime refuses.
#include "sdk/reencryption.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "open_test_support.h"
#include "sdk/snapshot_ops.h"

namespace quorvel::sdk::open_test {
namespace {

EncryptionKey key_of(std::uint8_t byte) {
  EncryptionKey key{};
  key.fill(byte);
  return key;
}

// Rows {1, 2} published to `remote` by a Database of `profile` (sealed with `key`
// when given); returns the published revision.
Revision publish_rows(Remote& remote, const std::string& path, std::uint8_t profile,
                      const std::optional<EncryptionKey>& key = std::nullopt) {
  OpenOptions options = manual_options(profile);
  options.encryption_key = key;
  auto database = open_database(path, &remote, options);
  EXPECT_THAT(database, SdkOk());
  if (!database) return {};
  EXPECT_THAT(execute(**database, "CREATE TABLE t(x INTEGER)"), SdkOk());
  EXPECT_THAT(execute(**database, "INSERT INTO t VALUES (1), (2)"), SdkOk());
  const std::optional<Revision> revision = publish(**database);
  EXPECT_THAT(database_close(**database), SdkOk());
  return revision.value_or(Revision{});
}

// The rows a Snapshot of the target's revision reads under the target key.
std::vector<std::int64_t> target_rows(Remote& target, const Revision& revision, const std::string& path,
                                      std::uint8_t profile, const EncryptionKey& key) {
  OpenOptions options = manual_options(profile);
  options.encryption_key = key;
  auto snapshot = open_snapshot(path, target, revision, options);
  EXPECT_THAT(snapshot, SdkOk());
  if (!snapshot) return {};
  auto rows = snapshot_query(**snapshot, "SELECT x FROM t ORDER BY x", SdkBindings{}, QueryEngine::Sqlite);
  EXPECT_THAT(rows, SdkOk());
  EXPECT_THAT(snapshot_close(**snapshot), SdkOk());
  return rows ? first_column(*rows) : std::vector<std::int64_t>{};
}

TEST(Reencryption, SameRemoteTwiceIsRefusedWhateverItsState) {
  TestRemote remote;
  const auto distinct = SdkFailsFully("invalid_argument", "source and target must be distinct Remote values",
                                      "Open a distinct target Remote and retry.", ErrorCategory::Caller);
  EXPECT_THAT(reencrypt_remote(*remote.remote, *remote.remote, key_of(1), std::nullopt, std::nullopt), distinct);
  ASSERT_THAT(remote_close(*remote.remote), SdkOk());
  EXPECT_THAT(reencrypt_remote(*remote.remote, *remote.remote, key_of(1), std::nullopt, std::nullopt), distinct);
}

TEST(Reencryption, ClosedSourceOrTargetIsRefusedBeforeTheRuntime) {
  const auto closed =
      SdkFailsFully("remote_closed", "remote is closed", "Open a new Remote and retry.", ErrorCategory::Caller);
  TestRemote source;
  TestRemote target;
  ASSERT_THAT(remote_close(*target.remote), SdkOk());
  EXPECT_THAT(reencrypt_remote(*source.remote, *target.remote, key_of(1), std::nullopt, std::nullopt), closed);
  EXPECT_THAT(reencrypt_remote(*target.remote, *source.remote, key_of(1), std::nullopt, std::nullopt), closed);
}

TEST(Reencryption, SourceOfEitherProfileIsCopiedUnderTheNewKey) {
  for (const std::uint8_t profile : {kWalProfile, kRollbackProfile}) {
    for (const bool profile_known : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "profile " << int(profile) << (profile_known ? " known" : " unknown"));
      ::quorvel::testing::TempDir dir;
      TestRemote source_remote;
      const Revision revision = publish_rows(*source_remote.remote, dir.file("writer"), profile);
      // A Remote opened afresh on the same bucket has seen no Database: its
      // profile is found by trying.
      std::shared_ptr<Remote> source = source_remote.remote;
      if (!profile_known) {
        auto fresh = remote_from_directory(source_remote.bucket(), RemoteOptions{});
        ASSERT_THAT(fresh, SdkOk());
        source = *fresh;
      }
      TestRemote target;
      QV_OPEN_OK(KeyRotationReport report,
                 reencrypt_remote(*source, *target.remote, key_of(9), std::nullopt, std::nullopt));
      EXPECT_TRUE(report.published);
      EXPECT_EQ(report.source_revision, revision);
      EXPECT_GT(report.piece_count, 0u);
      EXPECT_FALSE(report.source_key_identity.has_value());
      EXPECT_EQ(remote_engine_profile(*source->exchange()), profile);
      EXPECT_EQ(target_rows(*target.remote, report.target_revision, dir.file("check"), profile, key_of(9)),
                (std::vector<std::int64_t>{1, 2}));

      // A Database on the target continues from the copied revision.
      OpenOptions options = manual_options(profile);
      options.encryption_key = key_of(9);
      QV_OPEN_OK(std::shared_ptr<Database> database, open_database(dir.file("next"), target.remote.get(), options));
      ASSERT_THAT(execute(*database, "INSERT INTO t VALUES (3)"), SdkOk());
      EXPECT_TRUE(publish(*database).has_value());
      EXPECT_THAT(database_close(*database), SdkOk());
    }
  }
}

TEST(Reencryption, EncryptedSourceNeedsItsKeyAndANewOne) {
  ::quorvel::testing::TempDir dir;
  TestRemote source;
  const Revision revision = publish_rows(*source.remote, dir.file("writer"), kWalProfile, key_of(3));
  TestRemote target;
  EXPECT_THAT(reencrypt_remote(*source.remote, *target.remote, key_of(3), key_of(3), std::nullopt),
              SdkFails("invalid_state", "new encryption key must differ from the source key"));
  QV_OPEN_OK(KeyRotationReport report,
             reencrypt_remote(*source.remote, *target.remote, key_of(4), key_of(3), revision));
  EXPECT_TRUE(report.published);
  EXPECT_TRUE(report.source_key_identity.has_value());
  EXPECT_EQ(target_rows(*target.remote, report.target_revision, dir.file("check"), kWalProfile, key_of(4)),
            (std::vector<std::int64_t>{1, 2}));
  // The same rotation again finds its own genesis and only verifies it.
  QV_OPEN_OK(KeyRotationReport again,
             reencrypt_remote(*source.remote, *target.remote, key_of(4), key_of(3), revision));
  EXPECT_FALSE(again.published);
  EXPECT_EQ(again.target_revision, report.target_revision);
}

TEST(Reencryption, TargetHoldingAnotherDatabaseIsRefused) {
  ::quorvel::testing::TempDir dir;
  TestRemote source;
  publish_rows(*source.remote, dir.file("writer"), kWalProfile);
  TestRemote target;
  publish_rows(*target.remote, dir.file("other"), kWalProfile);
  EXPECT_THAT(reencrypt_remote(*source.remote, *target.remote, key_of(9), std::nullopt, std::nullopt),
              SdkFails("invalid_state", "key-rotation target contains another published database"));
}

}  // namespace
}  // namespace quorvel::sdk::open_test
