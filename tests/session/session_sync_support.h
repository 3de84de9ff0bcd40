// Helpers of the session sync tests: the prepare and apply exports with their
// outputs, the branch status, sessions opened by the runtime's own open path with a
// chosen remote binding (a session joined at a published head, an exact-revision
// session), and the publication of a prepared-sync token into a filesystem bucket
// with the exchange's publication, its outcome registered as a sync outcome the way
// the exchange exports will register it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "branch/prepared_sync.h"
#include "branch/publication_outcome.h"
#include "exchange/publication.h"
#include "owner/database_owner.h"
#include "owner/owner_branch_operations.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/token_registries.h"
#include "session/session_open.h"
#include "session/session_runtime.h"
#include "session_statement_support.h"
#include "session_test_fixture.h"
#include "storage/filesystem_bucket_storage.h"
#include "support/temp_dir.h"
#include "transfer/upload_policy.h"
#include "values/domain.h"

namespace quorvel::session::test {

inline constexpr std::uint32_t kReadOnlyCode = 12;

struct PrepareOutcome {
  CallOutcome call;
  std::uint64_t token = 0;
};
inline PrepareOutcome prepare_sync(std::uint64_t session, std::uint64_t limit = QUORVEL_SYNC_LIMIT_NONE_V1) {
  PrepareOutcome result;
  result.token = 99;  // the export clears it
  result.call = call_export(
      [&](ErrorV1* error) { return quorvel_runtime_session_prepare_sync_v1(session, limit, &result.token, error); });
  return result;
}

struct ApplyOutcome {
  CallOutcome call;
  std::uint32_t applied = 0;
};
inline ApplyOutcome apply_sync(std::uint64_t session, std::uint64_t outcome_token) {
  ApplyOutcome result;
  result.applied = 99;
  result.call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_apply_sync_v1(session, outcome_token, &result.applied, error);
  });
  return result;
}

inline BranchStatusV1 read_branch_status(std::uint64_t session) {
  BranchStatusV1 status;
  quorvel_runtime_branch_status_init_v1(&status);
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_branch_status_v1(session, &status, sizeof status, error);
              }),
              Succeeds());
  return status;
}

inline values::Digest raw_digest(const std::uint8_t (&raw)[32]) {
  values::DigestRaw bytes;
  std::copy(std::begin(raw), std::end(raw), bytes.begin());
  return values::digest_from_raw(bytes);
}

inline std::shared_ptr<const branch::PreparedSync> prepared_of(std::uint64_t token) {
  auto entry = runtime_abi::prepared_sync_registry().lookup(token);
  EXPECT_TRUE(entry.has_value());
  return entry ? entry->prepared : nullptr;
}

inline void release_prepared(std::uint64_t token) {
  EXPECT_THAT(call_export([&](ErrorV1* error) { return quorvel_runtime_prepared_release_v1(token, error); }),
              Succeeds());
}
inline void release_outcome(std::uint64_t token) {
  EXPECT_THAT(call_export([&](ErrorV1* error) { return quorvel_runtime_outcome_release_v1(token, error); }),
              Succeeds());
}

// Registers an outcome as a sync outcome of `session`, as the exchange will.
inline std::uint64_t register_outcome(std::uint64_t session, branch::PublicationOutcome outcome) {
  auto token = runtime_abi::sync_outcome_registry().register_entry(
      runtime_abi::SyncOutcomeEntry{std::make_shared<const branch::PublicationOutcome>(std::move(outcome)), session});
  EXPECT_TRUE(token.has_value());
  return token ? *token : 0;
}

// A Published outcome of the prepared sync under `token`, without any bucket: what
// a publication onto an empty bucket would answer.
inline branch::PublicationOutcome published_without_bucket(std::uint64_t token) {
  std::shared_ptr<const branch::PreparedSync> prepared = prepared_of(token);
  return branch::Published{prepared->transaction_ids(), prepared->identifier(), prepared->identifier(),
                           prepared->base(), 0, prepared->shared_plan()};
}

// A bucket directory that several adapters may open, as several processes would.
class BucketDirectory {
 public:
  std::shared_ptr<storage::BucketStorageAdapter> open() {
    auto opened = storage::filesystem_bucket_open(dir_.path() + "/bucket");
    EXPECT_TRUE(opened.has_value()) << base::to_string(opened.error());
    return std::shared_ptr<storage::BucketStorageAdapter>(std::move(*opened));
  }
  const std::string& path() const { return dir_.path(); }

 private:
  quorvel::testing::TempDir dir_;
};

// Publishes the prepared sync under `token` into `bucket` with the exchange's
// publication (a fresh context and a write executor of concurrency 4).
inline base::Result<branch::PublicationOutcome> publish(std::uint64_t token,
                                                        std::shared_ptr<storage::BucketStorageAdapter> bucket) {
  std::shared_ptr<const branch::PreparedSync> prepared = prepared_of(token);
  if (!prepared) return base::fail(base::ErrorKind::Missing, "no prepared sync");
  QV_ASSIGN_OR_RETURN(exchange::PublicationContext context,
                      exchange::make_publication_context(std::move(bucket), exchange::prepared_sync_identity(*prepared),
                                                         4, /*retention_configured=*/false));
  QV_ASSIGN_OR_RETURN(auto executor, transfer::PlatformWriteExecutor::create(4));
  return exchange::publish_frozen_prefix(context, *prepared, *executor);
}

// Opens a session on `root` through the runtime's own open path with `binding`
// (run on the fresh branch by the database owner) and registers it; 0 on failure.
inline std::uint64_t open_bound_session(const std::string& root, values::EngineProfile profile,
                                        owner::RemoteBinding binding, const std::string& client = "client-1") {
  auto client_id = values::parse_client_id(client);
  branch::BranchOpenOptions settings{std::move(*client_id), 1ull << 30, 0, 8, std::nullopt, profile};
  auto captured = owner::open_captured_session(
      owner::FilesystemStorageSpec{root, settings, 1 << 20, nullptr},
      owner::SqliteTarget{root + "/main.db", std::nullopt}, profile, std::move(binding));
  EXPECT_TRUE(captured.has_value()) << base::to_string(captured.error());
  if (!captured) return 0;
  auto handle = register_session(std::make_shared<SessionRuntime>(std::move(*captured), DefaultConnectionOptions{}));
  EXPECT_TRUE(handle.has_value());
  return handle ? *handle : 0;
}

}  // namespace quorvel::session::test
