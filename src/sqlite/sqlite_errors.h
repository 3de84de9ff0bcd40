// The one translation of SQLite failures into runtime errors, and the lossy UTF-8
// copy of texts that SQLite hands back (error messages, authorizer details).
//
// Pure functions; the handle form reads the handle's current error state, so it
// must run on the thread that owns the handle, right after the failed call.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "sqlite3.h"

namespace quorvel::sqlite {

// The error of a failed SQLite call: kind sqlite_error, message
// "<context> failed with SQLite code <extended>: <SQLite's message>", detail
// SqliteDetail{primary, extended}. With a handle the codes and the message come
// from the handle's current error state (`result` is not used); without one the
// message is "database handle unavailable", primary = result & 255, extended = result.
base::RuntimeError runtime_error_from_sqlite(sqlite3* handle, std::string_view context, int result);

// A copy of `text` with every byte sequence that is not valid UTF-8 replaced by
// U+FFFD. A null pointer gives the empty text.
std::string sqlite_text_lossy(const char* text);
std::string utf8_lossy(std::string_view text);

}  // namespace quorvel::sqlite
