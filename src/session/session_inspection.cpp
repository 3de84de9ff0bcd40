#include "session/session_inspection.h"

#include "runtime_abi/runtime_buffers.h"
#include "session/session_statements.h"
#include "values/sql_codec.h"

namespace quorvel::session {

base::Result<RuntimeBuffer> register_metadata_columns(const sqlite::StatementInspection& inspection) {
  values::SqlRowsWriter columns;
  columns.set_columns(inspection.columns.columns);
  return register_rows(std::move(columns));
}

base::Result<PragmaOutputs> pragma_outputs(const std::optional<sqlite::StatementPragma>& pragma) {
  PragmaOutputs outputs;
  if (!pragma) return outputs;
  // A failed registration returns here, so the caller never gets a partly filled result.
  QV_ASSIGN_OR_RETURN(outputs.name, runtime_abi::register_runtime_text(pragma->name));
  outputs.present = 1;
  outputs.has_value = pragma->has_value ? 1 : 0;
  return outputs;
}

}  // namespace quorvel::session
