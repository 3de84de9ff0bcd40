// The open branch: fresh creation on an empty store, close, verified resident piece
// reads, after-image digesting, the summary and the error builders.
#include "branch/local_branch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "branch/branch_mutation.h"
#include "local_branch_fixture.h"
#include "values/revision.h"

namespace quorvel::branch {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using test::BranchFixture;
using test::kIdentity;
using test::name;
using test::page;
using test::page_digest;
using test::text;

// The stored base record of a new branch: no piece digests and a null revision. The tests compare
// it as text, so key order and spacing count as much as the values.
constexpr std::string_view kBase = R"({"format":1,"piece_digests":[],"revision":null})";
// The stored clock of a new branch, with both counters at zero. It also serves as the entry
// planted in a store that has no identity record.
constexpr std::string_view kClock = R"({"format":1,"next_commit":0,"next_operation":0})";

using LocalBranchTest = BranchFixture;

// Reads the four entries back through the raw store, then repeats the whole group under its own
// id. The repeat pins the group id, the contents and their order, which reading single entries
// could not show.
TEST_F(LocalBranchTest, FreshBranchWritesTheInitialisationGroupExactly) {
  create();
  EXPECT_EQ(text(*raw_read("branch/identity")), kIdentity);
  EXPECT_EQ(text(*raw_read("branch/base")), kBase);
  EXPECT_EQ(text(*raw_read("branch/clock")), kClock);
  // This entry holds the bare text "1" and not a JSON record like the other three.
  EXPECT_EQ(text(*raw_read("branch/quarantine-tombstones-v1")), "1");
  // The store already holds "branch-init-v1" with exactly these four puts in this
  // order: committing them again is answered "already applied".
  raw_commit(
      "branch-init-v1",
      {storage::LocalOperation::put(name("branch/identity"), base::to_bytes(kIdentity)),
       storage::LocalOperation::put(name("branch/base"), base::to_bytes(kBase)),
       storage::LocalOperation::put(name("branch/clock"), base::to_bytes(kClock)),
       storage::LocalOperation::put(name("branch/quarantine-tombstones-v1"), base::to_bytes("1"))},
      /*expect_applied=*/false);
  // The count stays at 1 because the repeated group was answered as already applied. It also shows
  // that creation wrote its four entries in one group, not in several.
  EXPECT_EQ(store().counters().groups_applied, 1u);

  // The open branch must agree with the records just read: zero counters from the clock, no
  // revision and no pages from the base.
  EXPECT_EQ(branch().next_commit, 0u);
  EXPECT_EQ(branch().next_operation, 0u);
  EXPECT_FALSE(branch().base_revision.has_value());
  EXPECT_EQ(branch().manifest.page_count(), 0u);
  EXPECT_FALSE(branch().poisoned);
  EXPECT_THAT(branch_engine_profile(branch()), IsOk());
}

// The identity record holds a text derived from the key, not the key's own bytes. The branch stays
// in `created` instead of `branch_`, so its entry is read through `created->storage`.
TEST_F(LocalBranchTest, KeyIdentityIsStoredAndKept) {
  auto o = options();
  EncryptionKey key{};
  key.fill(7);
  o.encryption_key = key;
  // A profile other than the fixture's default shows that the stored profile text follows the
  // options.
  o.engine_profile = values::EngineProfile::WalExclusiveV1;
  auto created = branch_create_fresh(open_store(), o);
  ASSERT_THAT(created, IsOk());
  const auto identity = values::encryption_key_identity(values::EncryptionKeyView(key));
  EXPECT_EQ(created->encryption_key_identity, identity);
  EXPECT_EQ(text(*created->storage->read(name("branch/identity"))),
            R"({"client_id":"client-1","encryption_key_id":")" + identity.str() +
                R"(","engine_profile":"wal-exclusive-v1","format":1})");
}

// The minimum is inclusive: a budget of 10 is refused against a minimum of 11 and accepted against
// a minimum of 10.
TEST_F(LocalBranchTest, BudgetBelowMinimumIsRefusedAndTheStoreClosed) {
  auto o = options(10);
  o.minimum_budget = 11;
  EXPECT_THAT(branch_create_fresh(open_store(), o),
              FailsWith(ErrorKind::BudgetRefused, "budget 10 is below minimum 11"));
  // The store lock was released: the directory opens again.
  o.minimum_budget = 10;
  // This second open uses the same directory, so it would fail if the refused creation still held
  // the store.
  EXPECT_THAT(branch_create_fresh(open_store(), o), IsOk());
}

