// Sync preparation and application through the session's exports, and the
// sync-and-rebase host operations, on both engine profiles: what is frozen and
// reported, what an application changes, the held publication of an application
// that met a busy connection, and the refusals with their exact messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "connection_test_support.h"
#include "owner/owner_sync_jobs.h"
#include "runtime_abi/session_engine.h"
#include "session/session_sync.h"
#include "session/sync_rebase_host.h"
#include "session_sync_support.h"
#include "storage/host_errors.h"
#include "support/result_matchers.h"

namespace quorvel::session::test {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;

// These texts are matched exactly, by the export tests together with the return and record codes
// and by the host tests together with the error kind. The first two come with a contract
// violation. The read-only one has its own code, 12, at the exports and the kind ReadOnlyRevision
// at the host operations.
constexpr const char* kAutocommit = "local synchronization requires SQLite autocommit mode";
constexpr const char* kInCallback = "recursive session call from a storage callback is refused";
constexpr const char* kReadOnly = "exact-revision session cannot mutate local publication state";

// Adds to the one-session fixture an optional second handle, a connection opened on the same
// session, so that a test can keep a transaction open while the session's own sync calls run.
class SessionSyncTest : public SessionTest {
 protected:
  // Writes `rows` transactions (after the table) and answers the pending count.
  std::uint64_t write(int rows) {
    // Creating the table is a pending transaction of its own, so write(2) on a fresh session
    // leaves at least three pending, not two. The count returned covers the whole outbox,
    // including anything an earlier call left there.
    execute_ok(session_, "CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v TEXT)");
    for (int i = 0; i < rows; ++i) {
      execute_ok(session_, "INSERT INTO t (v) VALUES ('row " + std::to_string(i) + "')");
    }
    return read_branch_status(session_).pending_transactions;
  }

  // Reaches behind the exports for the held-publication slot and for building a rebase host. The
  // lookup result is dereferenced unchecked, so session_ must still name a registered session.
  SessionRuntime& runtime() { return *engine_of(session_)->runtime; }

  // Stores the new handle in connection_ without looking at the old one, so call this once per
  // test; a later transaction is begun directly on connection_.
  void open_transaction_on_further_connection() {
    connection_ = connect(session_, GetParam());
    connection_execute_ok(connection_, "BEGIN");
    // A plain BEGIN in SQLite is deferred and starts no read until a statement needs one. This
    // SELECT makes the read transaction real, and sqlite_schema is there even when no table has
    // been created.
    connection_execute_ok(connection_, "SELECT count(*) FROM sqlite_schema");
  }
  // Ends only the transaction. The connection stays open for further use and is closed in
  // TearDown.
  void end_transaction_on_further_connection() { connection_execute_ok(connection_, "COMMIT"); }

  void TearDown() override {
    // Zero means that the test opened no further connection. When there is one, it is closed and
    // released before the base fixture closes the session it belongs to.
    if (connection_ != 0) {
      EXPECT_THAT(close_connection(connection_), Succeeds());
      EXPECT_THAT(release_connection(connection_), Succeeds());
    }
    SessionTest::TearDown();
  }

