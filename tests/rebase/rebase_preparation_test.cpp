// Rebase and resync preparation with real sessions: two writers publish into one
// filesystem bucket, the loser prepares a conflict rebase from its prepared sync
// and conflict outcome; a resync onto an unchanged head stages nothing; a staged
// rebase survives a close and reopen and is recovered; staging reads only the
// target pieces the branch lacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <variant>

#include "owner/owner_branch_operations.h"
#include "rebase/rebase_preparation.h"
#include "rebase/session_rebase_preparation.h"
#include "rebase_test_support.h"
#include "runtime_abi/session_lease.h"
#include "session/sync_rebase_host.h"
#include "storage/filesystem_bucket_storage.h"
#include "storage/host_errors.h"
#include "support/remote_bucket_wrappers.h"
#include "support/result_matchers.h"

namespace quorvel::rebase::test {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;

// The refusal a resync gets while a conflict rebase is staged on the same session.
constexpr const char* kAnotherWinner = "another remote winner is already staged";

// Reads the phase from the branch status rather than from a prepared-rebase token, so it shows
// what the branch itself records: 1 once a rebase is staged, 0 when a preparation staged nothing
// or was refused.
std::uint32_t rebase_phase(std::uint64_t session) { return session::test::read_branch_status(session).rebase_phase; }

// Fetches the rebase state the branch holds by asking its database owner. A branch without one
// becomes a Missing error, so a test that expects a staged rebase fails at this call instead of
// comparing an empty value.
base::Result<branch::RebaseState> stored_rebase_state(std::uint64_t session) {
  const auto engine = session::test::engine_of(session);
  QV_ASSIGN_OR_RETURN(std::optional<branch::RebaseState> state,
                      owner::owner_submit_rebase_state(engine->runtime->database_owner()));
  if (!state) return base::fail(ErrorKind::Missing, "no rebase state");
  return std::move(*state);
}

class RebasePreparationTest : public TwoWriters {};

// Follows one conflict from the lost sync to the staged state, then checks that state in three
// places: behind the token, in the branch status and in the branch's stored record. It ends with
// two more preparations, one that finds the staged rebase again and one that is refused because of
// it.
TEST_P(RebasePreparationTest, TheLoserOfARacePreparesAConflictRebaseOntoTheWinner) {
  write(a_, 2);
  const values::Digest winner = publish(a_);
  // Read while A's publish is still the latest attempt; it gives the expected number of remote
  // recipes below.
  const std::uint64_t winner_transactions = attempts_.back().record.published_transaction_count;
  write(b_, 3);
  const SyncAttempt lost = lose(b_);
  EXPECT_EQ(session::test::raw_digest(lost.record.conflict_revision), winner);

  const TokenOutcome first = prepare_rebase_export(b_, exchange_, lost.prepared, lost.outcome);
  ASSERT_THAT(first.call, Succeeds());
  // keep hands back the token it is given, which is why it can stand inside a check or another
  // call.
  ASSERT_NE(keep(first.token), 0u);
  const auto prepared = prepared_rebase_of(first.token);
  const branch::RebaseState& state = prepared->prepared.state;
  EXPECT_EQ(state.kind, values::RebaseKind::Conflict);
  EXPECT_EQ(state.phase, values::RebasePhase::Staged);
  EXPECT_EQ(state.sync_identifier, session::test::prepared_of(lost.prepared)->binding.identifier);
  // B has not taken on any revision yet, so there is no earlier base to name. The resync test
  // shows the other case, where A's own publish is the previous base.
  EXPECT_EQ(state.previous_base, std::nullopt);
  EXPECT_EQ(state.remote_revision, winner);
  // The staged target carries one recipe for each transaction A published, so the count comes from
  // A's publish record and not from a literal.
  EXPECT_EQ(state.remote_recipes.size(), winner_transactions);
  EXPECT_FALSE(state.remote_piece_digests.empty());
  // A fresh preparation brings a template with it, while one recovered from the stored state alone
  // has none, as the reopening test checks.
  EXPECT_NE(prepared->prepared.remote_template, nullptr);
  EXPECT_FALSE(prepared->prepared.head_is_base);
  EXPECT_EQ(rebase_phase(b_), 1u);
  // The state behind the token and the one stored in the branch must be equal, because after a
  // reopening only the stored one is left to recover from.
  EXPECT_THAT(stored_rebase_state(b_), ::testing::Optional(state));

  // Preparing again finds the staged rebase: a new token, the same state.
  const TokenOutcome second = prepare_rebase_export(b_, exchange_, lost.prepared, lost.outcome);
  ASSERT_THAT(second.call, Succeeds());
  EXPECT_NE(keep(second.token), first.token);
  // The token is only a handle: two of them can stand for one staged rebase, and the equal state
  // shows that the second call did not stage a different one.
  EXPECT_EQ(prepared_rebase_of(second.token)->prepared.state, state);

  // A resync meets the staged conflict; the tokens it started from stay registered.
  const TokenOutcome resync = prepare_resync_export(b_, exchange_);
  EXPECT_THAT(resync.call, FailsWithCode(kContractCode, kAnotherWinner));
  EXPECT_EQ(resync.token, 0u);
  EXPECT_TRUE(runtime_abi::prepared_sync_registry().lookup(lost.prepared).has_value());
  EXPECT_TRUE(runtime_abi::sync_outcome_registry().lookup(lost.outcome).has_value());
}

// When the head is already the branch's base there is nothing to fetch or replay, so the
// preparation answers a token marked head_is_base and leaves the branch alone. The second half
// shows that a frozen sync turns this shortcut off although the head has not moved.
TEST_P(RebasePreparationTest, AResyncOntoAnUnchangedHeadStagesNothing) {
  write(a_, 1);
  const values::Digest head = publish(a_);
  const TokenOutcome first = prepare_resync_export(a_, exchange_);
  // Prepared before the first token is looked at: since the first call staged nothing, the second
  // meets no staged rebase and is not refused.
  const TokenOutcome second = prepare_resync_export(a_, exchange_);
  ASSERT_THAT(first.call, Succeeds());
  ASSERT_THAT(second.call, Succeeds());
  keep(first.token);
  keep(second.token);
  for (const std::uint64_t token : {first.token, second.token}) {
    const rebase::PreparedRebase& prepared = prepared_rebase_of(token)->prepared;
    EXPECT_TRUE(prepared.head_is_base);
    EXPECT_EQ(prepared.state.kind, values::RebaseKind::Resync);
    // Previous base and target are the same revision here, which is why the piece and recipe lists
    // below are empty.
    EXPECT_EQ(prepared.state.previous_base, head);
    EXPECT_EQ(prepared.state.remote_revision, head);
    EXPECT_TRUE(prepared.state.remote_piece_digests.empty());
    EXPECT_TRUE(prepared.state.remote_recipes.empty());
  }
  // Every preparation draws a nonce of its own.
  EXPECT_NE(prepared_rebase_of(first.token)->prepared.state.identifier,
            prepared_rebase_of(second.token)->prepared.state.identifier);
  EXPECT_EQ(rebase_phase(a_), 0u);

  // With a sync frozen, the same head is a full resync that stages the head.
  write(a_, 1, 10);
  const auto frozen = session::test::prepare_sync(a_);
  ASSERT_THAT(frozen.call, Succeeds());
  // This sync is prepared but not executed, so its attempt is recorded with outcome token 0.
  attempts_.push_back(SyncAttempt{frozen.token, 0, {}});
  const TokenOutcome full = prepare_resync_export(a_, exchange_);
  ASSERT_THAT(full.call, Succeeds());
  keep(full.token);
  // The head still equals the base, yet the flag is false and the phase becomes 1: the pending
  // sync alone makes this a resync that has to be staged.
  EXPECT_FALSE(prepared_rebase_of(full.token)->prepared.head_is_base);
  EXPECT_EQ(rebase_phase(a_), 1u);
}

// Staging must outlive the session. The state is compared before and after a reopening, then
// recovered without an exchange, and finally altered in two ways that recovery has to refuse.
TEST_P(RebasePreparationTest, AStagedRebaseIsRecoveredAfterReopening) {
  write(a_, 2);
  publish(a_);
  write(b_, 1);
  const SyncAttempt lost = lose(b_);
  const TokenOutcome staged = prepare_rebase_export(b_, exchange_, lost.prepared, lost.outcome);
  ASSERT_THAT(staged.call, Succeeds());
  // A copy, not a reference, so the comparison after reopening does not depend on the object
  // behind the token.
  const branch::RebaseState state = prepared_rebase_of(keep(staged.token))->prepared.state;

  ASSERT_THAT(session::test::close_session(b_), Succeeds());
  ASSERT_THAT(session::test::release_session(b_), Succeeds());
  // The same directory and writer name reopen the same branch. b_ takes the new handle because the
  // old one has been released.
  b_ = open_writer(dir_b_.path(), GetParam(), "writer-b");
  EXPECT_EQ(rebase_phase(b_), 1u);
  QV_ASSERT_OK_AND_ASSIGN(branch::RebaseState reopened, stored_rebase_state(b_));
  EXPECT_EQ(reopened, state);
  // Recovery works from the stored state alone; it is given no bucket reader, and the result
  // carries no remote template.
  QV_ASSERT_OK_AND_ASSIGN(rebase::PreparedRebase recovered, recover_staged_rebase(reopened));
  EXPECT_EQ(recovered.state, state);
  EXPECT_EQ(recovered.remote_template, nullptr);
  EXPECT_FALSE(recovered.head_is_base);

  // Builds the same rebase moved on to the replaying phase. Recovery must refuse it, since only a
  // rebase that has not begun can be started from its staged state.
  auto replaying = branch::check_rebase_begin_state(state, values::RebasePhase::Replaying);
  ASSERT_TRUE(replaying.has_value());
  EXPECT_THAT(recover_staged_rebase(*replaying),
              FailsWith(ErrorKind::ContractViolation, "only a staged rebase can be recovered"));
  // The epoch is one of the inputs the identifier is derived from. Raising it by one while keeping
  // the old identifier makes the two disagree, and recovery reports that as an integrity error.
  branch::RebaseState tampered = state;
  tampered.remote_epoch += 1;
  EXPECT_THAT(recover_staged_rebase(tampered),
              FailsWith(ErrorKind::Integrity, "invalid wire record: rebase identifier disagrees with its immutable inputs"));
}

// B writes what A published and one change more, so B already holds most of A's
// pages: staging A's revision reads from the bucket exactly the pieces B lacks.
TEST_P(RebasePreparationTest, StagingReadsOnlyThePiecesTheBranchLacks) {
  write(a_, 12);
  publish(a_);
  write(b_, 12);
  execute_ok(b_, "UPDATE t SET v = 'changed' WHERE k = 12");
  const SyncAttempt lost = lose(b_);
  // This test calls prepare_rebase directly, so it needs the objects behind the two tokens instead
  // of the tokens themselves.
  const auto prepared = session::test::prepared_of(lost.prepared);
  const branch::NotPublished conflict =
      std::get<branch::NotPublished>(*runtime_abi::sync_outcome_registry().lookup(lost.outcome)->outcome);

  auto filesystem = storage::filesystem_bucket_open(bucket_root());
  ASSERT_TRUE(filesystem.has_value());
  // Wraps an adapter of its own over the same bucket directory. The syncs above went through
  // exchange_, so their reads are not in these counts.
  auto counting = std::make_shared<quorvel::testing::CountingBucket>(
      std::shared_ptr<storage::BucketStorageAdapter>(std::move(*filesystem)));
  QV_ASSERT_OK_AND_ASSIGN(RebaseRemoteReader reader, rebase_remote_reader_new(counting, 4));
  // The runtime reference and the host below both rest on this lease, so it has to stay in scope
  // until the staging is done.
  QV_ASSERT_OK_AND_ASSIGN(runtime_abi::SessionRuntimeLease lease, runtime_abi::lease_session_runtime(b_));
  session::SessionRuntime& runtime = *lease.runtime();
  // Taken before staging, because staging may itself add to the pieces the branch holds and the
  // expected count would then come out too low.
  QV_ASSERT_OK_AND_ASSIGN(std::set<values::Digest> held,
                          owner::run_on_open_branch(runtime.database_owner(), [](branch::LocalBranch& branch) {
                            std::set<values::Digest> both;
                            for (const auto& digest : branch.resident_pieces) {
                              // A piece counts as held only when it is both resident and verified.
                              // One that is resident but not verified counts as lacking, so a read
                              // of it is expected.
                              if (branch.verified_pieces.contains(digest)) both.insert(digest);
                            }
                            return base::Result<std::set<values::Digest>>(std::move(both));
                          }));
  session::SessionSyncRebaseHost host(runtime);
  QV_ASSERT_OK_AND_ASSIGN(PreparedRebase staged, prepare_rebase(std::move(reader), host, conflict, *prepared));

  // As a set, a digest listed twice counts once. Were the list to name p, q and q with q held, the
  // target would have two pieces and one lacking, so one read would be expected.
  const std::set<values::Digest> target(staged.state.remote_piece_digests.begin(),
                                        staged.state.remote_piece_digests.end());
  std::uint64_t lacking = 0;
  for (const auto& digest : target) lacking += held.contains(digest) ? 0 : 1;
  // Keeps the next check meaningful: if B held none of the target, reading every piece would
  // satisfy it too.
  EXPECT_LT(lacking, target.size());
  // Equality catches both directions, a piece fetched although B holds it and a lacking piece that
  // was not fetched.
  EXPECT_EQ(counting->counts().gets_of("pieces"), lacking);
}

// Sends the exports one bad argument or state after another and expects the exact code and message
// of each. At the end the original tokens must still prepare, so a refusal may neither stage
// anything nor use up its inputs.
TEST_P(RebasePreparationTest, ExportRefusals) {
  write(a_, 1);
  publish(a_);
  write(b_, 1);
  const SyncAttempt lost = lose(b_);
  write(a_, 1, 5);
  const SyncAttempt a_frozen = sync(a_);  // published: not a conflict
  const std::shared_ptr<const branch::PreparedSync> b_prepared = session::test::prepared_of(lost.prepared);
  // A handmade conflict that names B's prepared sync but another base. It is registered under b_,
  // so it passes the session check and is refused for the base alone.
  const std::uint64_t other_base = session::test::register_outcome(
      b_, branch::NotPublished{1, "remote head is not the prepared base", b_prepared->identifier(),
                               values::digest_of_bytes(base::as_bytes(std::string("elsewhere"))), std::nullopt});
  attempts_.push_back(SyncAttempt{0, other_base, {}});
  // Closed but not yet released, so the handle is still known and the refusal can say that it is
  // closed. The release waits until after its last use.
  const auto closed = exchange_abi::test::open_filesystem(bucket_root());
  ASSERT_THAT(closed.call, Succeeds());
  ASSERT_THAT(exchange_abi::test::close_exchange(closed.handle), Succeeds());

  struct Case {
    std::string label;
    std::uint64_t session, exchange, prepared, outcome;
    std::uint32_t code;
    std::string message;
  };
  // The rows start from the call that works, b_ with exchange_ and the two tokens of the lost
  // sync. Some also fix the order of checks: the row with A's prepared sync passes outcome 0 as
  // well, yet must be refused for the session. The published outcome is tried with A's own session
  // and tokens, so ownership is in order and only the kind of outcome is wrong.
  const std::vector<Case> cases = {
      {"prepared sync token 0", b_, exchange_, 0, lost.outcome, kContractCode, "prepared-sync token must be nonzero"},
      {"prepared sync of another session", b_, exchange_, a_frozen.prepared, 0, kContractCode,
       "prepared sync belongs to another session handle"},
      {"outcome token 0", b_, exchange_, lost.prepared, 0, kContractCode, "sync-outcome token must be nonzero"},
      {"outcome of another session", b_, exchange_, lost.prepared, a_frozen.outcome, kContractCode,
       "sync outcome belongs to another session handle"},
      {"published outcome", a_, exchange_, a_frozen.prepared, a_frozen.outcome, kContractCode,
       "rebase preparation requires a conflict outcome"},
      {"exchange 0", b_, 0, lost.prepared, lost.outcome, kContractCode, "exchange handle must be nonzero"},
      {"closed exchange", b_, closed.handle, lost.prepared, lost.outcome, kContractCode, "exchange handle is closed"},
      {"conflict of another base", b_, exchange_, lost.prepared, other_base, kContractCode,
       "conflict is not for the prepared sync job"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TokenOutcome refused = prepare_rebase_export(c.session, c.exchange, c.prepared, c.outcome);
    EXPECT_THAT(refused.call, FailsWithCode(c.code, c.message));
    EXPECT_EQ(refused.token, 0u);
  }
  EXPECT_THAT(prepare_resync_export(b_, closed.handle).call, FailsWithCode(kContractCode, "exchange handle is closed"));
  // Calls the C function itself, because a null output pointer cannot be passed through the
  // helper.
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_prepare_rebase_v1(b_, exchange_, lost.prepared, lost.outcome, nullptr,
                                                                 error);
              }),
              FailsWithCode(kContractCode, "prepared-rebase output is null"));
  // Exchange 0 would be refused too, so this message shows that the output pointer is checked
  // before the exchange handle.
  EXPECT_THAT(call_export([&](ErrorV1* error) { return quorvel_runtime_session_prepare_resync_v1(b_, 0, nullptr, error); }),
              FailsWithCode(kContractCode, "prepared-rebase output is null"));
  {
    // While this object lives, session calls count as coming from inside a storage callback. The
    // block ends it, so the later calls are not refused.
    storage::StorageCallbackScope callback;
    EXPECT_THAT(prepare_rebase_export(b_, exchange_, lost.prepared, lost.outcome).call,
                FailsWithCode(kContractCode, "recursive session call from a storage callback is refused"));
    EXPECT_THAT(prepare_resync_export(b_, exchange_).call,
                FailsWithCode(kContractCode, "recursive session call from a storage callback is refused"));
  }
  {
    // Holds the session's local operation for the length of the block; the preparation is refused
    // as busy, not left waiting.
    session::test::HeldLocalOperation held(b_);
    EXPECT_THAT(prepare_resync_export(b_, exchange_).call,
                session::test::FailsBusyWith("session handle has an active local operation"));
  }
  // Nothing was staged by any refusal, and the conflict still prepares.
  EXPECT_EQ(rebase_phase(b_), 0u);
  // The same tokens that went through the refusals above, now with nothing in the way.
  const TokenOutcome prepared = prepare_rebase_export(b_, exchange_, lost.prepared, lost.outcome);
  EXPECT_THAT(prepared.call, Succeeds());
  keep(prepared.token);
  EXPECT_THAT(exchange_abi::test::release_exchange(closed.handle), Succeeds());
}

