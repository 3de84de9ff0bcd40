// The session and exchange calls: the runtime records they fill, the refusals made
// before any runtime call, the checks on the records the runtime writes, and the
// calls over real sessions, filesystem buckets and the real DuckDB library.
#include "sdk/session_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "sdk/error_mapping.h"
#include "sdk/exchange_calls.h"
#include "sdk/session_calls_duckdb.h"
#include "sdk/sync_calls.h"
#include "session_calls_test_support.h"
#include "support/remote_memory_bucket.h"

namespace quorvel::sdk::test {
namespace {

using ::testing::Optional;

// The explicit length keeps embedded zero bytes, so padding and binary keys compare in full. The
// offset plus length must stay inside the memory pointed to, which may be a whole record or a
// pointer held in one.
std::string bytes_at(const void* record, std::size_t offset, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(record) + offset, length);
}

// ---- Records ----

TEST(SessionCallsRecordsTest, TheOpenRecordCarriesTheSettingsAsGiven) {
  // The byte settings get distinct values (11, 22, 33), so two fields swapped in the record would
  // show up as a wrong number at a fixed offset.
  OpenSettings settings = open_settings();
  settings.local_budget_bytes = 11;
  settings.minimum_local_budget_bytes = 22;
  settings.local_compaction_bytes = 33;
  settings.engine_profile = 1;
  settings.encryption_key = revision_filled(0x5A);
  settings.database_path = "db/main.db";
  const std::string root = "/data/root";
  const OpenOptionsV1 record = build_open_options(root, "client-a", settings);
  EXPECT_EQ(u32_at(record, 0), 128u);
  EXPECT_EQ(u32_at(record, 4), 1u);
  // Comparing addresses, not contents, shows that the record borrows the root string. The caller's
  // string must therefore outlive the record.
  EXPECT_EQ(record.root, reinterpret_cast<const std::uint8_t*>(root.data()));
  EXPECT_EQ(u64_at(record, 16), root.size());
  EXPECT_EQ(bytes_at(record.client_id, 0, record.client_id_len), "client-a");
  EXPECT_EQ(bytes_at(record.database_path, 0, record.database_path_len), "db/main.db");
  EXPECT_EQ(u64_at(record, 56), 11u);
  EXPECT_EQ(u64_at(record, 64), 22u);
  EXPECT_EQ(u64_at(record, 72), 100u);
  EXPECT_EQ(u64_at(record, 80), 33u);
  // The profile is shifted by one on its way into the record: setting 1 is written as 2 here, and
  // setting 0 is written as 1 in the second half of the test.
  EXPECT_EQ(u32_at(record, 88), 2u);
  EXPECT_EQ(u32_at(record, 92), 1u);
  EXPECT_EQ(bytes_at(&record, 96, 32), std::string(32, '\x5A'));

  // The same settings object is reused with its optional parts dropped. An absent client id or
  // path must become a null pointer, and the word at offset 92 must fall from 1 to 0.
  settings.engine_profile = 0;
  settings.encryption_key.reset();
  settings.database_path.reset();
  const OpenOptionsV1 plain = build_open_options(root, std::nullopt, settings);
  EXPECT_EQ(plain.client_id, nullptr);
  EXPECT_EQ(plain.client_id_len, 0u);
  EXPECT_EQ(plain.database_path, nullptr);
  EXPECT_EQ(u64_at(plain, 72), 100u);
  EXPECT_EQ(u32_at(plain, 88), 1u);
  EXPECT_EQ(u32_at(plain, 92), 0u);
  EXPECT_EQ(bytes_at(&plain, 96, 32), std::string(32, '\0'));
}

// A refusal comes back as a failed result in place of a record. When automatic checkpoints are off
// the limits are neither checked nor passed on.
TEST(SessionCallsRecordsTest, TheAttachmentRecordChecksTheCheckpointLimits) {
  struct Case {
    CheckpointPolicy checkpoint;
    const char* refusal;  // null: accepted
    // Expected word at offset 12. It also decides whether the loop expects the two limits in the
    // record or zeros.
    std::uint32_t flags;
  };
  // Equal limits are the boundary: 10 and 10 pass, 10 and 9 are refused. The last case repeats 10
  // and 9 with the policy switched off, and the same pair is then accepted.
  const Case cases[] = {
      {{true, 10, 10}, nullptr, 1},
      {{true, 10, 11}, nullptr, 1},
      {{true, 10, 9}, "forced checkpoint threshold must not be below the soft limit", 0},
      {{true, 0, 0}, "checkpoint soft limit must be positive", 0},
      {{false, 10, 9}, nullptr, 0},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.checkpoint.soft_limit_bytes);
    ConnectionSettings settings;
    // Like the engine profile, this setting is written one higher, so the 1 given here is expected
    // as 2 at offset 8.
    settings.wal_validation = 1;
    settings.checkpoint = test_case.checkpoint;
    auto record = build_attachment_options(settings);
    // A refused case holds no record, so the loop must move on before the reads below dereference
    // the result.
    if (test_case.refusal != nullptr) {
      EXPECT_THAT(record, CallFailsWith(18, test_case.refusal));
      continue;
    }
    ASSERT_THAT(record, CallSucceeds());
    EXPECT_EQ(u32_at(*record, 0), 32u);
    EXPECT_EQ(u32_at(*record, 8), 2u);
    EXPECT_EQ(u32_at(*record, 12), test_case.flags);
    // For the case {false, 10, 9} the record must hold 0 and 0, not 10 and 9: limits that do not
    // apply are left out of what the runtime receives.
    EXPECT_EQ(u64_at(*record, 16), test_case.flags ? test_case.checkpoint.soft_limit_bytes : 0u);
    EXPECT_EQ(u64_at(*record, 24), test_case.flags ? test_case.checkpoint.forced_threshold_bytes : 0u);
  }
}