// A clock entry alone is enough to count as branch state. Creation must refuse it and not write a
// fresh identity over what may be left of another branch.
TEST_F(LocalBranchTest, BranchStateWithoutIdentityIsRefused) {
  {
    // The inner block ends the raw store's life before creation opens the same directory again.
    auto raw = open_store();
    ASSERT_THAT(raw->commit(test::gid("seed"), std::vector{storage::LocalOperation::put(
                                                   name("branch/clock"), base::to_bytes(kClock))}),
                IsOk());
  }
  EXPECT_THAT(branch_create_fresh(open_store(), options()),
              FailsWith(ErrorKind::Integrity, "branch state exists without durable identity"));
}

// The first branch is closed but stays in `branch_`; closing is what frees the directory for the
// second open. Creation then finds the existing identity and refuses, so it never resets a branch
// that is already there.
TEST_F(LocalBranchTest, ExistingBranchIsNotCreatedAgain) {
  create();
  branch_close(branch());
  EXPECT_THAT(branch_create_fresh(open_store(), options()),
              FailsWith(ErrorKind::ContractViolation, "local branch already exists"));
}

// A group id stays known to the store after its entries are erased. Here no branch entry is left,
// so the store looks empty by name, yet the initialisation group counts as applied and creating
// again must not pass for success.
TEST_F(LocalBranchTest, InitialisationReceiptWithoutVisibleStateIsRefused) {
  {
    auto raw = open_store();
    // These are the same four puts, in the same order, that creation commits. The group creation
    // sends later is therefore a true repeat of this one.
    const std::vector init{
        storage::LocalOperation::put(name("branch/identity"), base::to_bytes(kIdentity)),
        storage::LocalOperation::put(name("branch/base"), base::to_bytes(kBase)),
        storage::LocalOperation::put(name("branch/clock"), base::to_bytes(kClock)),
        storage::LocalOperation::put(name("branch/quarantine-tombstones-v1"), base::to_bytes("1"))};
    ASSERT_THAT(raw->commit(test::gid("branch-init-v1"), init), IsOk());
    std::vector<storage::LocalOperation> wipe;
    // Erasing goes by each put's own name, so the wipe covers exactly what the group wrote. It
    // runs under another group id, which leaves the record of "branch-init-v1" in place.
    for (const auto& op : init) wipe.push_back(storage::LocalOperation::erase(op.name));
    ASSERT_THAT(raw->commit(test::gid("wipe"), wipe), IsOk());
  }
  EXPECT_THAT(
      branch_create_fresh(open_store(), options()),
      FailsWith(ErrorKind::Integrity, "branch initialization receipt has no visible state"));
}

// Creation takes ownership of the store, so on failure it has to release it too. The later
// create() opens the same directory and proves that it did.
TEST_F(LocalBranchTest, FailedInitialisationClosesTheStore) {
  auto raw = open_store();
  // The fault is armed after the store is open, so it strikes the group commit of creation and not
  // the opening. The expected message names that step.
  fs_->arm(quorvel::testing::FaultPlan{quorvel::testing::kFaultWrite, 1, ENOSPC});
  EXPECT_THAT(branch_create_fresh(std::move(raw), options()),
              FailsWith(ErrorKind::StorageFull, std::string("local storage is full during group commit") +
                                                      std::string(kAmbiguousCommitNote)));
  // The new store uses the same `fs_`, so the fault must be gone before create() writes through
  // it.
  fs_->disarm();
  // The lock was released and nothing of the group was kept.
  create();
  EXPECT_EQ(text(*raw_read("branch/clock")), kClock);
}

