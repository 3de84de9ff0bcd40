// Captured execution over the real captures and capture VFS of both profiles: a
// branch in a temporary directory, the capture attached to it, its VFS registered
// and SQLite opened on that VFS. Every committed transaction must reach the branch
// as exactly one local commit whose recipe holds the statements as they were run
// (SQL text and "TRB1" bindings) and whose after-images are the pages that changed;
// a rolled-back transaction and a read leave the branch as it was.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/capture_test_fixture.h"
#include "capture/capture_vfs.h"
#include "capture/rollback_capture.h"
#include "capture/wal_capture.h"
#include "sqlite/captured_execution.h"
#include "sqlite/managed_transactions.h"
#include "sqlite/metadata_preparation.h"
#include "sqlite/sqlite_authorizer.h"
#include "sqlite/sqlite_connection.h"
#include "sqlite/sqlite_hooks.h"
#include "support/allocation_faults.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"
#include "values/sql_codec.h"

namespace quorvel::sqlite {
namespace {

using capture::test::CaptureBranchFixture;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using values::EngineProfile;
using values::SqlValue;

// One SQLite connection on a capture VFS of `profile` over the branch.
class CapturedSession {
 public:
  CapturedSession(EngineProfile profile, branch::BranchAccess access, const std::string& db_path)
      : profile_(profile) {
    if (profile == EngineProfile::WalExclusiveV1) {
      auto attached = capture::wal_capture_attach(std::move(access), true, capture::SharedWalState::create());
      if (!attached) {
        fail(attached.error());
        return;
      }
      wal_capture_ = attached->get();
      auto registered = capture::register_wal_vfs(std::move(*attached), db_path, capture::wal_index_coordinator_new());
      if (!registered) {
        fail(registered.error());
        return;
      }
      wal_.emplace(std::move(*registered));
      access_.emplace(wal_->context());
    } else {
      auto attached = capture::rollback_capture_attach(std::move(access));
      if (!attached) {
        fail(attached.error());
        return;
      }
      rollback_capture_ = attached->get();
      auto registered = capture::register_rollback_vfs(std::move(*attached), db_path);
      if (!registered) {
        fail(registered.error());
        return;
      }
      rollback_.emplace(std::move(*registered));
      access_.emplace(rollback_->context());
    }
    auto opened = sqlite_connection_open(db_path, wal_ ? wal_->name() : rollback_->name(), false);
    if (!opened) {
        fail(opened.error());
        return;
      }
    connection_.emplace(std::move(*opened));
    sqlite3_commit_hook(connection_->handle(), commit_hook_trampoline, &connection_->hooks());
    sqlite3_rollback_hook(connection_->handle(), rollback_hook_trampoline, &connection_->hooks());
  }
  ~CapturedSession() { EXPECT_THAT(close(), IsOk()); }

  const std::optional<base::RuntimeError>& error() const { return error_; }
  SqliteConnection& connection() { return *connection_; }
  CaptureVfsAccess* access() { return &*access_; }
  bool wal() const { return profile_ == EngineProfile::WalExclusiveV1; }
  branch::BranchAccess& branch() { return wal_capture_ != nullptr ? wal_capture_->branch : rollback_capture_->branch_access(); }

  base::Result<values::SqlRows> run(std::string_view sql, const values::SqlBindings& bindings = {}) {
    return wal() ? wal_execute_captured_statement(*connection_, access(), sql, bindings)
                 : rollback_execute_captured_statement(*connection_, access(), sql, bindings);
  }

  // The profile's pragmas through captured execution, then the authorizer, as a
  // configured connection has it.
  base::Result<> configure() {
    for (const ProfilePragma& pragma : profile_pragmas(wal())) QV_TRY(run(pragma.statement));
    const int installed =
        sqlite3_set_authorizer(connection_->handle(), authorizer_trampoline, &connection_->authorizer());
    if (installed != SQLITE_OK) return base::fail(base::ErrorKind::Sqlite, "install authorizer failed");
    return {};
  }

