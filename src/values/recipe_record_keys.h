// The key sets of a recipe and of its statements, each in ascending byte order:
// one list for the reader that builds recipes and the check that only reads their
// form, so the two cannot drift apart.
#pragma once

#include <array>
#include <string_view>

namespace quorvel::values {

inline constexpr std::array<std::string_view, 2> kStatementKeys = {"params", "sql"};
inline constexpr std::array<std::string_view, 3> kCheckedStatementKeys = {"outcome", "params", "sql"};
inline constexpr std::array<std::string_view, 2> kPlainRecipeKeys = {"statements", "transaction_id"};
inline constexpr std::array<std::string_view, 4> kCheckedRecipeKeys = {"context", "format", "statements",
                                                                       "transaction_id"};
inline constexpr std::array<std::string_view, 5> kCheckedRecipeWithSettingsKeys = {
    "context", "format", "settings", "statements", "transaction_id"};

}  // namespace quorvel::values
