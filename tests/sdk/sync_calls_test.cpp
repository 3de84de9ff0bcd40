// The sync and rebase calls over real sessions bound to filesystem buckets:
// publication and its application, conflicts, resyncs with replay and quarantine,
// recovery of a staged rebase, the token values and who gives their tokens back, and
// the checks on the sync outcome record.
#include "sdk/sync_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "runtime_abi/runtime_buffers.h"
#include "session_calls_test_support.h"

namespace quorvel::sdk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// A token no counter ever hands out, for values whose quiet release must find
// nothing.
constexpr std::uint64_t kForeignToken = std::numeric_limits<std::uint64_t>::max() - 1;

// Reads the bucket's current revision. A failed read is recorded as a test failure and also gives
// nullopt, the same value as a bucket without a revision.
std::optional<Revision> head_of(const Bucket& bucket) {
  auto revision = read_current_revision(*bucket.exchange);
  EXPECT_TRUE(revision.has_value()) << (revision ? "" : revision.error().message);
  return revision.value_or(std::nullopt);
}

// Reads the revision that the session's branch is based on, nullopt while it has none. Tests
// compare it with head_of to see whether a published or rebased revision was really applied
// locally.
std::optional<Revision> base_of(const TestSession& session) {
  auto status = read_branch_status(*session.holder);
  EXPECT_TRUE(status.has_value()) << (status ? "" : status.error().message);
  return status ? status->base_revision : std::nullopt;
}

// One pass that must publish; the outcome it answered.
std::optional<SyncOutcome> publish(TestSession& session, const Bucket& bucket) {
  auto outcome = sync_once(*session.holder, *bucket.exchange);
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().message);
  // A pass with nothing to publish gives nullopt without a failure of its own, so callers assert
  // on the returned value.
  if (!outcome || !outcome->has_value()) return std::nullopt;
  EXPECT_EQ((*outcome)->kind(), SyncOutcomeKind::Published);
  // Moving the outcome out hands its token to the caller, who decides by the value's lifetime when
  // the token is released.
  return std::move(**outcome);
}

// Probes by releasing: a zero status means that the token was still registered, and it is gone
// afterwards. Asking twice about one token would therefore give false the second time.
bool prepared_token_registered(std::uint64_t token) { return quorvel_runtime_prepared_release_v1(token, nullptr) == 0; }

TEST(SyncCallsTest, NothingToPublishAsksTheExchangeToBeCurrentAndAnswersNone) {
  Bucket bucket;
  TestSession session(&bucket, "client-a");
  QV_SDK_ASSIGN(PreparedSync prepared, prepare_sync(*session.holder));
  // The session has made no change, so there is no work, but the prepared value still records
  // which session it came from.
  EXPECT_FALSE(prepared.has_work());
  EXPECT_EQ(prepared.session(), session.holder->session());
  QV_SDK_ASSIGN(std::optional<SyncOutcome> outcome, sync_once(*session.holder, *bucket.exchange));
  EXPECT_FALSE(outcome.has_value());
  // The empty pass must not have created a revision in the bucket.
  EXPECT_EQ(head_of(bucket), std::nullopt);
}

TEST(SyncCallsTest, APublishedOutcomeIsAppliedAndItsTokensGoBackWhenTheyEnd) {
  Bucket bucket;
  TestSession session(&bucket, "client-a");
  session.execute("CREATE TABLE t(x INTEGER)");
  session.execute("INSERT INTO t VALUES (1)");
  // Installed after the setup statements and before the pass, so the releases made within the pass
  // are recorded.
  RecordingReleases releases;
  std::optional<SyncOutcome> outcome = publish(session, bucket);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->published_revision().has_value());
  // The bucket's head, the branch's base and the outcome's revision must be one and the same. The
  // head shows the publication, while the base shows that the pass also applied it.
  EXPECT_EQ(head_of(bucket), outcome->published_revision());
  EXPECT_EQ(base_of(session), outcome->published_revision());
  EXPECT_EQ(read_branch_status(*session.holder)->pending_transactions, 0u);
  // The prepared token went back at the end of the pass; the outcome's only when
  // the value ends.
  EXPECT_THAT(releases.calls('p'), SizeIs(1));
  EXPECT_THAT(releases.calls('o'), IsEmpty());
  // Read before the reset, since the value can no longer be asked for its token once it has ended.
  const std::uint64_t token = outcome->token();
  outcome.reset();
  EXPECT_THAT(releases.calls('o'), ElementsAre(token));

  // With the first outcome applied nothing is pending, so another pass answers none and does not
  // publish the same work again.
  QV_SDK_ASSIGN(std::optional<SyncOutcome> again, sync_once(*session.holder, *bucket.exchange));
  EXPECT_FALSE(again.has_value());
}