  std::uint64_t connection_ = 0;
};

TEST_P(SessionSyncTest, PrepareFreezesAPrefixAndReportsWhetherThereIsAnythingToPublish) {
  // An empty outbox is a success with token 0, not an error. The helper presets the token to 99,
  // so a zero here shows that the export wrote it.
  PrepareOutcome nothing = prepare_sync(session_);
  EXPECT_THAT(nothing.call, Succeeds());
  EXPECT_EQ(nothing.token, 0u);
  EXPECT_EQ(read_branch_status(session_).has_frozen_prefix, 0u);

  const std::uint64_t pending = write(2);
  ASSERT_GE(pending, 3u);
  // One more than the pending count is refused rather than cut down to what is there. The refusal
  // also freezes nothing, since the unlimited call below still takes every pending transaction.
  PrepareOutcome beyond = prepare_sync(session_, pending + 1);
  EXPECT_THAT(beyond.call, FailsWithCode(kContractViolationCode, "prefix count is outside the pending outbox"));
  EXPECT_EQ(beyond.token, 0u);

  PrepareOutcome first = prepare_sync(session_);
  ASSERT_THAT(first.call, Succeeds());
  ASSERT_NE(first.token, 0u);
  std::shared_ptr<const branch::PreparedSync> prepared = prepared_of(first.token);
  ASSERT_NE(prepared, nullptr);
  EXPECT_EQ(prepared->commits().size(), pending);
  // Nothing has been published from this fresh branch, so the prefix has no base revision.
  EXPECT_EQ(prepared->base(), std::nullopt);
  const BranchStatusV1 status = read_branch_status(session_);
  EXPECT_EQ(status.has_frozen_prefix, 1u);
  EXPECT_EQ(raw_digest(status.frozen_prefix_identifier), prepared->binding.identifier);
  // Freezing does not shorten the outbox: the transactions stay pending until a publication is
  // applied.
  EXPECT_EQ(status.pending_transactions, pending);

  // The same frozen job again, under a new token, without a limit or with its own.
  for (const std::uint64_t limit : {QUORVEL_SYNC_LIMIT_NONE_V1, pending}) {
    // The first call froze the whole outbox, so a limit equal to the pending count describes the
    // same prefix and is accepted. The limit of 1 tried after the loop describes a shorter one, as
    // at least three are frozen, and is refused.
    PrepareOutcome again = prepare_sync(session_, limit);
    ASSERT_THAT(again.call, Succeeds());
    EXPECT_NE(again.token, first.token);
    EXPECT_EQ(prepared_of(again.token)->identifier(), prepared->identifier());
    release_prepared(again.token);
  }
  EXPECT_THAT(prepare_sync(session_, 1).call,
              FailsWithCode(kContractViolationCode, "another immutable sync prefix is already frozen"));

  // Releasing the token leaves the prefix frozen in the branch.
  release_prepared(first.token);
  EXPECT_EQ(read_branch_status(session_).has_frozen_prefix, 1u);

  // Calls the export directly because the helper always supplies an output pointer.
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_prepare_sync_v1(session_, QUORVEL_SYNC_LIMIT_NONE_V1, nullptr, error);
              }),
              FailsWithCode(kContractViolationCode, "prepared-sync output is null"));
}

TEST_P(SessionSyncTest, ApplyOfAPublishedOutcomeEmptiesTheOutboxOfThatPrefix) {
  write(2);
  const PrepareOutcome prepared = prepare_sync(session_);
  ASSERT_NE(prepared.token, 0u);
  // The made-up outcome uses the prepared identifier as its published revision, so this is the
  // value the branch must report as its base after the application.
  const values::Digest revision = prepared_of(prepared.token)->identifier();
  const std::uint64_t outcome = register_outcome(session_, published_without_bucket(prepared.token));
  // A commit after the prefix stays pending.
  execute_ok(session_, "INSERT INTO t (v) VALUES ('later')");

  ApplyOutcome applied = apply_sync(session_, outcome);
  ASSERT_THAT(applied.call, Succeeds());
  EXPECT_EQ(applied.applied, 1u);
  BranchStatusV1 status = read_branch_status(session_);
  // Only the prefix leaves the outbox. The table and two rows were frozen, and the row inserted
  // afterwards is the one transaction left.
  EXPECT_EQ(status.pending_transactions, 1u);
  EXPECT_EQ(status.has_frozen_prefix, 0u);
  ASSERT_EQ(status.has_base_revision, 1u);
  EXPECT_EQ(raw_digest(status.base_revision), revision);
  // Applying changes publication state, not data: the two rows of write(2) and the later one are
  // all still there.
  EXPECT_EQ(query_integer(session_, "SELECT count(*) FROM t"), 3);

  // A second application finds the branch on the revision already.
  applied = apply_sync(session_, outcome);
  ASSERT_THAT(applied.call, Succeeds());
  // Repeating an application is a success that reports 0, which tells it apart from the first. The
  // token is not used up by being applied, so the same one can be passed again.
  EXPECT_EQ(applied.applied, 0u);
  // The next preparation starts from the published revision.
  const PrepareOutcome next = prepare_sync(session_);
  ASSERT_NE(next.token, 0u);
  EXPECT_EQ(prepared_of(next.token)->base(), revision);
  EXPECT_EQ(prepared_of(next.token)->commits().size(), 1u);
  release_prepared(prepared.token);
  release_prepared(next.token);
  release_outcome(outcome);
}