  // Closes SQLite inside a bracket (closing may checkpoint and delete the WAL), then
  // unregisters the VFS.
  base::Result<> close() {
    base::Result<> result;
    if (connection_) {
      capture::CaptureBracket* bracket = access()->capture();
      if (!bracket->bracket_active()) {
        if (wal_capture_ != nullptr) {
          (void)capture::wal_capture_begin_bracket(*wal_capture_, capture::WalBracketKind::checkpoint);
        } else {
          (void)bracket->begin_transaction_bracket();
        }
      }
      access()->clear_capture_error();
      auto closed = sqlite_connection_close(*connection_);
      connection_.reset();
      auto stored = access()->take_capture_error();
      if (bracket->bracket_active()) (void)bracket->end_bracket(closed.has_value() && !stored);
      if (stored) result = base::fail(*stored);
      if (result && !closed) result = closed;
    }
    access_.reset();
    if (wal_) {
      auto unregistered = capture::unregister_wal_vfs(*wal_);
      if (result && !unregistered) result = unregistered;
      wal_.reset();
    }
    if (rollback_) {
      auto unregistered = capture::unregister_rollback_vfs(*rollback_);
      if (result && !unregistered) result = unregistered;
      rollback_.reset();
    }
    return result;
  }

 private:
  void fail(base::RuntimeError error) { error_ = std::move(error); }

  EngineProfile profile_;
  std::optional<base::RuntimeError> error_;
  capture::WalCapture* wal_capture_ = nullptr;
  capture::RollbackCapture* rollback_capture_ = nullptr;
  std::optional<capture::RegisteredWalVfs> wal_;
  std::optional<capture::RegisteredRollbackVfs> rollback_;
  std::optional<RegisteredCaptureVfsAccess> access_;
  std::optional<SqliteConnection> connection_;
};

// The main database as the branch holds it.
std::vector<base::Bytes> branch_pages(branch::BranchAccess& access) {
  std::vector<base::Bytes> pages;
  auto digests = branch::branch_front_manifest_digests(access);
  EXPECT_TRUE(digests.has_value()) << base::to_string(digests.error());
  if (!digests || *digests == nullptr) return pages;
  for (std::size_t i = 0; i < (*digests)->size(); ++i) {
    auto piece = branch::branch_front_read_piece(access, i, (**digests)[i]);
    EXPECT_TRUE(piece.has_value()) << base::to_string(piece.error());
    pages.push_back(piece ? *piece : base::Bytes{});
  }
  return pages;
}

values::RecipeStatement statement(std::string sql, const values::SqlBindings& bindings = {}) {
  auto encoded = values::encode_sql_bindings(bindings);
  EXPECT_TRUE(encoded.has_value());
  return values::RecipeStatement{std::move(sql), encoded ? *encoded : base::Bytes{}};
}

class CapturedExecutionSqliteTest : public ::testing::TestWithParam<EngineProfile> {
 protected:
  CapturedExecutionSqliteTest() : fixture_(GetParam()) {}

  void SetUp() override {
    if (GetParam() == EngineProfile::WalExclusiveV1) {
      // A WAL database starts as a rollback-journal one switched to WAL, since that
      // switch writes through a rollback journal.
      CapturedSession bootstrap(EngineProfile::RollbackV1, fixture_.open_access(), db_path());
      ASSERT_FALSE(bootstrap.error().has_value()) << base::to_string(*bootstrap.error());
      ASSERT_THAT(bootstrap.run("PRAGMA page_size=65536"), IsOk());
      ASSERT_THAT(bootstrap.run("PRAGMA journal_mode=WAL"), IsOk());
    }
    session_ = std::make_unique<CapturedSession>(GetParam(), session_access(), db_path());
    ASSERT_FALSE(session_->error().has_value()) << base::to_string(*session_->error());
    ASSERT_THAT(session_->configure(), IsOk());
    ASSERT_THAT(session_->run("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"), IsOk());
  }