// A failed release of the prepared token after a publication used to end the pass
// with that error, skipping the application: the branch stayed on its old base and
// the next pass conflicted with its own revision. The outcome is applied now, and
// the token goes back at the pass's end.
TEST(SyncCallsTest, AFailedPreparedReleaseAfterAPublicationStillAppliesTheOutcome) {
  Bucket bucket;
  TestSession session(&bucket, "client-a");
  session.execute("CREATE TABLE t(x INTEGER)");
  RecordingReleases releases;
  // Makes one release of a prepared token fail, so the first attempt fails and the next one can
  // succeed.
  releases.fail_prepared(1);
  std::optional<SyncOutcome> outcome = publish(session, bucket);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(base_of(session), outcome->published_revision());
  // Both attempts must name the same token: the failed one, then the one that gives it back at the
  // end of the pass.
  const std::vector<std::uint64_t> tries = releases.calls('p');
  ASSERT_THAT(tries, SizeIs(2));
  EXPECT_EQ(tries[0], tries[1]);
  // The probe finds nothing to release, which shows that the second attempt reached the runtime.
  EXPECT_FALSE(prepared_token_registered(tries[0]));

  // The next pass finds nothing to publish and the branch on the bucket's head:
  // unchanged, not a conflict.
  QV_SDK_ASSIGN(std::optional<SyncOutcome> next, sync_once(*session.holder, *bucket.exchange));
  EXPECT_FALSE(next.has_value());
  EXPECT_EQ(base_of(session), head_of(bucket));
  // A further write can only be published on top of the bucket's head. A branch left on an older
  // base would end in a conflict here.
  session.execute("INSERT INTO t VALUES (2)");
  std::optional<SyncOutcome> later = publish(session, bucket);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(head_of(bucket), later->published_revision());
}

TEST(SyncCallsTest, AFailedPreparedReleaseAfterAConflictStillAnswersTheConflict) {
  Bucket bucket;
  // Both sessions are opened while the bucket is still empty, so once the first has published, the
  // second is working from an outdated base.
  TestSession first(&bucket, "client-a");
  TestSession second(&bucket, "client-b");
  first.execute("CREATE TABLE a(x INTEGER)");
  second.execute("CREATE TABLE b(x INTEGER)");
  std::optional<SyncOutcome> winner = publish(first, bucket);
  ASSERT_TRUE(winner.has_value());
  // Created after the winner's pass, so the two recorded attempts belong to the losing pass alone.
  RecordingReleases releases;
  releases.fail_prepared(1);
  QV_SDK_ASSIGN(std::optional<SyncOutcome> loser, sync_once(*second.holder, *bucket.exchange));
  ASSERT_TRUE(loser.has_value());
  // The failed release must not take the place of the answer, because the caller needs the
  // conflict to know that a resync is due.
  EXPECT_EQ(loser->kind(), SyncOutcomeKind::Conflict);
  EXPECT_THAT(releases.calls('p'), SizeIs(2));
}

