// The Transaction exports and their state machine, for Transactions bound to a
// Database's own connection and to an explicit Connection: commit, rollback,
// release and state; a transaction SQLite ends on its own; the owner refused while
// a Transaction is active and free once it ended; analytical queries refused
// inside a Transaction; ownership and registration failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "application_abi/connection_exports_test_support.h"
#include "application_abi/handle_counter.h"
#include "sdk/database_ops.h"

namespace quorvel::application_abi::conn_tx_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What execute and query answer once the Transaction has ended, whether by commit or by SQLite.
const CallResult kFinished =
    invalid_state_result("transaction is already finished or released", "Begin a new transaction and retry.");
// What statement inspection answers on an ended Transaction. The test below gets it after an
// ordinary commit too, where execute and query give kFinished.
const CallResult kEndedBySqlite =
    invalid_state_result("SQLite has ended the transaction", "Begin a new transaction and retry.");
// Repeating the call that ended a Transaction succeeds; asking for the opposite does not. This is
// the answer to a rollback after a commit.
const CallResult kAlreadyCommitted = invalid_state_result(
    "transaction was already committed", "Begin a new transaction instead of rolling back this one.");
// The answer to a commit after a rollback, or after SQLite ended the transaction itself: the
// caller must not believe that its writes were kept.
const CallResult kEndedWithoutCommit = invalid_state_result(
    "transaction has already ended without a successful commit", "Begin a new transaction instead of committing this one.");
// Answers a released handle, one that was never given out, and a handle that belongs to another
// family.
const CallResult kInvalidHandle = live_handle_result("transaction handle is invalid or released");

// The test parameter: which kind of handle the Transaction is begun on.
enum class Owner { Database, Connection };

// The library's messages begin with this word, so one expected text serves both owners.
std::string owner_word(Owner owner) { return owner == Owner::Database ? "database" : "connection"; }

// Runs each test once per owner. The helpers branch on the parameter and the test bodies mostly do
// not, so both owners are held to the same rules. A Connection owner is opened on the same
// Database, which exists in both cases.
class TransactionExportsTest : public ::testing::TestWithParam<Owner> {
 protected:
  void SetUp() override {
    if (GetParam() == Owner::Connection) {
      connection_ = database_.connect();
      ASSERT_NE(connection_, 0u);
    }
    // Created through the owner, outside a Transaction, so the table is committed before a test
    // begins one and survives its rollback.
    ASSERT_EQ(owner_execute("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)"), kOk);
  }

  // ---- The owner's own statements ----

  CallResult owner_execute(std::string_view sql) {
    // The Database goes through its own helper, while a Connection needs the export called
    // directly; both end in a CallResult that tests can compare.
    if (GetParam() == Owner::Database) return database_.execute(sql);
    QuorvelExecuteResultV1 result{};
    const Sql text(sql);
    return run([&](auto* e) {
      return quorvel_connection_execute_v1(connection_, text.data, text.length, nullptr, &result, sizeof result, e);
    });
  }

  // Reads through the owner and not through a Transaction, so it shows what was really committed.
  // While a Transaction is active the owner refuses such a query, and the inner check then fails
  // the test.
  std::vector<std::int64_t> owner_integers(std::string_view sql, std::uint32_t engine = QUORVEL_QUERY_SQLITE_V1) {
    if (GetParam() == Owner::Database) return database_.integers(sql, engine);
    std::uint64_t rows = 0;
    const Sql text(sql);
    EXPECT_EQ(run([&](auto* e) {
                return quorvel_connection_query_with_engine_v1(connection_, text.data, text.length, nullptr, engine,
                                                               &rows, e);
              }),
              kOk);
    // A rows handle of 0 means that the query failed, which is already recorded above; an empty
    // vector avoids taking rows that do not exist.
    return rows == 0 ? std::vector<std::int64_t>{} : first_column_integers(take_rows(rows));
  }