// Both kinds of preparation need a remote head. The conflict rebase learns from its outcome that
// there is none, while the resync is given no outcome and finds it from the bucket's history,
// hence the different codes and messages.
TEST_P(RebasePreparationTest, AnEmptyBucketHasNoHeadToPrepareAgainst) {
  write(b_, 1);
  const auto frozen = session::test::prepare_sync(b_);
  ASSERT_THAT(frozen.call, Succeeds());
  const auto prepared = session::test::prepared_of(frozen.token);
  // Identifier and base are those of the real prepared sync, so the outcome matches it and the
  // absent head is the only ground for refusal.
  const std::uint64_t outcome = session::test::register_outcome(
      b_, branch::NotPublished{std::nullopt, "no head", prepared->identifier(), prepared->base(), std::nullopt});
  attempts_.push_back(SyncAttempt{frozen.token, outcome, {}});
  EXPECT_THAT(prepare_rebase_export(b_, exchange_, frozen.token, outcome).call,
              FailsWithCode(kContractCode, "conflict resolution requires a remote head"));
  EXPECT_THAT(prepare_resync_export(b_, exchange_).call,
              FailsWithCode(13u, "remote history has no retained head for resync"));
  EXPECT_EQ(rebase_phase(b_), 0u);
}

// Runs each test under both journal profiles; the fixture's sessions must be reopened with
// GetParam() to stay on the profile being tested.
INSTANTIATE_TEST_SUITE_P(Profiles, RebasePreparationTest,
                         ::testing::Values(session::test::kRollbackProfile, session::test::kWalProfile),
                         session::test::profile_test_name);

}  // namespace
}  // namespace quorvel::rebase::test
