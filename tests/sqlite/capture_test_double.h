// A test double of a capture and of its registered VFS context, for the tests of
// captured execution, managed transactions and metadata preparation on a plain
// SQLite connection (SQLite's default VFS).
//
// FakeCapture keeps the bracket state the way the real captures do (active flag,
// recorded statements with their outcome slots, rollback-only, signals) and logs
// every bracket operation as a short text, so a test can compare the exact order.
// A transaction counts as durable once SQLite's commit hook let it commit (the
// commit signal is set): that is when a real capture's log sync hands it to the
// branch. Each durable transaction ended with the commit verdict is kept as a
// `FakeCommit`. Any operation can be made to fail once, or to throw std::bad_alloc once.
//
// FakeVfsAccess stands for the registered VFS context: the stored callback error,
// the capture-fault flag, the sparse prefetch hooks. `install_capture_fail_function`
// registers an SQL function through which a statement stores a callback error while
// SQLite steps it, as a failing VFS callback would.
//
// Used on the test's thread only (the connection's owner).
#pragma once

#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "capture/bracket_verdict.h"
#include "capture/capture_bracket.h"
#include "sqlite/captured_execution.h"
#include "sqlite/sqlite_connection.h"
#include "sqlite3.h"

namespace quorvel::sqlite::testing_support {

using Outcome = std::optional<values::StatementPredicate>;

struct FakeCommit {
  std::vector<capture::CapturedStatement> statements;
  std::vector<Outcome> outcomes;  // the committing statement's slot stays empty
  std::optional<std::string> context;
  std::vector<std::string> settings;
};

class FakeCapture : public capture::CaptureBracket {
 public:
  bool bracket_active() const override { return active_; }
  bool durable_commit_seen() const override {
    if (active_ && commit_signal_ && commit_signal_->load()) durable_ = true;
    return durable_;
  }
  base::Result<> arm_replay_transaction_id(std::string transaction_id) override {
    log_.push_back("arm " + transaction_id);
    return take_failure("arm");
  }
  base::Result<> begin_transaction_bracket() override {
    log_.push_back("begin");
    QV_TRY(take_failure("begin"));
    if (active_) return base::fail(base::ErrorKind::ContractViolation, "a transaction bracket is already active");
    reset();
    active_ = true;
    return {};
  }
  base::Result<> record_statement(capture::CapturedStatement statement) override {
    log_.push_back("record " + statement.sql);
    QV_TRY(take_failure("record"));
    QV_TRY(require_active());
    statements_.push_back(std::move(statement));
    return {};
  }
  base::Result<> record_checked_statement(capture::CapturedStatement statement,
                                          std::optional<std::string> context) override {
    return record_checked_statement(std::move(statement), std::move(context), {});
  }
  base::Result<> record_checked_statement(capture::CapturedStatement statement, std::optional<std::string> context,
                                          std::vector<std::string> settings) override {
    log_.push_back("record_checked " + statement.sql);
    QV_TRY(take_failure("record_checked"));
    QV_TRY(require_active());
    if (!outcomes_.empty() && !outcomes_.back()) {
      return base::fail(base::ErrorKind::ContractViolation, "preceding statement is incomplete");
    }
    if (outcomes_.empty()) settings_ = std::move(settings);
    if (!context_) context_ = std::move(context);
    statements_.push_back(std::move(statement));
    outcomes_.push_back(std::nullopt);
    return {};
  }
  base::Result<> complete_checked_statement(values::StatementPredicate outcome) override {
    const auto* refused = std::get_if<values::StatementPredicate::NonReplayable>(&outcome.value);
    log_.push_back(refused == nullptr ? "complete observed" : "complete non_replayable: " + refused->reason);
    QV_TRY(take_failure("complete"));
    QV_TRY(require_active());
    if (outcomes_.empty()) return base::fail(base::ErrorKind::ContractViolation, "no checked statement is pending");
    if (outcomes_.back() || !values::checked_outcome_is_replayable(outcome)) {
      return base::fail(base::ErrorKind::ContractViolation, "invalid statement completion");
    }
    outcomes_.back() = std::move(outcome);
    return {};
  }
  void set_rollback_signal(capture::CaptureSignal signal) override { rollback_signal_ = std::move(signal); }
  void set_commit_signal(capture::CaptureSignal signal) override { commit_signal_ = std::move(signal); }
  void set_replay_prefix(bool replay_prefix) override { replay_prefix_ = replay_prefix; }
  base::Result<> drop_failed_statement(const capture::CapturedStatement& statement) override {
    log_.push_back("drop " + statement.sql);
    QV_TRY(take_failure("drop"));
    QV_TRY(require_active());
    if (statements_.empty() || !(statements_.back() == statement)) {
      return base::fail(base::ErrorKind::ContractViolation, "failed statement is not the latest recipe entry");
    }
    statements_.pop_back();
    if (!outcomes_.empty()) outcomes_.pop_back();
    return {};
  }
  base::Result<> mark_rollback_only() override {
    log_.push_back("mark_rollback_only");
    QV_TRY(take_failure("mark_rollback_only"));
    if (active_) rollback_only_ = true;
    return {};
  }
  base::Result<> end_bracket(bool committed) override {
    log_.push_back(committed ? "end commit" : "end rollback");
    QV_TRY(take_failure("end"));
    QV_TRY(require_active());
    // The verdict of the real captures; the fake never holds writes that did not
    // become durable.
    const bool durable = durable_commit_seen();
    const bool refused = rollback_only_ || (rollback_signal_ && rollback_signal_->load());
    const capture::BracketVerdict verdict = capture::bracket_verdict(
        {.committed = committed, .durable = durable, .refused = refused, .pending_write = false});
    if (committed && durable) commits_.push_back(FakeCommit{statements_, outcomes_, context_, settings_});
    reset();
    switch (verdict.refusal) {
      case capture::BracketRefusal::rollback_after_durable:
        return base::fail(base::ErrorKind::ContractViolation, "engine reported rollback after durable WAL commit");
      case capture::BracketRefusal::rollback_only_commit:
        return base::fail(base::ErrorKind::ContractViolation, capture::kRollbackOnlyCommitMessage);
      case capture::BracketRefusal::commit_without_durable:
        return base::fail(base::ErrorKind::ContractViolation, "engine reported commit without a valid WAL sync");
      case capture::BracketRefusal::none:
        break;
    }
    return {};
  }

