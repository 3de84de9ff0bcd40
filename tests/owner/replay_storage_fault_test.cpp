// A replay whose local storage fails under it, on real rebases of both engine
// profiles. The queue holds a good insert, an insert that breaks a unique key on
// the new base, and another good insert. The local store fails its Nth mutating
// call after the replay starts, for every N until a run no longer meets the fault:
// the run stops (or, once the fault comes after its last write, finishes), the
// process "restarts" (the branch is reopened and an attachment resumes the
// replay), and in the end the good transactions are in the outbox exactly once and
// never quarantined, and the breaking one is quarantined exactly once (one record,
// named by at most one run). A storage failure is the environment's: it never makes
// a transaction look unreplayable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "owner/replay_host.h"
#include "owner/replay_runner.h"
#include "replay_test_fixture.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using quorvel::testing::FaultPlan;
using quorvel::testing::IsOk;
using test::ReplayScenario;
using values::EngineProfile;
using ::testing::ElementsAre;

class ReplayStorageFaultTest : public ::testing::TestWithParam<EngineProfile> {};

TEST_P(ReplayStorageFaultTest, AFailingLocalStoreNeverQuarantinesAGoodTransaction) {
  bool fault_met = true;
  for (std::uint64_t nth = 1; fault_met && nth <= 64; ++nth) {
    SCOPED_TRACE("local store fails its mutating call " + std::to_string(nth));
    ReplayScenario scenario(GetParam());
    scenario.build_remote({"CREATE TABLE t(x INTEGER UNIQUE)", "INSERT INTO t VALUES (2)"});
    scenario.build_local({"CREATE TABLE t(x INTEGER UNIQUE)"},
                         {{"INSERT INTO t VALUES (1)"}, {"INSERT INTO t VALUES (2)"}, {"INSERT INTO t VALUES (3)"}});
    const std::vector<std::string> q = scenario.queued();
    quorvel::testing::FaultInjectionFs& fs = scenario.local().branch().fs();
    std::vector<std::string> quarantined_by_runs;
    {
      CapturedAttachment attachment = scenario.open(scenario.begin());
      fs.arm(FaultPlan{.nth = nth, .persistent = true});
      AttachmentReplayHost host(attachment);
      const ReplayProgress progress = run_replay_queue(host);
      fault_met = fs.fired();
      for (const branch::QuarantineRecord& record : progress.quarantined)
        quarantined_by_runs.push_back(record.transaction_id());
      if (fault_met) {
        // The environment failed: the run stopped, its stop is not a quarantine.
        EXPECT_TRUE(progress.stop.has_value());
      } else {
        EXPECT_EQ(progress.stop, std::nullopt);
      }
      (void)attachment_close(attachment);
      fs.disarm();
    }
    // The restart: the reopened branch, and an attachment that resumes the replay.
    AttachmentOpenParameters parameters = scenario.local().parameters();
    parameters.resume_replay = true;
    auto kept = std::make_shared<KeptReplayReport>();
    parameters.kept_replay_report = kept;
    CapturedAttachment attachment = scenario.local().attachment(std::move(parameters));
    attachment.replay_runner = owner_resume_durable_replay;
    ASSERT_THAT(materialize_attachment(attachment), IsOk());
    ReplayReport resumed{{}, {}, {}, {}, scenario.remote_revision(), false};
    kept->take_into(resumed);
    for (const branch::QuarantineRecord& record : resumed.quarantined)
      quarantined_by_runs.push_back(record.transaction_id());

    branch::LocalBranch& branch = ReplayScenario::branch_of(attachment);
    EXPECT_EQ(branch.rebase_state, std::nullopt);
    EXPECT_TRUE(branch.replay_queue.empty());
    EXPECT_THAT(ReplayScenario::outbox_ids(branch), ElementsAre(q[0], q[2]));
    std::vector<std::string> records;
    for (const branch::QuarantineRecord& record : branch.quarantine_records) records.push_back(record.transaction_id());
    EXPECT_THAT(records, ElementsAre(q[1]));
    // The runs name only the breaking one, never twice. (When the failing call is
    // the quarantine's own write, which landed although the store reported a
    // failure, the record is durable but no run saw it succeed.)
    EXPECT_THAT(quarantined_by_runs, ::testing::AnyOf(ElementsAre(q[1]), ::testing::IsEmpty()));
    EXPECT_THAT(ReplayScenario::integers(attachment, "SELECT x FROM t ORDER BY x"), ElementsAre(1, 2, 3));
    ASSERT_THAT(attachment_close(attachment), IsOk());
  }
  EXPECT_FALSE(fault_met) << "the sweep ended before a run finished without meeting the fault";
}

INSTANTIATE_TEST_SUITE_P(Profiles, ReplayStorageFaultTest,
                         ::testing::Values(EngineProfile::RollbackV1, EngineProfile::WalExclusiveV1),
                         test::profile_name);

}  // namespace
}  // namespace quorvel::owner