  // The refusal expected for the owner's own operations between a begin and the end of that
  // Transaction.
  CallResult owner_active_transaction() const {
    return invalid_state_result(owner_word(GetParam()) + " has an active transaction",
                                "Finish or release the transaction before this operation.");
  }

  // The owner entry's active-transaction slot.
  ActiveTransactionSlot owner_slot() {
    // The slot is copied out while the entry is locked, since the exports change it under the same
    // lock.
    if (GetParam() == Owner::Database) {
      auto locked = lock_entry(database_.entry());
      EXPECT_TRUE(locked.has_value());
      // If the lock cannot be had, the fallback claims an active Transaction with the highest
      // handle value, so neither a check for a free owner nor one for a given handle can pass by
      // accident.
      return locked ? (*locked)->active_transaction : ActiveTransactionSlot{true, ~0ull};
    }
    auto entry = connection_registry_lookup(connection_);
    EXPECT_TRUE(entry.has_value());
    auto locked = lock_entry(*entry);
    EXPECT_TRUE(locked.has_value());
    return locked ? (*locked)->active_transaction : ActiveTransactionSlot{true, ~0ull};
  }

  // Overwrites the owner's record without touching SQLite, which lets a test make the two
  // disagree.
  void set_owner_slot(ActiveTransactionSlot slot) {
    if (GetParam() == Owner::Database) {
      auto locked = lock_entry(database_.entry());
      ASSERT_TRUE(locked.has_value());
      (*locked)->active_transaction = slot;
      return;
    }
    auto entry = connection_registry_lookup(connection_);
    ASSERT_TRUE(entry.has_value());
    auto locked = lock_entry(*entry);
    ASSERT_TRUE(locked.has_value());
    (*locked)->active_transaction = slot;
  }

  // Whether SQLite holds a transaction on the owner's connection.
  bool sqlite_in_transaction() {
    if (GetParam() == Owner::Database) {
      auto locked = lock_entry(database_.entry());
      EXPECT_TRUE(locked.has_value());
      auto open = sdk::database_transaction_state(*(*locked)->database);
      EXPECT_TRUE(open.has_value());
      // An unreadable state counts as open, so a check that expects no transaction cannot pass on
      // it.
      return open.value_or(true);
    }
    // A Connection reports its state through the public status export, so no registry entry is
    // needed here.
    QuorvelConnectionStatusV1 status{};
    EXPECT_EQ(run([&](auto* e) { return quorvel_connection_status_v1(connection_, &status, sizeof status, e); }), kOk);
    return status.in_transaction == 1;
  }

  // ---- Transactions ----

  std::uint64_t begin(std::uint32_t mode = QUORVEL_TRANSACTION_DEFERRED_V1) {
    // Stays 0 when the begin fails, which is why tests assert a nonzero handle before they go on.
    std::uint64_t transaction = 0;
    if (GetParam() == Owner::Database) {
      EXPECT_EQ(database_.begin_transaction(mode, &transaction), kOk);
      return transaction;
    }
    EXPECT_EQ(run([&](auto* e) { return quorvel_connection_transaction_begin_v1(connection_, mode, &transaction, e); }),
              kOk);
    // The Connection's Transaction was begun by a direct export call, so database_ has to be told
    // about it here; the other branch goes through database_ itself.
    database_.remember_transaction(transaction);
    return transaction;
  }

  CallResult execute(std::uint64_t transaction, std::string_view sql, QuorvelExecuteResultV1* out = nullptr) {
    QuorvelExecuteResultV1 local;
    // Callers that only care about success or failure leave out null, and the result then goes
    // into the local record.
    QuorvelExecuteResultV1* result = out != nullptr ? out : &local;
    const Sql text(sql);
    return run([&](auto* e) {
      return quorvel_transaction_execute_v1(transaction, text.data, text.length, nullptr, result, sizeof *result, e);
    });
  }

