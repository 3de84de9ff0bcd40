/*
 * Builds runtime errors and maps each error kind to its name and numeric code. One table, expanded
 * from the kind list, serves both lookups, and the text form of an error starts with the name
 * found there. SQLite result codes travel in the error's detail variant and are read back through
 * the accessors.
 */
#include "base/error.h"

#include <array>

namespace quorvel::base {
namespace {

struct KindInfo {
  std::string_view name;
  std::uint32_t code;
};

// Indexed by the enumerator's value, so entries must stand in enumerator order, starting at zero.
constexpr std::array kKindTable = {
#define QV_ERROR_KIND_INFO(constant, text, code) KindInfo{text, code},
    QV_ERROR_KINDS(QV_ERROR_KIND_INFO)
#undef QV_ERROR_KIND_INFO
};

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  // `at` throws std::out_of_range for a value past the table instead of reading beyond it.
  return kKindTable.at(static_cast<std::size_t>(kind)).name;
}

std::uint32_t error_kind_code(ErrorKind kind) {
  return kKindTable.at(static_cast<std::size_t>(kind)).code;
}

// Gives 0 when the detail holds something other than SqliteDetail.
std::int32_t RuntimeError::sqlite_primary() const {
  const auto* sqlite = std::get_if<SqliteDetail>(&detail);
  return sqlite ? sqlite->primary_code : 0;
}

std::int32_t RuntimeError::sqlite_extended() const {
  const auto* sqlite = std::get_if<SqliteDetail>(&detail);
  return sqlite ? sqlite->extended_code : 0;
}

RuntimeError make_error(ErrorKind kind, std::string message, ErrorDetail detail) {
  return RuntimeError{kind, std::move(message), std::move(detail)};
}

RuntimeError out_of_memory_error() {
  return RuntimeError{ErrorKind::InternalFailure, std::string(kOutOfMemoryMessage), NoDetail{}};
}

RuntimeError sqlite_error(std::string message, std::int32_t primary, std::int32_t extended) {
  return RuntimeError{ErrorKind::Sqlite, std::move(message), SqliteDetail{primary, extended}};
}

// Context "open" and detail "bad size" give the message "open: bad size".
RuntimeError contract_violation_with_context(std::string_view context, std::string_view detail) {
  std::string message(context);
  message += ": ";
  message += detail;
  return RuntimeError{ErrorKind::ContractViolation, std::move(message), NoDetail{}};
}

std::string to_string(const RuntimeError& error) {
  std::string text(error_kind_name(error.kind));
  text += ": ";
  text += error.message;
  return text;
}

}  // namespace quorvel::base
