// Quarantine records and tombstones: loading with name checks, the tombstone
// migration, trimming to the limit, discarding and retiring.
#include "branch/quarantine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local_branch_fixture.h"

namespace quorvel::branch {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using storage::LocalOperation;
using test::BranchFixture;
using test::clock_op;
using test::name;
using test::txid;

// Records made here differ only in sequence and transaction id, the two values that also go into a
// record's name.
QuarantineRecord record(std::uint64_t sequence, std::string id) {
  auto recipe = values::new_recipe(id, {values::RecipeStatement{"INSERT INTO t VALUES(1)", {}}});
  return QuarantineRecord{std::move(*recipe), "SQLITE_CONSTRAINT", "failed", 19, sequence};
}

std::string quarantine_name(std::uint64_t sequence, const std::string& id) {
  return sequenced_record_name(kQuarantinePrefix, sequence, txid(id))->str();
}
// The name depends on the transaction alone, so storing a second tombstone for a transaction
// replaces the first.
std::string tombstone_name(const std::string& id) {
  return branch_owned_name_from_hex(txid(id))->str();
}

LocalOperation tombstone_put(const QuarantineTombstone& tombstone) {
  return LocalOperation::put(name(tombstone_name(tombstone.transaction_id.str())),
                             *quarantine_tombstone_encode(tombstone));
}
// A branch without this key has its tombstones migrated on load, and one with it is only read.
const LocalOperation kMarkerPut = LocalOperation::put(
    *values::parse_local_name("branch/quarantine-tombstones-v1"), base::to_bytes("1"));

// The helpers write straight to storage and leave the branch's memory alone, so a test must load
// or reopen before it sees what it stored.
class QuarantineTest : public BranchFixture {
 protected:
  void SetUp() override { create(); }
  // Numbers the operation ids. Each raw write needs a fresh one, because a batch sent under an id
  // that is already held is not applied.
  int writes_ = 0;