  CallResult query(std::uint64_t transaction, std::string_view sql, std::vector<std::int64_t>* values,
                   std::uint32_t engine = QUORVEL_QUERY_SQLITE_V1) {
    // Starts nonzero, so the check in the failure branch proves that a refused query clears its
    // rows output.
    std::uint64_t rows = 77;
    const Sql text(sql);
    const CallResult result = run([&](auto* e) {
      return quorvel_transaction_query_with_engine_v1(transaction, text.data, text.length, nullptr, engine, &rows, e);
    });
    if (result == kOk) {
      // Tests pass null for values where they expect a refusal and have no rows to read.
      if (values != nullptr) *values = first_column_integers(take_rows(rows));
    } else {
      EXPECT_EQ(rows, 0u);
    }
    return result;
  }

  std::uint32_t state(std::uint64_t transaction) {
    // The export writes 1 for an open Transaction and 0 for an ended one; 9 is neither, so a
    // missing write shows. Because the helper expects success, tests call the export directly
    // where the handle is dead or the owner is poisoned.
    std::uint32_t open = 9;
    EXPECT_EQ(run([&](auto* e) { return quorvel_transaction_state_v1(transaction, &open, e); }), kOk);
    return open;
  }

  CallResult commit(std::uint64_t transaction) {
    return run([&](auto* e) { return quorvel_transaction_commit_v1(transaction, e); });
  }
  CallResult rollback(std::uint64_t transaction) {
    return run([&](auto* e) { return quorvel_transaction_rollback_v1(transaction, e); });
  }
  CallResult release(std::uint64_t transaction) {
    return run([&](auto* e) { return quorvel_transaction_release_v1(transaction, e); });
  }
  CallResult statement_kind(std::uint64_t transaction, std::string_view sql, std::uint32_t* kind) {
    const Sql text(sql);
    return run([&](auto* e) { return quorvel_transaction_statement_kind_v1(transaction, text.data, text.length, kind, e); });
  }

  std::int64_t row_count() {
    const std::vector<std::int64_t> count = owner_integers("SELECT count(*) FROM t");
    // Anything but a single row gives -1, which no real count can equal.
    return count.size() == 1 ? count[0] : -1;
  }

  AbiDatabase database_;
  // Stays 0 when the Database is the owner.
  std::uint64_t connection_ = 0;
};

// Names the instances in words, so a failure report says which owner was being tested.
INSTANTIATE_TEST_SUITE_P(Owners, TransactionExportsTest, ::testing::Values(Owner::Database, Owner::Connection),
                         [](const auto& info) { return info.param == Owner::Database ? "Database" : "Connection"; });

