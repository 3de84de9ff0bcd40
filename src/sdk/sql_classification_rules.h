// The statement rule sets: what the SDK decides about a statement from its text
// (sql_classification.h) together with what the runtime says about it through a
// statement target. Read-only here is the SDK's decision, which overrides SQLite's
// flag in both directions: ATTACH, DETACH and state-changing pragmas count as
// writes, an EXPLAIN counts as a read.
//
// Every rule set refuses transaction control first, before any runtime call; it
// maps runtime failures to application errors (error_mapping.h). Callers hold the
// owning object's operation lock and have run its operation frame; the rule sets
// keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sdk/sdk_error.h"
#include "sdk/sdk_rows.h"
#include "sdk/statement_target.h"

namespace quorvel::sdk {

struct ClassifiedInfo {
  bool read_only = false;
  std::uint32_t parameter_count = 0;  // as the runtime's statement_info reports it
};

struct ClassifiedMetadata {
  std::uint32_t parameter_count = 0;
  bool read_only = false;
  SdkRows columns;  // no rows; the result columns when read-only, else none
};

struct ClassifiedAdmission {
  bool state_changing = false;
  bool read_only = false;             // false for a state-changing statement
  std::uint32_t parameter_count = 0;  // 0 for a state-changing statement
};

// The runtime's description of a PRAGMA statement; nullopt without a runtime call
// unless the first keyword is pragma. An SQLite failure other than BUSY or LOCKED
// gives nullopt (the statement then counts as state-changing); BUSY and LOCKED
// fail with database_busy; every other failure is mapped.
SdkResult<std::optional<StatementPragma>> inspect_pragma(StatementTarget& target, std::string_view sql);

// Read-only and parameter count (statement_info, then the pragma inspection).
SdkResult<ClassifiedInfo> classify_statement_info(StatementTarget& target, std::string_view sql);

// The statement kind: read-only or not. A state-changing statement is decided
// without asking the runtime's read-only flag.
SdkResult<bool> classify_statement_readonly(StatementTarget& target, std::string_view sql);

// Parameter count, read-only, and the result columns of a read-only statement.
SdkResult<ClassifiedMetadata> classify_statement_metadata(StatementTarget& target, std::string_view sql);

// Whether the statement may run inside a transaction as described: a
// state-changing statement is reported without statement_info; any other one
// with classify_statement_info's answer.
SdkResult<ClassifiedAdmission> classify_statement_admission(StatementTarget& target, std::string_view sql);

}  // namespace quorvel::sdk