  // Giving as_name stores a sound record under a name that need not fit it, which is how the name
  // checks are reached.
  void store_record(const QuarantineRecord& r, std::optional<std::string> as_name = std::nullopt) {
    raw_commit("seed-" + std::to_string(++writes_),
               {LocalOperation::put(
                   name(as_name.value_or(quarantine_name(r.sequence, r.transaction_id()))),
                   *encode_quarantine_record(r))});
  }
  void store_tombstone(const QuarantineTombstone& t,
                       std::optional<std::string> as_name = std::nullopt) {
    raw_commit("seed-" + std::to_string(++writes_),
               {LocalOperation::put(name(as_name.value_or(tombstone_name(t.transaction_id.str()))),
                                    *quarantine_tombstone_encode(t))});
  }
  // A created branch already has the marker, so the migration tests must take it away first.
  void remove_marker() {
    raw_commit("unmark-" + std::to_string(++writes_),
               {LocalOperation::erase(name("branch/quarantine-tombstones-v1"))});
  }
  std::vector<std::uint64_t> sequences() {
    std::vector<std::uint64_t> out;
    for (const auto& r : branch().quarantine_records) out.push_back(r.sequence);
    return out;
  }
};

TEST_F(QuarantineTest, RecordsLoadInSequenceOrder) {
  // The ids are chosen so that neither the order of writing (12, 3, 7) nor the order of ids (3,
  // 12, 7) gives the expected list.
  store_record(record(12, "t-b"));
  store_record(record(3, "t-a"));
  store_record(record(7, "t-c"));
  ASSERT_THAT(branch_load_quarantine_list(branch()), IsOk());
  EXPECT_THAT(sequences(), ::testing::ElementsAre(3, 7, 12));
  EXPECT_EQ(branch().quarantine_records[0], record(3, "t-a"));
}

TEST_F(QuarantineTest, RecordsThatDisagreeWithTheirNamesAreRefused) {
  struct Case {
    std::string label;
    QuarantineRecord stored;
    std::string as_name;
    std::string message;
  };
  // The first two names are well formed and differ from the contents in one part each. The third
  // fails while the name is parsed, so its message is a converted wire error.
  const std::vector<Case> cases = {
      {"other sequence", record(3, "t-a"), quarantine_name(4, "t-a"),
       "quarantine record name disagrees with its contents"},
      {"other transaction", record(3, "t-a"), quarantine_name(3, "t-b"),
       "quarantine record name disagrees with its contents"},
      {"malformed name", record(3, "t-a"), "branch/quarantine/3-742d61.json",
       "invalid wire record: invalid quarantine record name: branch/quarantine/3-742d61.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    store_record(c.stored, c.as_name);
    EXPECT_THAT(branch_load_quarantine_list(branch()), FailsWith(ErrorKind::Integrity, c.message));
    // A refused load leaves no records behind in memory.
    EXPECT_TRUE(branch().quarantine_records.empty());
    // Without this erase the bad record would still be there for the next case, which could then
    // fail for the wrong reason.
    raw_commit("clear-" + std::to_string(++writes_), {LocalOperation::erase(name(c.as_name))});
  }
}

TEST_F(QuarantineTest, UndecodableRecordIsAnIntegrityError) {
  raw_commit("bad", {LocalOperation::put(name(quarantine_name(1, "t-a")), base::to_bytes("{}"))});
  // The expected text is built from the parser's own error and the standard conversion, so the
  // test fixes the path of the error and not its wording.
  const auto expected = stored_record_error(parse_quarantine_record(base::to_bytes("{}")).error());
  EXPECT_THAT(branch_load_quarantine_list(branch()),
              FailsWith(ErrorKind::Integrity, expected.message));
}

TEST_F(QuarantineTest, RepeatedSequenceIsRefused) {
  // The ids differ, so the names do too and storage keeps both records. Only a comparison across
  // the loaded records can find the shared sequence.
  store_record(record(5, "t-a"));
  store_record(record(5, "t-b"));
  EXPECT_THAT(branch_load_quarantine_list(branch()),
              FailsWith(ErrorKind::Integrity, "quarantine repeats a sequence"));
}

TEST_F(QuarantineTest, MarkedBranchLoadsTombstonesWithoutWriting) {
  const QuarantineTombstone t{9, txid("t-a"), test::digest_of("h")};
  store_tombstone(t);
  store_record(record(4, "t-b"));
  ASSERT_THAT(branch_load_quarantine_list(branch()), IsOk());
  const auto before = commit_requests();
  ASSERT_THAT(branch_load_quarantine_tombstones(branch()), IsOk());
  EXPECT_EQ(commit_requests(), before);
  ASSERT_EQ(branch().tombstones.size(), 1u);
  EXPECT_EQ(branch().tombstones.at(txid("t-a")), t);
  // One past the tombstone's 9, although the highest record left is 4. A sequence stays used after
  // its record is gone, as long as the tombstone remembers it.
  EXPECT_EQ(branch().next_quarantine_sequence, 10u);
}

TEST_F(QuarantineTest, EmptyBranchStartsAtSequenceZero) {
  ASSERT_THAT(branch_load_quarantine_tombstones(branch()), IsOk());
  EXPECT_EQ(branch().next_quarantine_sequence, 0u);
  EXPECT_TRUE(branch().tombstones.empty());
}

TEST_F(QuarantineTest, MigrationGivesUncoveredRecordsATombstoneAtTheBase) {
  remove_marker();
  // This tombstone has its own horizon, "old". Had the migration made a new one for t-a, the
  // horizon would have become "base" and the check below would fail.
  const QuarantineTombstone existing{3, txid("t-a"), test::digest_of("old")};
  store_tombstone(existing);
  store_record(record(3, "t-a"));
  store_record(record(5, "t-b"));
  // The base becomes the horizon of each tombstone the migration makes, so it must be set before
  // the load.
  branch().base_revision = test::digest_of("base");
  ASSERT_THAT(branch_load_quarantine_list(branch()), IsOk());
  ASSERT_THAT(branch_load_quarantine_tombstones(branch()), IsOk());

  const QuarantineTombstone made{5, txid("t-b"), test::digest_of("base")};
  EXPECT_EQ(branch().tombstones.at(txid("t-a")), existing);  // not given a second one
  EXPECT_EQ(branch().tombstones.at(txid("t-b")), made);
  EXPECT_EQ(branch().next_quarantine_sequence, 6u);
  EXPECT_EQ(branch().next_operation, 1u);
  // Sends the expected batch again under the id the branch used and expects it not to apply, since
  // that id is already held. The existing tombstone, the new one, the marker and the clock belong
  // to one commit, so a branch cannot be left marked but half migrated.
  raw_commit("branch-op-0",
             {tombstone_put(existing), tombstone_put(made), kMarkerPut, clock_op(0, 1)},
             /*expect_applied=*/false);

  // The next load only reads.
  const auto before = commit_requests();
  ASSERT_THAT(branch_load_quarantine_tombstones(branch()), IsOk());
  EXPECT_EQ(commit_requests(), before);
}

// Even with nothing to cover, the marker is written, so that later loads take the path that only
// reads.
TEST_F(QuarantineTest, MigrationOfAnEmptyBranchWritesTheMarkerAndClock) {
  remove_marker();
  ASSERT_THAT(branch_load_quarantine_tombstones(branch()), IsOk());
  raw_commit("branch-op-0", {kMarkerPut, clock_op(0, 1)}, /*expect_applied=*/false);
}

TEST_F(QuarantineTest, MigrationNeedsARemoteBaseUnderQuarantineHistory) {
  remove_marker();
  // A record without a tombstone needs a base for its horizon, and this branch has none. The load
  // fails before sending a commit, so storage is left as it was.
  store_record(record(1, "t-a"));
  ASSERT_THAT(branch_load_quarantine_list(branch()), IsOk());
  const auto before = commit_requests();
  EXPECT_THAT(branch_load_quarantine_tombstones(branch()),
              FailsWith(ErrorKind::Integrity, "quarantine history has no remote base"));
  EXPECT_EQ(commit_requests(), before);
}

TEST_F(QuarantineTest, MigrationReceiptAlreadyHeldIsAnIntegrityError) {
  remove_marker();
  // Uses up the id that the migration will choose. Erasing the marker again makes the load
  // migrate, and the commit then comes back as already held although no marker is visible. The
  // branch reports this instead of going on, and its operation counter stays at 0.
  raw_commit("branch-op-0", {kMarkerPut, clock_op(0, 1)});
  remove_marker();
  EXPECT_THAT(
      branch_load_quarantine_tombstones(branch()),
      FailsWith(ErrorKind::Integrity, "quarantine tombstone migration has no visible state"));
  EXPECT_EQ(branch().next_operation, 0u);
}

TEST_F(QuarantineTest, MarkerMustBeTheSingleByteOne) {
  // "11" and "1\n" begin with the right byte and still fail, so the whole value is compared and
  // not a prefix of it.
  for (std::string value : {"11", "2", "", "1\n"}) {
    SCOPED_TRACE(value);
    raw_commit(
        "marker-" + std::to_string(++writes_),
        {LocalOperation::put(name("branch/quarantine-tombstones-v1"), base::to_bytes(value))});
    EXPECT_THAT(branch_load_quarantine_tombstones(branch()),
                FailsWith(ErrorKind::Integrity, "quarantine tombstone marker is invalid"));
  }
}

TEST_F(QuarantineTest, TombstoneUnderAnotherTransactionsNameIsRefused) {
  // The contents belong to t-a and the name to t-b. Accepting it would leave it unclear which
  // transaction the tombstone covers.
  store_tombstone(QuarantineTombstone{1, txid("t-a"), test::digest_of("h")}, tombstone_name("t-b"));
  EXPECT_THAT(
      branch_load_quarantine_tombstones(branch()),
      FailsWith(ErrorKind::Integrity, "quarantine tombstone name disagrees with its contents"));
}

TEST_F(QuarantineTest, TrimKeepsTheNewestRecordsWithinTheLimit) {
  // Sequences 10 to 50, five records. With a limit of 2 the trim removes 5 - 2 = 3, starting from
  // the lowest sequence, so 40 and 50 stay.
  for (std::uint64_t s = 1; s <= 5; ++s) store_record(record(s * 10, "t-" + std::to_string(s)));
  ASSERT_THAT(branch_load_quarantine_list(branch()), IsOk());
  branch().quarantine_limit = 2;
  ASSERT_THAT(branch_trim_quarantine(branch()), IsOk());
  EXPECT_THAT(sequences(), ::testing::ElementsAre(40, 50));
  // The three erases and the clock go in one commit, so a trim is stored whole or not at all.
  raw_commit("branch-op-0",
             {LocalOperation::erase(name(quarantine_name(10, "t-1"))),
              LocalOperation::erase(name(quarantine_name(20, "t-2"))),
              LocalOperation::erase(name(quarantine_name(30, "t-3"))), clock_op(0, 1)},
             /*expect_applied=*/false);

  const auto before = commit_requests();
  ASSERT_THAT(branch_trim_quarantine(branch()), IsOk());  // within the limit: nothing
  EXPECT_EQ(commit_requests(), before);
  branch().quarantine_limit = 0;
  ASSERT_THAT(branch_trim_quarantine(branch()), IsOk());
  EXPECT_TRUE(branch().quarantine_records.empty());
  // Reopening reads storage again and shows that the records are gone there too, not just from
  // memory.
  reopen();
  EXPECT_TRUE(branch().quarantine_records.empty());
}

TEST_F(QuarantineTest, DiscardJobClearsRecordsAndKeepsTombstones) {
  store_record(record(1, "t-a"));
  store_record(record(2, "t-b"));
  store_tombstone(QuarantineTombstone{1, txid("t-a"), test::digest_of("h")});
  reopen();
  ASSERT_EQ(branch().quarantine_records.size(), 2u);
  // The job returns how many records it removed. Tombstones are not counted and stay, so the
  // branch still remembers the transaction after its record is discarded.
  QV_ASSERT_OK_AND_ASSIGN(auto discarded, branch_discard_quarantine_job(branch()));
  EXPECT_EQ(discarded, 2u);
  EXPECT_TRUE(branch().quarantine_records.empty());
  EXPECT_EQ(branch().tombstones.size(), 1u);
  // With nothing left to discard the answer is zero, not an error.
  QV_ASSERT_OK_AND_ASSIGN(auto again, branch_discard_quarantine_job(branch()));
  EXPECT_EQ(again, 0u);
  branch_close(branch());
  EXPECT_THAT(branch_discard_quarantine_job(branch()),
              FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
}

TEST_F(QuarantineTest, DiscardReceiptAlreadyHeldChangesNothing) {
  store_record(record(1, "t-a"));
  ASSERT_THAT(branch_load_quarantine_list(branch()), IsOk());
  // This is the batch the discard would send as operation 0, so its own commit is reported as
  // already held. The record is gone from storage, but the in-memory list keeps its one entry,
  // because the branch changes memory only after a commit it knows to be its own.
  raw_commit("branch-op-0",
             {LocalOperation::erase(name(quarantine_name(1, "t-a"))), clock_op(0, 1)});
  EXPECT_THAT(branch_discard_quarantine_job(branch()),
              FailsWith(ErrorKind::Integrity, "quarantine discard receipt has no visible state"));
  EXPECT_EQ(branch().quarantine_records.size(), 1u);
}

TEST_F(QuarantineTest, RetirementDeletesTombstonesOutsideTheHorizons) {
  // a and c share horizon h1 and b has h2, so passing h1 alone keeps two tombstones and drops one.
  const QuarantineTombstone a{1, txid("t-a"), test::digest_of("h1")};
  const QuarantineTombstone b{2, txid("t-b"), test::digest_of("h2")};
  const QuarantineTombstone c{3, txid("t-c"), test::digest_of("h1")};
  for (const auto& t : {a, b, c}) store_tombstone(t);
  reopen();
  ASSERT_EQ(branch().tombstones.size(), 3u);

  const auto before = commit_requests();
  // The digests passed are the horizons to keep. Both are named here, so nothing is retired and no
  // commit is sent.
  QV_ASSERT_OK_AND_ASSIGN(auto none,
                          branch_retire_tombstones(branch(), {test::digest_of("h1"), test::digest_of("h2")}));
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(commit_requests(), before);

  QV_ASSERT_OK_AND_ASSIGN(auto one, branch_retire_tombstones(branch(), {test::digest_of("h1")}));
  EXPECT_EQ(one, 1u);
  EXPECT_FALSE(branch().tombstones.contains(txid("t-b")));
  raw_commit("branch-op-0", {LocalOperation::erase(name(tombstone_name("t-b"))), clock_op(0, 1)},
             /*expect_applied=*/false);

  // An empty set keeps no horizon, so the remaining two tombstones go.
  QV_ASSERT_OK_AND_ASSIGN(auto all, branch_retire_tombstones(branch(), {}));
  EXPECT_EQ(all, 2u);
  EXPECT_TRUE(branch().tombstones.empty());
  reopen();
  EXPECT_TRUE(branch().tombstones.empty());
  // Two of the three calls committed, which gives 2, and the count is read back from storage after
  // the reopen.
  EXPECT_EQ(branch().next_operation, 2u);
}

}  // namespace
}  // namespace quorvel::branch
