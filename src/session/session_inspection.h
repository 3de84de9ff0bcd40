// Statement inspection and transaction state on a session: the replies of the
// inspection owner operations (info, metadata, pragma, read-only) and of the
// transaction-state operation turned into the exports' outputs. The exports run
// the session-level call path of session_statements.h on the default connection.
//
// Pure helpers: no state, no locks; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "sqlite/sqlite_statement.h"

namespace quorvel::session {

// Clears every given output that is not null (an integer to 0, a runtime buffer to
// the empty buffer) and then, when any of them is null, fails with contract_violation
// `null_message`; the outputs that were given stay cleared.
template <class... Outputs>
base::Result<> clear_outputs(std::string_view null_message, Outputs*... outputs) {
  bool any_null = false;
  auto clear = [&any_null](auto* output) {
    if (output == nullptr) {
      any_null = true;
    } else {
      *output = std::remove_pointer_t<decltype(output)>{};
    }
  };
  (clear(outputs), ...);
  if (any_null) return base::fail(base::ErrorKind::ContractViolation, std::string(null_message));
  return {};
}

// The metadata columns buffer: "TRR2" rows holding the statement's result column
// names and no rows.
base::Result<RuntimeBuffer> register_metadata_columns(const sqlite::StatementInspection& inspection);

// The pragma outputs of one probe: the flag, the name buffer (the name as UTF-8)
// and the value flag; all zero without an observation.
struct PragmaOutputs {
  std::uint32_t present = 0;
  RuntimeBuffer name{};
  std::uint32_t has_value = 0;
};
base::Result<PragmaOutputs> pragma_outputs(const std::optional<sqlite::StatementPragma>& pragma);

}  // namespace quorvel::session
