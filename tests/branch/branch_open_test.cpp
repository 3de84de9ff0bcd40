// Opening a branch: initialisation of an empty store, the identity comparison, the
// budget checks, and every cross-check of what a previous session left, each fault
// planted straight into the store before the open.
#include "branch/branch_open.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "branch/branch_mutation.h"
#include "branch/branch_names.h"
#include "branch/branch_records.h"
#include "branch/frozen_prefix.h"
#include "branch/local_commit_record.h"
#include "branch/rebase_state.h"
#include "branch_record_test_support.h"
#include "local_branch_fixture.h"
#include "storage/filesystem_local_storage.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"
#include "values/recipe_records.h"
#include "values/revision.h"

namespace quorvel::branch {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using storage::LocalOperation;
using test::client;
using test::kIdentity;
using test::name;
using test::page;
using test::page_digest;
using test::text;
using test::txid;
using testing::make_commit;
using testing::plain_recipe;

// Pieces are whole pages of this size, 65536 bytes as the budget messages below show (327680 for
// five pages). The tests count budgets in these units.
constexpr std::uint64_t kPage = kPieceSize;

// The base of a new branch: no remote revision and no pieces. It is matched byte for byte against
// the init group, so key order and spacing count.
constexpr std::string_view kEmptyBase = R"({"format":1,"piece_digests":[],"revision":null})";
constexpr std::string_view kZeroClock = R"({"format":1,"next_commit":0,"next_operation":0})";

// Forwards to a real store; counts closes and commits and can fail the read of one name or the
// listing of one prefix with storage_unavailable "injected".
class ProbeAdapter : public storage::LocalStorageAdapter {
 public:
  // Lives in a shared_ptr because branch_open takes the adapter over and a failed open destroys
  // it; the counts must still be readable afterwards.
  struct Probe {
    int closes = 0;
    int commits = 0;
    std::string fail_read;
    std::string fail_list;
  };
  ProbeAdapter(std::unique_ptr<storage::LocalStorageAdapter> inner, std::shared_ptr<Probe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}

  base::Result<base::Bytes> read(const values::LocalName& name) override {
    // The error is returned before the real store is asked, so an injected read leaves the store
    // as it was.
    if (name.str() == probe_->fail_read) return injected();
    return inner_->read(name);
  }
  base::Result<std::vector<values::LocalName>> list(
      const values::LocalNamePrefix& prefix) override {
    if (prefix.str() == probe_->fail_list) return injected();
    return inner_->list(prefix);
  }
  base::Result<bool> commit(const values::GroupId& id,
                            std::span<const LocalOperation> operations) override {
    // Counted before forwarding, so a commit that fails is counted too. Zero therefore means that
    // no commit was even tried.
    ++probe_->commits;
    return inner_->commit(id, operations);
  }
  base::Result<> close() override {
    // Also counted before forwarding. Tests expect exactly 1 after a refused open: the adapter is
    // neither left open nor closed twice.
    ++probe_->closes;
    return inner_->close();
  }
  storage::LocalCounterSnapshot counters() override { return inner_->counters(); }

 private:
  // Returns the bare unexpected value, which converts to the different Result types of read and
  // list.
  static std::unexpected<base::RuntimeError> injected() {
    return base::fail(ErrorKind::StorageUnavailable, "injected");
  }
  std::unique_ptr<storage::LocalStorageAdapter> inner_;
  std::shared_ptr<Probe> probe_;
};

// State passes between sessions through the files under root_ alone: each helper opens its own
// store, does its work and closes it or hands it to branch_open. A typical test initialises the
// branch, plants records straight into the store, then opens it and checks the result or the
// refusal.
class BranchOpenTest : public ::testing::Test {
 protected:
  // Filled by position: client, budget, no minimum, a quarantine limit of 8, no key and the
  // rollback profile. The default budget of eight pages is large enough that tests not about
  // budgets see no eviction.
  BranchOpenOptions options(std::uint64_t budget = 8 * kPage) {
    return BranchOpenOptions{
        client("client-1"), budget, 0, 8, std::nullopt, values::EngineProfile::RollbackV1};
  }

  // Gives a new handle on the current directory with each call. Its counters start from zero, so
  // they tell what one session did, not what was planted before. Real syncs are switched off on
  // the shared file system.
  std::unique_ptr<storage::FilesystemLocalStorage> open_store() {
    fs_->set_real_syncs(false);
    auto store = storage::FilesystemLocalStorage::open(root_, 1 << 20, fs_);
    EXPECT_TRUE(store.has_value()) << base::to_string(store.error());
    return std::move(*store);
  }

  // The store moves into branch_open, so after a refusal the caller has no handle left to close.
  base::Result<LocalBranch> open(const BranchOpenOptions& o) {
    return branch_open(open_store(), o);
  }
  base::Result<LocalBranch> open() { return open(options()); }

  // Opens through a ProbeAdapter and expects the failure; returns the probe.
  std::shared_ptr<ProbeAdapter::Probe> open_probed(const BranchOpenOptions& o,
                                                   std::function<void(ProbeAdapter::Probe&)> arm,
                                                   ErrorKind kind, std::string message) {
    // The probe is armed before the open begins, so even the first read can be made to fail.
    auto probe = std::make_shared<ProbeAdapter::Probe>();
    arm(*probe);
    EXPECT_THAT(branch_open(std::make_unique<ProbeAdapter>(open_store(), probe), o),
                FailsWith(kind, message));
    return probe;
  }

  // Creates the branch and closes it again.
  void initialise() {
    auto branch = open();
    // A failed ASSERT leaves just this helper, not the calling test, which would then go on to
    // fail at its own checks.
    ASSERT_THAT(branch, IsOk());
    branch_close(*branch);
  }

  // Writes one group straight into the store, behind the branch's back.
  void plant(std::vector<LocalOperation> operations) {
    auto store = open_store();
    // The counter gives each planted group an identifier of its own. A repeated one would be
    // answered as already applied, or fail as a collision, and the records would not be written.
    auto applied = store->commit(test::gid("plant-" + std::to_string(planted_++)), operations);
    ASSERT_TRUE(applied.has_value()) << base::to_string(applied.error());
    // False would mean that the store already held the group and wrote nothing, so the planted
    // state would be missing.
    ASSERT_TRUE(*applied);
    ASSERT_THAT(store->close(), IsOk());
  }

  // A read error of whatever kind comes back as nullopt, so the helper suits checks where absence
  // is the one failure expected.
  std::optional<base::Bytes> stored(const std::string& entry) {
    auto store = open_store();
    auto bytes = store->read(name(entry));
    EXPECT_THAT(store->close(), IsOk());
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }

