/*
 * Draws random bytes through SQLite, writes them as hexadecimal text and lets the values layer's
 * parser decide whether that text may leave as an ID.
 */
#include "capture/transaction_ids.h"

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "sqlite3.h"
#include "values/domain.h"

namespace quorvel::capture {

base::Result<std::string> generate_transaction_id() {
  std::array<std::uint8_t, 16> random{};
  sqlite3_randomness(static_cast<int>(random.size()), random.data());
  std::string text = base::hex_lower(random);
  auto checked = values::parse_transaction_id(text);
  if (!checked) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "SQLite generated an invalid transaction ID: " +
                          std::string(checked.error().message));
  }
  // What leaves is the string held by the parsed value, not `text`.
  return std::move(*checked).release();
}

}  // namespace quorvel::capture