TEST(SessionCallsRecordsTest, EveryPrefetchRequestDiffersOnlyInTargetAndBudget) {
  // Both values differ between the two requests, so a builder that mixed up target and budget, or
  // derived another field from either of them, would fail the comparisons below.
  const PrefetchOptionsV1 first = build_prefetch_options({1, 2});
  const PrefetchOptionsV1 second = build_prefetch_options({3 << 20, 4 << 20});
  EXPECT_EQ(u32_at(first, 0), 80u);
  EXPECT_EQ(u32_at(first, 8), 2u);
  EXPECT_EQ(u32_at(first, 12), 7u);
  EXPECT_EQ(u64_at(first, 16), 1u);
  EXPECT_EQ(u64_at(first, 24), 2u);
  // Twelve four-byte words starting at offset 32 end at 80, which is the record size checked
  // above, so the table covers the whole tail of the record.
  const std::uint32_t fixed[] = {128, 4096, 0, 1, 16, 128, 8, 16, 8, 128, 2048, 0};
  for (std::size_t i = 0; i < std::size(fixed); ++i) EXPECT_EQ(u32_at(first, 32 + 4 * i), fixed[i]) << i;
  // The two ranges compared are bytes 0 to 15 and 32 to 79. The gap from 16 to 31 holds the target
  // and the budget, the part that is allowed to differ.
  EXPECT_EQ(bytes_at(&first, 0, 16), bytes_at(&second, 0, 16));
  EXPECT_EQ(bytes_at(&first, 32, 48), bytes_at(&second, 32, 48));
  EXPECT_EQ(u64_at(second, 16), 3u << 20);
  EXPECT_EQ(u64_at(second, 24), 4u << 20);
}

// The runtime's SparseOptionsV1: u32 flags at 8, u32 reserved at 12, the revision
// at 16 to 47.
TEST(SessionCallsRecordsTest, TheSparseRecordPinsAGivenRevision) {
  // One repeated byte value fills the revision, so a copy that starts at the wrong offset or stops
  // short would leave a different byte somewhere in the 32 compared.
  const SparseOptionsV1 pinned = build_sparse_options(revision_filled(0xC3));
  EXPECT_EQ(u32_at(pinned, 0), 48u);
  EXPECT_EQ(u32_at(pinned, 8), 1u);
  EXPECT_EQ(u32_at(pinned, 12), 0u);
  EXPECT_EQ(bytes_at(&pinned, 16, 32), std::string(32, '\xC3'));
  // Without a revision, everything after the first two words must be zero: 40 bytes from offset 8
  // reach exactly to the record's end at 48.
  const SparseOptionsV1 following = build_sparse_options(std::nullopt);
  EXPECT_EQ(bytes_at(&following, 8, 40), std::string(40, '\0'));
}

