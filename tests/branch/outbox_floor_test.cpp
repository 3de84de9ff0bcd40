// The outbox floor: its codec, and open against a store whose outbox listing loses
// names once. A listing that lacks commits the floor says are pending is refused
// before anything is written, and the honest open that follows has every commit;
// an outbox that publication or a rebase really emptied opens, as does a store
// whose record is missing or names another base.
#include "branch/outbox_floor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "branch/branch_open.h"
#include "branch/rebase_branch.h"
#include "branch/rebase_state.h"
#include "branch/sync_prefix.h"
#include "commit_test_fixture.h"
#include "support/wire_matchers.h"

namespace quorvel::branch::test {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using quorvel::testing::RefusedWith;

constexpr std::string_view kFloorName = "branch/outbox-floor.json";

TEST(OutboxFloorCodecTest, ARecordReadsBackAndMalformedOnesAreRefused) {
  const OutboxFloor floor{digest_of("r"), 7};
  auto encoded = outbox_floor_encode(floor);
  ASSERT_TRUE(encoded.has_value());
  const base::Bytes& bytes = *encoded;
  EXPECT_EQ(text(bytes), R"({"base_revision":")" + floor.base_revision.str() + R"(","first_pending":7,"format":1})");
  EXPECT_THAT(outbox_floor_decode(bytes), ::testing::Optional(floor));
  EXPECT_THAT(outbox_floor_encode(OutboxFloor{digest_of("r"), std::uint64_t{1} << 63}),
              RefusedWith("outbox floor exceeds the signed 64-bit wire range"));

  const std::string revision = digest_of("r").str();
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {R"({"base_revision":")" + revision + R"(","first_pending":7,"format":2})", "outbox floor format is unsupported"},
      {R"({"first_pending":7,"format":1})", "outbox floor has an invalid object shape"},
      {R"({"base_revision":null,"first_pending":7,"format":1})",
       "outbox floor base revision must be a string"},
      {R"({"base_revision":")" + revision + R"(","first_pending":-1,"format":1})",
       "outbox floor must be a non-negative integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_THAT(outbox_floor_decode(base::as_bytes(c.bytes)), RefusedWith(c.message));
  }
}

// The store behind a listing of the outbox that loses its first `drop` names once
// (all of them by default), as a host local store's glitch would; it counts the
// groups written through it.
class LossyOutboxListing : public storage::LocalStorageAdapter {
 public:
  struct Probe {
    std::size_t drop = SIZE_MAX;
    bool armed = true;
    int commits = 0;
  };
  LossyOutboxListing(std::unique_ptr<storage::LocalStorageAdapter> inner, std::shared_ptr<Probe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}

  base::Result<base::Bytes> read(const values::LocalName& name) override { return inner_->read(name); }
  base::Result<std::vector<values::LocalName>> list(const values::LocalNamePrefix& prefix) override {
    QV_ASSIGN_OR_RETURN(auto names, inner_->list(prefix));
    if (probe_->armed && prefix.str() == kOutboxPrefix) {
      probe_->armed = false;
      names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min(probe_->drop, names.size())));
    }
    return names;
  }
  base::Result<bool> commit(const values::GroupId& id, std::span<const storage::LocalOperation> operations) override {
    ++probe_->commits;
    return inner_->commit(id, operations);
  }
  base::Result<> close() override { return inner_->close(); }
  storage::LocalCounterSnapshot counters() override { return inner_->counters(); }

 private:
  std::unique_ptr<storage::LocalStorageAdapter> inner_;
  std::shared_ptr<Probe> probe_;
};

class OutboxFloorTest : public CommitFixture {
 protected:
  const std::vector<values::Digest> remote_digests_ = {page_digest(10), page_digest(11)};
  const values::Digest remote_revision_ = digest_of("remote-revision");

  // Commits each ID as one transaction that writes page 0.
  void commit_all(std::initializer_list<const char*> ids) {
    for (const char* id : ids) ASSERT_THAT(commit(id, pages_of({{0, 1}}), 1), IsOk());
  }
  // Freezes the first `count` commits (all without) and acknowledges them as
  // published at `revision`.
  void publish(std::optional<std::uint64_t> count, const std::string& revision) {
    auto frozen = branch_freeze_sync_prefix(branch(), count);
    ASSERT_TRUE(frozen.has_value() && *frozen) << (frozen ? "nothing frozen" : base::to_string(frozen.error()));
    QV_ASSERT_OK_AND_ASSIGN(bool applied, branch_apply_publication(branch(), **frozen, digest_of(revision)));
    ASSERT_TRUE(applied);
  }
  // Stages and begins a rebase of `kind` onto the remote revision; a conflict freezes
  // the whole outbox first.
  void rebase(values::RebaseKind kind) {
    std::optional<values::Digest> sync_identifier;
    if (kind == values::RebaseKind::Conflict) {
      auto frozen = branch_freeze_sync_prefix(branch(), std::nullopt);
      ASSERT_TRUE(frozen.has_value() && *frozen);
      sync_identifier = (*frozen)->identifier;
    }
    auto state = new_rebase_state(RebaseInputs{kind, sync_identifier, branch().base_revision, remote_revision_, 5,
                                               remote_digests_, {}, txid("nonce-1")});
    ASSERT_TRUE(state.has_value());
    QV_ASSERT_OK_AND_ASSIGN(auto missing,
                            branch_stage_rebase_inbox(branch(), state->identifier, state->remote_piece_digests));
    if (!missing.empty()) {
      ASSERT_THAT(branch_stage_rebase_pieces(branch(), state->identifier, 0,
                                             {{page_digest(10), page(10)}, {page_digest(11), page(11)}}),
                  IsOk());
    }
    ASSERT_THAT(branch_stage_rebase(branch(), *state), IsOk());
    ASSERT_THAT(branch_begin_rebase(branch(), *state), IsOk());
  }