TEST_P(SessionSyncTest, ApplyRefusals) {
  write(1);
  const PrepareOutcome prepared = prepare_sync(session_);
  ASSERT_NE(prepared.token, 0u);
  const branch::PublicationOutcome published = published_without_bucket(prepared.token);
  // Refers into the variant above, which must therefore outlive it. The altered outcomes below are
  // copies of it with one part changed, so each refusal has a single cause.
  const auto& real = std::get<branch::Published>(published);

  EXPECT_THAT(call_export([&](ErrorV1* error) { return quorvel_runtime_session_apply_sync_v1(session_, 1, nullptr, error); }),
              FailsWithCode(kContractViolationCode, "sync-apply output is null"));
  EXPECT_THAT(apply_sync(session_, 0).call, FailsWithCode(kContractViolationCode, "sync-outcome token must be nonzero"));

  // The outcome itself fits the frozen job; only the session handle it is registered under
  // differs.
  const std::uint64_t foreign = register_outcome(session_ + 1000, published);
  EXPECT_THAT(apply_sync(session_, foreign).call,
              FailsWithCode(kContractViolationCode, "sync outcome belongs to another session handle"));
  // A lost publication carries the right identifier and base but is refused for its kind, before
  // anything in the branch changes.
  const std::uint64_t lost = register_outcome(
      session_, branch::NotPublished{3, "remote head is not the prepared base", real.identifier, real.base,
                                     values::digest_of_bytes(base::as_bytes("winner"))});
  EXPECT_THAT(apply_sync(session_, lost).call,
              FailsWithCode(kContractViolationCode, "a conflict outcome cannot be applied"));

  branch::Published other_job = real;
  // Identifier, revision and base still match the frozen job, so the additional transaction id
  // alone is enough for the refusal.
  other_job.transaction_ids.push_back(*values::parse_transaction_id("tx-unknown"));
  const std::uint64_t wrong = register_outcome(session_, other_job);
  ApplyOutcome refused = apply_sync(session_, wrong);
  EXPECT_THAT(refused.call, FailsWithCode(kContractViolationCode, "publication outcome is not for the frozen sync job"));
  EXPECT_EQ(refused.applied, 0u);
  // A refused outcome must leave the prefix frozen, or the correct outcome applied below would
  // find no job to acknowledge.
  EXPECT_EQ(read_branch_status(session_).has_frozen_prefix, 1u);

  // Once acknowledged there is no frozen prefix: another revision is refused.
  const std::uint64_t good = register_outcome(session_, published);
  ASSERT_THAT(apply_sync(session_, good).call, Succeeds());
  branch::Published elsewhere = real;
  // The revision has to differ from the one just applied. With the same revision the call would
  // succeed and report 0, as a repeated application does.
  elsewhere.revision = values::digest_of_bytes(base::as_bytes("elsewhere"));
  const std::uint64_t stray = register_outcome(session_, elsewhere);
  EXPECT_THAT(apply_sync(session_, stray).call,
              FailsWithCode(kContractViolationCode, "no immutable sync prefix awaits publication"));
  // Each release is expected to succeed, so neither a refusal nor an application removes the
  // outcome from the registry.
  for (std::uint64_t token : {foreign, lost, wrong, good, stray}) release_outcome(token);
  release_prepared(prepared.token);
}

TEST_P(SessionSyncTest, AConnectionInsideBeginRefusesPrepareAndKeepsAnAppliedOutcomeHeld) {
  const std::uint64_t pending = write(1);
  open_transaction_on_further_connection();
  // The transaction is on another connection of the session, yet it blocks the preparation: the
  // autocommit requirement covers more than the session's own statements.
  EXPECT_THAT(prepare_sync(session_).call, FailsWithCode(kContractViolationCode, kAutocommit));
  end_transaction_on_further_connection();
  const PrepareOutcome prepared = prepare_sync(session_);
  ASSERT_NE(prepared.token, 0u);
  const std::uint64_t outcome = register_outcome(session_, published_without_bucket(prepared.token));

  // Reuses the open connection instead of calling the helper again, which would replace the handle
  // in connection_. The SELECT again turns the deferred BEGIN into an actual read.
  connection_execute_ok(connection_, "BEGIN");
  connection_execute_ok(connection_, "SELECT count(*) FROM t");
  ApplyOutcome refused = apply_sync(session_, outcome);
  EXPECT_THAT(refused.call, FailsWithCode(kContractViolationCode, kAutocommit));
  // The call fails and reports 0 although the runtime keeps the outcome, so a caller cannot tell
  // from the flag that a publication is being held.
  EXPECT_EQ(refused.applied, 0u);
  {
    // The slot is read under its mutex, and the inner block gives the lock back before the next
    // export call runs.
    base::PoisonGuard guard = runtime().held_publication_mutex().lock_ignoring_poison();
    EXPECT_NE(runtime().held_publication(), nullptr);
  }
  // Refused again with the same outcome: still one held publication.
  EXPECT_THAT(apply_sync(session_, outcome).call, FailsWithCode(kContractViolationCode, kAutocommit));
  // Holding is not applying: the outbox is as long as before both refused calls.
  EXPECT_EQ(read_branch_status(session_).pending_transactions, pending);
  end_transaction_on_further_connection();

  // The acquisition applies the held outcome; this call reports it applied.
  ApplyOutcome applied = apply_sync(session_, outcome);
  ASSERT_THAT(applied.call, Succeeds());
  // The result is 1, not the 0 of a repeated application, even though the held copy was what moved
  // the branch.
  EXPECT_EQ(applied.applied, 1u);
  {
    base::PoisonGuard guard = runtime().held_publication_mutex().lock_ignoring_poison();
    // The slot must be empty again once the outcome is applied.
    EXPECT_EQ(runtime().held_publication(), nullptr);
  }
  EXPECT_EQ(read_branch_status(session_).pending_transactions, 0u);
  release_prepared(prepared.token);
  release_outcome(outcome);
}