TEST(SyncCallsTest, AConflictIsAnsweredUnappliedAndAResyncReplaysTheLocalWork) {
  Bucket bucket;
  TestSession first(&bucket, "client-a");
  TestSession second(&bucket, "client-b");
  first.execute("CREATE TABLE a(x INTEGER)");
  first.execute("INSERT INTO a VALUES (1)");
  second.execute("CREATE TABLE b(x INTEGER)");
  second.execute("INSERT INTO b VALUES (2)");
  std::optional<SyncOutcome> winner = publish(first, bucket);
  ASSERT_TRUE(winner.has_value());

  QV_SDK_ASSIGN(std::optional<SyncOutcome> loser, sync_once(*second.holder, *bucket.exchange));
  ASSERT_TRUE(loser.has_value());
  EXPECT_EQ(loser->kind(), SyncOutcomeKind::Conflict);
  EXPECT_FALSE(loser->published_revision().has_value());
  // For a conflict the third revision is the one that got there first, here the winner's.
  EXPECT_EQ(loser->third_revision(), winner->published_revision());
  // A conflict changes nothing locally: the second branch still has no base until the resync.
  EXPECT_EQ(base_of(second), std::nullopt);

  // The resync moves the branch to the winner's revision and runs the local transactions again on
  // top. Table a can only have come from the bucket; table b is there because the replay kept it.
  QV_SDK_ASSIGN(RebaseDetails details, resync(*second.holder, *bucket.exchange));
  EXPECT_EQ(details.revision, *winner->published_revision());
  EXPECT_THAT(details.quarantined, IsEmpty());
  EXPECT_THAT(details.replayed, Not(IsEmpty()));
  EXPECT_EQ(second.integer("SELECT x FROM a"), 1);
  EXPECT_EQ(second.integer("SELECT x FROM b"), 2);

  // After the resync the base is the bucket's head, so the replayed work now publishes without a
  // conflict.
  std::optional<SyncOutcome> merged = publish(second, bucket);
  ASSERT_TRUE(merged.has_value());
  // A session opened only now knows just what the bucket holds. Reading 1 from a and 2 from b
  // gives 3, so the merged revision contains both clients' rows.
  TestSession third(&bucket, "client-c");
  EXPECT_EQ(third.integer("SELECT x FROM a") + third.integer("SELECT x FROM b"), 3);
}

TEST(SyncCallsTest, AReplayThatFailsIsQuarantinedUntilTheRecordsAreCleared) {
  Bucket bucket;
  TestSession first(&bucket, "client-a");
  first.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  ASSERT_TRUE(publish(first, bucket).has_value());
  // Opened after the first publication, so this session starts from the bucket's head and already
  // has table t.
  TestSession second(&bucket, "client-b");
  EXPECT_EQ(base_of(second), head_of(bucket));
  // Both clients insert id 2 into the same table. Each insert is valid on its own branch, but
  // replaying the second one on top of the first breaks the primary key.
  first.execute("INSERT INTO t VALUES (2, 'first')");
  second.execute("INSERT INTO t VALUES (2, 'second')");
  ASSERT_TRUE(publish(first, bucket).has_value());
  QV_SDK_ASSIGN(std::optional<SyncOutcome> loser, sync_once(*second.holder, *bucket.exchange));
  ASSERT_TRUE(loser.has_value());
  ASSERT_EQ(loser->kind(), SyncOutcomeKind::Conflict);

  QV_SDK_ASSIGN(RebaseDetails details, resync(*second.holder, *bucket.exchange));
  // The transaction that cannot be replayed is set aside and reported with its id, while the
  // resync itself still succeeds.
  ASSERT_THAT(details.quarantined, SizeIs(1));
  EXPECT_FALSE(details.quarantined[0].transaction_id.empty());
  // The published row wins and the quarantined one is absent, so no part of the failed replay
  // remains in the table.
  EXPECT_EQ(second.integer("SELECT count(*) FROM t WHERE v = 'first'"), 1);
  EXPECT_EQ(second.integer("SELECT count(*) FROM t WHERE v = 'second'"), 0);
  // The call answers how many records it cleared: 1 for the failed transaction, then 0, so
  // repeating it is harmless.
  EXPECT_THAT(clear_quarantines(*second.holder), ::testing::Optional(1u));
  EXPECT_THAT(clear_quarantines(*second.holder), ::testing::Optional(0u));
}