  // Makes the next call of `operation` ("begin", "record_checked", "complete",
  // "drop", "mark_rollback_only", "end", ...) fail with `error`.
  void fail_next(const std::string& operation, base::RuntimeError error) { failures_[operation] = std::move(error); }
  // Makes the next `operation` throw std::bad_alloc once, after logging it and
  // before it changes anything: a failed allocation inside the capture.
  void throw_next(const std::string& operation) { throws_.insert(operation); }

  const std::vector<std::string>& log() const { return log_; }
  void clear_log() { log_.clear(); }
  bool rollback_only() const { return rollback_only_; }
  bool replay_prefix() const { return replay_prefix_; }
  const std::vector<capture::CapturedStatement>& statements() const { return statements_; }
  const std::vector<Outcome>& outcomes() const { return outcomes_; }
  const std::optional<std::string>& context() const { return context_; }
  const std::vector<std::string>& settings() const { return settings_; }
  const std::vector<FakeCommit>& commits() const { return commits_; }

 private:
  base::Result<> take_failure(const std::string& operation) {
    if (throws_.erase(operation) != 0) throw std::bad_alloc();
    auto found = failures_.find(operation);
    if (found == failures_.end()) return {};
    base::RuntimeError error = std::move(found->second);
    failures_.erase(found);
    return base::fail(std::move(error));
  }
  base::Result<> require_active() const {
    if (!active_) return base::fail(base::ErrorKind::ContractViolation, "SQLite file traffic occurred outside a transaction");
    return {};
  }
  void reset() {
    active_ = false;
    rollback_only_ = false;
    durable_ = false;
    replay_prefix_ = false;
    statements_.clear();
    outcomes_.clear();
    context_.reset();
    settings_.clear();
    rollback_signal_.reset();
    commit_signal_.reset();
  }

  bool active_ = false;
  bool rollback_only_ = false;
  mutable bool durable_ = false;
  bool replay_prefix_ = false;
  std::vector<capture::CapturedStatement> statements_;
  std::vector<Outcome> outcomes_;
  std::optional<std::string> context_;
  std::vector<std::string> settings_;
  capture::CaptureSignal rollback_signal_;
  capture::CaptureSignal commit_signal_;
  std::vector<FakeCommit> commits_;
  std::vector<std::string> log_;
  std::map<std::string, base::RuntimeError> failures_;
  std::set<std::string> throws_;
};

class FakeVfsAccess : public CaptureVfsAccess {
 public:
  capture::CaptureBracket* capture() override { return lost_capture ? nullptr : &fake; }
  bool capture_rollback_only() const override { return fake.rollback_only(); }
  bool prefetch_available() const override { return prefetch; }
  std::optional<base::RuntimeError> take_capture_error() override {
    fault = false;
    return std::exchange(stored_error, std::nullopt);
  }
  bool capture_fault() const override { return fault; }
  base::Result<> notify_sparse_reader(bool wrote) override {
    notifications.push_back(wrote);
    if (notify_failure) return base::fail(*notify_failure);
    return {};
  }
  void clear_capture_error() override {
    stored_error.reset();
    fault = false;
  }
  base::Result<> bind_prefetch_statement(StatementPrefetchRecord record) override {
    prefetch_records.push_back(std::move(record));
    return {};
  }

  // What a failing VFS callback does: the first error is kept, the fault flag added.
  void store(base::RuntimeError error, bool faulted) {
    if (!stored_error) stored_error = std::move(error);
    if (faulted) fault = true;
  }

  FakeCapture fake;
  bool lost_capture = false;
  bool prefetch = false;
  std::optional<base::RuntimeError> notify_failure;
  std::vector<bool> notifications;
  std::vector<StatementPrefetchRecord> prefetch_records;
  std::optional<base::RuntimeError> stored_error;
  bool fault = false;
};

// capture_fail(message, faulted, fail_statement): stores storage_unavailable
// `message` in the access as a failing VFS callback would; with `fail_statement`
// the SQL function also fails, so SQLite's step fails too.
inline void install_capture_fail_function(SqliteConnection& connection, FakeVfsAccess& access) {
  auto function = [](sqlite3_context* context, int, sqlite3_value** argv) {
    auto* target = static_cast<FakeVfsAccess*>(sqlite3_user_data(context));
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    target->store(base::make_error(base::ErrorKind::StorageUnavailable, text == nullptr ? "" : text),
                  sqlite3_value_int(argv[1]) != 0);
    if (sqlite3_value_int(argv[2]) != 0) {
      sqlite3_result_error(context, "capture callback failed", -1);
    } else {
      sqlite3_result_int(context, 1);
    }
  };
  ASSERT_EQ(sqlite3_create_function(connection.handle(), "capture_fail", 3, SQLITE_UTF8, &access, function,
                                    nullptr, nullptr),
            SQLITE_OK);
}

}  // namespace quorvel::sqlite::testing_support
