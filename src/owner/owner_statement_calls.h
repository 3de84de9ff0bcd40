// Statement calls on connection owners: the one way a statement reaches SQLite.
// Each call enters the session call guard the owner is anchored to (or runs inside
// a session call the caller entered), submits one job on the owner's caller lane
// and waits for its reply: execute one statement with its
// bindings, or one of four inspections that prepare a statement without running it
// (info, metadata, pragma, read-only).
//
// The execute job reads the branch outbox length before and after the statement
// (through the capture's branch access, so possibly by a job on the database owner)
// to tell whether the statement produced a local commit, and SQLite's count of
// changed rows inside an open transaction to tell whether it changed that
// transaction. A statement that kept a change but whose rows cannot be read fails
// with a message that says so (kept_change_error).
//
// Any thread but the target owner's may call. Failures: "quorvel session is closed",
// "session active-call count overflowed" (guard entry), the owner's submission
// errors, and the attachment's and SQLite's own errors, unchanged unless the
// statement made a local commit before it failed (`committed_call_error`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "owner/connection_owner.h"
#include "sqlite/sqlite_statement.h"
#include "values/sql_codec.h"

namespace quorvel::owner {

// What a statement whose result could not be returned has left in the database.
enum class KeptChange : std::uint8_t {
  none,              // nothing: its error stands as it is
  committed,         // a local commit
  open_transaction,  // changed rows in the transaction that is still open
};
// A local commit wins: a statement that committed left no transaction open.
inline KeptChange kept_change_of(bool local_commit, bool open_transaction_change) {
  if (local_commit) return KeptChange::committed;
  return open_transaction_change ? KeptChange::open_transaction : KeptChange::none;
}

// The error of a result that could not be returned after `what` ("statement",
// "transaction") kept a change, so that the host does not run it again: "<what>
// was committed but its <result> could not be returned: <message>" or "<what> was
// executed in the open transaction but its <result> could not be returned:
// <message>", with the error's kind and detail. For none the error is unchanged.
base::RuntimeError kept_change_error(std::string_view what, KeptChange kept, std::string_view result,
                                     base::RuntimeError error);

struct StatementExecution {
  // The rows, encoded on the owner as they were read (finished by the caller).
  values::SqlRowsWriter rows;
  // The call stored a local commit of its own (commits that attaching the
  // connection produced meanwhile do not count).
  bool local_commit_created = false;
  // The statement changed rows inside a transaction that was open before it and
  // still is: the COMMIT that ends the transaction keeps the change.
  bool open_transaction_change = false;
};

base::Result<StatementExecution> owner_submit_statement_execute(ConnectionOwner& owner, std::string sql,
                                                                values::SqlBindings bindings);
// The same as one job of a session call the caller has entered
// (connection_owner_enter_call), for a call that runs several jobs.
base::Result<StatementExecution> owner_submit_statement_execute(ConnectionOwner& owner, const SessionCallScope& call,
                                                                std::string sql, values::SqlBindings bindings);
base::Result<sqlite::StatementInspection> owner_submit_statement_info(ConnectionOwner& owner, std::string sql);
base::Result<sqlite::StatementInspection> owner_submit_statement_metadata(ConnectionOwner& owner, std::string sql);
base::Result<std::optional<sqlite::StatementPragma>> owner_submit_statement_pragma(ConnectionOwner& owner,
                                                                                  std::string sql);
base::Result<bool> owner_submit_statement_readonly(ConnectionOwner& owner, std::string sql);

// The number of local commits in the session's branch outbox, read through the
// attachment's way to the branch: "capture has released its local branch" when the
// capture let the branch go, "local branch is closed", or the database owner's
// submission errors. Owner thread only.
base::Result<std::uint64_t> branch_outbox_length(ConnectionState& state);

// Where the local commits of a statement are counted, taken before it runs.
// A registered capture counts the commits it stores itself; reading that count
// stays on the connection's owner thread. Other capture forms count through the
// branch's outbox length, a job on the database owner.
struct LocalCommitMark {
  const void* capture = nullptr;  // the counting capture; null for the outbox form
  std::uint64_t count = 0;        // its commits, or the outbox length
  std::uint64_t attached = 0;     // the attachment's materialization commits
};
base::Result<LocalCommitMark> local_commit_mark(ConnectionState& state);
// Whether the call since `before` created a local commit of its own (commits that
// attaching the connection produced meanwhile do not count). Fails only where the
// outbox form cannot read the outbox. Owner thread only.
base::Result<bool> local_commit_created_since(ConnectionState& state, const LocalCommitMark& before);

// The error of a call that failed after `what` ("statement", "transaction") became
// a local commit, so that the caller does not run it again; kind and detail stay.
// SQLite's own failure (kind sqlite_error: SQLite reported the statement as failed,
// for example when it could not finish a COMMIT after the main database's part was
// durable) reads "<what> was committed but SQLite reported an error: <message>";
// any other "<what> was committed but its rows could not be returned: <message>".
base::RuntimeError committed_call_error(std::string_view what, base::RuntimeError error);

// `local_commit_created` from the outbox lengths and attachment commit counts
// around a call: (after - before, or 0) > (commits now - commits before).
bool local_commit_created(std::uint64_t outbox_before, std::uint64_t outbox_after, std::uint64_t commits_before,
                          std::uint64_t commits_now);

}  // namespace quorvel::owner