  // The branch access the session's capture gets: the held form by default.
  virtual branch::BranchAccess session_access() { return fixture_.open_access(); }

  std::string db_path() const { return db_dir_.file("main.db"); }
  branch::BranchAccess& branch() { return session_->branch(); }
  std::vector<values::LocalCommit> outbox() { return CaptureBranchFixture::outbox(branch()); }

  // The last local commit holds exactly `statements`, its last one the physical
  // commit, and an after-image for every page that changed since `before`.
  void expect_last_commit(const std::vector<base::Bytes>& before,
                          const std::vector<values::RecipeStatement>& statements) {
    const std::vector<values::LocalCommit> commits = outbox();
    ASSERT_FALSE(commits.empty());
    const values::LocalCommit& commit = commits.back();
    EXPECT_EQ(commit.profile(), GetParam() == EngineProfile::WalExclusiveV1 ? values::CommitProfile::Wal
                                                                            : values::CommitProfile::Rollback);
    EXPECT_EQ(commit.recipe().statements(), statements);
    ASSERT_TRUE(commit.recipe().outcomes().has_value());
    ASSERT_EQ(commit.recipe().outcomes()->size(), statements.size());
    EXPECT_TRUE(std::holds_alternative<values::StatementPredicate::PhysicalCommit>(
        commit.recipe().outcomes()->back().value));
    const std::vector<base::Bytes> after = branch_pages(branch());
    EXPECT_EQ(commit.piece_count(), after.size());
    std::map<std::uint64_t, values::Digest> images;
    for (const values::AfterImage& image : commit.after_images()) {
      ASSERT_LT(image.index, after.size());
      EXPECT_EQ(image.digest, values::digest_of_bytes(after[image.index])) << image.index;
      images.emplace(image.index, image.digest);
    }
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (i >= before.size() || before[i] != after[i]) {
        EXPECT_TRUE(images.contains(i)) << "changed page " << i;
      }
    }
    EXPECT_FALSE(images.empty());
  }

