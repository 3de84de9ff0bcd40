// Sessions publishing into one filesystem bucket directory through the prepare and
// apply exports, with the exchange's publication run between them: two sessions
// publish in turn and a stale one loses without losing anything, and a session
// killed between the head swap and the local application reopens with its prefix
// frozen and publishes it again without a new upload and without a second revision.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "branch/branch_access.h"
#include "branch/sync_prefix.h"
#include "runtime_abi/sync_records.h"
#include "session_sync_support.h"
#include "values/bucket_records.h"

namespace quorvel::session::test {
namespace {

// Publishes sessions into a filesystem bucket and follows a sync through its stages: prepare
// yields a token, publication moves the bucket's head, the outcome is registered with the session,
// and apply moves the branch's base. publish_round goes as far as the registration and leaves
// apply to the test, so the state between the two can be examined. The first test lets two
// sessions take turns until one is stale; the second kills a child process in that gap and
// finishes its sync from the parent. Prepared tokens and outcome tokens are released separately.
values::EngineProfile profile_of(std::uint32_t profile) {
  return profile == kWalProfile ? values::EngineProfile::WalExclusiveV1 : values::EngineProfile::RollbackV1;
}

// Call it only on a bucket that has been published to. The expectations record a failure but do
// not return, so the values are dereferenced in any case.
values::Head head_of(storage::BucketStorageAdapter& bucket) {
  auto bytes = bucket.head_get();
  EXPECT_TRUE(bytes.has_value());
  auto head = values::decode_head(*bytes);
  EXPECT_TRUE(head.has_value());
  return *head;
}

void write_rows(std::uint64_t session, const std::string& tag, int rows) {
  // Where the table already exists this adds no transaction: B's two inserts on top of A's table
  // publish two transaction ids, not three.
  execute_ok(session, "CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v TEXT)");
  for (int i = 0; i < rows; ++i) {
    execute_ok(session, "INSERT INTO t (v) VALUES ('" + tag + " " + std::to_string(i) + "')");
  }
}

// Prepares, publishes into `bucket` and registers the outcome; the token of the
// prepared sync is released before returning.
struct Round {
  branch::PublicationOutcome outcome;
  // The caller owns this token and has to release it with release_outcome, whether or not the
  // outcome was applied.
  std::uint64_t outcome_token = 0;
};
// Losing to another session is also an outcome and not an error, so a stale session passes through
// here normally and the caller looks at which variant came back.
Round publish_round(std::uint64_t session, std::shared_ptr<storage::BucketStorageAdapter> bucket) {
  const PrepareOutcome prepared = prepare_sync(session);
  EXPECT_THAT(prepared.call, Succeeds());
  EXPECT_NE(prepared.token, 0u);
  auto outcome = publish(prepared.token, std::move(bucket));
  EXPECT_TRUE(outcome.has_value()) << base::to_string(outcome.error());
  // The outcome is a value of its own, so the prepared token is not needed for the registration
  // that follows.
  release_prepared(prepared.token);
  Round round{*outcome, register_outcome(session, *outcome)};
  return round;
}

// For a conflict the record carries a reason buffer, which the caller must release.
SyncOutcomeV1 outcome_record(const Round& round) {
  SyncOutcomeV1 record;
  quorvel_runtime_sync_outcome_init_v1(&record);
  EXPECT_TRUE(runtime_abi::build_sync_outcome(round.outcome_token, round.outcome, record).has_value());
  return record;
}

class SessionPublicationTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SessionPublicationTest, TwoSessionsOnOneBucketDirectoryPublishInTurn) {
  BucketDirectory bucket;
  quorvel::testing::TempDir dir_a;
  quorvel::testing::TempDir dir_b;
  OpenOptions options_a(dir_a.path(), GetParam());
  options_a.client_text = "client-a";
  // The record holds a raw pointer and a length, not the string. Assigning client_text can move
  // its characters and changes their number, so both fields are set again.
  options_a.record.client_id = reinterpret_cast<const std::uint8_t*>(options_a.client_text.data());
  options_a.record.client_id_len = options_a.client_text.size();
  std::uint64_t a = 0;
  ASSERT_THAT(call_export([&](ErrorV1* error) { return quorvel_runtime_session_open_v1(&options_a.record, &a, error); }),
              Succeeds());