// Entries under "vfs/" are not branch state: unlike a lone clock entry, they do not stop creation.
// Their values are empty here because the branch lists just the names.
TEST_F(LocalBranchTest, CaptureNamesAreListedAtCreation) {
  {
    auto raw = open_store();
    ASSERT_THAT(raw->commit(test::gid("capture"),
                            std::vector{storage::LocalOperation::put(name("vfs/wal"), {}),
                                        storage::LocalOperation::put(name("vfs/wal-cursor"), {})}),
                IsOk());
  }
  create();
  EXPECT_EQ(branch().capture_names, (std::set{name("vfs/wal"), name("vfs/wal-cursor")}));
}

// The second close must do nothing harmful, and the operations tried after it must give the same
// error.
TEST_F(LocalBranchTest, ClosedBranchRefusesEveryOperationAndClosesOnce) {
  create();
  branch_close(branch());
  branch_close(branch());
  EXPECT_TRUE(branch().closed);
  // A generic lambda, because the operations return results of different types.
  const auto closed = [](const auto& result) {
    EXPECT_THAT(result, FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
  };
  closed(branch_engine_profile(branch()));
  closed(branch_metadata_summary(branch()));
  closed(branch_read_resident_piece(branch(), page_digest(1)));
  closed(branch_group_commit(branch(), "branch-op-0",
                             std::vector{storage::LocalOperation::erase(name("vfs/wal"))}));
  // A commit refused because the branch is closed must not mark the branch as poisoned.
  EXPECT_FALSE(branch().poisoned);
}

// A piece put straight into the store and made resident, as open leaves it after
// reading (verified or not).
class ResidentPieceTest : public BranchFixture {
 protected:
  // `digest_` is set before store_piece(), which builds the entry name from it. The piece goes
  // into `resident_pieces` but not into `verified_pieces`, so the first read still has to check
  // the bytes.
  void SetUp() override {
    create();
    digest_ = page_digest(1);
    store_piece(page(1));
    branch().resident_pieces.insert(digest_);
  }
  // The entry name comes from `digest_` whatever the bytes are, which lets a test plant wrong
  // content under a right name. The counter gives each write a new group id; a reused id could be
  // answered as already applied, and raw_commit() expects a real write.
  void store_piece(base::Bytes bytes) {
    raw_commit(
        "piece-" + std::to_string(++writes_),
        {storage::LocalOperation::put(name("branch/pieces/" + digest_.str()), std::move(bytes))});
  }
  void remove_piece() {
    raw_commit("remove-" + std::to_string(++writes_),
               {storage::LocalOperation::erase(name("branch/pieces/" + digest_.str()))});
  }
  // SetUp replaces this value with the digest of page(1) before anything is stored.
  values::Digest digest_ = page_digest(0);
  int writes_ = 0;
};

// A read stamps the piece with the current tick and then advances it: starting at 5, the first
// read records 5 and leaves 6, and the second records 6.
TEST_F(ResidentPieceTest, ReadVerifiesOnceAndRefreshesTheTick) {
  branch().next_use_tick = 5;
  QV_ASSERT_OK_AND_ASSIGN(auto bytes, branch_read_resident_piece(branch(), digest_));
  EXPECT_EQ(bytes, page(1));
  EXPECT_TRUE(branch().verified_pieces.contains(digest_));
  EXPECT_EQ(branch().use_ticks.at(digest_), 5u);
  EXPECT_EQ(branch().next_use_tick, 6u);
  ASSERT_THAT(branch_read_resident_piece(branch(), digest_), IsOk());
  EXPECT_EQ(branch().use_ticks.at(digest_), 6u);
}

// At the maximum the tick stays where it is. Wrapping to zero would make the piece used last look
// like the one used longest ago.
TEST_F(ResidentPieceTest, TickSaturatesAtItsMaximum) {
  branch().next_use_tick = kMaxU64;
  ASSERT_THAT(branch_read_resident_piece(branch(), digest_), IsOk());
  EXPECT_EQ(branch().use_ticks.at(digest_), kMaxU64);
  EXPECT_EQ(branch().next_use_tick, kMaxU64);
}

// page(2) has the right size, so the hash alone can reveal the swap. The refusal leaves the piece
// resident but unverified.
TEST_F(ResidentPieceTest, UnverifiedBytesWithAnotherHashAreRefused) {
  store_piece(page(2));
  EXPECT_THAT(
      branch_read_resident_piece(branch(), digest_),
      FailsWith(ErrorKind::Integrity, "local piece bytes disagree with name: " + digest_.str()));
  EXPECT_FALSE(branch().verified_pieces.contains(digest_));
  EXPECT_TRUE(branch().resident_pieces.contains(digest_));
}

// The first read marks the piece as verified. The replacement is one byte short, which must be
// caught despite that mark, and the mark is then withdrawn.
TEST_F(ResidentPieceTest, VerifiedPieceCorruptedToTheWrongSizeIsRefused) {
  ASSERT_THAT(branch_read_resident_piece(branch(), digest_), IsOk());
  store_piece(base::Bytes(kPieceSize - 1, 1));
  EXPECT_THAT(
      branch_read_resident_piece(branch(), digest_),
      FailsWith(ErrorKind::Integrity, "local piece bytes disagree with name: " + digest_.str()));
  EXPECT_FALSE(branch().verified_pieces.contains(digest_));
}

// The first read fills `verified_pieces` and `use_ticks`, so their being empty of this digest
// later proves a removal. The store's own error comes back once; after that the branch answers
// from its own sets.
TEST_F(ResidentPieceTest, RemovedPieceIsForgottenAndReportedMissing) {
  ASSERT_THAT(branch_read_resident_piece(branch(), digest_), IsOk());
  remove_piece();
  EXPECT_THAT(
      branch_read_resident_piece(branch(), digest_),
      FailsWith(ErrorKind::Missing, "local value is missing: branch/pieces/" + digest_.str()));
  EXPECT_FALSE(branch().resident_pieces.contains(digest_));
  EXPECT_FALSE(branch().verified_pieces.contains(digest_));
  EXPECT_FALSE(branch().use_ticks.contains(digest_));
  // Now it is not resident at all: missing with the digest's text.
  EXPECT_THAT(branch_read_resident_piece(branch(), digest_),
              FailsWith(ErrorKind::Missing, digest_.str()));
}

// A required piece that is gone is Integrity and not Missing. The digest stays in
// `required_pieces`, so the second read gives the same error although the piece is no longer
// resident.
TEST_F(ResidentPieceTest, RemovedRequiredPieceIsAnIntegrityError) {
  branch().required_pieces.insert(digest_);
  remove_piece();
  const std::string message = "unpublished piece is missing: " + digest_.str();
  EXPECT_THAT(branch_read_resident_piece(branch(), digest_),
              FailsWith(ErrorKind::Integrity, message));
  EXPECT_FALSE(branch().resident_pieces.contains(digest_));
  EXPECT_THAT(branch_read_resident_piece(branch(), digest_),
              FailsWith(ErrorKind::Integrity, message));
}

// The map orders pages 3, 0, 1 as 0, 1, 3, and the images follow that order. Pages 0 and 3 have
// equal bytes, so three images need two pieces.
TEST(DigestAfterImagesTest, EqualPagesShareOnePiece) {
  std::map<std::uint64_t, base::Bytes> images{{3, page(9)}, {0, page(9)}, {1, page(4)}};
  QV_ASSERT_OK_AND_ASSIGN(auto digested, digest_after_images(images));
  ASSERT_EQ(digested.after_images.size(), 3u);
  EXPECT_EQ(digested.after_images[0], (values::AfterImage{0, page_digest(9)}));
  EXPECT_EQ(digested.after_images[1], (values::AfterImage{1, page_digest(4)}));
  EXPECT_EQ(digested.after_images[2], (values::AfterImage{3, page_digest(9)}));
  EXPECT_EQ(digested.new_pieces.size(), 2u);
  EXPECT_EQ(digested.new_pieces.at(page_digest(4)), page(4));
}

// The sizes are empty, one byte short and one byte over. Page 0 is valid in each round, so the
// check has to go beyond the first image.
TEST(DigestAfterImagesTest, WrongSizesAreRefused) {
  for (std::size_t size : {std::size_t{0}, std::size_t{65535}, std::size_t{65537}}) {
    std::map<std::uint64_t, base::Bytes> images{{0, page(1)}, {1, base::Bytes(size, 1)}};
    EXPECT_THAT(digest_after_images(images),
                FailsWith(ErrorKind::ContractViolation, "after-image piece has the wrong size"));
  }
}

// Byte totals are piece counts times 65,536: two resident pieces give 131,072 and one required
// piece gives 65,536. The required piece is resident as well and counts in both totals.
TEST_F(LocalBranchTest, SummaryReportsTheBranch) {
  create();
  set_base({1, 2, 3});
  branch().resident_pieces = {page_digest(1), page_digest(2)};
  branch().required_pieces = {page_digest(2)};
  branch().tombstones.emplace(test::txid("t1"),
                              QuarantineTombstone{4, test::txid("t1"), test::digest_of("h")});
  QV_ASSERT_OK_AND_ASSIGN(auto summary, branch_metadata_summary(branch()));
  EXPECT_EQ(summary.base_revision, test::digest_of("base"));
  EXPECT_EQ(summary.page_count, 3u);
  EXPECT_EQ(summary.outbox_length, 0u);
  EXPECT_EQ(summary.resident_bytes, 2 * kPieceSize);
  EXPECT_EQ(summary.required_bytes, kPieceSize);
  EXPECT_EQ(summary.local_budget, test::kPages4);
  EXPECT_EQ(summary.quarantine_limit, 8u);
  EXPECT_EQ(summary.tombstone_count, 1u);
  EXPECT_FALSE(summary.rebase_phase.has_value());
  EXPECT_FALSE(summary.frozen_prefix_identifier.has_value());
}

// Each builder is checked for kind and message, and the identity builders for their structured
// detail as well. String views, literals and strings must give equal errors.
TEST(BranchErrorsTest, BuildersGiveTheirKindsMessagesAndDetails) {
  auto mismatch = identity_mismatch_error(std::string_view("client_id"), "a", "b");
  EXPECT_EQ(mismatch.kind, ErrorKind::IdentityRefused);
  EXPECT_EQ(mismatch.message, "durable identity mismatch for client_id: expected a, found b");
  EXPECT_EQ(mismatch.detail,
            base::ErrorDetail(base::IdentityMismatchDetail{"client_id", "a", "b"}));
  EXPECT_EQ(identity_mismatch_error(std::string("client_id"), std::string("a"), std::string("b")),
            mismatch);

  auto collision = identity_collision_error("tx-1");
  EXPECT_EQ(collision.kind, ErrorKind::IdentityCollision);
  EXPECT_EQ(collision.message, "identity collision: tx-1");
  EXPECT_EQ(collision.detail, base::ErrorDetail(base::IdentifierDetail{"tx-1"}));

  // The first error keeps its kind and detail; the cleanup error adds just its message, so its own
  // kind, Missing, does not show.
  auto cleanup = attachment_cleanup_error(collision, base::make_error(ErrorKind::Missing, "gone"));
  EXPECT_EQ(cleanup.kind, ErrorKind::IdentityCollision);
  EXPECT_EQ(cleanup.message, "identity collision: tx-1; attachment cleanup also failed: gone");
  EXPECT_EQ(cleanup.detail, collision.detail);

  EXPECT_EQ(branch_error_from_bytes(ErrorKind::Conflict, "x"),
            base::make_error(ErrorKind::Conflict, "x"));
  EXPECT_EQ(
      required_record_read_error(base::make_error(ErrorKind::Missing, "local value is missing")),
      base::make_error(ErrorKind::Integrity, "branch metadata is incomplete"));
  EXPECT_EQ(required_record_read_error(base::make_error(ErrorKind::StorageFull, "full")),
            base::make_error(ErrorKind::StorageFull, "full"));
  // One wire error gets three kinds, depending on the builder: Integrity for a stored record,
  // ContractViolation for a caller's, InternalFailure for the branch's own.
  const auto wire = values::WireError::invalid_record("branch base format is unsupported");
  EXPECT_EQ(stored_record_error(wire),
            base::make_error(ErrorKind::Integrity,
                             "invalid wire record: branch base format is unsupported"));
  EXPECT_EQ(caller_record_error(wire).kind, ErrorKind::ContractViolation);
  EXPECT_EQ(branch_record_error(wire).kind, ErrorKind::InternalFailure);
}

}  // namespace
}  // namespace quorvel::branch