  CaptureBranchFixture fixture_;
  quorvel::testing::TempDir db_dir_;
  std::unique_ptr<CapturedSession> session_;
};

TEST_P(CapturedExecutionSqliteTest, AutocommitInsertIsOneLocalCommit) {
  const std::size_t commits = outbox().size();
  const auto before = branch_pages(branch());
  const values::SqlBindings bindings = values::SqlBindings::positional({SqlValue::integer(7), SqlValue::text("a")});
  ASSERT_THAT(session_->run("INSERT INTO t VALUES (?, ?)", bindings), IsOk());
  ASSERT_EQ(outbox().size(), commits + 1);
  expect_last_commit(before, {statement("INSERT INTO t VALUES (?, ?)", bindings)});
  EXPECT_FALSE(session_->access()->capture()->bracket_active());
}

TEST_P(CapturedExecutionSqliteTest, ExplicitTransactionIsOneLocalCommitOfItsStatements) {
  const std::size_t commits = outbox().size();
  const auto before = branch_pages(branch());
  ASSERT_THAT(session_->run("BEGIN"), IsOk());
  ASSERT_THAT(session_->run("INSERT INTO t(v) VALUES ('x')"), IsOk());
  ASSERT_THAT(session_->run("INSERT INTO t(v) VALUES (?)", values::SqlBindings::positional({SqlValue::text("y")})),
              IsOk());
  EXPECT_EQ(outbox().size(), commits);
  ASSERT_THAT(session_->run("COMMIT"), IsOk());
  ASSERT_EQ(outbox().size(), commits + 1);
  expect_last_commit(before, {statement("BEGIN"), statement("INSERT INTO t(v) VALUES ('x')"),
                              statement("INSERT INTO t(v) VALUES (?)",
                                        values::SqlBindings::positional({SqlValue::text("y")})),
                              statement("COMMIT")});
}

TEST_P(CapturedExecutionSqliteTest, RollbackAndReadsMakeNoLocalCommit) {
  const std::size_t commits = outbox().size();
  const auto before = branch_pages(branch());
  ASSERT_THAT(session_->run("BEGIN"), IsOk());
  ASSERT_THAT(session_->run("INSERT INTO t(v) VALUES ('x')"), IsOk());
  ASSERT_THAT(session_->run("ROLLBACK"), IsOk());
  auto rows = session_->run("SELECT count(*) FROM t");
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ(rows->rows, (std::vector<std::vector<SqlValue>>{{SqlValue::integer(0)}}));
  EXPECT_EQ(outbox().size(), commits);
  EXPECT_EQ(branch_pages(branch()), before);
  EXPECT_FALSE(session_->access()->capture()->bracket_active());
}

TEST_P(CapturedExecutionSqliteTest, ManagedTransactionAndInspectionOnRealCapture) {
  const std::size_t commits = outbox().size();
  const std::vector<ManagedStatement> statements = {{"INSERT INTO t(v) VALUES ('m')", {}},
                                                    {"SELECT count(*) FROM t", {}}};
  auto rows = session_->wal() ? wal_managed_transaction(session_->connection(), session_->access(), statements,
                                                        TransactionMode::Immediate)
                              : rollback_managed_transaction(session_->connection(), session_->access(), statements,
                                                             TransactionMode::Immediate);
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ(rows->rows, (std::vector<std::vector<SqlValue>>{{SqlValue::integer(1)}}));
  ASSERT_EQ(outbox().size(), commits + 1);
  EXPECT_EQ(outbox().back().recipe().statements().front(), statement("BEGIN IMMEDIATE"));
  // Inspection reads the schema inside a bracket of its own and leaves nothing.
  auto inspection = session_->wal() ? metadata_preparation_metadata_wal(session_->connection(), session_->access(),
                                                                        "SELECT id, v FROM t")
                                    : metadata_preparation_metadata_rollback(session_->connection(),
                                                                             session_->access(), "SELECT id, v FROM t");
  ASSERT_THAT(inspection, IsOk());
  EXPECT_EQ(inspection->columns.columns, (std::vector<std::string>{"id", "v"}));
  EXPECT_FALSE(session_->access()->capture()->bracket_active());
  EXPECT_EQ(outbox().size(), commits + 1);
}

// An owner form whose jobs run on a thread of their own, one per job, so that the
// statement's thread alone meets the failed allocations of a sweep: the branch's own
// failed allocations are swept elsewhere.
class JobThreadOwner final : public branch::BranchOwner {
 public:
  explicit JobThreadOwner(std::unique_ptr<branch::LocalBranch> branch) : branch_(std::move(branch)) {}
  base::Result<> run_branch_job(std::move_only_function<void(branch::LocalBranch&)> job) override {
    bool panicked = false;
    std::thread worker([&] {
      try {
        job(*branch_);
      } catch (...) {
        panicked = true;
      }
    });
    worker.join();
    if (panicked) return base::fail(base::ErrorKind::InternalFailure, "local owner operation panicked");
    return {};
  }
  branch::LocalBranch& branch() { return *branch_; }

 private:
  std::unique_ptr<branch::LocalBranch> branch_;
};

class CapturedExecutionOutOfMemoryTest : public CapturedExecutionSqliteTest {
 protected:
  branch::BranchAccess session_access() override {
    branch::BranchAccess held = fixture_.open_access();
    owner_ = std::make_shared<JobThreadOwner>(held.release());
    return branch::BranchAccess::owned(owner_);
  }
  std::size_t outbox_size() {
    auto commits = branch::branch_outbox_commits(owner_->branch());
    EXPECT_TRUE(commits.has_value());
    return commits ? commits->size() : 0;
  }
  std::int64_t row_count() {
    auto rows = session_->run("SELECT count(*) FROM t");
    EXPECT_THAT(rows, IsOk());
    if (!rows || rows->rows.size() != 1 || rows->rows[0].size() != 1) return -1;
    const auto* count = std::get_if<std::int64_t>(&rows->rows[0][0].value);
    return count != nullptr ? *count : -1;
  }