  // A publishes first, onto an empty bucket.
  write_rows(a, "a", 3);
  const Round first = publish_round(a, bucket.open());
  const auto* rev1 = std::get_if<branch::Published>(&first.outcome);
  ASSERT_NE(rev1, nullptr);
  EXPECT_EQ(rev1->epoch, 0u);
  EXPECT_EQ(rev1->base, std::nullopt);
  SyncOutcomeV1 record = outcome_record(first);
  EXPECT_EQ(record.kind, QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
  EXPECT_EQ(record.has_base_revision, 0u);
  EXPECT_EQ(record.published_transaction_count, rev1->transaction_ids.size());
  {
    auto adapter = bucket.open();
    auto head_bytes = adapter->head_get();
    ASSERT_TRUE(head_bytes.has_value());
    const values::Head head = head_of(*adapter);
    ASSERT_TRUE(head.ancestry_proof.has_value());
    // Compares the raw bytes with text put together by hand, which pins the stored form: keys in
    // alphabetical order, no spaces, the epoch as a bare number. Decoding alone would accept more
    // than one spelling.
    EXPECT_EQ(std::string(base::as_text(*head_bytes)),
              "{\"ancestry_proof\":\"" + head.ancestry_proof->str() + "\",\"epoch\":0,\"revision\":\"" +
                  rev1->revision.str() + "\",\"state\":\"open\"}");
  }
  ApplyOutcome applied = apply_sync(a, first.outcome_token);
  ASSERT_THAT(applied.call, Succeeds());
  EXPECT_EQ(applied.applied, 1u);
  EXPECT_EQ(read_branch_status(a).pending_transactions, 0u);

  // B joins the bucket at A's revision: its branch takes the revision as its base
  // with A's pages, as a session bound to the remote would fetch them.
  std::shared_ptr<owner::DatabaseOwner> owner_a = engine_of(a)->runtime->database_owner();
  // The branch state belongs to the database owner, so it is read by a function run there. The
  // digests are copied into the result and stay valid after the call.
  auto base_pieces = owner_a->run(owner::Lane::kCaller, [](owner::DatabaseOwnerState& state) {
    return base::Result<std::vector<values::Digest>>(state.local_branch().base_piece_digests);
  });
  ASSERT_TRUE(base_pieces.has_value());
  const values::Digest revision1 = rev1->revision;
  const std::vector<values::Digest> pieces1 = *base_pieces;
  // Captures the revision and the digests by reference; both are locals that outlive the open
  // which receives the binding.
  owner::RemoteBinding join{[&](branch::LocalBranch& branch) -> base::Result<owner::SessionBinding> {
    // Installs only the revision and the list of digests. The page bytes follow once B is open, in
    // the loop below.
    QV_TRY(branch::branch_install_base(branch, revision1, pieces1));
    return owner::SessionBinding{};
  }};
  const std::uint64_t b = open_bound_session(dir_b.path(), profile_of(GetParam()), std::move(join), "client-b");
  ASSERT_NE(b, 0u);
  std::shared_ptr<owner::DatabaseOwner> owner_b = engine_of(b)->runtime->database_owner();
  for (std::uint64_t index = 0; index < pieces1.size(); ++index) {
    auto bytes = owner::owner_read_resident_piece(owner_a, pieces1[index]);
    // Two levels are checked: the outer one says that the read worked, the inner one that the
    // piece is resident in A.
    ASSERT_TRUE(bytes.has_value() && bytes->has_value());
    // The index is the piece's position in the digest list given to B as its base, so bytes and
    // digests must be walked in the same order.
    ASSERT_THAT(owner::owner_submit_piece_cache_install(owner_b, index, std::move(**bytes)),
                ::testing::Optional(true));
  }
  // B has written nothing yet, so the three rows can only come from A's pages.
  EXPECT_EQ(query_integer(b, "SELECT count(*) FROM t"), 3);

  // B publishes in turn, on top of A's revision.
  write_rows(b, "b", 2);
  const Round second = publish_round(b, bucket.open());
  const auto* rev2 = std::get_if<branch::Published>(&second.outcome);
  ASSERT_NE(rev2, nullptr);
  EXPECT_EQ(rev2->base, revision1);
  EXPECT_EQ(rev2->transaction_ids.size(), 2u);
  applied = apply_sync(b, second.outcome_token);
  ASSERT_THAT(applied.call, Succeeds());
  EXPECT_EQ(applied.applied, 1u);
  BranchStatusV1 status_b = read_branch_status(b);
  EXPECT_EQ(status_b.pending_transactions, 0u);
  EXPECT_EQ(raw_digest(status_b.base_revision), rev2->revision);
  EXPECT_EQ(head_of(*bucket.open()).revision, rev2->revision);

  // A, still on its first revision, is told that B won and keeps its work.
  write_rows(a, "a-late", 1);
  // A still has revision1 as its base while the head is at B's revision, so this publication has
  // to lose.
  const Round stale = publish_round(a, bucket.open());
  const auto* lost = std::get_if<branch::NotPublished>(&stale.outcome);
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->reason, "remote head is not the prepared base");
  EXPECT_EQ(lost->remote_revision, rev2->revision);
  EXPECT_EQ(lost->base, revision1);
  record = outcome_record(stale);
  EXPECT_EQ(record.kind, QUORVEL_SYNC_OUTCOME_NOT_PUBLISHED_V1);
  EXPECT_EQ(record.has_conflict_revision, 1u);
  EXPECT_EQ(raw_digest(record.conflict_revision), rev2->revision);
  // The reason was handed out as a buffer by build_sync_outcome and is released here, separately
  // from the outcome token.
  release_buffer(record.conflict_reason);
  EXPECT_THAT(apply_sync(a, stale.outcome_token).call,
              FailsWithCode(kContractViolationCode, "a conflict outcome cannot be applied"));
  const BranchStatusV1 status_a = read_branch_status(a);
  // The late row is still pending and the prefix that prepare froze stays frozen: losing discards
  // nothing and leaves the base at revision1.
  EXPECT_EQ(status_a.pending_transactions, 1u);
  EXPECT_EQ(status_a.has_frozen_prefix, 1u);
  EXPECT_EQ(raw_digest(status_a.base_revision), revision1);
  EXPECT_EQ(head_of(*bucket.open()).revision, rev2->revision);