TEST_P(TransactionExportsTest, CommitPublishesTheWritesAndFreesTheOwner) {
  const std::uint64_t transaction = begin(QUORVEL_TRANSACTION_IMMEDIATE_V1);
  ASSERT_NE(transaction, 0u);
  // The owner records the handle itself, not merely that something is active; later calls on the
  // Transaction are checked against it.
  EXPECT_EQ(owner_slot().transaction, transaction);

  QuorvelExecuteResultV1 result;
  // Filled with a pattern first, so the values checked below must have been written by the call.
  std::memset(&result, 0xEE, sizeof result);
  ASSERT_EQ(execute(transaction, "INSERT INTO t(name) VALUES ('a')", &result), kOk);
  EXPECT_EQ(result.struct_size, 24u);
  EXPECT_EQ(result.changes, 1u);
  EXPECT_EQ(result.has_last_insert_rowid, 1u);
  // The table is empty, so SQLite gives its first row the id 1.
  EXPECT_EQ(result.last_insert_rowid, 1);
  std::vector<std::int64_t> values;
  // Runs inside the Transaction, so it sees the row before it is committed.
  ASSERT_EQ(query(transaction, "SELECT count(*) FROM t", &values), kOk);
  EXPECT_THAT(values, ElementsAre(1));
  EXPECT_EQ(state(transaction), 1u);

  // The owner's own statements wait for the Transaction.
  EXPECT_EQ(owner_execute("INSERT INTO t(name) VALUES ('owner')"), owner_active_transaction());

  ASSERT_EQ(commit(transaction), kOk);
  EXPECT_EQ(state(transaction), 0u);
  EXPECT_FALSE(owner_slot().active);
  // Free again before the Transaction's handle is released.
  EXPECT_EQ(owner_execute("INSERT INTO t(name) VALUES ('owner')"), kOk);

  // A second commit is accepted as already done, which lets a caller repeat it; the rollback after
  // it is refused, since the writes can no longer be taken back.
  EXPECT_EQ(commit(transaction), kOk);
  EXPECT_EQ(rollback(transaction), kAlreadyCommitted);
  EXPECT_EQ(execute(transaction, "INSERT INTO t(name) VALUES ('late')"), kFinished);
  EXPECT_EQ(query(transaction, "SELECT 1", nullptr), kFinished);
  // Preset to 7, so the 0 below shows that a refused inspection clears its output.
  std::uint32_t kind = 7;
  EXPECT_EQ(statement_kind(transaction, "SELECT 1", &kind), kEndedBySqlite);
  EXPECT_EQ(kind, 0u);

  // Releasing a committed Transaction runs nothing: both rows stay.
  EXPECT_EQ(release(transaction), kOk);
  // The two rows are 'a' from the Transaction and the owner's insert made after the commit. The
  // owner's earlier attempt was refused and 'late' never ran.
  EXPECT_EQ(row_count(), 2);
  // The first release dropped the handle, so unlike a repeated commit a repeated release is an
  // error.
  EXPECT_EQ(release(transaction), kInvalidHandle);
  EXPECT_EQ(commit(transaction), kInvalidHandle);
  std::uint32_t open = 9;
  EXPECT_EQ(run([&](auto* e) { return quorvel_transaction_state_v1(transaction, &open, e); }), kInvalidHandle);
  EXPECT_EQ(open, 0u);
}

TEST_P(TransactionExportsTest, RollbackDiscardsTheWrites) {
  const std::uint64_t transaction = begin();
  ASSERT_NE(transaction, 0u);
  ASSERT_EQ(execute(transaction, "INSERT INTO t(name) VALUES ('a')"), kOk);
  // The rollback frees the owner at once, as a commit does, without waiting for the release.
  ASSERT_EQ(rollback(transaction), kOk);
  EXPECT_EQ(state(transaction), 0u);
  EXPECT_FALSE(owner_slot().active);
  EXPECT_EQ(row_count(), 0);
  // Rolling back again changes nothing and succeeds, while a commit now would promise writes that
  // are gone.
  EXPECT_EQ(rollback(transaction), kOk);
  EXPECT_EQ(commit(transaction), kEndedWithoutCommit);
  EXPECT_EQ(release(transaction), kOk);
}

TEST_P(TransactionExportsTest, ReleasingAnActiveTransactionRollsItBack) {
  const std::uint64_t transaction = begin();
  ASSERT_NE(transaction, 0u);
  ASSERT_EQ(execute(transaction, "INSERT INTO t(name) VALUES ('a')"), kOk);
  // Release is the way out for a caller that never decided: it succeeds, and the pending write is
  // discarded rather than committed.
  ASSERT_EQ(release(transaction), kOk);
  EXPECT_FALSE(owner_slot().active);
  // Asks SQLite as well as the slot, because an owner marked free over a transaction still open
  // would carry the lost write into its next statements.
  EXPECT_FALSE(sqlite_in_transaction());
  EXPECT_EQ(row_count(), 0);
  EXPECT_EQ(release(transaction), kInvalidHandle);
}