TEST_P(SessionSyncTest, AHeldPublicationIsAppliedByTheNextPreparation) {
  write(1);
  const PrepareOutcome prepared = prepare_sync(session_);
  const std::uint64_t outcome = register_outcome(session_, published_without_bucket(prepared.token));
  open_transaction_on_further_connection();
  // This refusal puts the outcome in the held slot. The test never calls apply again, so whatever
  // changes below is the work of the preparation.
  EXPECT_THAT(apply_sync(session_, outcome).call, FailsWithCode(kContractViolationCode, kAutocommit));
  end_transaction_on_further_connection();
  const PrepareOutcome next = prepare_sync(session_);
  ASSERT_THAT(next.call, Succeeds());
  EXPECT_EQ(next.token, 0u);  // the held publication emptied the outbox first
  // The base revision shows that the outbox is empty because the publication was acknowledged, not
  // because its transactions were lost.
  EXPECT_EQ(read_branch_status(session_).has_base_revision, 1u);
  release_prepared(prepared.token);
  release_outcome(outcome);
}

TEST_P(SessionSyncTest, PrepareAndApplyAreRefusedAtOnceInsideAStorageCallback) {
  write(1);
  const PrepareOutcome prepared = prepare_sync(session_);
  const std::uint64_t outcome = register_outcome(session_, published_without_bucket(prepared.token));
  {
    // While this object lives, calls count as made from within a storage callback. The block ends
    // it before the final application, which must succeed.
    storage::StorageCallbackScope callback;
    EXPECT_THAT(prepare_sync(session_).call, FailsWithCode(kContractViolationCode, kInCallback));
    EXPECT_THAT(apply_sync(session_, outcome).call, FailsWithCode(kContractViolationCode, kInCallback));
  }
  // The earlier refusals left both the frozen prefix and the outcome usable.
  EXPECT_THAT(apply_sync(session_, outcome).call, Succeeds());
  release_prepared(prepared.token);
  release_outcome(outcome);
}

TEST_P(SessionSyncTest, ACallWhileALeaseHoldsTheSessionIsRefused) {
  // Keeps the session's operation lease until the test body ends. It is gone before TearDown runs,
  // so the session can be closed there.
  HeldLocalOperation held(session_);
  EXPECT_THAT(prepare_sync(session_).call, FailsBusyWith("session handle has an active local operation"));
}

// Once the branch has acknowledged the publication the call succeeds, even when
// resetting the automatic-sync state fails; the status reports that state.
TEST_P(SessionSyncTest, ApplySucceedsOnceAcknowledgedWhenTheAutomaticSyncResetFails) {
  write(1);
  const PrepareOutcome prepared = prepare_sync(session_);
  const std::uint64_t outcome = register_outcome(session_, published_without_bucket(prepared.token));
  // Poisoned before the application, so that resetting the automatic-sync state fails while the
  // branch itself can still acknowledge the outcome.
  engine_of(session_)->auto_sync.state_mutex().mark_poisoned();
  ApplyOutcome applied = apply_sync(session_, outcome);
  EXPECT_THAT(applied.call, Succeeds());
  EXPECT_EQ(applied.applied, 1u);
  EXPECT_EQ(read_branch_status(session_).pending_transactions, 0u);
  AutoSyncStatusV1 status;
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_auto_sync_status_v1(session_, &status, sizeof status, error);
              }),
              FailsWithCode(kInternalFailureCode, "automatic-sync state lock is poisoned"));
  release_prepared(prepared.token);
  release_outcome(outcome);
  // Close reports the poisoned state too; the session is closed all the same.
  EXPECT_THAT(close_session(session_), FailsWithCode(kInternalFailureCode, "automatic-sync state lock is poisoned"));
  EXPECT_THAT(release_session(session_), Succeeds());
  // TearDown expects a successful close, which this session can no longer give. The test therefore
  // closes and releases it itself and clears the handle, so that TearDown skips it.
  session_ = 0;
}