  for (const std::uint64_t token : {first.outcome_token, second.outcome_token, stale.outcome_token}) {
    release_outcome(token);
  }
  // These shared pointers would otherwise keep both database owners alive while their sessions are
  // closed and released.
  owner_a.reset();
  owner_b.reset();
  for (const std::uint64_t session : {a, b}) {
    EXPECT_THAT(close_session(session), Succeeds());
    EXPECT_THAT(release_session(session), Succeeds());
  }
}

// The child opens a session, writes, prepares and publishes, reports the published
// revision through the pipe and waits to be killed before it applies the outcome.
[[noreturn]] void publish_and_wait(const std::string& root, const std::string& bucket_root, std::uint32_t profile,
                                   int report_fd) {
  // Runs in the forked child, where a failed expectation would not reach the parent's test. Each
  // step therefore ends the process with its own exit code, 1 to 7.
  OpenOptions options(root, profile);
  std::uint64_t session = 0;
  ErrorV1 error;
  quorvel_runtime_error_init_v1(&error);
  // Uses _exit and not exit, so that the handlers and stream buffers copied from the parent do not
  // run a second time.
  if (quorvel_runtime_session_open_v1(&options.record, &session, &error) != 0) _exit(1);
  for (const char* sql : {"CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t (v) VALUES ('one')",
                          "INSERT INTO t (v) VALUES ('two')"}) {
    RuntimeBuffer rows{};
    if (quorvel_runtime_session_execute_v1(session, reinterpret_cast<const std::uint8_t*>(sql), std::strlen(sql),
                                           nullptr, 0, &rows, &error) != 0) {
      _exit(2);
    }
    quorvel_runtime_buffer_release_v1(rows.token, &error);
  }
  std::uint64_t token = 0;
  if (quorvel_runtime_session_prepare_sync_v1(session, QUORVEL_SYNC_LIMIT_NONE_V1, &token, &error) != 0) _exit(3);
  auto adapter = storage::filesystem_bucket_open(bucket_root);
  if (!adapter) _exit(4);
  auto outcome = publish(token, std::shared_ptr<storage::BucketStorageAdapter>(std::move(*adapter)));
  if (!outcome) _exit(5);
  const auto* published = std::get_if<branch::Published>(&*outcome);
  if (published == nullptr) _exit(6);
  const values::DigestRaw raw = values::digest_to_raw(published->revision);
  if (write(report_fd, raw.data(), raw.size()) != static_cast<ssize_t>(raw.size())) _exit(7);
  // Keeps the session open with its outcome unapplied. SIGKILL then ends the process without a
  // close or a destructor.
  pause();
  _exit(0);
}

TEST_P(SessionPublicationTest, ASessionKilledBetweenHeadSwapAndApplyReopensWithItsPrefixFrozen) {
  quorvel::testing::TempDir dir;
  BucketDirectory bucket;
  // The child opens the bucket by this path and the parent through bucket.open(), so both must
  // mean the same directory.
  const std::string bucket_root = bucket.path() + "/bucket";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Forked before this test opens a session, so the child inherits none from it.
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    publish_and_wait(dir.path(), bucket_root, GetParam(), fds[1]);
  }
  // While the parent held a write end, the read below would wait forever if the child exited
  // without reporting.
  close(fds[1]);
  values::DigestRaw raw{};
  // The child writes only after its publication has returned, so a full digest means the head has
  // been swapped and the kill cannot come too early.
  const ssize_t got = read(fds[0], raw.data(), raw.size());
  kill(pid, SIGKILL);
  int status = 0;
  // The child must be gone before its directory is opened again, as a living session would still
  // hold the root.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(fds[0]);
  // Checked after the child has been reaped, so a failure leaves no process behind. The exit code
  // names the step, for example 5 for a failed publication.
  ASSERT_EQ(got, static_cast<ssize_t>(raw.size())) << "the child did not publish (exit " << WEXITSTATUS(status) << ")";
  const values::Digest published = values::digest_from_raw(raw);

