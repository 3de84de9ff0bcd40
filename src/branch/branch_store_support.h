// Helpers the branch's store operations share: messages naming a piece digest, the
// integrity error, and the names and deletes of the branch's own entries.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "branch/branch_names.h"
#include "storage/local_storage.h"
#include "values/domain.h"

namespace quorvel::branch {

inline std::string with_digest(std::string_view message, const values::Digest& digest) {
  std::string text(message);
  text += digest.text();
  return text;
}

inline base::RuntimeError integrity(std::string message) {
  return base::make_error(base::ErrorKind::Integrity, std::move(message));
}

// The listing prefix of a branch-owned name prefix, which is always portable.
inline base::Result<values::LocalNamePrefix> listing_prefix(std::string_view prefix) {
  auto parsed = values::parse_local_name_prefix(prefix);
  if (!parsed) {
    return base::fail(base::ErrorKind::InternalFailure, std::string(kOwnedNameAssertion));
  }
  return std::move(*parsed);
}

// The delete of the fixed entry "branch/<fixed>".
inline base::Result<storage::LocalOperation> fixed_delete(std::string_view fixed) {
  QV_ASSIGN_OR_RETURN(auto name, branch_fixed_name(fixed));
  return storage::LocalOperation::erase(std::move(name));
}

}  // namespace quorvel::branch