// A statement whose failure makes SQLite roll the whole transaction back: the
// recheck after it sees no open transaction, ends the Transaction and frees the
// owner before anyone asks.
TEST_P(TransactionExportsTest, RecheckNoticesATransactionThatSqliteEnded) {
  const std::uint64_t transaction = begin();
  ASSERT_NE(transaction, 0u);
  ASSERT_EQ(execute(transaction, "INSERT INTO t(id, name) VALUES (1, 'a')"), kOk);
  // Id 1 is taken, so the insert breaks the primary key. OR ROLLBACK makes SQLite end the whole
  // transaction; a plain INSERT would undo only its own statement and leave the transaction open.
  const CallResult failed = execute(transaction, "INSERT OR ROLLBACK INTO t(id, name) VALUES (1, 'again')");
  EXPECT_EQ(failed.code, "sqlite_constraint") << failed;

  // Checked before any further call on the Transaction, so the failed execute itself must have
  // freed the slot.
  EXPECT_FALSE(owner_slot().active);
  EXPECT_FALSE(sqlite_in_transaction());
  EXPECT_EQ(owner_execute("INSERT INTO t(id, name) VALUES (2, 'owner')"), kOk);
  EXPECT_EQ(state(transaction), 0u);
  EXPECT_EQ(commit(transaction), kEndedWithoutCommit);
  // Nothing is left to undo, so the rollback that a caller's error path would normally issue
  // succeeds.
  EXPECT_EQ(rollback(transaction), kOk);
  EXPECT_EQ(execute(transaction, "INSERT INTO t(name) VALUES ('late')"), kFinished);
  // The first insert went with the transaction.
  EXPECT_THAT(owner_integers("SELECT id FROM t ORDER BY id"), ElementsAre(2));
  EXPECT_EQ(release(transaction), kOk);
}

// DuckDB reads the committed state through readers of its own: inside a
// Transaction it would miss the Transaction's own writes, so it is refused and the
// Transaction stays as it was.
TEST_P(TransactionExportsTest, AnalyticalQueriesAreRefusedInsideATransaction) {
  const std::uint64_t transaction = begin();
  ASSERT_NE(transaction, 0u);
  ASSERT_EQ(execute(transaction, "INSERT INTO t(name) VALUES ('a')"), kOk);
  // The same query is run with SQLite a few lines on and succeeds, so it is the engine that is
  // refused and not the statement.
  EXPECT_EQ(query(transaction, "SELECT count(*) FROM t", nullptr, QUORVEL_QUERY_DUCKDB_V1),
            invalid_state_result("analytical queries cannot run inside a transaction",
                                 "Commit or roll back the transaction, then run the analytical query."));
  // A refusal must not end the Transaction: it is still open, and the write made before it can be
  // read and committed.
  EXPECT_EQ(state(transaction), 1u);
  std::vector<std::int64_t> values;
  ASSERT_EQ(query(transaction, "SELECT count(*) FROM t", &values), kOk);
  EXPECT_THAT(values, ElementsAre(1));
  ASSERT_EQ(commit(transaction), kOk);
  // Once committed, DuckDB sees the write.
  EXPECT_THAT(owner_integers("SELECT count(*) FROM t", QUORVEL_QUERY_DUCKDB_V1), ElementsAre(1));
  EXPECT_EQ(release(transaction), kOk);
}

