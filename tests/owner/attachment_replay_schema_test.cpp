// Replay of idempotent schema statements on real rebases of both engine profiles:
// a transaction of CREATE ... IF NOT EXISTS statements that finds its objects on the
// new base, defined exactly as it defines them, completes without a commit; any
// other definition under the same name, or any other statement beside them, keeps
// the quarantine; rows beside the CREATE replay as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "owner/attachment_replay.h"
#include "owner/replay_host.h"
#include "owner/replay_runner.h"
#include "replay_test_fixture.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using quorvel::testing::IsOk;
using test::ReplayScenario;
using test::Transaction;
using ::testing::ElementsAreArray;
using values::EngineProfile;

// The index and the view both refer to t, so this statement comes before them wherever they are
// used together.
constexpr const char* kCreate = "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v TEXT)";
constexpr const char* kIndex = "CREATE INDEX IF NOT EXISTS t_v ON t(v)";
constexpr const char* kView = "CREATE VIEW IF NOT EXISTS t_values AS SELECT v FROM t";

// One rebase: the statements already on the new base, the local transactions queued against it,
// and what must become of each. Every queue index appears in either replayed or quarantined.
struct SchemaCase {
  const char* what;
  std::vector<std::string> remote;
  std::vector<Transaction> queued;
  std::vector<std::size_t> replayed;        // indexes into the queue, in order
  // A subset of replayed: these count as replayed but must not appear in the outbox afterwards.
  std::vector<std::size_t> without_commit;  // replayed ones that left no commit
  // Runs parallel to quarantine_names: the entry at position i must carry the error name at
  // position i.
  std::vector<std::size_t> quarantined;
  std::vector<std::string> quarantine_names;
  // Left empty where t holds no rows or the check is not wanted; the final SELECT is then skipped.
  std::vector<std::int64_t> keys;  // SELECT k FROM t afterwards
};

// In the first case the base has t with row 1. Entry 0 finds t and leaves no commit, entry 1
// inserts row 2, so the outbox holds only entry 1 and the keys are 1 and 2. With an extra column w
// on the base, the lone CREATE is quarantined, but the INSERT naming k and v still fits. When the
// base lacks v and the INSERT shares the CREATE's transaction, the whole transaction is
// quarantined and only key 1 remains.
const std::vector<SchemaCase>& schema_cases() {
  static const std::vector<SchemaCase> cases = {
      {"the same table, created alone",
       {kCreate, "INSERT INTO t VALUES (1, 'a')"},
       {{kCreate}, {"INSERT INTO t VALUES (2, 'b')"}},
       {0, 1},
       {0},
       {},
       {},
       {1, 2}},
      {"the same table, rows in the CREATE's transaction",
       {kCreate, "INSERT INTO t VALUES (1, 'a')"},
       {{"BEGIN", kCreate, "INSERT INTO t VALUES (2, 'b')", "COMMIT"}},
       {0},
       {},
       {},
       {},
       {1, 2}},
      {"the same table, index and view in one transaction",
       {kCreate, kIndex, kView, "INSERT INTO t VALUES (1, 'a')"},
       {{"BEGIN", kCreate, kIndex, kView, "COMMIT"}, {"INSERT INTO t VALUES (2, 'b')"}},
       {0, 1},
       {0},
       {},
       {},
       {1, 2}},
      {"a table the base lacks is created",
       {"CREATE TABLE other(x)"},
       {{kCreate}, {"INSERT INTO t VALUES (2, 'b')"}},
       {0, 1},
       {},
       {},
       {},
       {2}},
      {"a different table of the same name",
       {"CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT, w INTEGER)", "INSERT INTO t VALUES (1, 'a', 0)"},
       {{kCreate}, {"INSERT INTO t(k, v) VALUES (2, 'b')"}},
       {1},
       {},
       {0},
       {"ReplayNoWrite"},
       {1, 2}},
      {"a different table of the same name, rows in the CREATE's transaction",
       {"CREATE TABLE t(k INTEGER PRIMARY KEY, w INTEGER)", "INSERT INTO t VALUES (1, 0)"},
       {{"BEGIN", kCreate, "INSERT INTO t(k, v) VALUES (2, 'b')", "COMMIT"}},
       {},
       {},
       {0},
       {"replay_mismatch"},
       {1}},
      {"the same table with a different index",
       {kCreate, "CREATE INDEX t_v ON t(v, k)"},
       {{"BEGIN", kCreate, kIndex, "COMMIT"}},
       {},
       {},
       {0},
       {"ReplayNoWrite"},
       {}},
      {"a savepoint around the same table",
       {kCreate},
       {{"SAVEPOINT s", kCreate, "RELEASE s"}},
       {},
       {},
       {0},
       {"ReplayNoWrite"},
       {}},
  };
  return cases;
}