  const std::uint64_t session = open_session(dir.path(), GetParam());
  ASSERT_NE(session, 0u);
  BranchStatusV1 before = read_branch_status(session);
  EXPECT_EQ(before.has_frozen_prefix, 1u);
  // No base revision, although the bucket already has one: only apply records it in the branch.
  EXPECT_EQ(before.has_base_revision, 0u);
  const std::uint64_t pending = before.pending_transactions;
  // The child committed one CREATE and two INSERT statements, hence at least three.
  EXPECT_GE(pending, 3u);

  // Publishing the frozen prefix again finds the head naming it: no new object.
  const PrepareOutcome prepared = prepare_sync(session);
  ASSERT_NE(prepared.token, 0u);
  // The frozen prefix is prepared again unchanged and so gets the identifier that the dead child
  // published. New content would give another one and a second revision.
  EXPECT_EQ(prepared_of(prepared.token)->identifier(), published);
  auto adapter = bucket.open();
  auto outcome = publish(prepared.token, adapter);
  ASSERT_TRUE(outcome.has_value()) << base::to_string(outcome.error());
  ASSERT_TRUE(std::holds_alternative<branch::Published>(*outcome));
  EXPECT_EQ(std::get<branch::Published>(*outcome).revision, published);
  EXPECT_EQ(adapter->counters()[storage::kBucketPuts], 0u);
  // Not even an attempt to swap is counted on this adapter, since the head already names the
  // revision.
  EXPECT_EQ(adapter->counters()[storage::kBucketCellSwapAttempts], 0u);

  const std::uint64_t token = register_outcome(session, *outcome);
  ApplyOutcome applied = apply_sync(session, token);
  ASSERT_THAT(applied.call, Succeeds());
  EXPECT_EQ(applied.applied, 1u);
  const BranchStatusV1 after = read_branch_status(session);
  EXPECT_EQ(after.pending_transactions, 0u);
  EXPECT_EQ(after.has_frozen_prefix, 0u);
  EXPECT_EQ(raw_digest(after.base_revision), published);
  // The two rows are still there after the pending transactions were folded into the base.
  EXPECT_EQ(query_integer(session, "SELECT count(*) FROM t"), 2);
  EXPECT_EQ(head_of(*bucket.open()).revision, published);

  release_prepared(prepared.token);
  release_outcome(token);
  EXPECT_THAT(close_session(session), Succeeds());
  EXPECT_THAT(release_session(session), Succeeds());
}

INSTANTIATE_TEST_SUITE_P(Profiles, SessionPublicationTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);

}  // namespace
}  // namespace quorvel::session::test