  // Closes the branch and opens the store through a listing that loses `drop` outbox
  // names once; the refusal, if any, is returned and no group may have been written.
  base::Result<> open_lossy(std::size_t drop = SIZE_MAX) {
    if (branch_) {
      branch_close(*branch_);
      branch_.reset();
    }
    auto probe = std::make_shared<LossyOutboxListing::Probe>();
    probe->drop = drop;
    auto opened = branch_open(std::make_unique<LossyOutboxListing>(open_store(), probe), options(kBudget16));
    EXPECT_FALSE(probe->armed) << "the outbox was never listed";
    if (!opened) {
      EXPECT_EQ(probe->commits, 0) << "a refused open wrote to the store";
      return base::fail(std::move(opened).error());
    }
    branch_.emplace(std::move(*opened));
    return {};
  }

  std::vector<std::string> outbox_ids() {
    std::vector<std::string> ids;
    for (const auto& commit : branch().outbox) ids.push_back(commit.transaction_id().str());
    return ids;
  }
};

// Published once, then three commits: a listing without them is refused, naming the
// floor and the clock; the honest open has them and publishes them, after which an
// empty listing is the truth and opens.
TEST_F(OutboxFloorTest, AnEmptyListingOfCommitsMadeAfterAPublicationIsRefused) {
  commit_all({"a"});
  publish(std::nullopt, "revision-1");
  commit_all({"b", "c", "d"});

  EXPECT_THAT(open_lossy(), FailsWith(ErrorKind::Integrity,
                                      "outbox listing is empty but unpublished commits run from sequence 1 up to "
                                      "the durable clock's 4; nothing was written"));
  open_branch();
  EXPECT_EQ(outbox_ids(), (std::vector<std::string>{"b", "c", "d"}));
  publish(std::nullopt, "revision-2");
  ASSERT_THAT(open_lossy(), IsOk());
  EXPECT_TRUE(branch().outbox.empty());
  EXPECT_EQ(branch().next_commit, 4u);
  EXPECT_EQ(branch().base_revision, digest_of("revision-2"));
}

// A publication of part of the outbox leaves the floor at its first remaining
// commit: an empty listing is refused from there, and so is a listing that lost
// the commits at its front.
TEST_F(OutboxFloorTest, APartialPublicationLeavesTheFloorAtTheFirstRemainingCommit) {
  commit_all({"a", "b", "c"});
  publish(2, "revision-1");
  commit_all({"d"});

  EXPECT_THAT(open_lossy(), FailsWith(ErrorKind::Integrity,
                                      "outbox listing is empty but unpublished commits run from sequence 2 up to "
                                      "the durable clock's 4; nothing was written"));
  EXPECT_THAT(open_lossy(1), FailsWith(ErrorKind::Integrity,
                                       "outbox listing begins at sequence 3 but unpublished commits run from "
                                       "sequence 2; nothing was written"));
  ASSERT_THAT(open_lossy(0), IsOk());
  EXPECT_EQ(outbox_ids(), (std::vector<std::string>{"c", "d"}));
}

// A joined branch (its first base installed, not published) that commits offline.
TEST_F(OutboxFloorTest, CommitsOnAnInstalledBaseAreCovered) {
  ASSERT_THAT(branch_install_base(branch(), digest_of("joined"), {}), IsOk());
  commit_all({"a", "b"});
  EXPECT_THAT(open_lossy(), FailsWith(ErrorKind::Integrity,
                                      "outbox listing is empty but unpublished commits run from sequence 0 up to "
                                      "the durable clock's 2; nothing was written"));
  open_branch();
  EXPECT_EQ(outbox_ids(), (std::vector<std::string>{"a", "b"}));
}

// A rebase (resync or conflict) empties the outbox into the replay queue: that empty
// outbox opens, a quarantined head adds nothing, and a replayed commit is covered.
class OutboxFloorRebaseTest : public OutboxFloorTest,
                              public ::testing::WithParamInterface<values::RebaseKind> {};