TEST_P(SessionSyncTest, AutomaticSyncRuntimeCallsWorkOnTheRuntimeInItsSlot) {
  const std::uint64_t pending = write(1);
  QV_ASSERT_OK_AND_ASSIGN(branch::BranchSummary summary, auto_sync_read_branch_status(session_));
  EXPECT_EQ(summary.outbox_length, pending);
  const PrepareOutcome prepared = prepare_sync(session_);
  const branch::PublicationOutcome outcome = published_without_bucket(prepared.token);
  // These calls take the published outcome directly instead of a registry token, so the Published
  // alternative is copied out of the variant and shared.
  auto published = std::make_shared<const branch::Published>(std::get<branch::Published>(outcome));
  EXPECT_THAT(auto_sync_apply_sync(session_, published), ::testing::Optional(true));
  // The same rule as at the export: true when the branch moved, false when it was already on that
  // revision.
  EXPECT_THAT(auto_sync_apply_sync(session_, published), ::testing::Optional(false));
  {
    HeldLocalOperation held(session_);
    // The busy session is reported here as an error of kind Sqlite instead of through an export
    // error record.
    EXPECT_THAT(auto_sync_read_branch_status(session_),
                FailsWith(ErrorKind::Sqlite, "session handle has an active local operation"));
  }
  release_prepared(prepared.token);
  ASSERT_THAT(close_session(session_), Succeeds());
  // The handle is closed but not yet released, so it is still known and the refusal can say that
  // it is closed. Releasing comes last for that reason.
  EXPECT_THAT(auto_sync_apply_sync(session_, published),
              FailsWith(ErrorKind::ContractViolation, "session handle is closed"));
  EXPECT_THAT(release_session(session_), Succeeds());
  session_ = 0;
}

// ---------------------------------------------------------------------------
// The sync-and-rebase host

// Runs each of the seven operations on `host` and answers their errors' messages
// ("" for success), in table order.
std::vector<std::pair<ErrorKind, std::string>> host_errors(SyncRebaseHost& host) {
  const values::Digest id = values::digest_of_bytes(base::as_bytes("inbox"));
  // Only fills the argument of the commit operation. The callers expect a refusal on account of
  // the session's state, so the contents of the inputs play no part.
  auto state = branch::new_rebase_state(branch::RebaseInputs{values::RebaseKind::Resync, std::nullopt, std::nullopt,
                                                             id, 1, {}, {}, *values::parse_transaction_id("n-1")});
  std::vector<std::pair<ErrorKind, std::string>> errors;
  auto note = [&](const auto& result) {
    // Success is recorded as InternalFailure with an empty message. The callers expect other kinds
    // and nonempty messages, so an operation that wrongly succeeds fails their checks.
    errors.emplace_back(result ? ErrorKind::InternalFailure : result.error().kind,
                        result ? std::string() : result.error().message);
  };
  note(host.confirm_frozen_sync(id, std::nullopt));
  note(host.read_rebase_context());
  note(host.retire_quarantines({}));
  note(host.stage_rebase_inbox(id, {}));
  note(host.store_rebase_pieces(id, 0, {}));
  note(host.abandon_rebase_inbox(id));
  note(host.commit_rebase_stage(*state));
  return errors;
}

