// The identity of a captured write transaction: both captures draw one at the
// first change of a bracket unless replay armed the ID the transaction must carry.
// Any thread (sqlite3_randomness is thread-safe).
#pragma once

#include <string>

#include "base/result.h"

namespace quorvel::capture {

// 16 bytes from sqlite3_randomness as 32 lowercase hexadecimal characters, checked
// as a portable token: internal_failure "SQLite generated an invalid transaction ID:
// <validation error>".
base::Result<std::string> generate_transaction_id();

}  // namespace quorvel::capture