  static LocalOperation put(const std::string& entry, base::Bytes bytes) {
    return LocalOperation::put(name(entry), std::move(bytes));
  }
  static LocalOperation put(const std::string& entry, std::string_view bytes) {
    return put(entry, base::to_bytes(bytes));
  }
  static LocalOperation erase(const std::string& entry) {
    return LocalOperation::erase(name(entry));
  }
  // The last part of a piece name is the digest of its bytes, which lets the open verify the
  // content against the name.
  static std::string piece_name(const values::Digest& digest) {
    return std::string(kPiecePrefix) + digest.str();
  }
  // Name and bytes come from the same seed and therefore agree. Tests that need a damaged piece
  // combine them by hand.
  static LocalOperation piece(std::uint8_t seed) {
    return put(piece_name(page_digest(seed)), page(seed));
  }
  // The operation counter defaults to 0, so the first write after an open over such a clock is
  // "branch-op-0".
  static LocalOperation clock(std::uint64_t next_commit, std::uint64_t next_operation = 0) {
    return put(std::string(kClockName), branch_clock_encode(next_commit, next_operation).value());
  }
  // Builds names with the production function, so planted records are found by the same prefixes
  // and parsed by the same rules as real ones.
  static std::string sequenced(std::string_view prefix, std::uint64_t sequence,
                               const std::string& id) {
    return sequenced_record_name(prefix, sequence, txid(id)).value().str();
  }
  // Sequence and id in the name are taken from the commit itself, so name and content cannot
  // disagree.
  static LocalOperation outbox(const values::LocalCommit& commit) {
    return put(sequenced(kOutboxPrefix, commit.sequence(), commit.transaction_id().str()),
               local_commit_encode(commit).value());
  }
  static LocalOperation base_record(const std::optional<values::Digest>& revision,
                                    const std::vector<values::Digest>& digests) {
    return put(std::string(kBaseName), branch_base_encode(revision, digests));
  }
  // Takes the recipes separately from the id, which lets a test plant an entry whose name and
  // content disagree or one with two recipes.
  static LocalOperation queue_entry(std::uint64_t sequence, const std::string& id,
                                    std::vector<values::Recipe> recipes) {
    return put(sequenced(kReplayQueuePrefix, sequence, id),
               values::encode_recipe_list(recipes).value());
  }
  // The well-formed entry: exactly one recipe, for the same transaction as the name.
  static LocalOperation queue_entry(std::uint64_t sequence, const std::string& id) {
    return queue_entry(sequence, id, {plain_recipe(id)});
  }

  // The commits "t0" (page 0 gets piece 1) and "t1" (page 1 gets piece 2) from an
  // empty base.
  static values::LocalCommit commit0() { return make_commit(0, "t0", 0, 1, {{0, page_digest(1)}}); }
  // Continues commit0: sequence 1 follows 0, and its previous piece count of 1 is the count
  // commit0 left.
  static values::LocalCommit commit1() { return make_commit(1, "t1", 1, 2, {{1, page_digest(2)}}); }
  // The clock must stand one past the last outbox sequence. The commits are 0 and 1, so
  // next_commit is 2; another value would refuse the open.
  void plant_two_commits() {
    plant({piece(1), piece(2), outbox(commit0()), outbox(commit1()), clock(2)});
  }

  // The frozen prefix of the given commits over the given base and image.
  static FrozenPrefix frozen(std::vector<values::LocalCommit> commits,
                             std::vector<values::Digest> image,
                             std::optional<values::Digest> base = std::nullopt) {
    // The commits are not compared with the store here, so a test can freeze a prefix that the
    // outbox does not hold. The base defaults to none, which matches a branch without a revision.
    return new_frozen_prefix(SyncPrefixSelection{std::move(commits), std::move(image), base})
        .value();
  }
  static LocalOperation frozen_record(const FrozenPrefix& prefix) {
    return put(std::string(kFrozenPrefixName), frozen_prefix_encode(prefix).value());
  }

  // A resync against the remote revision "remote" whose image is piece 5.
  static RebaseState resync_state(values::RebasePhase phase = values::RebasePhase::Staged,
                                  std::optional<values::Digest> previous_base = std::nullopt) {
    // With fixed inputs, including the nonce, two calls give equal states. Tests can therefore
    // compare what an open loaded with a freshly built state.
    RebaseInputs inputs{.kind = values::RebaseKind::Resync,
                        .sync_identifier = std::nullopt,
                        .previous_base = std::move(previous_base),
                        .remote_revision = test::digest_of("remote"),
                        .remote_epoch = 3,
                        .remote_piece_digests = {page_digest(5)},
                        .remote_recipes = {},
                        .attempt_nonce = txid("nonce-1")};
    auto state = new_rebase_state(std::move(inputs)).value();
    // Set after construction so that a test can plant a later phase directly, without running a
    // rebase up to it.
    state.phase = phase;
    return state;
  }
  // Unlike a resync, a conflict names the frozen prefix it belongs to through the sync identifier.
  // The phase stays as new_rebase_state sets it, which the open treats as staged.
  static RebaseState conflict_state(const values::Digest& sync_identifier) {
    RebaseInputs inputs{.kind = values::RebaseKind::Conflict,
                        .sync_identifier = sync_identifier,
                        .previous_base = std::nullopt,
                        .remote_revision = test::digest_of("remote"),
                        .remote_epoch = 3,
                        .remote_piece_digests = {page_digest(5)},
                        .remote_recipes = {},
                        .attempt_nonce = txid("nonce-2")};
    return new_rebase_state(std::move(inputs)).value();
  }
  static LocalOperation state_record(const RebaseState& state) {
    return put(std::string(kRebaseStateName), encode_rebase_state(state).value());
  }
  // The remote base of resync_state installed as the branch's base.
  static LocalOperation remote_base() {
    // Revision and piece list match those in the rebase states, so a replaying state over this
    // base passes the installed-base check.
    return base_record(test::digest_of("remote"), {page_digest(5)});
  }

