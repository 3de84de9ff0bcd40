// Helpers shared by the statement classification tests.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "sdk/statement_target.h"

namespace quorvel::sdk::test {

// The pragma answer the runtime gives for a statement naming `name`.
inline std::optional<StatementPragma> pragma(std::string name, bool has_value) {
  return StatementPragma{std::move(name), has_value};
}

}  // namespace quorvel::sdk::test