TEST_P(SessionSyncTest, HostOperationsRefusals) {
  write(1);
  // The host works on the session's own runtime, so it sees the same frozen prefix and connections
  // as the exports used in between.
  SessionSyncRebaseHost host(runtime());
  {
    storage::StorageCallbackScope callback;
    for (const auto& [kind, message] : host_errors(host)) {
      EXPECT_EQ(kind, ErrorKind::ContractViolation);
      EXPECT_EQ(message, kInCallback);
    }
  }
  open_transaction_on_further_connection();
  for (const auto& [kind, message] : host_errors(host)) {
    EXPECT_EQ(kind, ErrorKind::ContractViolation);
    EXPECT_EQ(message, kAutocommit);
  }
  end_transaction_on_further_connection();

  // Without a frozen prefix, then with one, then after its publication was applied.
  const values::Digest unknown = values::digest_of_bytes(base::as_bytes("unknown"));
  // The written transactions are pending but not frozen, and confirmation needs a frozen job, so
  // even this early call is refused.
  EXPECT_THAT(host.confirm_frozen_sync(unknown, std::nullopt),
              FailsWith(ErrorKind::ContractViolation, "prepared sync job is no longer frozen locally"));
  const PrepareOutcome prepared = prepare_sync(session_);
  const values::Digest frozen = prepared_of(prepared.token)->binding.identifier;
  // The outer Optional checks that the result is a success, and the inner nullopt is the value it
  // holds.
  EXPECT_THAT(host.confirm_frozen_sync(frozen, std::nullopt), ::testing::Optional(std::nullopt));
  QV_ASSERT_OK_AND_ASSIGN(RebaseContext context, host.read_rebase_context());
  EXPECT_TRUE(context.frozen);
  EXPECT_EQ(context.staged, std::nullopt);
  // An empty list is accepted and retires nothing, hence the count of 0.
  EXPECT_THAT(host.retire_quarantines({}), ::testing::Optional(0u));
  const std::uint64_t outcome = register_outcome(session_, published_without_bucket(prepared.token));
  ASSERT_THAT(apply_sync(session_, outcome).call, Succeeds());
  // The identifier confirmed a moment ago is refused now, because applying the publication removed
  // the frozen prefix.
  EXPECT_THAT(host.confirm_frozen_sync(frozen, std::nullopt),
              FailsWith(ErrorKind::ContractViolation, "prepared sync job is no longer frozen locally"));
  release_prepared(prepared.token);
  release_outcome(outcome);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SessionSyncTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);

// ---------------------------------------------------------------------------
// An exact-revision session never changes its local publication state.

TEST(ExactRevisionSyncTest, EveryPublicationStepIsRefused) {
  // Declared first so that the directory is destroyed last, after the session on it has been
  // closed and released.
  quorvel::testing::TempDir dir;
  // The binding runs on the fresh branch during opening. The true in its answer is what makes this
  // an exact-revision session, which is asserted further down.
  owner::RemoteBinding binding{[](branch::LocalBranch&) -> base::Result<owner::SessionBinding> {
    return owner::SessionBinding{nullptr, true};
  }};
  const std::uint64_t session = open_bound_session(dir.path(), values::EngineProfile::RollbackV1, std::move(binding));
  ASSERT_NE(session, 0u);
  EXPECT_THAT(prepare_sync(session).call, FailsWithCode(kReadOnlyCode, kReadOnly));

  SessionRuntime& runtime = *engine_of(session)->runtime;
  ASSERT_TRUE(runtime.exact_revision());
  const values::Digest some = values::digest_of_bytes(base::as_bytes("some"));
  // Built by hand, because this session refuses to prepare and so there is no prepared sync to
  // derive an outcome from.
  const std::uint64_t outcome = register_outcome(
      session, branch::Published{{*values::parse_transaction_id("tx-1")}, some, some, std::nullopt, 0, nullptr});
  EXPECT_THAT(apply_sync(session, outcome).call, FailsWithCode(kReadOnlyCode, kReadOnly));
  {
    base::PoisonGuard guard = runtime.held_publication_mutex().lock_ignoring_poison();
    // Unlike the refusal caused by a busy connection, this one must not keep the outcome: there is
    // no later moment at which it could be applied.
    EXPECT_EQ(runtime.held_publication(), nullptr);
  }
  SessionSyncRebaseHost host(runtime);
  for (const auto& [kind, message] : host_errors(host)) {
    EXPECT_EQ(kind, ErrorKind::ReadOnlyRevision);
    EXPECT_EQ(message, kReadOnly);
  }
  release_outcome(outcome);
  // No fixture stands behind this test, so it has to close and release its session itself.
  EXPECT_THAT(close_session(session), Succeeds());
  EXPECT_THAT(release_session(session), Succeeds());
}

}  // namespace
}  // namespace quorvel::session::test