  // Must be declared before root_: members are initialised in order of declaration, and root_
  // reads its path.
  quorvel::testing::TempDir dir_;
  std::string root_ = dir_.path();  // the store's directory
  // Shared by the stores a test opens one after another.
  std::shared_ptr<quorvel::testing::FaultInjectionFs> fs_ =
      std::make_shared<quorvel::testing::FaultInjectionFs>();
  // Keeps counting when root_ moves to another case directory, so identifiers do not repeat within
  // a test.
  int planted_ = 0;
};

// ---------------------------------------------------------------------------
// Initialisation and reopening

TEST_F(BranchOpenTest, EmptyStoreIsInitialisedWithExactlyTheInitGroup) {
  QV_ASSERT_OK_AND_ASSIGN(auto branch, open());
  // Initialisation is one group of four operations, so a crash cannot leave an identity without a
  // base or a clock.
  const auto counters = branch.storage->counters();
  EXPECT_EQ(counters.groups_applied, 1u);
  EXPECT_EQ(counters.operations_applied, 4u);
  // The receipt "branch-init-v1" holds exactly these four puts in this order.
  const std::vector<LocalOperation> init = {
      put("branch/identity", kIdentity), put("branch/base", kEmptyBase),
      put("branch/clock", kZeroClock), put("branch/quarantine-tombstones-v1", "1")};
  // Committing the same group again is answered false when identifier, operations and order all
  // match. Other content under the identifier would be a collision, so this checks the group
  // without reading the records one by one.
  EXPECT_THAT(branch.storage->commit(test::gid("branch-init-v1"), init),
              ::testing::Optional(false));
  EXPECT_EQ(branch.next_commit, 0u);
  EXPECT_EQ(branch.next_operation, 0u);
  EXPECT_FALSE(branch.base_revision.has_value());
  EXPECT_TRUE(branch.outbox.empty());
  EXPECT_FALSE(branch.closed);
  branch_close(branch);

  // A reopen reads everything back and writes nothing.
  QV_ASSERT_OK_AND_ASSIGN(auto again, open());
  // Zero requests, not merely zero applied groups: an ordinary reopen does not even attempt a
  // write.
  EXPECT_EQ(again.storage->counters().commit_requests, 0u);
  EXPECT_EQ(again.next_operation, 0u);
  EXPECT_EQ(again.quarantine_limit, 8u);
  EXPECT_EQ(again.local_budget, 8 * kPage);
}

TEST_F(BranchOpenTest, StoreWithOnlyCaptureNamesIsInitialisedAndKeepsThem) {
  // Names under vfs/ do not count as branch state. With these alone the store is initialised as if
  // empty, whereas a lone clock record is refused further down.
  plant({put("vfs/main.db", "x"), put("vfs/main.db-journal", "y")});
  QV_ASSERT_OK_AND_ASSIGN(auto branch, open());
  // The single group is the initialisation; the planted one was applied through an earlier handle
  // with its own counters.
  EXPECT_EQ(branch.storage->counters().groups_applied, 1u);
  EXPECT_THAT(branch.capture_names,
              ::testing::ElementsAre(name("vfs/main.db"), name("vfs/main.db-journal")));
}

TEST_F(BranchOpenTest, KeyedBranchReopensWithTheSameKey) {
  auto o = options();
  EncryptionKey key{};
  key.fill(9);
  o.encryption_key = key;
  o.engine_profile = values::EngineProfile::WalExclusiveV1;
  {
    // The first open stores the identity with the key and the profile; the second compares its
    // options with that record and must find them equal.
    QV_ASSERT_OK_AND_ASSIGN(auto branch, open(o));
    branch_close(branch);
  }
  QV_ASSERT_OK_AND_ASSIGN(auto branch, open(o));
  // The branch in memory holds both the key and the identity computed from it. Identity errors
  // show the latter.
  EXPECT_EQ(branch.encryption_key, key);
  EXPECT_EQ(branch.encryption_key_identity,
            values::encryption_key_identity(values::EncryptionKeyView(key)));
  EXPECT_EQ(branch.engine_profile, values::EngineProfile::WalExclusiveV1);
}

TEST_F(BranchOpenTest, InitialisationReceiptWithoutVisibleStateIsRefused) {
  initialise();
  // Everything the receipt wrote is gone, the receipt itself stays.
  plant({erase("branch/identity"), erase("branch/base"), erase("branch/clock"),
         erase("branch/quarantine-tombstones-v1")});
  EXPECT_THAT(open(), FailsWith(ErrorKind::Integrity,
                                "branch initialization receipt has no visible state"));
}

TEST_F(BranchOpenTest, ReopenOfARichBranchWritesNothingAndRestoresEverything) {
  initialise();
  // Built first because the conflict state has to carry the identifier of this prefix.
  const auto prefix = frozen({commit0()}, {page_digest(1)});
  plant_two_commits();
  // The three records must agree: the rebase names the prefix, the prefix covers the first outbox
  // commit, and piece 5 is the remote image the rebase waits for.
  plant({frozen_record(prefix), piece(5), state_record(conflict_state(prefix.identifier))});
  QV_ASSERT_OK_AND_ASSIGN(auto branch, open());
  EXPECT_EQ(branch.storage->counters().commit_requests, 0u);
  ASSERT_EQ(branch.outbox.size(), 2u);
  EXPECT_EQ(branch.outbox[1], commit1());
  EXPECT_EQ(branch.next_commit, 2u);
  // The image is rebuilt from the empty base by applying the outbox in order: commit0 puts piece 1
  // on page 0 and commit1 puts piece 2 on page 1.
  EXPECT_THAT(branch.manifest.digests(), ::testing::ElementsAre(page_digest(1), page_digest(2)));
  EXPECT_EQ(branch.manifest.commits_applied(), 0u);  // counters reset after the rebuild
  ASSERT_NE(branch.frozen_prefix, nullptr);
  EXPECT_EQ(*branch.frozen_prefix, prefix);
  EXPECT_EQ(branch.rebase_state, conflict_state(prefix.identifier));
  EXPECT_TRUE(branch.replay_queue.empty());
  EXPECT_EQ(branch.resident_pieces, (std::set{page_digest(1), page_digest(2), page_digest(5)}));
  EXPECT_EQ(branch.verified_pieces, branch.resident_pieces);
  // Outbox pieces 1 and 2 and the remote piece 5 are all required, so none of them may be evicted.
  EXPECT_EQ(branch.required_pieces, branch.resident_pieces);
  // One tick was handed out for each of the three stored pieces, 0 to 2, so the next use gets 3.
  EXPECT_EQ(branch.next_use_tick, 3u);
}

// ---------------------------------------------------------------------------
// Identity and budget

struct IdentityCase {
  std::string label;
  std::function<void(BranchOpenOptions&)> change;
  // Expected is what the caller's options ask for, found is what the store recorded. The order
  // matters because both appear in the message.
  std::string field, expected, found;
};

// The stored identity is client-1, no key and rollback-v1. The first three cases change one field;
// the last changes all three and must report client_id, which shows the order of comparison.
TEST_F(BranchOpenTest, IdentityMismatchNamesTheFirstDifferingField) {
  EncryptionKey key{};
  key.fill(3);
  const std::string key_id = values::encryption_key_identity(values::EncryptionKeyView(key)).str();
  const std::vector<IdentityCase> cases = {
      {"client", [](BranchOpenOptions& o) { o.client_id = client("client-2"); }, "client_id",
       "client-2", "client-1"},
      {"key", [&](BranchOpenOptions& o) { o.encryption_key = key; }, "encryption_key_id", key_id,
       "none"},
      {"profile",
       [](BranchOpenOptions& o) { o.engine_profile = values::EngineProfile::WalExclusiveV1; },
       "engine_profile", "wal-exclusive-v1", "rollback-v1"},
      // Client first: every field differs.
      {"all",
       [&](BranchOpenOptions& o) {
         o.client_id = client("client-3");
         o.encryption_key = key;
         o.engine_profile = values::EngineProfile::WalExclusiveV1;
       },
       "client_id", "client-3", "client-1"},
  };
  // One store serves the whole table, because a refused open must leave it untouched.
  initialise();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto o = options();
    c.change(o);
    auto probe = open_probed(
        o, [](auto&) {}, ErrorKind::IdentityRefused,
        "durable identity mismatch for " + c.field + ": expected " + c.expected + ", found " +
            c.found);
    EXPECT_EQ(probe->closes, 1);
    EXPECT_EQ(probe->commits, 0);
    // Opened a second time without the probe, to reach the structured detail that callers can
    // examine without parsing the message.
    auto refused = open(o);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().detail,
              base::ErrorDetail(base::IdentityMismatchDetail{c.field, c.expected, c.found}));
  }
  // Nothing was written by the refusals: the branch opens as it was.
  QV_ASSERT_OK_AND_ASSIGN(auto branch, open());
  EXPECT_EQ(branch.next_operation, 0u);
}