  std::shared_ptr<JobThreadOwner> owner_;
};

// The profile trace callback: the statement's step has ended.
int disarm_at_step_end(unsigned, void* fault, void*, void*) {
  auto& armed = *static_cast<std::optional<quorvel::testing::FailingAllocation>*>(fault);
  if (armed) armed->disarm();
  return 0;
}

// Every allocation the file layer makes on the statement's thread while SQLite commits
// an INSERT (armed from the commit hook, disarmed when the step ends) fails once in
// turn. Each run either commits the row or fails with the runtime's out-of-memory
// error having committed nothing; either way the capture stays usable, so the next
// INSERT on the same connection commits.
TEST_P(CapturedExecutionOutOfMemoryTest, FailedAllocationWhileCommittingIsThatStatementsOutOfMemory) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "no allocation faults in this build";
  std::optional<quorvel::testing::FailingAllocation> fault;
  std::uint64_t nth = 0;
  ASSERT_THAT(sqlite_connection_set_application_commit_hook(session_->connection(), [&] {
                if (nth != 0) fault.emplace(nth);
                return false;
              }),
              IsOk());
  ASSERT_EQ(sqlite3_trace_v2(session_->connection().handle(), SQLITE_TRACE_PROFILE, disarm_at_step_end, &fault),
            SQLITE_OK);
  const values::SqlBindings large = values::SqlBindings::positional({SqlValue::blob(base::Bytes(200000, 7))});
  std::size_t failures = 0;
  for (nth = 1;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    const std::size_t commits = outbox_size();
    const std::int64_t rows = row_count();
    auto inserted = session_->run("INSERT INTO t(v) VALUES (?)", large);
    const bool fired = fault.has_value() && fault->fired();
    fault.reset();
    if (!fired) {
      EXPECT_THAT(inserted, IsOk());
      break;
    }
    if (inserted) {
      EXPECT_EQ(outbox_size(), commits + 1);
      EXPECT_EQ(row_count(), rows + 1);
    } else {
      ++failures;
      EXPECT_THAT(inserted, FailsWith(base::ErrorKind::InternalFailure, std::string(base::kOutOfMemoryMessage)));
      EXPECT_EQ(outbox_size(), commits);
      EXPECT_EQ(row_count(), rows);
    }
    EXPECT_FALSE(session_->access()->capture()->bracket_active());
    EXPECT_EQ(session_->connection().statement().context_change_reason, std::nullopt);
    const std::uint64_t armed = std::exchange(nth, 0);
    ASSERT_THAT(session_->run("INSERT INTO t(v) VALUES ('next')"), IsOk());
    nth = armed;
    EXPECT_EQ(outbox_size(), commits + (inserted ? 2 : 1));
  }
  EXPECT_GT(failures, 0u);
}

// An owner form whose jobs run on a thread of their own, where, while armed, the
// Nth allocation of the first job that reaches it fails once: the branch's own
// failed allocations, such as those of a local commit being prepared.
class FailingJobOwner final : public branch::BranchOwner {
 public:
  explicit FailingJobOwner(std::unique_ptr<branch::LocalBranch> branch) : branch_(std::move(branch)) {}
  base::Result<> run_branch_job(std::move_only_function<void(branch::LocalBranch&)> job) override {
    bool panicked = false;
    std::thread worker([&] {
      std::optional<quorvel::testing::FailingAllocation> fault;
      if (nth_ != 0 && !fired_) fault.emplace(nth_);
      try {
        job(*branch_);
      } catch (...) {
        panicked = true;
      }
      if (fault && fault->fired()) fired_ = true;
    });
    worker.join();
    if (panicked) return base::fail(base::ErrorKind::InternalFailure, "local owner operation panicked");
    return {};
  }
  branch::LocalBranch& branch() { return *branch_; }
  void arm(std::uint64_t nth) {
    nth_ = nth;
    fired_ = false;
  }
  void disarm() { nth_ = 0; }
  bool fired() const { return fired_; }