TEST(SyncCallsTest, AStagedRebaseIsRecoveredAndApplied) {
  Bucket bucket;
  TestSession first(&bucket, "client-a");
  TestSession second(&bucket, "client-b");
  // With nothing staged, recovery succeeds with an empty optional and not with an error.
  QV_SDK_ASSIGN(std::optional<PreparedRebase> none, recover_prepared_rebase(*second.holder));
  EXPECT_FALSE(none.has_value());
  first.execute("CREATE TABLE t(x INTEGER)");
  std::optional<SyncOutcome> published = publish(first, bucket);
  ASSERT_TRUE(published.has_value());
  {
    // Prepared and abandoned: the value gives its token back, the branch keeps
    // the rebase staged.
    QV_SDK_ASSIGN(PreparedRebase abandoned, prepare_resync(*second.holder, *bucket.exchange));
    EXPECT_NE(abandoned.token(), 0u);
  }
  // Builds a new value from the rebase that the branch kept, although the value that prepared it
  // has already ended.
  QV_SDK_ASSIGN(std::optional<PreparedRebase> recovered, recover_prepared_rebase(*second.holder));
  ASSERT_TRUE(recovered.has_value());
  QV_SDK_ASSIGN(RebaseDetails details, apply_prepared_rebase(*second.holder, *recovered));
  // The details must name the revision that the abandoned value was prepared against.
  EXPECT_EQ(details.revision, *published->published_revision());
  EXPECT_EQ(base_of(second), published->published_revision());
  // A count of 0 still proves something: the query would fail if the published CREATE TABLE had
  // not arrived.
  EXPECT_EQ(second.integer("SELECT count(*) FROM t"), 0);
}

TEST(SyncCallsTest, AResyncWhoseReleaseFailsReportsTheReleaseAndGivesTheTokenBackLater) {
  Bucket bucket;
  TestSession first(&bucket, "client-a");
  TestSession second(&bucket, "client-b");
  first.execute("CREATE TABLE t(x INTEGER)");
  ASSERT_TRUE(publish(first, bucket).has_value());
  RecordingReleases releases;
  // One failed rebase release is enough, because the resync releases the token itself and reports
  // what that returns.
  releases.fail_rebase(1);
  // Unlike a sync pass, which keeps its outcome when a prepared release fails, a resync answers
  // with the release's error. A caller therefore must not read this error as proof that the branch
  // is unchanged.
  EXPECT_THAT(resync(*second.holder, *bucket.exchange),
              CallFailsWith(18, "quorvel Runtime operation failed with code 18"));
  // The second attempt with the same token comes from the value that still owns it, so the failure
  // does not leak the token.
  const std::vector<std::uint64_t> tries = releases.calls('r');
  ASSERT_THAT(tries, SizeIs(2));
  EXPECT_EQ(tries[0], tries[1]);
  // The rebase itself was applied.
  EXPECT_EQ(base_of(second), head_of(bucket));
}