TEST_P(TransactionExportsTest, StatementInspectionInsideATransaction) {
  const std::uint64_t transaction = begin();
  ASSERT_NE(transaction, 0u);
  // One parameter and two result columns, which the inspections below report as a count of 1 and
  // the names id and name.
  const Sql select("SELECT id, name FROM t WHERE id = ?1");
  std::uint32_t kind = 0;
  std::uint32_t count = 0;
  std::uint64_t columns = 0;
  ASSERT_EQ(run([&](auto* e) {
              return quorvel_transaction_statement_info_v1(transaction, select.data, select.length, &kind, &count, e);
            }),
            kOk);
  EXPECT_EQ(kind, QUORVEL_STATEMENT_READ_ONLY_V1);
  EXPECT_EQ(count, 1u);
  // The DELETE is only classified, not executed.
  ASSERT_EQ(statement_kind(transaction, "DELETE FROM t", &kind), kOk);
  EXPECT_EQ(kind, QUORVEL_STATEMENT_WRITE_V1);
  ASSERT_EQ(run([&](auto* e) {
              return quorvel_transaction_statement_metadata_v1(transaction, select.data, select.length, &kind, &count,
                                                               &columns, e);
            }),
            kOk);
  // The column names arrive as a rows handle with a header and no rows, read with the same helper
  // as a query's result.
  const sdk::SdkRows rows = take_rows(columns);
  EXPECT_THAT(column_names(rows), ElementsAre("id", "name"));
  EXPECT_THAT(rows.rows, IsEmpty());
  QuorvelStatementAdmissionV1 admission{};
  const Sql pragma("PRAGMA cache_size = 10");
  ASSERT_EQ(run([&](auto* e) {
              return quorvel_transaction_statement_admission_v1(transaction, pragma.data, pragma.length, &admission,
                                                                sizeof admission, e);
            }),
            kOk);
  const QuorvelStatementAdmissionV1 expected{16, 2, 2, 0};
  // Compares the whole record at once, so no field can change unnoticed.
  EXPECT_EQ(std::memcmp(&admission, &expected, sizeof admission), 0);

  // An info call with one output missing clears the other and fails.
  count = 5;
  EXPECT_EQ(run([&](auto* e) {
              return quorvel_transaction_statement_info_v1(transaction, select.data, select.length, nullptr, &count, e);
            }),
            invalid_argument_result("statement metadata output is null",
                                    "Pass writable statement kind and parameter-count outputs."));
  EXPECT_EQ(count, 0u);
  // Inspection runs no statement: the Transaction is still the owner's.
  EXPECT_EQ(state(transaction), 1u);
  EXPECT_EQ(release(transaction), kOk);
}