// With a key on both sides the error shows two key identities and not the keys. Dropping the key
// from the options must not open a keyed branch either: the expected side then reads "none".
TEST_F(BranchOpenTest, StoredKeyAgainstAnotherKeyShowsBothIdentities) {
  EncryptionKey first{}, second{};
  first.fill(1);
  second.fill(2);
  auto o = options();
  o.encryption_key = first;
  {
    QV_ASSERT_OK_AND_ASSIGN(auto branch, open(o));
    branch_close(branch);
  }
  o.encryption_key = second;
  EXPECT_THAT(
      open(o),
      FailsWith(ErrorKind::IdentityRefused,
                "durable identity mismatch for encryption_key_id: expected " +
                    values::encryption_key_identity(values::EncryptionKeyView(second)).str() +
                    ", found " +
                    values::encryption_key_identity(values::EncryptionKeyView(first)).str()));
  o.encryption_key.reset();
  EXPECT_THAT(
      open(o),
      FailsWith(ErrorKind::IdentityRefused,
                "durable identity mismatch for encryption_key_id: expected none, found " +
                    values::encryption_key_identity(values::EncryptionKeyView(first)).str()));
}

TEST_F(BranchOpenTest, BudgetEqualToTheMinimumOpensOneByteLessIsRefused) {
  auto o = options(5 * kPage);
  // The minimum is inclusive: 327680 opens and 327679 is refused, with the adapter closed even so.
  o.minimum_budget = 5 * kPage;
  {
    QV_ASSERT_OK_AND_ASSIGN(auto branch, open(o));
    branch_close(branch);
  }
  o.local_budget = 5 * kPage - 1;
  auto probe = open_probed(
      o, [](auto&) {}, ErrorKind::BudgetRefused, "budget 327679 is below minimum 327680");
  EXPECT_EQ(probe->closes, 1);
}

TEST_F(BranchOpenTest, RequiredPiecesExactlyAtTheBudgetOpenOneMoreIsRefused) {
  initialise();
  plant_two_commits();
  {
    // Both outbox pieces are required and fill the budget exactly: 2 times 65536 is 131072.
    QV_ASSERT_OK_AND_ASSIGN(auto branch, open(options(2 * kPage)));
    EXPECT_EQ(branch.required_pieces.size(), 2u);
    branch_close(branch);
  }
  // A third commit needs a third page, 196608 bytes in all. Required pieces cannot be evicted, so
  // the open is refused and not made to fit.
  plant({piece(3), outbox(make_commit(2, "t2", 2, 3, {{2, page_digest(3)}})), clock(3)});
  auto probe = open_probed(
      options(2 * kPage), [](auto&) {}, ErrorKind::BudgetRefused,
      "unpublished pieces require 196608 bytes, above budget 131072");
  EXPECT_EQ(probe->closes, 1);
  // The refusal changed nothing on disk: with one more page of budget the same store opens.
  EXPECT_THAT(open(options(3 * kPage)), IsOk());
}

TEST_F(BranchOpenTest, UnrequiredPiecesAreEvictedToTheBudgetLeastRecentlyUsedFirst) {
  initialise();
  // No commit, base or rebase refers to these pieces, so the open is free to drop them.
  plant({piece(1), piece(2), piece(3)});
  std::vector<values::Digest> digests = {page_digest(1), page_digest(2), page_digest(3)};
  // Ticks are handed out in digest order, not in seed order, so the piece to be evicted can be
  // foretold just from the sorted list.
  std::sort(digests.begin(), digests.end());
  {
    QV_ASSERT_OK_AND_ASSIGN(auto branch, open(options(2 * kPage)));
    // Ticks follow digest order, so the smallest digest goes.
    EXPECT_EQ(branch.resident_pieces, (std::set{digests[1], digests[2]}));
    // Three pages against a budget of two: one piece goes, in one ordinary operation that moves
    // the counter from 0 to 1.
    EXPECT_EQ(branch.next_operation, 1u);
    EXPECT_EQ(branch.storage->counters().groups_applied, 1u);
    branch_close(branch);
  }
  EXPECT_FALSE(stored(piece_name(digests[0])).has_value());
  QV_ASSERT_OK_AND_ASSIGN(auto branch, open(options(2 * kPage)));
  // The first open already brought the store down to the budget, so the second has nothing to
  // write.
  EXPECT_EQ(branch.storage->counters().commit_requests, 0u);
}

