// The session-level statement calls: execute, execute mutation, transact and last
// insert on a session handle, and the call path that every export working on the
// session's default connection shares (these, the statement inspections, the busy
// timeout, prefetch status, checkpoint and checkpoint status).
//
// The call path (run_on_default_connection): enter the session call (refused inside
// a storage callback, on a closed session and while a runtime lease holds the
// session; it holds the session statement lock and an admission); resolve the
// default connection, opening it on first use; run the export's owner operation on
// it; then, whatever happened, report a local change that attaching a connection
// left pending to automatic sync; leave the call. The statement lock is held across
// the owner calls, so session-level calls of one session run one at a time and a
// session close waits for them. The engine lifecycle lock is not held meanwhile:
// a statement waiting in SQLite for another connection's lock leaves that
// connection free to run the call that gives the lock back.
//
// Committed work is never reported as a plain failure: once a statement's reply
// says that it wrote a local commit, failures of follow-up work (recording the
// local change for automatic sync, reporting a pending initialization observation)
// are dropped, and a result that cannot be produced after the commit (rows that
// cannot be encoded or registered, a change summary that cannot be read) fails with
// a message that says that the statement was committed, so the caller does not
// retry it.
//
// Threads: any thread but an owner thread of the session; every call blocks until
// the owner replies. Nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "owner/connection_owner.h"
#include "owner/owner_statement_calls.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/call_guards.h"
#include "runtime_abi/statement_call_records.h"
#include "session/session_runtime.h"
#include "sqlite/transaction_statements.h"
#include "values/sql_codec.h"