// Nearly all the cases on outputs, engine and SQL pass handle 0, which is itself an error. Getting
// the other error therefore shows that the handle is looked at last.
TEST_P(TransactionExportsTest, ArgumentsAreCheckedInOrder) {
  const Sql sql("SELECT 1");
  QuorvelExecuteResultV1 result{};
  QuorvelStatementAdmissionV1 admission{};
  std::uint64_t rows = 0;
  std::uint32_t value = 0;
  const std::string wrong_size = "Use the matching Application ABI header and retry.";
  // One refused call with the exact answer it must give; the name appears in the failure report.
  struct Case {
    const char* name;
    std::function<std::uint32_t(QuorvelErrorV1*)> call;
    CallResult expected;
  };
  // The wrong sizes miss by one: 23 for an execute result of 24 bytes, and 17 where the admission
  // record takes 16. So the size must match exactly, and a larger one is refused like a smaller
  // one.
  const std::vector<Case> cases = {
      {"execute size",
       [&](auto* e) { return quorvel_transaction_execute_v1(0, sql.data, sql.length, nullptr, &result, 23, e); },
       invalid_argument_result("execute result output has the wrong structure size", wrong_size)},
      {"admission null",
       [&](auto* e) { return quorvel_transaction_statement_admission_v1(0, sql.data, sql.length, nullptr, 16, e); },
       invalid_argument_result("statement admission output is null", "Pass a writable output structure and retry.")},
      {"admission size",
       [&](auto* e) { return quorvel_transaction_statement_admission_v1(0, sql.data, sql.length, &admission, 17, e); },
       invalid_argument_result("statement admission output has the wrong structure size", wrong_size)},
      {"rows null", [&](auto* e) { return quorvel_transaction_query_v1(0, sql.data, sql.length, nullptr, nullptr, e); },
       invalid_argument_result("rows output is null", "Pass a writable rows output and retry.")},
      {"engine 2",
       [&](auto* e) {
         return quorvel_transaction_query_with_engine_v1(0, sql.data, sql.length, nullptr, 2, &rows, e);
       },
       invalid_argument_result("query engine is unknown",
                               "Select QUORVEL_QUERY_SQLITE_V1 or QUORVEL_QUERY_DUCKDB_V1 and retry.")},
      {"SQL null", [&](auto* e) { return quorvel_transaction_query_v1(0, nullptr, 1, nullptr, &rows, e); },
       invalid_argument_result("SQL data is null for a nonempty slice", "Pass readable bytes and retry.")},
      {"state null", [&](auto* e) { return quorvel_transaction_state_v1(0, nullptr, e); },
       invalid_argument_result("transaction state output is null", "Pass a writable transaction state output.")},
      {"kind null", [&](auto* e) { return quorvel_transaction_statement_kind_v1(0, sql.data, sql.length, nullptr, e); },
       invalid_argument_result("statement kind output is null", "Pass a writable statement kind output.")},
      {"query handle 0", [&](auto* e) { return quorvel_transaction_query_v1(0, sql.data, sql.length, nullptr, &rows, e); },
       live_handle_result("transaction handle must be nonzero")},
      {"commit handle 0", [&](auto* e) { return quorvel_transaction_commit_v1(0, e); },
       live_handle_result("transaction handle must be nonzero")},
      {"rollback unknown", [&](auto* e) { return quorvel_transaction_rollback_v1(kUnknownHandle, e); }, kInvalidHandle},
      {"release unknown", [&](auto* e) { return quorvel_transaction_release_v1(kUnknownHandle, e); }, kInvalidHandle},
      {"state unknown", [&](auto* e) { return quorvel_transaction_state_v1(kUnknownHandle, &value, e); },
       kInvalidHandle},
      // Handles of one family name nothing in another.
      {"database handle",
       [&](auto* e) { return quorvel_transaction_query_v1(database_.handle(), sql.data, sql.length, nullptr, &rows, e); },
       kInvalidHandle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, because an earlier call may have cleared them.
    rows = 99;
    value = 99;
    EXPECT_EQ(run(c.call), c.expected);
  }
  // The rows output is cleared before the engine is looked at.
  rows = 99;
  // Index 4 is the "engine 2" case, counted from 0. A case inserted before it shifts the index;
  // the message check then fails instead of testing the wrong call.
  EXPECT_EQ(run(cases[4].call).message, "query engine is unknown");
  EXPECT_EQ(rows, 0u);
}

TEST_P(TransactionExportsTest, ModeZeroIsRefused) {
  // Nonzero at the start, to show that the refused begin writes 0 and leaves no handle that looks
  // usable.
  std::uint64_t transaction = 5;
  // Calls the begin directly, since the begin helper expects success.
  const CallResult result =
      GetParam() == Owner::Database
          ? database_.begin_transaction(0, &transaction)
          : run([&](auto* e) { return quorvel_connection_transaction_begin_v1(connection_, 0, &transaction, e); });
  EXPECT_EQ(result, invalid_argument_result("transaction mode is invalid",
                                            "Use deferred, immediate, or exclusive transaction mode."));
  EXPECT_EQ(transaction, 0u);
  EXPECT_FALSE(owner_slot().active);
}

// The owner must still name the Transaction; when it does not, the commit is an
// internal failure, and a release still drops the handle and leaves the owner to
// roll back what SQLite holds at its next operation.
TEST_P(TransactionExportsTest, OwnershipDisagreementIsAnInternalFailure) {
  const std::uint64_t transaction = begin();
  ASSERT_NE(transaction, 0u);
  ASSERT_EQ(execute(transaction, "INSERT INTO t(name) VALUES ('a')"), kOk);
  // Empties the owner's slot while SQLite keeps the transaction open and the handle stays
  // registered, so the two records contradict each other.
  set_owner_slot(ActiveTransactionSlot{});
  const CallResult disagreement = internal_failure_result(owner_word(GetParam()) + " transaction ownership disagrees");
  // A refused commit leaves the handle registered, so the execute and the release below meet the
  // same disagreement and not a dead handle.
  EXPECT_EQ(commit(transaction), disagreement);
  EXPECT_EQ(execute(transaction, "INSERT INTO t(name) VALUES ('b')"), disagreement);
  // The release reports the failure and drops the handle all the same, as the next call shows; a
  // caller must not retry it.
  EXPECT_EQ(release(transaction), disagreement);
  EXPECT_EQ(release(transaction), kInvalidHandle);
  // The owner's next statement first rolls the abandoned transaction back.
  EXPECT_TRUE(sqlite_in_transaction());
  EXPECT_EQ(owner_execute("INSERT INTO t(name) VALUES ('owner')"), kOk);
  EXPECT_FALSE(sqlite_in_transaction());
  // Only the owner's row is there: 'a' went with the abandoned transaction and 'b' was refused
  // before it ran.
  EXPECT_EQ(row_count(), 1);
}

TEST_P(TransactionExportsTest, PoisonedOwnerLockIsReported) {
  const std::uint64_t transaction = begin();
  ASSERT_NE(transaction, 0u);
  // Poisons the lock of the entry that owns the Transaction, which the Transaction's calls must
  // take to reach SQLite.
  if (GetParam() == Owner::Database) {
    poison_entry(database_.entry());
  } else {
    auto entry = connection_registry_lookup(connection_);
    ASSERT_TRUE(entry.has_value());
    poison_entry(*entry);
  }
  const CallResult poisoned = internal_failure_result(owner_word(GetParam()) + " lock is poisoned");
  EXPECT_EQ(commit(transaction), poisoned);
  EXPECT_EQ(rollback(transaction), poisoned);
  std::uint32_t open = 9;
  // Even reading the state needs the owner's lock. The output goes from 9 to 0 although the call
  // fails, so callers must look at the status before they trust a 0.
  EXPECT_EQ(run([&](auto* e) { return quorvel_transaction_state_v1(transaction, &open, e); }), poisoned);
  EXPECT_EQ(open, 0u);
  // Release reports that its rollback could not run, but gives the handle back
  // and frees the owner, so that the owner can still be closed.
  EXPECT_EQ(release(transaction), poisoned);
  // Now the handle is unknown, which is found out before the poisoned owner is reached.
  EXPECT_EQ(commit(transaction), kInvalidHandle);
  if (GetParam() == Owner::Connection) {
    EXPECT_EQ(run([&](auto* e) { return quorvel_connection_close_v1(connection_, e); }), kOk);
  }
}

// A begin whose registration fails rolls the SQLite transaction back and leaves
// the owner free.
TEST_P(TransactionExportsTest, FailedRegistrationRollsTheBeginBack) {
  // Saved first and put back right after the begin. No ASSERT stands between the two, since its
  // early return would leave the counter exhausted for whatever draws a handle next.
  const std::uint64_t next = application_handle_counter_for_testing();
  // At the maximum no handle can be drawn, so the begin fails when it registers the Transaction.
  set_application_handle_counter_for_testing(std::numeric_limits<std::uint64_t>::max());
  std::uint64_t transaction = 5;
  CallResult result;
  if (GetParam() == Owner::Database) {
    result = database_.begin_transaction(QUORVEL_TRANSACTION_IMMEDIATE_V1, &transaction);
  } else {
    result = run([&](auto* e) {
      return quorvel_connection_transaction_begin_v1(connection_, QUORVEL_TRANSACTION_IMMEDIATE_V1, &transaction, e);
    });
  }
  set_application_handle_counter_for_testing(next);
  EXPECT_EQ(result, internal_failure_result("transaction handle space is exhausted"));
  EXPECT_EQ(transaction, 0u);
  // The slot and SQLite are both checked: the caller got no handle, so it could never end a
  // transaction left open here.
  EXPECT_FALSE(owner_slot().active);
  EXPECT_FALSE(sqlite_in_transaction());
  // An owner left half inside a transaction would refuse this insert.
  EXPECT_EQ(owner_execute("INSERT INTO t(name) VALUES ('after')"), kOk);
}

}  // namespace
}  // namespace quorvel::application_abi::conn_tx_test