// Enough stored pieces for the check to hash them on several threads: whichever
// hash ends first, the fault reported is the first in name order, be it a hash, a
// short piece or a name.
TEST_F(BranchOpenTest, StoredPiecesReportTheFirstFaultInNameOrder) {
  constexpr std::size_t kCount = 40;
  std::vector<values::Digest> sorted;
  std::map<values::Digest, std::uint8_t> seed_of;
  for (std::size_t i = 1; i <= kCount; ++i) {
    const auto seed = static_cast<std::uint8_t>(i);
    sorted.push_back(page_digest(seed));
    // Leads from a position in the sorted list back to the seed, from which the page bytes are
    // made again.
    seed_of[page_digest(seed)] = seed;
  }
  std::sort(sorted.begin(), sorted.end());
  struct Case {
    std::vector<std::size_t> corrupt;  // positions in name order with one byte changed
    std::vector<std::size_t> short_by_one;
    std::string extra_name;            // a piece name that does not parse
    std::optional<std::size_t> first;  // the position the error names
    std::string message;               // otherwise this error (empty: opens)
  };
  const std::string bad_first = std::string(kPiecePrefix) + "0";   // sorts before every digest
  const std::string bad_last = std::string(kPiecePrefix) + "zz";   // sorts after every digest
  // Faults are mixed so that the earliest position has to win over the kind: a short piece at 12
  // before a bad hash at 30, a bad hash at 3 before a short piece at 25, a bad hash at 39 before a
  // name sorted last, and a name sorted first before a bad hash at 0.
  const std::vector<Case> cases = {
      {{}, {}, "", std::nullopt, ""},
      {{5, 20, 33}, {}, "", 5, ""},
      {{38}, {}, "", 38, ""},
      {{0, 39}, {}, "", 0, ""},
      {{30}, {12}, "", 12, ""},
      {{3}, {25}, "", 3, ""},
      {{39}, {}, bad_last, 39, ""},
      {{}, {}, bad_last, std::nullopt, "invalid wire record: invalid local piece name: " + bad_last},
      {{0}, {}, bad_first, std::nullopt, "invalid wire record: invalid local piece name: " + bad_first},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    const Case& test_case = cases[c];
    // A separate directory for each case, so the faults of one do not reach the next.
    root_ = dir_.path() + "/case-" + std::to_string(c);
    std::filesystem::create_directories(root_);
    initialise();
    std::vector<LocalOperation> pieces;
    for (std::size_t i = 0; i < kCount; ++i) {
      base::Bytes bytes = page(seed_of[sorted[i]]);
      // XOR with a nonzero value is certain to change the byte. The offset moves with the
      // position, up to 273 for the last piece, so the damage is not always at the start of the
      // page.
      if (std::count(test_case.corrupt.begin(), test_case.corrupt.end(), i)) bytes[i * 7] ^= 0x5a;
      if (std::count(test_case.short_by_one.begin(), test_case.short_by_one.end(), i)) bytes.pop_back();
      pieces.push_back(put(piece_name(sorted[i]), std::move(bytes)));
    }
    if (!test_case.extra_name.empty()) pieces.push_back(put(test_case.extra_name, "x"));
    plant(std::move(pieces));
    // A budget of 64 pages for 40 pieces: eviction stays out of the way and a sound store must
    // keep all of them.
    auto branch = open(options(64 * kPage));
    if (test_case.first) {
      EXPECT_THAT(branch, FailsWith(ErrorKind::Integrity, "local piece bytes disagree with name: " +
                                                              sorted[*test_case.first].str()));
    } else if (!test_case.message.empty()) {
      EXPECT_THAT(branch, FailsWith(ErrorKind::Integrity, test_case.message));
    } else {
      ASSERT_THAT(branch, IsOk());
      EXPECT_EQ(branch->resident_pieces, std::set<values::Digest>(sorted.begin(), sorted.end()));
      EXPECT_EQ(branch->verified_pieces, branch->resident_pieces);
      // Use ticks follow name order.
      for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(branch->use_ticks.at(sorted[i]), i);
      branch_close(*branch);
    }
  }
}

// ---------------------------------------------------------------------------
// Cross-checks: each fault planted into an initialised branch refuses the open with
// its exact error, closes the adapter and writes nothing.

struct PlantedCase {
  std::string label;
  // A function and not a ready list, so the records are built just when their case runs.
  std::function<std::vector<LocalOperation>()> plant;
  ErrorKind kind;
  std::string message;
};