// The expectations in the case table do not mention either field, so they must hold for all
// combinations.
struct SchemaParam {
  EngineProfile profile;
  bool plain;  // the queue holds plain recipes (no recorded outcomes)
};

class AttachmentReplaySchemaTest : public ::testing::TestWithParam<SchemaParam> {};

// For each case, builds the remote and local sides, begins the rebase, opens an attachment and
// runs the durable replay. It then compares the report, the outbox, the quarantine records and the
// rows of t with the table.
TEST_P(AttachmentReplaySchemaTest, IdempotentCreatesFindingTheirObjectsAreTheirRecordedOutcome) {
  for (const SchemaCase& c : schema_cases()) {
    SCOPED_TRACE(c.what);
    // A new scenario for each case, so that tables and queue entries of one case cannot reach the
    // next.
    ReplayScenario scenario(GetParam().profile);
    scenario.build_remote(c.remote);
    scenario.build_local({}, c.queued);
    const bool plain = GetParam().plain;
    CapturedAttachment attachment = scenario.open(scenario.begin([plain](branch::LocalBranch& branch) {
      if (plain) ReplayScenario::make_queue_plain(branch);
    }));
    // The transaction ids of the queue, in order; the indexes in the case table are resolved
    // through it.
    const std::vector<std::string>& q = scenario.queued();

    AttachmentReplayHost host(attachment);
    auto report = run_durable_replay(host, scenario.published(), false);
    ASSERT_THAT(report, IsOk());
    std::vector<std::string> replayed;
    std::vector<std::string> committed;
    for (std::size_t i : c.replayed) {
      replayed.push_back(q[i]);
      // Expected commits are the replayed entries minus those without a commit. With replayed {0,
      // 1} and without_commit {0}, only q[1] is expected in the outbox. Queue order is kept, and
      // ElementsAreArray compares in order.
      if (std::find(c.without_commit.begin(), c.without_commit.end(), i) == c.without_commit.end())
        committed.push_back(q[i]);
    }
    EXPECT_THAT(report->replayed_transaction_ids, ElementsAreArray(replayed));
    // Must be an ASSERT: the loop below indexes the report by the expected count, and a shorter
    // list would be read past its end.
    ASSERT_EQ(report->quarantined.size(), c.quarantined.size());
    for (std::size_t i = 0; i < c.quarantined.size(); ++i) {
      EXPECT_EQ(report->quarantined[i].transaction_id(), q[c.quarantined[i]]);
      EXPECT_EQ(report->quarantined[i].error_name, c.quarantine_names[i]);
    }
    branch::LocalBranch& branch = ReplayScenario::branch_of(attachment);
    // The rebase finishes even when transactions were quarantined; they remain as quarantine
    // records on the branch.
    EXPECT_EQ(branch.rebase_state, std::nullopt);
    EXPECT_THAT(ReplayScenario::outbox_ids(branch), ElementsAreArray(committed));
    EXPECT_EQ(branch.quarantine_records.size(), c.quarantined.size());
    if (!c.keys.empty()) {
      EXPECT_THAT(ReplayScenario::integers(attachment, "SELECT k FROM t ORDER BY k"), ElementsAreArray(c.keys));
    }
    ASSERT_THAT(attachment_close(attachment), IsOk());
  }
}