// Refusals of the SDK's own checks: code 18, no runtime call.
TEST(SyncCallsTest, ClosedHandlesReleasedAndForeignTokensAreRefusedBeforeAnyCall) {
  Bucket bucket;
  TestSession session(&bucket, "client-a");
  // Values built with this handle belong to the open session; handle + 1 stands for a different
  // one.
  const std::uint64_t handle = session.holder->session();
  // Zero handles make closed holders without opening or closing anything in the runtime.
  SessionHolder closed_session(0, SessionHolder::Settings{});
  ExchangeHolder closed_exchange(0, nullptr, nullptr);
  RecordingReleases releases;

  EXPECT_THAT(prepare_sync(closed_session), CallFailsWith(18, "quorvel Runtime session is closed"));
  EXPECT_THAT(ensure_exchange_current(closed_exchange), CallFailsWith(18, "quorvel Runtime exchange is closed"));
  EXPECT_THAT(sync_once(closed_session, *bucket.exchange), CallFailsWith(18, "quorvel Runtime session is closed"));
  // Both arguments are unusable here, a closed exchange and a released prepared value. The
  // expected message fixes the order: the exchange is checked first.
  EXPECT_THAT(exchange_with_uploads(closed_exchange, PreparedSync(0, handle)),
              CallFailsWith(18, "quorvel Runtime exchange is closed"));
  EXPECT_THAT(exchange_with_uploads(*bucket.exchange, PreparedSync(0, handle)),
              CallFailsWith(18, "prepared sync is released"));
  // The outcome's token is zero as well, so this also shows that the closed session is reported
  // before the released outcome.
  EXPECT_THAT(apply_sync_outcome(closed_session, SyncOutcome(SyncOutcomeKind::Published, std::nullopt,
                                                             std::nullopt, "", 0, handle)),
              CallFailsWith(18, "quorvel Runtime session is closed"));
  // The token is non-zero but carries another session's handle, so the ownership check refuses it
  // before the token could be used on the wrong branch.
  EXPECT_THAT(apply_sync_outcome(*session.holder, SyncOutcome(SyncOutcomeKind::Published, std::nullopt,
                                                              std::nullopt, "", kForeignToken, handle + 1)),
              CallFailsWith(18, "sync outcome belongs to another engine"));
  EXPECT_THAT(apply_sync_outcome(*session.holder,
                                 SyncOutcome(SyncOutcomeKind::Published, std::nullopt, std::nullopt, "", 0, handle)),
              CallFailsWith(18, "sync outcome is released"));
  EXPECT_THAT(prepare_resync(closed_session, *bucket.exchange), CallFailsWith(18, "quorvel Runtime session is closed"));
  EXPECT_THAT(prepare_resync(*session.holder, closed_exchange),
              CallFailsWith(18, "quorvel Runtime exchange is closed"));
  EXPECT_THAT(recover_prepared_rebase(closed_session), CallFailsWith(18, "quorvel Runtime session is closed"));
  EXPECT_THAT(apply_prepared_rebase(*session.holder, PreparedRebase(kForeignToken, handle + 1)),
              CallFailsWith(18, "prepared rebase belongs to another engine"));
  EXPECT_THAT(apply_prepared_rebase(*session.holder, PreparedRebase(0, handle)),
              CallFailsWith(18, "prepared rebase is released"));
  EXPECT_THAT(clear_quarantines(closed_session), CallFailsWith(18, "quorvel Runtime session is closed"));
  // Only the foreign tokens' quiet releases reached the runtime.
  EXPECT_THAT(releases.calls('p'), IsEmpty());
  // Exactly one outcome and one rebase above were built with the foreign token, and each gives it
  // back when its temporary ends. Values with token 0 own nothing and release nothing, so no
  // prepared release is recorded.
  EXPECT_THAT(releases.calls('o'), ElementsAre(kForeignToken));
  EXPECT_THAT(releases.calls('r'), ElementsAre(kForeignToken));
}

// Starts from zeroes, so no conflict revision is marked present and no details buffer is attached
// unless a test adds one.
SyncOutcomeV1 outcome_record(std::uint32_t kind, std::uint64_t token) {
  SyncOutcomeV1 record = zeroed_record<SyncOutcomeV1>();
  record.kind = kind;
  record.outcome_token = token;
  return record;
}

TEST(SyncCallsTest, AnOutcomeRecordWithAnUnknownKindGivesItsTokenBack) {
  RecordingReleases releases;
  // Kinds 1 and 2 are the published and conflict records used below; 3 is neither. The record
  // still carries token 7, which has to be released although no outcome value is returned to own
  // it.
  EXPECT_THAT(read_sync_outcome_record(outcome_record(3, 7), 1),
              CallFailsWith(18, "quorvel Runtime returned an invalid sync outcome"));
  EXPECT_THAT(releases.calls('o'), ElementsAre(7u));
}

TEST(SyncCallsTest, AnOutcomeRecordWithoutATokenIsRefusedWithoutARelease) {
  RecordingReleases releases;
  // The kind is a valid one, so the refusal comes from the zero token. There is nothing to give
  // back, and no release may be attempted.
  EXPECT_THAT(read_sync_outcome_record(outcome_record(1, 0), 1),
              CallFailsWith(18, "quorvel Runtime returned an invalid sync outcome"));
  EXPECT_THAT(releases.calls('o'), IsEmpty());
}