TEST_F(BranchOpenTest, PlantedFaultsRefuseTheOpenWithTheirExactErrors) {
  using F = BranchOpenTest;
  const std::string d1 = page_digest(1).str();
  const std::string d2 = page_digest(2).str();
  // Each case aims to leave everything else consistent, because checks run in a fixed order and an
  // earlier fault would hide the one intended. Where a parser's own wording is expected, the
  // message is taken from that parser.
  const std::vector<PlantedCase> cases = {
      // Identity, base and clock.
      {"clock missing", [] { return std::vector{F::erase("branch/clock")}; }, ErrorKind::Integrity,
       "branch metadata is incomplete"},
      {"base missing", [] { return std::vector{F::erase("branch/base")}; }, ErrorKind::Integrity,
       "branch metadata is incomplete"},
      {"base format",
       [] {
         return std::vector{
             F::put("branch/base", R"({"format":2,"piece_digests":[],"revision":null})")};
       },
       ErrorKind::Integrity, "invalid wire record: branch base format is unsupported"},
      {"identity not JSON", [] { return std::vector{F::put("branch/identity", "{")}; },
       ErrorKind::Integrity,
       values::wire_error_to_runtime(branch_identity_decode(base::to_bytes("{")).error()).message},
      // Outbox (scanned before anything else is compared with it).
      {"outbox gap",
       [] {
         // Sequences 0 and 2 with a clock of 3: the clock fits the last commit and the piece
         // counts chain, so the missing 1 is the fault found.
         return std::vector{F::piece(1), F::outbox(F::commit0()),
                            F::outbox(make_commit(2, "t2", 1, 2, {{1, page_digest(2)}})),
                            F::clock(3)};
       },
       ErrorKind::Integrity, "outbox commit sequence contains a gap"},
      {"outbox against clock",
       [] {
         // The last outbox sequence is 0, so the clock should read 1.
         return std::vector{F::piece(1), F::outbox(F::commit0()), F::clock(7)};
       },
       ErrorKind::Integrity, "outbox sequence disagrees with the durable clock"},
      {"outbox breaks the page chain",
       [] {
         // The commit claims three pieces before it, but the empty base has none.
         return std::vector{F::piece(1),
                            F::outbox(make_commit(0, "t0", 3, 3, {{0, page_digest(1)}})),
                            F::clock(1)};
       },
       ErrorKind::Integrity, "local commit previous piece count breaks the chain"},
      // Frozen prefix.
      {"frozen base",
       [] {
         // The frozen prefix matches the outbox, but names a base revision while the branch has
         // none.
         return std::vector{F::piece(1), F::outbox(F::commit0()), F::clock(1),
                            F::frozen_record(F::frozen({F::commit0()}, {page_digest(1)},
                                                       test::digest_of("elsewhere")))};
       },
       ErrorKind::Integrity, "frozen prefix base disagrees with the branch"},
      {"frozen longer than outbox",
       [] {
         return std::vector{F::piece(1), F::outbox(F::commit0()), F::clock(1),
                            F::frozen_record(F::frozen({F::commit0(), F::commit1()},
                                                       {page_digest(1), page_digest(2)}))};
       },
       ErrorKind::Integrity, "frozen prefix is longer than the pending outbox"},
      {"frozen marker",
       [] {
         // Sequence, counts and piece equal those of commit0. Just the transaction id differs, so
         // comparing sequences alone would miss it.
         return std::vector{
             F::piece(1), F::outbox(F::commit0()), F::clock(1),
             F::frozen_record(
                 F::frozen({make_commit(0, "t9", 0, 1, {{0, page_digest(1)}})}, {page_digest(1)}))};
       },
       ErrorKind::Integrity, "invalid wire record: frozen prefix marker disagrees with the outbox"},
      {"frozen not JSON", [] { return std::vector{F::put(std::string(kFrozenPrefixName), "[")}; },
       ErrorKind::Integrity,
       values::wire_error_to_runtime(frozen_prefix_decode(base::to_bytes("[")).error()).message},
      // Prepared transaction.
      {"two prepared",
       [] {
         // Neither name agrees with the commit inside, yet the count is what gets reported: it is
         // checked before the contents.
         return std::vector{F::put(F::sequenced(kPreparedPrefix, 0, "p1"),
                                   local_commit_encode(F::commit0()).value()),
                            F::put(F::sequenced(kPreparedPrefix, 0, "p2"),
                                   local_commit_encode(F::commit0()).value())};
       },
       ErrorKind::Integrity, "more than one prepared transaction exists"},
      {"prepared off the clock",
       [] {
         // Name and record agree on sequence 4, but the branch's next commit is 0. A prepared
         // transaction must stand exactly at the clock.
         return std::vector{
             F::piece(1),
             F::put(
                 F::sequenced(kPreparedPrefix, 4, "t0"),
                 local_commit_encode(make_commit(4, "t0", 0, 1, {{0, page_digest(1)}})).value())};
       },
       ErrorKind::Integrity, "prepared record disagrees with branch state"},
      // Stored pieces.
      {"piece name", [] { return std::vector{F::put("branch/pieces/xyz", "z")}; },
       ErrorKind::Integrity, "invalid wire record: invalid local piece name: branch/pieces/xyz"},
      {"piece one byte short",
       [] { return std::vector{F::put(F::piece_name(page_digest(1)), base::Bytes(kPage - 1, 1))}; },
       ErrorKind::Integrity, "local piece bytes disagree with name: " + d1},
      {"piece of another page",
       [] { return std::vector{F::put(F::piece_name(page_digest(1)), page(2))}; },
       ErrorKind::Integrity, "local piece bytes disagree with name: " + d1},
      // Rebase state and replay queue.
      {"queue without state", [] { return std::vector{F::queue_entry(0, "r1")}; },
       ErrorKind::Integrity, "replay queue exists without rebase state"},
      {"state not JSON", [] { return std::vector{F::put(std::string(kRebaseStateName), "{}")}; },
       ErrorKind::Integrity,
       values::wire_error_to_runtime(parse_rebase_state(base::to_bytes("{}")).error()).message},
      {"queue recipe of another transaction",
       [] {
         // From here the queue cases use a replaying state over the installed remote base, which
         // allows a queue, so the fault lies in the entries themselves.
         return std::vector{F::piece(5), F::remote_base(),
                            F::state_record(F::resync_state(values::RebasePhase::Replaying)),
                            F::queue_entry(0, "r1", {plain_recipe("r2")})};
       },
       ErrorKind::Integrity, "replay queue name disagrees with its recipe"},
      {"queue entry with two recipes",
       [] {
         return std::vector{F::piece(5), F::remote_base(),
                            F::state_record(F::resync_state(values::RebasePhase::Replaying)),
                            F::queue_entry(0, "r1", {plain_recipe("r1"), plain_recipe("r2")})};
       },
       ErrorKind::Integrity, "replay queue name disagrees with its recipe"},
      {"queue repeats a transaction",
       [] {
         // Sequences 0 and 9 are distinct, so the transaction id alone is repeated; the next case
         // repeats the sequence with distinct ids.
         return std::vector{F::piece(5), F::remote_base(),
                            F::state_record(F::resync_state(values::RebasePhase::Replaying)),
                            F::queue_entry(0, "r1"), F::queue_entry(9, "r1")};
       },
       ErrorKind::Integrity, "replay queue repeats a transaction ID"},
      {"queue repeats a sequence",
       [] {
         return std::vector{F::piece(5), F::remote_base(),
                            F::state_record(F::resync_state(values::RebasePhase::Replaying)),
                            F::queue_entry(4, "r1"), F::queue_entry(4, "r2")};
       },
       ErrorKind::Integrity, "replay queue repeats a sequence"},
      {"queue name",
       [] {
         return std::vector{F::piece(5), F::state_record(F::resync_state()),
                            F::put("branch/rebase/queue/junk.json", "[]")};
       },
       ErrorKind::Integrity,
       values::wire_error_to_runtime(parse_sequenced_record_name("branch/rebase/queue/junk.json",
                                                                 kReplayQueuePrefix, kReplayKind)
                                         .error())
           .message},
      {"inbox piece missing", [] { return std::vector{F::state_record(F::resync_state())}; },
       ErrorKind::Integrity, "rebase inbox is missing a remote piece"},
      {"staged with a queue",
       [] {
         // A staged rebase has not begun to replay, so a queue entry beside it contradicts the
         // phase.
         return std::vector{F::piece(5), F::state_record(F::resync_state()),
                            F::queue_entry(0, "r1")};
       },
       ErrorKind::Integrity, "staged rebase disagrees with the local branch"},
      {"staged on another base",
       [] {
         // The staged state was taken over no base, while the branch now stands on the remote one.
         return std::vector{F::piece(5), F::remote_base(), F::state_record(F::resync_state())};
       },
       ErrorKind::Integrity, "staged rebase disagrees with the local branch"},
      {"staged conflict without frozen prefix",
       [] {
         return std::vector{F::piece(5), F::state_record(F::conflict_state(test::digest_of("s")))};
       },
       ErrorKind::Integrity, "staged rebase disagrees with the local branch"},
      {"staged conflict of another prefix",
       [] {
         // A valid frozen prefix exists here, but the rebase carries another sync identifier. The
         // case before it has no prefix at all.
         return std::vector{F::piece(1),
                            F::piece(5),
                            F::outbox(F::commit0()),
                            F::clock(1),
                            F::frozen_record(F::frozen({F::commit0()}, {page_digest(1)})),
                            F::state_record(F::conflict_state(test::digest_of("s")))};
       },
       ErrorKind::Integrity, "staged rebase disagrees with the local branch"},
      {"replaying with an empty queue",
       [] {
         // The base is installed correctly, but a replaying rebase must still have at least one
         // entry to replay.
         return std::vector{F::piece(5), F::remote_base(),
                            F::state_record(F::resync_state(values::RebasePhase::Replaying))};
       },
       ErrorKind::Integrity, "active rebase disagrees with the installed base"},
      {"replaying before the base was installed",
       [] {
         return std::vector{F::piece(5),
                            F::state_record(F::resync_state(values::RebasePhase::Replaying)),
                            F::queue_entry(0, "r1")};
       },
       ErrorKind::Integrity, "active rebase disagrees with the installed base"},
      {"replaying over other base pieces",
       [] {
         // The revision matches and the piece list does not, so both have to be compared.
         return std::vector{F::piece(5),
                            F::base_record(test::digest_of("remote"), {page_digest(6)}),
                            F::state_record(F::resync_state(values::RebasePhase::Replaying)),
                            F::queue_entry(0, "r1")};
       },
       ErrorKind::Integrity, "active rebase disagrees with the installed base"},
      {"replaying beside a frozen prefix",
       [] {
         // Outbox, clock and frozen prefix agree with each other and with the remote base, so the
         // earlier checks pass. What remains is that a replaying rebase may not stand beside a
         // frozen prefix.
         return std::vector{
             F::piece(5),
             F::piece(6),
             F::remote_base(),
             F::outbox(make_commit(0, "t0", 1, 1, {{0, page_digest(6)}})),
             F::clock(1),
             F::frozen_record(F::frozen({make_commit(0, "t0", 1, 1, {{0, page_digest(6)}})},
                                        {page_digest(6)}, test::digest_of("remote"))),
             F::state_record(F::resync_state(values::RebasePhase::Replaying)),
             F::queue_entry(0, "r1")};
       },
       ErrorKind::Integrity, "active rebase disagrees with the installed base"},
      // Required pieces.
      {"outbox piece missing",
       [] {
         // Piece 2, which the second commit puts on page 1, is not stored. Unpublished content
         // exists nowhere else on the branch, so the open cannot go on without it.
         return std::vector{F::piece(1), F::outbox(F::commit0()), F::outbox(F::commit1()),
                            F::clock(2)};
       },
       ErrorKind::Integrity, "unpublished commit piece is missing: " + d2},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both this directory and the initialisation are new for each case, so the planted group is
    // the sole difference from a sound branch.
    root_ = dir_.path() + "/case-" + std::to_string(index++);  // a fresh store per case
    initialise();
    plant(c.plant());
    auto probe = open_probed(
        options(), [](auto&) {}, c.kind, c.message);
    EXPECT_EQ(probe->closes, 1);
    // No commit is even attempted, so the faulty state stays on disk as it was found.
    EXPECT_EQ(probe->commits, 0);
  }
}

