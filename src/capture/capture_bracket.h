// CaptureBracket is the one interface through which statements drive a capture of
// either engine profile: the captured statement execution, managed transactions, the
// metadata preparation, replay and the attachment operations call these fourteen
// operations without knowing whether a WAL or a rollback-journal capture answers.
//
// A bracket encloses one SQLite write transaction (or one checkpoint). While it is
// open the capture records the statements of the transaction's recipe, watches the
// file traffic and learns whether the transaction became durable; the bracket is
// ended with SQLite's verdict and the capture checks that verdict against what it saw.
//
// Threads: a capture and its bracket are used on the owner thread of the capture's
// connection only.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "values/recipe.h"

namespace quorvel::capture {

// A flag shared between a connection's hook state and its capture; the same type as
// the SQLite layer's signal, so the hook state's flags are handed over as they are.
using CaptureSignal = std::shared_ptr<std::atomic<bool>>;

// One recorded statement: SQL text and its "TRB1" encoded bindings. Two statements
// are equal when both parts are equal byte for byte.
using CapturedStatement = values::RecipeStatement;

// The operations, in the order of the implementations' operation tables.
class CaptureBracket {
 public:
  virtual ~CaptureBracket() = default;

  // 0: a bracket is open. Does not check whether the capture is closed.
  virtual bool bracket_active() const = 0;
  // 1: the open bracket's transaction has become durable.
  virtual bool durable_commit_seen() const = 0;
  // 2: the next bracket's transaction must carry this transaction ID (replay).
  virtual base::Result<> arm_replay_transaction_id(std::string transaction_id) = 0;
  // 3: opens a bracket for one write transaction.
  virtual base::Result<> begin_transaction_bracket() = 0;
  // 4: appends a statement to the recipe.
  virtual base::Result<> record_statement(CapturedStatement statement) = 0;
  // 5 and 6: appends a checked statement, with the connection settings (6) or none (5).
  virtual base::Result<> record_checked_statement(CapturedStatement statement,
                                                  std::optional<std::string> context) = 0;
  virtual base::Result<> record_checked_statement(CapturedStatement statement,
                                                  std::optional<std::string> context,
                                                  std::vector<std::string> settings) = 0;
  // 7: gives the outcome of the last checked statement.
  virtual base::Result<> complete_checked_statement(values::StatementPredicate outcome) = 0;
  // 8 and 9: install the connection's rollback and commit signals.
  virtual void set_rollback_signal(CaptureSignal signal) = 0;
  virtual void set_commit_signal(CaptureSignal signal) = 0;
  // 10: the bracket replays a prefix and must not publish a commit.
  virtual void set_replay_prefix(bool replay_prefix) = 0;
  // 11: takes back the last recorded statement after it failed.
  virtual base::Result<> drop_failed_statement(const CapturedStatement& statement) = 0;
  // 12: the transaction must not commit.
  virtual base::Result<> mark_rollback_only() = 0;
  // 13: closes the bracket with SQLite's verdict (true: SQLite committed), decided
  // by the rules both profiles share (bracket_verdict.h): a transaction that became
  // a local commit in the bracket is never undone.
  virtual base::Result<> end_bracket(bool committed) = 0;
};

}  // namespace quorvel::capture