TEST_P(OutboxFloorRebaseTest, ARebaseEmptiesTheOutboxAndItsReplaysAreCovered) {
  commit_all({"a"});
  publish(std::nullopt, "revision-1");
  commit_all({"b", "c"});
  rebase(GetParam());
  EXPECT_TRUE(branch().outbox.empty());

  ASSERT_THAT(open_lossy(), IsOk());
  EXPECT_EQ(branch().replay_queue.size(), 2u);
  ASSERT_THAT(branch_quarantine_replay(branch(), ReplayFailure{std::nullopt, "constraint", "refused"}), IsOk());
  ASSERT_THAT(open_lossy(), IsOk());
  EXPECT_TRUE(branch().outbox.empty());

  commit_all({"c"});
  QV_ASSERT_OK_AND_ASSIGN(auto replayed, branch_complete_replay(branch(), true));
  EXPECT_EQ(replayed, txid("c"));
  EXPECT_THAT(open_lossy(), FailsWith(ErrorKind::Integrity,
                                      "outbox listing is empty but unpublished commits run from sequence 3 up to "
                                      "the durable clock's 4; nothing was written"));
  open_branch();
  EXPECT_EQ(outbox_ids(), (std::vector<std::string>{"c"}));
  EXPECT_EQ(branch().base_revision, remote_revision_);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OutboxFloorRebaseTest,
                         ::testing::Values(values::RebaseKind::Resync, values::RebaseKind::Conflict),
                         [](const auto& info) { return std::string(values::rebase_kind_text(info.param)); });

// The floor is written in the publication's own group, so a publication cut off at
// any write (every later write failing, as after a crash, the failing one possibly
// torn) leaves either the whole outbox under the old floor or the remainder under
// the new one: the honest open succeeds, and an empty listing is refused exactly
// when commits are pending.
TEST_F(OutboxFloorTest, APublicationCutOffAtAnyWriteLeavesAConsistentStore) {
  commit_all({"a"});
  publish(std::nullopt, "revision-0");
  bool completed = false;
  int cut_off = 0;
  for (std::uint64_t nth = 1; !completed; ++nth) {
    for (const bool torn : {false, true}) {
      SCOPED_TRACE("write " + std::to_string(nth) + (torn ? " torn" : ""));
      ASSERT_LE(nth, 200u) << "the publication never completed";
      const std::string id = "t" + std::to_string(nth) + (torn ? "x" : "y");
      commit_all({id.c_str()});
      auto frozen = branch_freeze_sync_prefix(branch(), std::nullopt);
      ASSERT_TRUE(frozen.has_value() && *frozen);
      const values::Digest revision = digest_of("revision-" + id);
      fs_->arm(quorvel::testing::FaultPlan{quorvel::testing::kFaultMutating, nth, 5, true, torn});
      (void)branch_apply_publication(branch(), **frozen, revision);
      completed = completed || !fs_->fired();
      fs_->disarm();

      open_branch();
      const bool applied = branch().base_revision == revision;
      EXPECT_EQ(branch().outbox.empty(), applied);
      EXPECT_EQ(open_lossy().has_value(), applied);
      open_branch();
      if (!applied) {
        ++cut_off;
        ASSERT_NE(branch().frozen_prefix, nullptr);
        QV_ASSERT_OK_AND_ASSIGN(bool now, branch_apply_publication(branch(), *branch().frozen_prefix, revision));
        ASSERT_TRUE(now);
      }
      ASSERT_THAT(open_lossy(), IsOk());
      EXPECT_TRUE(branch().outbox.empty());
    }
  }
  EXPECT_GT(cut_off, 0);
  RecordProperty("cut_off", cut_off);
}

// A store written before the record existed, and a record of another base (the base
// moved by a version without it), tell nothing: the open keeps the rule for a branch
// with a base, under which an empty outbox is possible.
TEST_F(OutboxFloorTest, AMissingRecordOrOneOfAnotherBaseTellsNothing) {
  commit_all({"a"});
  publish(std::nullopt, "revision-1");
  commit_all({"b"});
  const struct {
    const char* label;
    std::optional<OutboxFloor> record;
  } cases[] = {
      {"written before the record", std::nullopt},
      {"record of another base", OutboxFloor{digest_of("revision-0"), 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    raw_commit(std::string("floor-") + (c.record ? "other" : "none"),
               {c.record ? storage::LocalOperation::put(name(std::string(kFloorName)), *outbox_floor_encode(*c.record))
                         : erase_op(std::string(kFloorName))});
    ASSERT_THAT(open_lossy(), IsOk());
    EXPECT_TRUE(branch().outbox.empty());
    open_branch();
    EXPECT_EQ(outbox_ids(), (std::vector<std::string>{"b"}));
  }
}

// The record is read at open like every other: one that cannot be decoded is a
// damaged store, not a missing record.
TEST_F(OutboxFloorTest, ADamagedRecordIsRefused) {
  commit_all({"a"});
  publish(std::nullopt, "revision-1");
  raw_commit("damage", {storage::LocalOperation::put(name(std::string(kFloorName)), base::to_bytes("{}"))});
  EXPECT_THAT(try_open(), FailsWith(ErrorKind::Integrity, "invalid wire record: outbox floor has an invalid object shape"));
}

}  // namespace
}  // namespace quorvel::branch::test