TEST_F(BranchOpenTest, StateWithoutIdentityIsRefused) {
  // A clock without an identity is neither an empty store nor a branch. Initialising over it would
  // hide lost records, so the open refuses.
  plant({clock(0)});
  auto probe = open_probed(
      options(), [](auto&) {}, ErrorKind::Integrity,
      "branch state exists without durable identity");
  EXPECT_EQ(probe->closes, 1);
  // The refusal did not write an identity; if it had, the next open would take the store for a
  // different kind of damage.
  EXPECT_FALSE(stored("branch/identity").has_value());
}

TEST_F(BranchOpenTest, IdentityAndBaseWithoutClockIsIncomplete) {
  // The clock was never written here, whereas the table above erases it from a complete branch.
  // Both give the same error.
  plant({put("branch/identity", kIdentity), put("branch/base", kEmptyBase)});
  EXPECT_THAT(open(), FailsWith(ErrorKind::Integrity, "branch metadata is incomplete"));
}

TEST_F(BranchOpenTest, StorageErrorsPassUnchangedAndCloseTheAdapter) {
  initialise();
  // Without these two records the open would have no piece bytes to read, and the case for piece 5
  // could not fail.
  plant({piece(5), state_record(resync_state())});
  // Each row makes one read or one listing fail. The storage error must come through as it is:
  // taking a failed read for an absent record could lead to a wrong verdict about the branch.
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"branch/identity", ""},
      {"branch/base", ""},
      {"branch/clock", ""},
      {std::string(kFrozenPrefixName), ""},
      {std::string(kRebaseStateName), ""},
      {std::string(kOutboxFloorName), ""},
      {piece_name(page_digest(5)), ""},
      {"", "vfs/"},
      {"", "branch/pieces/"},
      {"", "branch/rebase/queue/"},
      {"", "branch/outbox/"},
      {"", "branch/prepared/"},
  };
  for (const auto& [read, listing] : reads) {
    SCOPED_TRACE(read + listing);
    auto probe = open_probed(
        options(),
        [&](ProbeAdapter::Probe& p) {
          p.fail_read = read;
          p.fail_list = listing;
        },
        ErrorKind::StorageUnavailable, "injected");
    EXPECT_EQ(probe->closes, 1);
  }
  // The same store opens once the reads work again, so none of the failures left a trace.
  EXPECT_THAT(open(), IsOk());
}