TEST(SyncCallsTest, AnOutcomeRecordKeepsItsRevisionsAndItsDetailsAsLossyText) {
  // Each record also carries revision bytes that do not apply to it. The reader must go by the
  // kind and the presence flag, not by whether the bytes are non-zero.
  SyncOutcomeV1 published = outcome_record(1, kForeignToken);
  std::memset(published.published_revision, 0x11, 32);
  std::memset(published.conflict_revision, 0x22, 32);  // not named present
  SyncOutcomeV1 conflict = outcome_record(2, kForeignToken);
  std::memset(conflict.published_revision, 0x11, 32);
  conflict.has_conflict_revision = 1;
  std::memset(conflict.conflict_revision, 0x22, 32);
  // The byte 0xFF can never occur in valid UTF-8, so the details cannot be taken over as they are.
  auto details = runtime_abi::register_runtime_buffer(base::Bytes{'a', 0xFF, 'b'});
  ASSERT_TRUE(details.has_value());
  conflict.conflict_reason = *details;

  RecordingReleases releases;
  // The second argument is the session handle that the outcome will belong to; it comes back
  // unchanged as 5.
  QV_SDK_ASSIGN(SyncOutcome first, read_sync_outcome_record(published, 5));
  EXPECT_EQ(first.kind(), SyncOutcomeKind::Published);
  EXPECT_EQ(first.published_revision(), revision_filled(0x11));
  EXPECT_EQ(first.third_revision(), std::nullopt);
  EXPECT_EQ(first.session(), 5u);
  QV_SDK_ASSIGN(SyncOutcome second, read_sync_outcome_record(conflict, 5));
  EXPECT_EQ(second.kind(), SyncOutcomeKind::Conflict);
  // The 0x11 bytes in the conflict record are ignored, since a conflict has published nothing.
  EXPECT_EQ(second.published_revision(), std::nullopt);
  EXPECT_EQ(second.third_revision(), revision_filled(0x22));
  // The bad byte becomes U+FFFD, encoded as EF BF BD, and its neighbours are kept. The literal is
  // split because a b directly after \xBD would be read as part of the hex escape.
  EXPECT_EQ(second.details(), "a\xEF\xBF\xBD" "b");
  // The details buffer is released once, by the read that copied its text. The published record
  // had no buffer and adds no release.
  EXPECT_THAT(releases.calls('b'), ElementsAre(details->token));
}

TEST(SyncCallsTest, AnOutcomeWhoseDetailsCannotBeGivenBackIsRefusedAndItsTokenReleased) {
  SyncOutcomeV1 record = outcome_record(2, kForeignToken);
  auto details = runtime_abi::register_runtime_buffer(base::Bytes{'x'});
  ASSERT_TRUE(details.has_value());
  record.conflict_reason = *details;
  RecordingReleases releases;
  // The single buffer release that the reader attempts will fail, after the outcome token has
  // already been handed over in the record.
  releases.fail_buffer(1);
  EXPECT_THAT(read_sync_outcome_record(record, 5),
              CallFailsWith(18, "quorvel Runtime operation failed with code 18"));
  EXPECT_THAT(releases.calls('o'), ElementsAre(kForeignToken));
  // The failed release left the buffer registered, so this one succeeds with 0. It also cleans up
  // what the reader could not.
  EXPECT_EQ(quorvel_runtime_buffer_release_v1(details->token, nullptr), 0u);
}

TEST(SyncCallsTest, MovedTokenValuesGiveTheirTokenBackOnce) {
  RecordingReleases releases;
  {
    // In each pair the token passes to the second value and the first is left empty, so six
    // destructors must lead to only three releases.
    PreparedSync first(kForeignToken, 1);
    PreparedSync second(std::move(first));
    EXPECT_FALSE(first.has_work());  // NOLINT(bugprone-use-after-move): moved-from is defined empty
    PreparedRebase rebase(kForeignToken, 1);
    PreparedRebase moved = std::move(rebase);
    SyncOutcome outcome(SyncOutcomeKind::Conflict, std::nullopt, std::nullopt, "", kForeignToken, 1);
    SyncOutcome taken = std::move(outcome);
  }
  // Checked after the block, because the releases happen when the values are destroyed. A
  // moved-from value that kept its token would show up here as a second entry.
  EXPECT_THAT(releases.calls('p'), ElementsAre(kForeignToken));
  EXPECT_THAT(releases.calls('r'), ElementsAre(kForeignToken));
  EXPECT_THAT(releases.calls('o'), ElementsAre(kForeignToken));
}

}  // namespace
}  // namespace quorvel::sdk::test