namespace quorvel::session {

// The default-connection rule, with the session statement lock held: the
// connection in the slot, or one opened now with the session's default connection
// options.
base::Result<ConnectionRuntime> resolve_default_connection(SessionRuntime& runtime);

// Takes a pending initialization observation of the runtime and records it as one
// local change of `session` for automatic sync.
base::Result<> report_initialization_observation(SessionRuntime& runtime, std::uint64_t session);

// Never true: the reply of an operation that cannot write a local commit.
struct NeverCommits {
  template <class T>
  bool operator()(const T&) const {
    return false;
  }
};

// The session-level call path. `operation` (owner::ConnectionOwner& ->
// base::Result<T>) runs on the default connection with the session statement lock
// held. `committed(reply)` tells whether a successful reply kept a change (a local
// commit, or a change of the open transaction); for such a reply a failure to
// report the initialization observation is dropped.
// Precedence of the outcome: the entry's error; the default connection's or the
// operation's error; the observation's error; the reply.
template <class Operation, class Committed = NeverCommits>
auto run_on_default_connection(std::uint64_t session, Operation operation, Committed committed = {})
    -> std::invoke_result_t<Operation&, owner::ConnectionOwner&> {
  using Reply = std::invoke_result_t<Operation&, owner::ConnectionOwner&>;
  QV_ASSIGN_OR_RETURN(runtime_abi::SessionCallEntry entry, runtime_abi::enter_session_call(session));
  // Close takes the runtime out only once it has the statement lock, after this call.
  SessionRuntime* runtime = entry.runtime.get();
  Reply reply = [&]() -> Reply {
    QV_ASSIGN_OR_RETURN(ConnectionRuntime connection, resolve_default_connection(*runtime));
    return operation(*connection.owner);
  }();
  base::Result<> observed = report_initialization_observation(*runtime, session);
  // The entry (admission, then statement lock, then references) is left on return.
  if (!reply) return reply;
  if (observed) return reply;
  if constexpr (!std::is_void_v<typename Reply::value_type>) {
    if (committed(*reply)) return reply;
  }
  return Reply(base::fail(std::move(observed).error()));
}

// Encoded bindings: length 0 is no bindings (an empty positional list) whatever the
// pointer; a null pointer with a nonzero length fails with "bindings data is null
// for a nonempty slice"; otherwise the decoder's verdict.
base::Result<values::SqlBindings> bindings_argument(const std::uint8_t* data, std::uint64_t length);

// The transaction mode of the ABI (1 deferred, 2 immediate, 3 exclusive), else
// "transaction mode is invalid".
base::Result<sqlite::TransactionMode> transaction_mode_argument(std::uint32_t mode);

// Finishes rows written as "TRR2" and registers the encoding as a runtime buffer
// without copying it.
base::Result<RuntimeBuffer> register_rows(values::SqlRowsWriter rows);

// The change summary of an execute mutation.
struct ChangeSummary {
  std::uint64_t changes = 0;
  std::optional<std::int64_t> last_insert_rowid;
};

// The four owner calls of an execute mutation, run as one session call so that a
// close or publication waits for all of them. The statement's own failure is the
// reply's error; a failure of the calls after it is kept in `summary` so that the
// export can still record a committed change.
struct MutationReply {
  values::SqlRowsWriter rows;
  bool local_commit_created = false;
  // The statement changed rows of the transaction that is still open.
  bool open_transaction_change = false;
  base::Result<ChangeSummary> summary;
};
base::Result<MutationReply> read_change_counters(owner::ConnectionOwner& owner, std::string sql,
                                                 values::SqlBindings bindings);

// Whether a statement reply says the statement kept a change (wrote a local commit
// or changed the open transaction): the `committed` test the statement exports of
// sessions and connections pass to their call path, so that housekeeping after the
// statement never reports a kept change as a failure.
struct KeptChangeOf {
  bool operator()(const owner::StatementExecution& reply) const {
    return reply.local_commit_created || reply.open_transaction_change;
  }
  bool operator()(const MutationReply& reply) const {
    return reply.local_commit_created || reply.open_transaction_change;
  }
};

// The result of "SELECT total_changes()" (one value) or "SELECT changes(),
// total_changes()" (two values): "quorvel returned an invalid change summary" for
// another shape, "quorvel returned a non-integer change summary" for a value that is
// not an integer.
base::Result<std::vector<std::int64_t>> parse_change_counters(const values::SqlRows& rows,
                                                              std::size_t width);

// Records one local change of `session` for automatic sync after a statement that
// wrote a local commit. A failure is dropped: the commit stands and the next local
// change or step reaches automatic sync anyway.
void note_committed_change(std::uint64_t session);

// The output step of execute and transact: records the local change when
// `local_commit` is set, then registers the rows into `out`. A registration failure
// after a commit says that `what` ("statement", "transaction") was committed; after
// a change of the open transaction (`open_transaction_change`), that it was
// executed in the open transaction.
base::Result<> write_statement_rows(std::uint64_t session, values::SqlRowsWriter rows,
                                    bool local_commit, std::string_view what, RuntimeBuffer& out,
                                    bool open_transaction_change = false);

// write_statement_rows without the registration: notes the local commit and gives
// the finished encoding itself, failing as write_statement_rows does when finish()
// refuses the rows.
base::Result<base::ByteBlock> finish_statement_rows(std::uint64_t session, values::SqlRowsWriter rows,
                                                    bool local_commit, std::string_view what,
                                                    bool open_transaction_change = false);

// quorvel_runtime_session_execute_v1 with the rows handed over as their block
// instead of registered in the runtime's buffer registry: the same checks in the
// same order, the same refusals, the same error record and return code. For the
// SDK in the same library, which would otherwise copy a registered block out and
// release it at once. `rows` is left empty on failure.
std::uint32_t session_execute_to_block(std::uint64_t session, const std::uint8_t* sql, std::size_t sql_len,
                                       const std::uint8_t* bindings, std::size_t bindings_len, base::ByteBlock* rows,
                                       ErrorV1* error);

// The output step of execute mutation: after a committed change whose summary
// could not be read, records the change and fails with "statement was committed
// but its change summary could not be returned: <error>" (after a change of the
// open transaction: "statement was executed in the open transaction but its change
// summary could not be returned: <error>"); otherwise records the change when one
// was committed, registers the rows and writes the four outputs (the last-insert
// pair only when the summary has a rowid).
base::Result<> write_mutation_outputs(std::uint64_t session, MutationReply& reply, RuntimeBuffer& rows,
                                      std::uint64_t& changes, std::uint32_t& has_last_insert,
                                      std::int64_t& last_insert_rowid);

}  // namespace quorvel::session