TEST(SessionCallsRecordsTest, ThePolicyAndExchangeRecordsCarryTheirValuesInOrder) {
  // The timers are numbered 1 to 5 in declaration order, so the loop finds value i + 1 at offset
  // 16 + 8 * i. The last one, 5, sits at 48 and ends at the record size of 56.
  const SyncPolicyV1 policy = build_sync_policy({SyncMode::Manual, 1, 2, 3, 4, 5});
  EXPECT_EQ(u32_at(policy, 0), 56u);
  EXPECT_EQ(u32_at(policy, 8), 2u);
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(u64_at(policy, 16 + 8 * i), i + 1);
  // The mode words are 1 for automatic and 2 for manual, so a zeroed mode word stands for neither.
  EXPECT_EQ(u32_at(build_sync_policy(automatic_policy()), 8), 1u);

  // Retention is optional. When present its two values fill offsets 16 and 24; after the reset
  // below both words must be zero, with no leftovers from the earlier record.
  RemoteSettings remote{7, 9, ExchangeRetention{3, 6}};
  const ExchangeOptionsV1 exchange = build_exchange_options(remote);
  EXPECT_EQ(u32_at(exchange, 8), 7u);
  EXPECT_EQ(u32_at(exchange, 12), 9u);
  EXPECT_EQ(u64_at(exchange, 16), 3u);
  EXPECT_EQ(u64_at(exchange, 24), 6u);
  remote.retention.reset();
  const ExchangeOptionsV1 unbounded = build_exchange_options(remote);
  EXPECT_EQ(bytes_at(&unbounded, 16, 16), std::string(16, '\0'));

  // The word at offset 12 collects flags. With a source key and no revision it is 1; adding the
  // revision at the end makes it 3, so the revision contributes the bit worth 2.
  KeyRotationSettings rotation;
  rotation.engine_profile = 0;
  rotation.source_key = revision_filled(1);
  rotation.target_key = revision_filled(2);
  const KeyRotationOptionsV1 keys = build_key_rotation_options(rotation);
  EXPECT_EQ(u32_at(keys, 8), 1u);
  EXPECT_EQ(u32_at(keys, 12), 1u);
  EXPECT_EQ(keys.client_id, nullptr);
  // Source and target keys are filled with different bytes, so writing them in the wrong order
  // would be caught. They lie back to back: 40 to 71, then 72 to 103.
  EXPECT_EQ(bytes_at(&keys, 40, 32), std::string(32, '\x01'));
  EXPECT_EQ(bytes_at(&keys, 72, 32), std::string(32, '\x02'));
  rotation.revision = revision_filled(3);
  EXPECT_EQ(u32_at(build_key_rotation_options(rotation), 12), 3u);
}

// ---- Refusals before any runtime call ----

