// Export table rows of the Transaction family.
#include "export_table_rows.h"

namespace quorvel::application_abi::export_table {

using namespace rows_detail;

namespace {

// Expected from execute and both query exports when the handle names a committed Transaction.
const ErrorTexts kFinished =
    invalid_state("transaction is already finished or released", "Begin a new transaction and retry.");
// The four statement inspection exports refuse the same committed Transaction with this text
// instead, so a row has to pick the constant that matches its export.
const ErrorTexts kEnded = invalid_state("SQLite has ended the transaction", "Begin a new transaction and retry.");

// Wraps the expected refusal in a probe that swaps the row's live handle for the committed
// Transaction. Only the role is named here; handle_of turns it into a handle once the world is
// open.
Extra committed(ErrorTexts expected) {
  return with_role("committed", Kind::Transaction, Role::Committed, std::move(expected));
}

}  // namespace

// Builds one row per Transaction export and moves it into the result. The coverage test compares
// the row names with the names declared in the public header in both directions, so a misspelled
// name or a new export without a row fails there.
std::vector<ExportRow> transaction_rows() {
  std::vector<ExportRow> rows;

  ExportRow execute = base("quorvel_transaction_execute_v1", Kind::Transaction);
  // The 24 becomes Call::out_size in prepare, and it is also the length that the cleared() check
  // compares.
  execute.record = record("execute result", 24);
  execute.sql = execute.bindings = true;
  execute.outputs = {kRecordSlot};
  // The size comes from the Call and not from sizeof, so that a probe can hand over a wrong one.
  // record_out() likewise yields null once null_out[0] is set.
  execute.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_transaction_execute_v1(c.handle, c.sql(), c.text_len, c.bindings,
                                          c.record_out<QuorvelExecuteResultV1>(), c.out_size, e);
  };
  execute.extras = {committed(kFinished)};
  rows.push_back(std::move(execute));

  ExportRow engine = base("quorvel_transaction_query_with_engine_v1", Kind::Transaction);
  // The scalar holds the refusal expected for a null first output; rows with an output record use
  // the record's label for that.
  engine.scalar = kRowsOut;
  engine.sql = engine.bindings = engine.engine = true;
  engine.outputs = {kHandleSlot};
  engine.invoke = [](Call& c, QuorvelErrorV1* e) {
    // The index given to output() must be the output's position in the outputs list, because the
    // test skips slot i when null_out[i] is set.
    return quorvel_transaction_query_with_engine_v1(c.handle, c.sql(), c.text_len, c.bindings, c.engine,
                                                    c.output(0, &c.out.handle), e);
  };
  engine.extras = {committed(kFinished)};
  rows.push_back(std::move(engine));

  ExportRow query = base("quorvel_transaction_query_v1", Kind::Transaction);
  query.scalar = kRowsOut;
  query.sql = query.bindings = true;
  query.outputs = {kHandleSlot};
  query.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_transaction_query_v1(c.handle, c.sql(), c.text_len, c.bindings, c.output(0, &c.out.handle), e);
  };
  query.extras = {committed(kFinished)};
  rows.push_back(std::move(query));

  ExportRow admission = base("quorvel_transaction_statement_admission_v1", Kind::Transaction);
  // Same scheme as the execute row with a 16-byte record, but the export takes no bindings, so
  // that flag stays false.
  admission.record = record("statement admission", 16);
  admission.sql = true;
  admission.outputs = {kRecordSlot};
  admission.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_transaction_statement_admission_v1(c.handle, c.sql(), c.text_len,
                                                      c.record_out<QuorvelStatementAdmissionV1>(), c.out_size, e);
  };
  admission.extras = {committed(kEnded)};
  rows.push_back(std::move(admission));

  ExportRow info = base("quorvel_transaction_statement_info_v1", Kind::Transaction);
  info.scalar = kMetadataOut;
  info.sql = true;
  // Argument order matters: entry 0 is the kind and entry 1 the 32-bit count. If a probe nulls
  // only output 1, the test skips kCount32Slot and still requires out.kind to be 0.
  info.outputs = {kKindSlot, kCount32Slot};
  info.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_transaction_statement_info_v1(c.handle, c.sql(), c.text_len, c.output(0, &c.out.kind),
                                                 c.output(1, &c.out.count32), e);
  };
  info.extras = {committed(kEnded)};
  rows.push_back(std::move(info));

  ExportRow kind = base("quorvel_transaction_statement_kind_v1", Kind::Transaction);
  kind.scalar = kKindOut;
  kind.sql = true;
  kind.outputs = {kKindSlot};
  kind.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_transaction_statement_kind_v1(c.handle, c.sql(), c.text_len, c.output(0, &c.out.kind), e);
  };
  kind.extras = {committed(kEnded)};
  rows.push_back(std::move(kind));

  ExportRow metadata = base("quorvel_transaction_statement_metadata_v1", Kind::Transaction);
  metadata.scalar = kMetadataOut;
  metadata.sql = true;
  // Three outputs use up all of Call::null_out, which has room for three flags; an export with a
  // fourth output would need that array enlarged.
  metadata.outputs = {kKindSlot, kCount32Slot, kHandleSlot};
  metadata.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_transaction_statement_metadata_v1(c.handle, c.sql(), c.text_len, c.output(0, &c.out.kind),
                                                     c.output(1, &c.out.count32), c.output(2, &c.out.handle), e);
  };
  metadata.extras = {committed(kEnded)};
  rows.push_back(std::move(metadata));

  // There are no outputs, so only the error is checked. Each probe must be refused: a commit that
  // went through on the live handle would end the Transaction that the other probes share.
  ExportRow commit = base("quorvel_transaction_commit_v1", Kind::Transaction);
  commit.invoke = [](Call& c, QuorvelErrorV1* e) { return quorvel_transaction_commit_v1(c.handle, e); };
  // Commit is probed with the rolled-back Transaction and rollback with the committed one, since
  // each export has its own text for the opposite ending.
  commit.extras = {with_role("rolled back", Kind::Transaction, Role::RolledBack,
                             invalid_state("transaction has already ended without a successful commit",
                                           "Begin a new transaction instead of committing this one."))};
  rows.push_back(std::move(commit));

  ExportRow rollback = base("quorvel_transaction_rollback_v1", Kind::Transaction);
  rollback.invoke = [](Call& c, QuorvelErrorV1* e) { return quorvel_transaction_rollback_v1(c.handle, e); };
  rollback.extras = {committed(invalid_state("transaction was already committed",
                                             "Begin a new transaction instead of rolling back this one."))};
  rows.push_back(std::move(rollback));

  ExportRow state = base("quorvel_transaction_state_v1", Kind::Transaction);
  // The null-output text is spelled out here because it names the transaction state.
  state.scalar = ScalarOutput{"transaction state output is null", "Pass a writable transaction state output."};
  state.outputs = {kCount32Slot};
  state.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_transaction_state_v1(c.handle, c.output(0, &c.out.count32), e);
  };
  rows.push_back(std::move(state));

  // No extras are added, so the row relies on the probes generated from its handle kind. The live
  // handle must survive them, as tear_down releases it later.
  ExportRow release = base("quorvel_transaction_release_v1", Kind::Transaction);
  release.invoke = [](Call& c, QuorvelErrorV1* e) { return quorvel_transaction_release_v1(c.handle, e); };
  rows.push_back(std::move(release));

  return rows;
}

}  // namespace quorvel::application_abi::export_table