// Which recipes count as idempotent schema statements in place: BEGIN, COMMIT and
// END and read-only queries may stand beside the CREATEs; parameters, savepoints,
// other writes, or a recipe without a CREATE never.
TEST_P(AttachmentReplaySchemaTest, ParametersAndEmptyFramesAreNotSchemaInPlace) {
  // The base gets t and nothing else. The probes below rely on this: CREATEs of t find their
  // object, while the one for u does not.
  ReplayScenario scenario(GetParam().profile);
  scenario.build_remote({kCreate});
  scenario.build_local({}, {{kCreate}});
  CapturedAttachment attachment = scenario.open(scenario.begin());

  // One integer is bound although the CREATE has no placeholder, so it is the mere presence of a
  // parameter that rules the recipe out.
  auto parameters = values::encode_sql_bindings(values::SqlBindings::positional({values::SqlValue::integer(1)}));
  ASSERT_THAT(parameters, IsOk());
  struct Case {
    const char* what;
    std::vector<values::RecipeStatement> statements;
    bool in_place;
  };
  // An encoded empty list, shared by the statements without parameters.
  auto none = values::encode_sql_bindings(values::SqlBindings::positional());
  ASSERT_THAT(none, IsOk());
  const values::StatementParams empty(*none);
  // Several rows differ from an accepted one in a single point. Reading changes() or
  // total_changes() touches no table and is accepted, while count(*) reads t and is not. DELETE
  // with WHERE 0 removes no row but is still a write.
  const Case cases[] = {
      {"the CREATE alone", {{kCreate, empty}}, true},
      {"with a parameter", {{kCreate, values::StatementParams(*parameters)}}, false},
      {"BEGIN and COMMIT alone", {{"BEGIN", empty}, {"COMMIT", empty}}, false},
      {"with the change counters read around it",
       {{"BEGIN DEFERRED", empty},
        {"SELECT total_changes()", empty},
        {kCreate, empty},
        {"SELECT changes(), total_changes()", empty},
        {"END", empty}},
       true},
      {"with a query of a table (not known read-only without its outcome)",
       {{"BEGIN", empty}, {kCreate, empty}, {"SELECT count(*) FROM t", empty}, {"COMMIT", empty}},
       false},
      {"with a write that found nothing",
       {{"BEGIN", empty}, {kCreate, empty}, {"DELETE FROM t WHERE 0", empty}, {"COMMIT", empty}},
       false},
      {"inside a savepoint", {{"SAVEPOINT s", empty}, {kCreate, empty}, {"RELEASE s", empty}}, false},
      {"with a rollback to a savepoint",
       {{"BEGIN", empty}, {"SAVEPOINT s", empty}, {kCreate, empty}, {"ROLLBACK TO s", empty}, {"COMMIT", empty}},
       false},
      {"a CREATE whose object the base lacks", {{"CREATE TABLE IF NOT EXISTS u(x)", empty}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto recipe = values::new_recipe("probe", c.statements);
    ASSERT_TRUE(recipe.has_value());
    // Optional requires an answer to be present, so a call that yields no value fails the check
    // even where false is expected.
    EXPECT_THAT(attachment_recipe_schema_in_place(attachment, *recipe), ::testing::Optional(c.in_place));
  }
  ASSERT_THAT(attachment_close(attachment), IsOk());
}

// Both engine profiles, each with recorded outcomes and with plain recipes, which makes four runs
// of each test.
INSTANTIATE_TEST_SUITE_P(Profiles, AttachmentReplaySchemaTest,
                         ::testing::Values(SchemaParam{EngineProfile::RollbackV1, false},
                                           SchemaParam{EngineProfile::WalExclusiveV1, false},
                                           SchemaParam{EngineProfile::RollbackV1, true},
                                           SchemaParam{EngineProfile::WalExclusiveV1, true}),
                         [](const ::testing::TestParamInfo<SchemaParam>& info) {
                           // profile_name expects a TestParamInfo of the bare profile, so one is
                           // built around it with index 0. The suffix is needed because each
                           // profile occurs twice and GoogleTest requires unique parameter names.
                           return test::profile_name(::testing::TestParamInfo<EngineProfile>(info.param.profile, 0)) +
                                  (info.param.plain ? "Plain" : "Checked");
                         });

}  // namespace
}  // namespace quorvel::owner