TEST(SessionCallsTest, SettingsAreRefusedBeforeTheRuntimeIsCalled) {
  ::quorvel::testing::TempDir dir;
  // The byte 0xFF cannot occur anywhere in valid UTF-8, so appending it to a usable directory
  // makes the path's encoding the thing that is wrong.
  const std::string bad_utf8 = dir.path() + "/\xFF";
  OpenSettings bad_timer = open_settings();
  bad_timer.sync_policy.outbound_debounce_ms = 0;
  OpenSettings bad_path = open_settings();
  // These two bytes are the overlong form of the zero character. Strict UTF-8 forbids it, so a
  // decoder that merely looks at lead and continuation bytes would let it pass.
  bad_path.database_path = "\xC0\x80";
  OpenSettings bad_checkpoint = open_settings();
  bad_checkpoint.connection.checkpoint = {true, 2, 1};
  OpenSettings idle_below_active = open_settings();
  // One below the active interval is the smallest violation of the ordering rule. Deriving it from
  // the active interval keeps the case valid if the helper's timers change.
  idle_below_active.sync_policy.idle_pull_interval_ms = idle_below_active.sync_policy.active_pull_interval_ms - 1;

  // Each call carries a single bad setting, so the expected message identifies which check refused
  // it.
  EXPECT_THAT(open_configured_session(bad_utf8, "client-a", open_settings()),
              CallFailsWith(18, "session root must be valid UTF-8"));
  EXPECT_THAT(open_configured_session(dir.path(), "client-a", bad_path),
              CallFailsWith(18, "database path must be valid UTF-8"));
  EXPECT_THAT(open_configured_session(dir.path(), "client-a", bad_timer),
              CallFailsWith(18, "sync outbound debounce must be between 1 and 86400000 milliseconds"));
  EXPECT_THAT(open_configured_session(dir.path(), "client-a", idle_below_active),
              CallFailsWith(18, "sync idle pull interval must be at least the active pull interval"));
  EXPECT_THAT(open_configured_session(dir.path(), "client-a", bad_checkpoint),
              CallFailsWith(18, "forced checkpoint threshold must not be below the soft limit"));
  EXPECT_THAT(open_directory_exchange(bad_utf8, RemoteSettings{}),
              CallFailsWith(18, "bucket root must be valid UTF-8"));
  // The directory is still empty after the failed opens, which shows that they stopped before
  // creating local state.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  Bucket bucket;
  // A holder with handle 0 acts as a closed exchange, so the closed-exchange refusals can be
  // tested without opening and closing a real one.
  ExchangeHolder closed(0, nullptr, nullptr);
  // Here the exchange is open and the count is bad; the next call has a good count and a closed
  // exchange. Each message therefore belongs to one cause.
  EXPECT_THAT(collect_exchange(*bucket.exchange, 0, false), CallFailsWith(18, "keep_last must be positive"));
  EXPECT_THAT(collect_exchange(closed, 1, false), CallFailsWith(18, "quorvel Runtime exchange is closed"));
  EXPECT_THAT(read_current_revision(closed), CallFailsWith(18, "quorvel Runtime exchange is closed"));
  EXPECT_THAT(read_exchange_status(closed), CallFailsWith(18, "quorvel Runtime exchange is closed"));
  // The source is open and the target closed, so the refusal shows that the second exchange is
  // checked as well.
  EXPECT_THAT(runtime_rotate_encryption_key(*bucket.exchange, closed, KeyRotationSettings{}),
              CallFailsWith(18, "quorvel Runtime exchange is closed"));
  EXPECT_THAT(open_sparse_session(dir.path(), "client-a", std::nullopt, open_settings(), closed),
              CallFailsWith(18, "quorvel Runtime exchange is closed"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // Handle 0 plays the closed session. It is held by a shared pointer because the connection and
  // DuckDB calls below take the holder in that form, not by reference.
  auto session = std::make_shared<SessionHolder>(0, SessionHolder::Settings{});
  EXPECT_THAT(set_sync_policy(*session, manual_policy()), CallFailsWith(18, "quorvel Runtime session is closed"));
  EXPECT_THAT(read_database_status(*session), CallFailsWith(18, "quorvel Runtime session is closed"));
  EXPECT_THAT(connect_runtime_connection(session, ConnectionSettings{}),
              CallFailsWith(18, "quorvel Runtime session is closed"));
  // Both the library name and the session are bad here, and the name is what gets reported: it is
  // checked first. With a valid name, the next call reaches the session check.
  EXPECT_THAT(open_duckdb_analytics(session, "\xFF", 1, 0),
              CallFailsWith(18, "DuckDB shared library must be valid UTF-8"));
  EXPECT_THAT(open_duckdb_analytics(session, "libduckdb.so", 1, 0),
              CallFailsWith(18, "quorvel Runtime session is closed"));
}

// ---- Answers the SDK checks ----

TEST(SessionCallsTest, SessionStatusFlagsMustBeZeroOrOne) {
  SessionStatusV1 record = headed_record<SessionStatusV1>();
  record.open = 1;
  record.exact_revision = 1;
  EXPECT_THAT(decode_session_status(record), Optional(SessionStatus{true, true, false}));
  // The words at 8, 12 and 16 are flags, so 2 is the first value out of range. The word at 20 is
  // refused with a 1 already, so it must be zero.
  for (std::size_t offset : {8u, 12u, 16u, 20u}) {
    // Each round starts from a fresh copy of the valid record. Otherwise an earlier bad word would
    // remain and cause the refusal in place of the one being tested.
    SessionStatusV1 bad = record;
    const std::uint32_t value = offset == 20 ? 1 : 2;
    std::memcpy(reinterpret_cast<std::uint8_t*>(&bad) + offset, &value, sizeof value);
    EXPECT_THAT(decode_session_status(bad),
                CallFailsWith(18, "quorvel Runtime returned an invalid session status"))
        << offset;
  }
}

// Unlike the other decoders tested here, this one returns a plain status and has no way to refuse
// a record. Odd values pass through it without an error.
TEST(SessionCallsTest, BranchStatusIsPassedOnUnchecked) {
  BranchStatusV1 record = zeroed_record<BranchStatusV1>();
  record.engine_profile = 7;
  record.rebase_phase = 9;
  record.database_pages = 1;
  record.pending_transactions = 2;
  record.resident_piece_bytes = 3;
  record.cache_piece_bytes = 4;
  record.local_budget_bytes = 5;
  // A presence flag of 3 still counts as set, so the base revision is expected in the result. The
  // 0x0F bytes written below have no such flag set here and do not appear in the expected status.
  record.has_base_revision = 3;
  std::memset(record.base_revision, 0x0B, 32);
  std::memset(record.frozen_prefix_identifier, 0x0F, 32);
  const BranchStatus status = decode_branch_status(record);
  EXPECT_EQ(status, (BranchStatus{1, 2, 3, 4, 5, revision_filled(0x0B), std::nullopt, true}));
  // Profile 7 above decoded as WAL-exclusive and profile 1 does not, so an unknown profile number
  // falls on the exclusive side.
  record.engine_profile = 1;
  EXPECT_FALSE(decode_branch_status(record).wal_exclusive);
}

// The result has two layers: the outer one says whether the answer was valid, the inner one
// whether a revision exists. A flag of 0 with zero bytes is a valid "no revision"; a flag of 0
// with leftover bytes is refused as contradictory.
TEST(SessionCallsTest, CurrentRevisionAnswersAreChecked) {
  EXPECT_THAT(decode_current_revision(1, revision_filled(4)), Optional(Optional(revision_filled(4))));
  EXPECT_THAT(decode_current_revision(0, Revision{}), Optional(std::optional<Revision>()));
  EXPECT_THAT(decode_current_revision(2, Revision{}),
              CallFailsWith(18, "quorvel Runtime returned an invalid current-revision flag"));
  EXPECT_THAT(decode_current_revision(0, revision_filled(4)),
              CallFailsWith(18, "quorvel Runtime returned an absent nonzero current revision"));
}

// The same rule holds for each optional part: if its flag says absent, its data must be zero. Each
// bad record below is a copy of the valid one with one field changed.
TEST(SessionCallsTest, ExchangeStatusAnswersAreChecked) {
  ExchangeStatusV1 record = zeroed_record<ExchangeStatusV1>();
  record.has_retained_revision_count = 1;
  record.retained_revision_count = 4;
  record.maintenance_pending = 1;
  record.retention_evaluation_failures = 2;
  EXPECT_THAT(decode_exchange_status(record), Optional(ExchangeStatus{4, true, 2, std::nullopt}));
  ExchangeStatusV1 bad_flag = record;
  bad_flag.maintenance_pending = 2;
  EXPECT_THAT(decode_exchange_status(bad_flag),
              CallFailsWith(18, "quorvel Runtime returned an invalid exchange-status flag"));
  // The count of 4 stays in the record while its flag drops to 0, so the two disagree and the
  // decoder refuses to pick one.
  ExchangeStatusV1 absent_count = record;
  absent_count.has_retained_revision_count = 0;
  EXPECT_THAT(decode_exchange_status(absent_count),
              CallFailsWith(18, "quorvel Runtime returned an absent nonzero retained count"));
  // The valid record has no collection report, so a single nonzero report field is enough for a
  // refusal.
  ExchangeStatusV1 report_data = record;
  report_data.deferred = 1;
  EXPECT_THAT(decode_exchange_status(report_data),
              CallFailsWith(18, "quorvel Runtime returned data for an unavailable collection report"));
}

TEST(SessionCallsTest, KeyRotationReportsAreChecked) {
  KeyRotationReportV1 record = headed_record<KeyRotationReportV1>();
  record.published = 1;
  record.piece_count = 6;
  std::memset(record.target_key_id, 0x44, 32);
  // The source identity is absent because its flag is 0, while the target identity is read without
  // this test setting any flag for it.
  QV_SDK_ASSIGN(KeyRotationReport report, decode_key_rotation_report(record));
  EXPECT_TRUE(report.published);
  EXPECT_EQ(report.piece_count, 6u);
  EXPECT_EQ(report.source_key_identity, std::nullopt);
  EXPECT_EQ(report.target_key_identity, revision_filled(0x44));
  KeyRotationReportV1 stray = record;
  // A single nonzero byte in the middle of the identity is enough, so the check has to look at all
  // the bytes and not just the first.
  stray.source_key_id[5] = 1;
  EXPECT_THAT(decode_key_rotation_report(stray),
              CallFailsWith(18, "quorvel Runtime returned an absent nonzero source key identity"));
  KeyRotationReportV1 bad_flag = record;
  bad_flag.has_source_key_id = 2;
  EXPECT_THAT(decode_key_rotation_report(bad_flag),
              CallFailsWith(18, "quorvel Runtime returned an invalid key-rotation flag"));
}

// ---- Real sessions ----

TEST(SessionCallsTest, AConfiguredSessionIsUnboundAndStartsNoDriver) {
  // The null bucket leaves the session unbound. The automatic policy is still kept and reported,
  // but with no exchange to publish to the driver slot must stay at 0.
  TestSession session(nullptr, "client-a", open_settings(automatic_policy()));
  ASSERT_NE(session.holder, nullptr);
  EXPECT_EQ(session.holder->driver_slot().driver, 0u);
  session.execute("CREATE TABLE t(x INTEGER)");
  session.execute("INSERT INTO t VALUES (1)");
  QV_SDK_ASSIGN(DatabaseRuntimeStatus status, read_database_status(*session.holder));
  EXPECT_EQ(status.session, (SessionStatus{true, false, false}));
  EXPECT_EQ(status.auto_sync.state, AutoSyncState::Unbound);
  EXPECT_EQ(status.auto_sync.mode, SyncMode::Automatic);
  // With no driver and no explicit sync the local commits stay pending. The check is a lower
  // bound, so it does not depend on how many transactions the two statements are counted as.
  EXPECT_GE(status.branch.pending_transactions, 1u);
  EXPECT_EQ(status.branch.base_revision, std::nullopt);
  EXPECT_TRUE(status.branch.wal_exclusive);
  EXPECT_GE(status.connection_count, 1u);
}

// Runtime failures reach the application as their application codes.
TEST(SessionCallsTest, RuntimeFailuresOfTheOpensMapToApplicationCodes) {
  // This session must stay alive while the second open is tried on the same directory, since its
  // hold on that directory is what causes the refusal.
  TestSession first(nullptr, "client-a");
  auto second = open_configured_session(first.dir.path(), "client-a", open_settings());
  ASSERT_THAT(second, CallFailsWith(4, "local directory is already open by another database or snapshot"));
  // Mapping replaces the runtime code 4 with an application code and a retry category but passes
  // the message on word for word, so callers can retry without parsing text.
  const SdkError mapped = map_runtime_error(second.error());
  EXPECT_EQ(mapped.code, error_code::kTemporarilyUnavailable);
  EXPECT_EQ(mapped.category, ErrorCategory::Retry);
  EXPECT_EQ(mapped.message, "local directory is already open by another database or snapshot");

  ::quorvel::testing::TempDir dir;
  // A budget of 1 byte against a required minimum of 1048576 has to fail. The mapped code is what
  // the test pins down; the runtime's own message is printed if that check fails.
  OpenSettings tiny = open_settings();
  tiny.local_budget_bytes = 1;
  tiny.minimum_local_budget_bytes = 1ull << 20;
  auto refused = open_configured_session(dir.path(), "client-a", tiny);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(map_runtime_error(refused.error()).code, error_code::kLocalBudgetTooSmall) << refused.error().message;
}

TEST(SessionCallsTest, FurtherConnectionsAreCountedAndRunStatements) {
  TestSession session(nullptr, "client-a");
  session.execute("CREATE TABLE t(x INTEGER)");
  // The count is taken after the session has run a statement and later compared as before + 1, so
  // the test does not rely on how many connections a session opens for itself.
  QV_SDK_ASSIGN(const std::uint64_t before, read_connection_count(*session.holder));
  ConnectionSettings settings;
  settings.checkpoint.automatic = false;
  QV_SDK_ASSIGN(std::shared_ptr<ConnectionStatementTarget> connection,
                connect_runtime_connection(session.holder, settings));
  EXPECT_NE(connection->connection(), 0u);
  EXPECT_THAT(read_connection_count(*session.holder), Optional(before + 1));
  // The row is written through the new connection and read back through the session's own
  // statements, which shows that both work on the same database.
  ASSERT_THAT(connection->execute_mutation("INSERT INTO t VALUES (5)", SdkBindings{}), CallSucceeds());
  EXPECT_EQ(session.integer("SELECT x FROM t"), 5);
  ConnectionSettings bad;
  bad.checkpoint = {true, 0, 0};
  EXPECT_THAT(connect_runtime_connection(session.holder, bad),
              CallFailsWith(18, "checkpoint soft limit must be positive"));
}

TEST(SessionCallsTest, ASessionPinnedToARevisionReadsItAndSaysSo) {
  Bucket bucket;
  TestSession writer(&bucket, "client-a");
  writer.execute("CREATE TABLE t(x INTEGER)");
  writer.execute("INSERT INTO t VALUES (42)");
  QV_SDK_ASSIGN(std::optional<SyncOutcome> outcome, sync_once(*writer.holder, *bucket.exchange));
  ASSERT_TRUE(outcome.has_value());
  const Revision revision = *outcome->published_revision();
  // A second row is published so that the bucket's head moves past the pinned revision. Without
  // this step a session that simply followed the head would also return 42.
  writer.execute("INSERT INTO t VALUES (43)");
  ASSERT_THAT(sync_once(*writer.holder, *bucket.exchange), CallSucceeds());

  TestSession pinned(&bucket, "client-b", open_settings(), revision);
  ASSERT_NE(pinned.holder, nullptr);
  EXPECT_TRUE(pinned.holder->exact_revision());
  EXPECT_THAT(read_session_status(*pinned.holder), Optional(SessionStatus{true, true, false}));
  // The pinned revision holds the row 42 alone. A session reading the newer head would return 42 +
  // 43 = 85.
  EXPECT_EQ(pinned.integer("SELECT sum(x) FROM t"), 42);
}

TEST(SessionCallsTest, TheExchangeReportsItsHeadStatusAndCollections) {
  Bucket bucket(RemoteSettings{4, 4, ExchangeRetention{1, 3}});
  // A new bucket answers successfully with no revision, which is different from a failed read.
  EXPECT_THAT(read_current_revision(*bucket.exchange), Optional(std::optional<Revision>()));
  TestSession writer(&bucket, "client-a");
  writer.execute("CREATE TABLE t(x INTEGER)");
  // Two publications give the bucket an older revision besides its head, so keeping one revision
  // in the collection below leaves something that may be dropped.
  for (int i = 0; i < 2; ++i) {
    writer.execute("INSERT INTO t VALUES (" + std::to_string(i) + ")");
    ASSERT_THAT(sync_once(*writer.holder, *bucket.exchange), CallSucceeds());
  }
  QV_SDK_ASSIGN(std::optional<Revision> head, read_current_revision(*bucket.exchange));
  ASSERT_TRUE(head.has_value());
  // After its own sync the writer is based on what it has just published, so its base and the
  // bucket's head must agree.
  EXPECT_EQ(read_branch_status(*writer.holder)->base_revision, head);
  QV_SDK_ASSIGN(ExchangeStatus status, read_exchange_status(*bucket.exchange));
  EXPECT_EQ(status.maintenance_failures, 0u);
  QV_SDK_ASSIGN(CollectionReport report, collect_exchange(*bucket.exchange, 1, false));
  EXPECT_TRUE(report.floor_after.has_value());
  // Collection may remove history but must not move or lose the current head, so the revision read
  // before it has to come back unchanged.
  EXPECT_EQ(read_current_revision(*bucket.exchange).value(), head);
}

TEST(SessionCallsTest, AKeyRotationCopiesTheHeadIntoANewBucket) {
  Bucket source;
  Bucket target;
  {
    // The writer lives in its own block, so its session is gone before the rotation starts. The
    // rotation works on the two exchanges and needs no session.
    TestSession writer(&source, "client-a");
    writer.execute("CREATE TABLE t(x INTEGER)");
    writer.execute("INSERT INTO t VALUES (1)");
    ASSERT_THAT(sync_once(*writer.holder, *source.exchange), CallSucceeds());
  }
  KeyRotationSettings settings;
  // No source key is set, as the source bucket was written without one in this test; that is why
  // the report is expected to have no source key identity.
  settings.target_key = revision_filled(0x77);
  QV_SDK_ASSIGN(KeyRotationReport report, runtime_rotate_encryption_key(*source.exchange, *target.exchange, settings));
  EXPECT_TRUE(report.published);
  EXPECT_GT(report.piece_count, 0u);
  EXPECT_EQ(report.source_key_identity, std::nullopt);
  // The source's head is read again after the rotation and must still be the revision that was
  // copied. The target's head must be the revision that the report names as new.
  EXPECT_EQ(read_current_revision(*source.exchange).value(), report.source_revision);
  EXPECT_EQ(read_current_revision(*target.exchange).value(), report.target_revision);
}

// Every call that may reach an application bucket adapter runs inside the adapter
// call nesting that the exchange and its sessions share: no callback runs with the
// nesting at 0, and every call leaves it at 0 again, failed ones included.
TEST(SessionCallsTest, CallsThatReachAnApplicationBucketRunInsideItsCallNesting) {
  ::quorvel::testing::MemoryBucket memory;
  QV_SDK_ASSIGN(std::shared_ptr<ExchangeHolder> exchange, open_adapter_exchange(memory.record(), RemoteSettings{}));
  // Holding the context by shared pointer lets the test read the nesting once more after the
  // exchange is closed.
  const std::shared_ptr<BucketAdapterCallContext> context = exchange->adapter_context();
  ASSERT_NE(context, nullptr);
  ASSERT_NE(exchange->adapter(), nullptr);
  // The counters are atomic so that the hook may run on a thread other than the test's. The hook
  // merely counts, and the checks are made at the end on the test's own thread.
  std::atomic<int> callbacks{0};
  std::atomic<int> outside{0};
  memory.set_hook([&](std::string_view) {
    ++callbacks;
    if (context->nesting(0) == 0) ++outside;
  });
  {
    ::quorvel::testing::TempDir dir;
    OpenSettings settings = open_settings();
    // Asking for a prefetch adds its bucket reads, if there are any, to the calls the hook
    // watches.
    settings.connection.prefetch = PrefetchRequest{0, 1 << 20};
    QV_SDK_ASSIGN(std::shared_ptr<SessionHolder> holder,
                  open_sparse_session(dir.path(), "client-a", std::nullopt, settings, *exchange));
    // The session must use the very same context object as the exchange. With a separate one, its
    // callbacks would see a nesting of 0 in the exchange's context and be counted as outside.
    EXPECT_EQ(holder->adapter_context(), context);
    SessionStatementTarget target(holder);
    ASSERT_THAT(target.execute_mutation("CREATE TABLE t(x INTEGER)", SdkBindings{}), CallSucceeds());
    QV_SDK_ASSIGN(std::optional<SyncOutcome> published, sync_once(*holder, *exchange));
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(read_current_revision(*exchange).value(), published->published_revision());
    // The fault makes the next head read fail inside the adapter, which tests that the nesting is
    // also unwound on the error path. It is cleared before the session goes away and the exchange
    // is closed.
    memory.fail("head_get", 7, "bucket is offline");
    EXPECT_FALSE(read_current_revision(*exchange).has_value());
    memory.clear_fault();
    EXPECT_EQ(context->nesting(0), 0u);
  }
  EXPECT_THAT(close_exchange(*exchange), CallSucceeds());
  // This guards the next check: if the hook had not run at all, the count of outside calls would
  // be 0 without proving anything.
  EXPECT_GT(callbacks.load(), 0);
  EXPECT_EQ(outside.load(), 0);
  EXPECT_EQ(context->nesting(0), 0u);
}

TEST(SessionCallsTest, ADuckDbHandleQueriesTheSessionWithBindings) {
  // The path to the real DuckDB library comes from the environment. If the variable is unset the
  // test fails; it does not skip.
  const char* library = std::getenv("QUORVEL_DUCKDB_LIBRARY");
  ASSERT_NE(library, nullptr);
  TestSession session(nullptr, "client-a");
  session.execute("CREATE TABLE t(x INTEGER)");
  session.execute("INSERT INTO t VALUES (1), (2), (3)");
  QV_SDK_ASSIGN(std::shared_ptr<DuckDbAnalytics> analytics, open_duckdb_analytics(session.holder, library, 2, 1));
  EXPECT_NE(analytics->handle.load(), 0u);
  // The bound value 1 replaces the placeholder, so the filter keeps 2 and 3 and the sum is 5.
  // Without the binding taking effect the total could not be told from a sum over other rows.
  QV_SDK_ASSIGN(DuckDbQueryResult result,
                query_duckdb_analytics(*analytics, "SELECT sum(x) AS total FROM t WHERE x > ?",
                                       SdkBindings::positional({SdkValue::integer(1)})));
  ASSERT_EQ(result.result.columns.size(), 1u);
  EXPECT_EQ(result.result.columns[0].name, "total");
  ASSERT_EQ(result.result.rows.size(), 1u);
  EXPECT_EQ(result.result.rows[0][0], analytics::AnalyticalValue::signed_integer(5));
  EXPECT_EQ(u64_at(result.metrics, 0), 0u);  // the record's reserved word
  // The analytics object outlives its close, so a later query must be refused with a clear error
  // and must not reach the released handle.
  EXPECT_THAT(close_duckdb_analytics(*analytics), CallSucceeds());
  EXPECT_THAT(query_duckdb_analytics(*analytics, "SELECT 1", SdkBindings{}),
              CallFailsWith(18, "DuckDB analytical runtime is closed"));
}

}  // namespace
}  // namespace quorvel::sdk::test
