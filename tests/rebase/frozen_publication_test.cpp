// A resync of a branch that still holds a frozen sync prefix, with real sessions on
// both engine profiles over one filesystem bucket that the collect export prunes.
// A prefix never handed to an upload replays whatever retention collected. One whose
// upload may have moved the head (a process killed mid-upload, a publication whose
// outcome was never applied) is told from the head's lineage (the retained
// revisions, the newest collected one and what the head's ancestry proof lists):
// - its revision in the lineage: its transactions count as published;
// - its base in the lineage, or no base and the lineage reaching genesis: they are
//   replayed;
// - otherwise the resync is refused with history_retired and writes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "branch/publication_attempts.h"
#include "owner/owner_branch_operations.h"
#include "rebase_application_support.h"
#include "rebase_test_support.h"
#include "support/result_matchers.h"

namespace quorvel::rebase::test {
namespace {

constexpr const char* kUnknowable =
    "frozen publication left retained history before it was acknowledged; the local rows stay readable: copy the "
    "ones still needed into a database opened on a new local directory, which starts from the current head";

// What a resync of B makes of its frozen prefix.
enum class Verdict { Published, Replayed, Refused };

// What became of B's frozen prefix before A went on publishing.
enum class Attempt {
  Never,        // prepared, never handed to an upload (the bucket was unreachable)
  KilledUpload,  // its head swap was marked, then the process died
  Published,    // it became the head, its outcome never applied
};

struct Case {
  const char* name;
  bool b_on_genesis;      // B moved onto A's first revision before it froze
  Attempt attempt;
  int later;              // revisions A publishes after that
  std::optional<std::uint64_t> keep_last;  // the collection afterwards, if any
  bool collect_each;      // collect with keep_last after each of A's publications too
  Verdict verdict;
};

// The branch's outbox transaction IDs, its operation clock and its frozen prefix.
struct BranchShape {
  std::vector<std::string> outbox;
  std::uint64_t next_operation = 0;
  std::optional<values::Digest> frozen;
  bool operator==(const BranchShape&) const = default;
};

BranchShape shape_of(std::uint64_t session) {
  auto shape = owner::run_on_open_branch(session::test::engine_of(session)->runtime->database_owner(),
                                         [](branch::LocalBranch& branch) -> base::Result<BranchShape> {
                                           BranchShape out;
                                           for (const values::LocalCommit& commit : branch.outbox) {
                                             out.outbox.push_back(commit.transaction_id().str());
                                           }
                                           out.next_operation = branch.next_operation;
                                           if (branch.frozen_prefix) out.frozen = branch.frozen_prefix->identifier;
                                           return out;
                                         });
  EXPECT_TRUE(shape.has_value());
  return shape.value_or(BranchShape{});
}

class FrozenPublicationTest : public TwoWriters {
 protected:
  // Closes what the previous case opened and opens both writers and the exchange
  // afresh, on directories and a bucket of case `n`'s own.
  void fresh_scene(int n) {
    TearDown();
    attempts_.clear();
    rebase_tokens_.clear();
    a_ = b_ = exchange_ = 0;
    const std::string suffix = "/case-" + std::to_string(n);
    std::filesystem::create_directories(dir_a_.path() + suffix);
    std::filesystem::create_directories(dir_b_.path() + suffix);
    a_ = open_writer(dir_a_.path() + suffix, GetParam(), "writer-a");
    b_ = open_writer(dir_b_.path() + suffix, GetParam(), "writer-b");
    const auto opened = exchange_abi::test::open_filesystem(bucket_dir_.path() + suffix);
    ASSERT_THAT(opened.call, Succeeds());
    exchange_ = opened.handle;
  }
  void resync(std::uint64_t session) {
    const TokenOutcome prepared = prepare_resync_export(session, exchange_);
    ASSERT_THAT(prepared.call, Succeeds());
    ASSERT_THAT(apply_rebase_export(session, keep(prepared.token)).call, Succeeds());
  }
  // B's changes, in a table of its own: whichever base they replay on, each of
  // them writes.
  static void write_b(std::uint64_t session) {
    execute_ok(session, "CREATE TABLE mine (x INTEGER)");
    execute_ok(session, "INSERT INTO mine VALUES (1), (2)");
  }
  static std::int64_t rows_of_b(std::uint64_t session) {
    return integers(session, "SELECT count(*) FROM mine").at(0);
  }
};

TEST_P(FrozenPublicationTest, AResyncCountsReplaysOrRefusesAFrozenPrefixAsTheRetainedHistoryTells) {
  using enum Attempt;
  const std::vector<Case> cases = {
      {"published, then collected as the newest collected revision", true, Published, 2, 2, false,
       Verdict::Published},
      {"published, collected further back, the head's proof lists it", true, Published, 3, 2, false,
       Verdict::Published},
      {"published, collected beyond the head's proof", true, Published, 4, 2, true, Verdict::Refused},
      {"never sent, base retained", true, Never, 2, 3, false, Verdict::Replayed},
      {"never sent, base the newest collected revision", true, Never, 2, 2, false, Verdict::Replayed},
      {"never sent, no base and nothing collected", false, Never, 1, std::nullopt, false, Verdict::Replayed},
      {"never sent, base collected further back", true, Never, 4, 2, true, Verdict::Replayed},
      {"never sent, no base and history collected", false, Never, 2, 2, true, Verdict::Replayed},
      {"killed mid-upload, base retained", true, KilledUpload, 2, 3, false, Verdict::Replayed},
      {"killed mid-upload, base listed by the head's proof", true, KilledUpload, 3, 2, false, Verdict::Replayed},
      {"killed mid-upload, base collected beyond the head's proof", true, KilledUpload, 4, 2, true,
       Verdict::Refused},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    if (n > 0) fresh_scene(static_cast<int>(n));
    ASSERT_FALSE(HasFatalFailure());

    write(a_, 1);
    publish(a_);
    if (c.b_on_genesis) resync(b_);
    write_b(b_);
    const auto frozen = session::test::prepare_sync(b_);
    ASSERT_THAT(frozen.call, Succeeds());
    attempts_.push_back(SyncAttempt{frozen.token, 0, {}});
    std::vector<std::string> frozen_ids;
    for (const values::TransactionId& id : session::test::prepared_of(frozen.token)->transaction_ids()) {
      frozen_ids.push_back(id.str());
    }
    if (c.attempt == KilledUpload) {
      // What the exchange records right before its head swap, and then nothing more
      // of that swap: its call ends unanswered, as a restart finds it.
      const values::Digest prefix = session::test::prepared_of(frozen.token)->binding.identifier;
      ASSERT_THAT(owner::run_on_open_branch(session::test::engine_of(b_)->runtime->database_owner(),
                                            [&](branch::LocalBranch& branch) -> base::Result<bool> {
                                              QV_ASSIGN_OR_RETURN(branch::PublicationCall call,
                                                                  branch::branch_begin_publication_call(branch, prefix));
                                              QV_TRY(branch::branch_record_publication_swap(branch, call));
                                              ++call.swaps_marked;
                                              return branch::branch_end_publication_call(branch, call, false);
                                            }),
                  ::testing::Optional(false));
    }
    if (c.attempt == Published) {
      const auto executed = exchange_abi::test::execute(exchange_, frozen.token);
      ASSERT_THAT(executed.call, Succeeds());
      attempts_.push_back(SyncAttempt{0, executed.outcome.outcome_token, executed.outcome});
      ASSERT_EQ(executed.outcome.kind, QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
      resync(a_);
    }
    for (int i = 0; i < c.later; ++i) {
      write(a_, 1, 10 * (i + 1));
      publish(a_);
      if (c.collect_each) {
        ASSERT_THAT(exchange_abi::test::collect(exchange_, *c.keep_last).call, Succeeds());
      }
    }
    if (c.keep_last) {
      ASSERT_THAT(exchange_abi::test::collect(exchange_, *c.keep_last).call, Succeeds());
    }
    const BranchShape before = shape_of(b_);
    ASSERT_TRUE(before.frozen.has_value());

    const TokenOutcome prepared = prepare_resync_export(b_, exchange_);
    if (c.verdict == Verdict::Refused) {
      EXPECT_THAT(prepared.call, session::test::FailsWithCode(kHistoryRetiredCode, kUnknowable));
      EXPECT_EQ(prepared.token, 0u);
      EXPECT_EQ(shape_of(b_), before);
      EXPECT_EQ(session::test::read_branch_status(b_).rebase_phase, 0u);
      // Refused again, never replayed or dropped.
      EXPECT_THAT(prepare_resync_export(b_, exchange_).call,
                  session::test::FailsWithCode(kHistoryRetiredCode, kUnknowable));
      EXPECT_EQ(shape_of(b_), before);
      continue;
    }
    ASSERT_THAT(prepared.call, Succeeds());
    std::vector<std::string> remote;
    for (const branch::RemoteRecipe& recipe : prepared_rebase_of(keep(prepared.token))->prepared.state.remote_recipes) {
      remote.push_back(recipe.transaction_id.str());
    }
    if (c.verdict == Verdict::Published) {
      // The collected publication precedes every retained revision.
      ASSERT_GE(remote.size(), frozen_ids.size());
      EXPECT_EQ(std::vector<std::string>(remote.begin(), remote.begin() + frozen_ids.size()), frozen_ids);
    } else {
      for (const std::string& id : frozen_ids) {
        EXPECT_THAT(remote, ::testing::Not(::testing::Contains(id)));
      }
    }

    const ApplyOutcome applied = apply_rebase_export(b_, prepared.token);
    ASSERT_THAT(applied.call, Succeeds());
    const RebaseDetails& details = applied.details;
    if (c.verdict == Verdict::Published) {
      EXPECT_EQ(details.published, frozen_ids);
      EXPECT_THAT(details.replayed, ::testing::IsEmpty());
    } else {
      EXPECT_THAT(details.published, ::testing::IsEmpty());
      EXPECT_THAT(details.replayed, ::testing::Contains(frozen_ids.back()));
      EXPECT_THAT(details.quarantined, ::testing::IsEmpty());
    }
    EXPECT_EQ(rows_of_b(b_), 2);
    // B publishes what it replayed; A follows. B's rows are in the head once.
    if (c.verdict == Verdict::Replayed) publish(b_);
    resync(a_);
    EXPECT_EQ(rows_of_b(a_), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, FrozenPublicationTest,
                         ::testing::Values(session::test::kRollbackProfile, session::test::kWalProfile),
                         session::test::profile_test_name);

}  // namespace
}  // namespace quorvel::rebase::test
