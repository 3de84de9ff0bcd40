#include "sdk/sql_classification_rules.h"

#include <utility>

#include "sdk/error_mapping.h"
#include "sdk/sdk_result_mapping.h"
#include "sdk/sql_classification.h"

namespace quorvel::sdk {
namespace {

// A failed runtime answer as the application sees it.
}  // namespace

SdkResult<std::optional<StatementPragma>> inspect_pragma(StatementTarget& target, std::string_view sql) {
  if (first_keyword(sql) != "pragma") return std::optional<StatementPragma>{};
  auto pragma = target.statement_pragma(sql);
  if (pragma) return std::move(*pragma);
  if (auto error = map_pragma_inspection_error(std::move(pragma).error())) return std::unexpected(std::move(*error));
  return std::optional<StatementPragma>{};
}

SdkResult<ClassifiedInfo> classify_statement_info(StatementTarget& target, std::string_view sql) {
  QV_TRY(refuse_transaction_control(sql));
  auto info = target.statement_info(sql);
  if (!info) return mapped(std::move(info));
  QV_ASSIGN_OR_RETURN(const auto pragma, inspect_pragma(target, sql));
  // The state-changing test comes first, so ATTACH yields false even when the runtime flag is
  // true; EXPLAIN INSERT yields true although SQLite reports the flag of the INSERT.
  const bool read_only =
      !is_state_changing_statement(sql, pragma) && (explained_statement(sql).has_value() || info->read_only);
  return ClassifiedInfo{.read_only = read_only, .parameter_count = info->parameter_count};
}

SdkResult<bool> classify_statement_readonly(StatementTarget& target, std::string_view sql) {
  QV_TRY(refuse_transaction_control(sql));
  QV_ASSIGN_OR_RETURN(const auto pragma, inspect_pragma(target, sql));
  // Returning here means statement_readonly's own failures cannot surface for a state-changing
  // statement.
  if (is_state_changing_statement(sql, pragma)) return false;
  auto read_only = target.statement_readonly(sql);
  if (!read_only) return mapped(std::move(read_only));
  return explained_statement(sql).has_value() || *read_only;
}

SdkResult<ClassifiedMetadata> classify_statement_metadata(StatementTarget& target, std::string_view sql) {
  QV_TRY(refuse_transaction_control(sql));
  auto metadata = target.statement_metadata(sql);
  if (!metadata) return mapped(std::move(metadata));
  QV_ASSIGN_OR_RETURN(const auto pragma, inspect_pragma(target, sql));
  // A write keeps these defaults: read_only false and no columns, with only the parameter count
  // filled in.
  ClassifiedMetadata result{.parameter_count = metadata->parameter_count};
  if (!is_state_changing_statement(sql, pragma) && (explained_statement(sql).has_value() || metadata->read_only)) {
    result.read_only = true;
    // Only the names are part of the answer; any rows the runtime sent are not.
    result.columns.columns = std::make_shared<const std::vector<std::string>>(metadata->columns.columns());
  }
  return result;
}

SdkResult<ClassifiedAdmission> classify_statement_admission(StatementTarget& target, std::string_view sql) {
  QV_TRY(refuse_transaction_control(sql));
  QV_ASSIGN_OR_RETURN(const auto pragma, inspect_pragma(target, sql));
  if (is_state_changing_statement(sql, pragma)) return ClassifiedAdmission{.state_changing = true};
  QV_ASSIGN_OR_RETURN(const ClassifiedInfo info, classify_statement_info(target, sql));
  return ClassifiedAdmission{.read_only = info.read_only, .parameter_count = info.parameter_count};
}

}  // namespace quorvel::sdk
