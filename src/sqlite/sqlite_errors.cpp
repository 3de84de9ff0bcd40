// Translation of SQLite failures; see sqlite_errors.h.
#include "sqlite/sqlite_errors.h"


#include "base/utf8.h"

namespace quorvel::sqlite {

namespace {
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
}  // namespace

std::string utf8_lossy(std::string_view text) {
  const base::ByteView bytes = base::as_bytes(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // A length of 0 marks a byte that starts no valid sequence. Only that byte is skipped, so each
    // bad byte gets its own replacement: "a\xFF\xFFb" becomes "a", two U+FFFD and "b".
    const std::size_t length = base::utf8_sequence_length(bytes, pos);
    if (length == 0) {
      out.append(kReplacementCharacter);
      ++pos;
      continue;
    }
    out.append(text.substr(pos, length));
    pos += length;
  }
  return out;
}

std::string sqlite_text_lossy(const char* text) {
  // A string_view must not be built from a null pointer.
  if (text == nullptr) return std::string();
  return utf8_lossy(std::string_view(text));
}

base::RuntimeError runtime_error_from_sqlite(sqlite3* handle, std::string_view context, int result) {
  std::int32_t primary = 0;
  std::int32_t extended = 0;
  std::string message;
  if (handle != nullptr) {
    // With extended codes enabled sqlite3_errcode also returns the extended value, so the low byte
    // is cut out: 2067, a unique constraint failure, gives primary 19.
    primary = sqlite3_errcode(handle) & 0xff;
    extended = sqlite3_extended_errcode(handle);
    message = sqlite_text_lossy(sqlite3_errmsg(handle));
  } else {
    primary = result & 0xff;
    extended = result;
    message = "database handle unavailable";
  }
  // Template "{} failed with SQLite code {}: {}".
  std::string text(context);
  text += " failed with SQLite code ";
  text += std::to_string(extended);
  text += ": ";
  text += message;
  return base::sqlite_error(std::move(text), primary, extended);
}

}  // namespace quorvel::sqlite