 private:
  std::unique_ptr<branch::LocalBranch> branch_;
  std::uint64_t nth_ = 0;
  bool fired_ = false;
};

class CapturedExecutionCommitOutOfMemoryTest : public CapturedExecutionSqliteTest {
 protected:
  branch::BranchAccess session_access() override {
    branch::BranchAccess held = fixture_.open_access();
    owner_ = std::make_shared<FailingJobOwner>(held.release());
    return branch::BranchAccess::owned(owner_);
  }
  std::vector<values::LocalCommit> commits() {
    auto listed = branch::branch_outbox_commits(owner_->branch());
    EXPECT_TRUE(listed.has_value());
    if (!listed) return {};
    return std::vector<values::LocalCommit>(listed->begin(), listed->end());
  }

  std::shared_ptr<FailingJobOwner> owner_;
};

// Every allocation of the branch jobs of an INSERT fails once in turn. Those that
// the branch answers as out of memory (while the local commit is prepared) are
// looked at; the others are panics of the owner's, skipped here. Each INSERT that runs
// out of memory committed nothing and leaves its connection's context as it was:
// the connection records no context-change reason, and the next INSERT's local
// commit carries a replayable recipe (no context reason), so a later rebase
// replays it instead of quarantining it.
TEST_P(CapturedExecutionCommitOutOfMemoryTest, AFailedLocalCommitLeavesTheConnectionReplayable) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "no allocation faults in this build";
  std::size_t failures = 0;
  for (std::uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    const std::size_t before = commits().size();
    owner_->arm(nth);
    auto inserted = session_->run("INSERT INTO t(v) VALUES ('swept')");
    owner_->disarm();
    if (!owner_->fired()) {
      EXPECT_THAT(inserted, IsOk());
      break;
    }
    // A job that failed outside the part the branch answers as out of memory is
    // a panic of the owner's, which this sweep does not look at.
    if (!inserted && inserted.error().message != base::kOutOfMemoryMessage) continue;
    if (inserted) {
      EXPECT_EQ(commits().size(), before + 1);
    } else {
      ++failures;
      EXPECT_EQ(commits().size(), before);
    }
    EXPECT_FALSE(session_->access()->capture()->bracket_active());
    EXPECT_EQ(session_->connection().statement().context_change_reason, std::nullopt);
    ASSERT_THAT(session_->run("INSERT INTO t(v) VALUES ('next')"), IsOk());
    const std::vector<values::LocalCommit> after = commits();
    ASSERT_EQ(after.size(), before + (inserted ? 2 : 1));
    EXPECT_EQ(after.back().recipe().context(), std::nullopt);
  }
  EXPECT_GT(failures, 0u);
}

// The WAL profile only: the rollback profile's commit job allocates before the
// local commit is prepared, so a failed allocation there is an owner panic, and
// one in the group write leaves the store ahead of the branch's memory.
INSTANTIATE_TEST_SUITE_P(Profiles, CapturedExecutionCommitOutOfMemoryTest,
                         ::testing::Values(EngineProfile::WalExclusiveV1),
                         [](const auto&) { return std::string("wal"); });

INSTANTIATE_TEST_SUITE_P(Profiles, CapturedExecutionOutOfMemoryTest,
                         ::testing::Values(EngineProfile::WalExclusiveV1, EngineProfile::RollbackV1),
                         [](const auto& info) {
                           return info.param == EngineProfile::WalExclusiveV1 ? std::string("wal")
                                                                              : std::string("rollback");
                         });

INSTANTIATE_TEST_SUITE_P(Profiles, CapturedExecutionSqliteTest,
                         ::testing::Values(EngineProfile::WalExclusiveV1, EngineProfile::RollbackV1),
                         [](const auto& info) {
                           return info.param == EngineProfile::WalExclusiveV1 ? std::string("wal")
                                                                              : std::string("rollback");
                         });

}  // namespace
}  // namespace quorvel::sqlite