// The outbox is read a batch of records at a time and decoded apart from the
// reading; its faults still come out in record order, as a scan of one record after
// another gives them: a damaged record or a broken sequence before a record whose
// read fails is the verdict, and a read that fails after good records is.
TEST_F(BranchOpenTest, OutboxFaultsComeOutInRecordOrder) {
  initialise();
  struct Case {
    const char* label;
    std::vector<LocalOperation> records;
    std::string fail_read;
    ErrorKind kind;
    std::string message;
  };
  // "{}" parses as JSON but lacks the fields of a commit, so it is the decoding that fails and not
  // the reading.
  const std::string damaged = "invalid wire record: local commit has an invalid object shape";
  const std::string t0 = sequenced(kOutboxPrefix, 0, "t0");
  const std::string t1 = sequenced(kOutboxPrefix, 1, "t1");
  const std::string t2 = sequenced(kOutboxPrefix, 2, "t2");
  const std::string t3 = sequenced(kOutboxPrefix, 3, "t3");
  // Previous count 1 follows directly on commit0, so leaving out sequence 1 is a gap in numbering
  // and not a broken piece chain.
  const values::LocalCommit commit2 = make_commit(2, "t2", 1, 2, {{1, page_digest(2)}});
  // In the rows with a failed read, the failing record is always the last one. Damage before it
  // wins; with good records before it, the read error stands. The bad name has a one-digit
  // sequence starting with 5 and so sorts after the padded name of t0, whose damage is reported
  // first.
  const std::vector<Case> cases = {
      {"damaged, then a failed read", {put(t0, "{}"), outbox(commit1())}, t1, ErrorKind::Integrity, damaged},
      {"good, then a failed read", {outbox(commit0()), outbox(commit1())}, t1, ErrorKind::StorageUnavailable,
       "injected"},
      {"good, damaged, then a failed read",
       {outbox(commit0()), put(t1, "{}"), outbox(commit2)},
       t2,
       ErrorKind::Integrity,
       damaged},
      {"a gap, then a damaged record",
       {outbox(commit0()), outbox(commit2), put(t3, "{}")},
       "",
       ErrorKind::Integrity,
       "outbox commit sequence contains a gap"},
      {"a damaged record, then a bad name",
       {put(t0, "{}"), put("branch/outbox/5-74782d61.json", "{}")},
       "",
       ErrorKind::Integrity,
       damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The clock still reads 0, which would not fit these records, but the faults show up in the
    // outbox scan before that comparison.
    plant(c.records);
    auto probe = open_probed(
        options(), [&](ProbeAdapter::Probe& p) { p.fail_read = c.fail_read; }, c.kind, c.message);
    EXPECT_EQ(probe->closes, 1);
    std::vector<LocalOperation> clear;
    // Erases exactly what this case planted, so the next one starts from an empty outbox and the
    // open at the end can succeed.
    for (const LocalOperation& record : c.records) clear.push_back(LocalOperation::erase(record.name));
    plant(clear);
  }
  EXPECT_THAT(open(), IsOk());
}

// ---------------------------------------------------------------------------
// Recovery

TEST_F(BranchOpenTest, PreparedRecordIsRolledBackUnderAnOperationReceipt) {
  initialise();
  plant_two_commits();
  // Well formed in every respect the open compares: sequence 2 is the next commit, and the
  // previous count of 2 is what the outbox leaves.
  const auto prepared = make_commit(2, "p2", 2, 3, {{2, page_digest(3)}});
  const std::string prepared_name = sequenced(kPreparedPrefix, 2, "p2");
  plant({piece(3), put(prepared_name, local_commit_encode(prepared).value())});
  {
    // Three pieces are stored against a budget of two pages. The open still succeeds, because
    // after the rollback piece 3 is no longer required and may be evicted.
    QV_ASSERT_OK_AND_ASSIGN(auto branch, open(options(2 * kPage)));
    EXPECT_FALSE(branch.prepared.has_value());
    // The rollback does not use up the commit number: sequence 2 stays free for the next
    // transaction.
    EXPECT_EQ(branch.next_commit, 2u);
    // The rollback is one group; the prepared piece is no longer required and the
    // eviction removes it to fit the budget in a second group.
    EXPECT_EQ(branch.next_operation, 2u);
    EXPECT_EQ(branch.storage->counters().groups_applied, 2u);
    EXPECT_EQ(branch.resident_pieces, (std::set{page_digest(1), page_digest(2)}));
    // The two committed transactions are untouched; just the prepared one is dropped.
    EXPECT_EQ(branch.outbox.size(), 2u);
    branch_close(branch);
  }
  EXPECT_FALSE(stored(prepared_name).has_value());
  EXPECT_EQ(text(*stored("branch/clock")), R"({"format":1,"next_commit":2,"next_operation":2})");
  // The rollback was "branch-op-0": committing it again is answered "already applied".
  auto store = open_store();
  // The rollback group carried clock 2/1, its own receipt. The stored clock reads 2/2 by now
  // because the eviction came after it as "branch-op-1".
  EXPECT_THAT(
      store->commit(test::gid("branch-op-0"), std::vector{erase(prepared_name), clock(2, 1)}),
      ::testing::Optional(false));
  ASSERT_THAT(store->close(), IsOk());
  // Recovery is finished after one open: the second finds no prepared record and nothing above the
  // budget.
  QV_ASSERT_OK_AND_ASSIGN(auto branch, open(options(2 * kPage)));
  EXPECT_EQ(branch.storage->counters().commit_requests, 0u);
}

TEST_F(BranchOpenTest, PreparedPieceMissingRefusesBeforeTheRollback) {
  initialise();
  const std::string prepared_name = sequenced(kPreparedPrefix, 0, "p0");
  // Sequence 0 and the counts fit the new branch, so the missing piece 4 is the sole fault.
  plant({put(prepared_name,
             local_commit_encode(make_commit(0, "p0", 0, 1, {{0, page_digest(4)}})).value())});
  EXPECT_THAT(open(), FailsWith(ErrorKind::Integrity,
                                "unpublished commit piece is missing: " + page_digest(4).str()));
  // The piece check runs before the rollback, so the record is still there and the next open will
  // report the same error.
  EXPECT_TRUE(stored(prepared_name).has_value());
}

TEST_F(BranchOpenTest, QuarantineBeyondTheLimitIsTrimmedAtOpen) {
  initialise();
  std::vector<LocalOperation> records;
  // Plants q0, q1 and q2 with sequences 0 to 2, two more than the limit of 1 set below.
  for (std::uint64_t sequence = 0; sequence < 3; ++sequence) {
    const std::string id = "q" + std::to_string(sequence);
    QuarantineRecord record{plain_recipe(id), "failed", "boom", std::nullopt, sequence};
    records.push_back(
        put(sequenced(kQuarantinePrefix, sequence, id), encode_quarantine_record(record).value()));
  }
  plant(records);
  auto o = options();
  o.quarantine_limit = 1;
  QV_ASSERT_OK_AND_ASSIGN(auto branch, open(o));
  ASSERT_EQ(branch.quarantine_records.size(), 1u);
  // The record with the highest sequence is the one kept, so the oldest go first.
  EXPECT_EQ(branch.quarantine_records[0].sequence, 2u);
  // Both surplus records leave in one operation and not in one each.
  EXPECT_EQ(branch.next_operation, 1u);
}

TEST_F(BranchOpenTest, ReplayingRebaseInstallsTheQueueInSequenceOrder) {
  initialise();
  const auto state = resync_state(values::RebasePhase::Replaying);
  // Planted in the order 7, 3, 5, with ids whose own order differs as well: sorted by id the queue
  // would be r-a, r-b, r-c, by sequence it is r-c, r-a, r-b.
  plant({piece(5), remote_base(), state_record(state), queue_entry(7, "r-b"), queue_entry(3, "r-c"),
         queue_entry(5, "r-a")});
  QV_ASSERT_OK_AND_ASSIGN(auto branch, open());
  EXPECT_EQ(branch.rebase_state, state);
  ASSERT_EQ(branch.replay_queue.size(), 3u);
  EXPECT_EQ(branch.replay_queue[0], (ReplayEntry{plain_recipe("r-c"), 3}));
  EXPECT_EQ(branch.replay_queue[1], (ReplayEntry{plain_recipe("r-a"), 5}));
  EXPECT_EQ(branch.replay_queue[2], (ReplayEntry{plain_recipe("r-b"), 7}));
  EXPECT_EQ(branch.base_revision, test::digest_of("remote"));
  // Piece 5 belongs to the installed remote base and must stay resident while the queue is
  // replayed over it.
  EXPECT_TRUE(branch.required_pieces.contains(page_digest(5)));
  EXPECT_EQ(branch.storage->counters().commit_requests, 0u);
}

TEST_F(BranchOpenTest, StagedResyncOverTheSameBaseOpens) {
  initialise();
  // The sound counterpart to the staged faults above: the previous base is none as on the branch,
  // the queue is empty and remote piece 5 is present.
  plant({piece(5), state_record(resync_state())});
  QV_ASSERT_OK_AND_ASSIGN(auto branch, open());
  EXPECT_EQ(branch.rebase_state, resync_state());
  EXPECT_TRUE(branch.replay_queue.empty());
}

}  // namespace
}  // namespace quorvel::branch
