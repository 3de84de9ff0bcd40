// QuarantineRecord: a transaction whose replay failed, kept with its whole recipe
// and the reason of the failure under "branch/quarantine/SEQ-TXHEX.json" until the
// application clears it. This is the record's one definition for the whole system.
//
// Plain value owned by whoever holds it; the codec is pure and any thread may call
// it. Refusals are WireError values: InvalidRecord with the messages quoted, and
// the errors of canonical JSON, base64 and the recipe codec passed through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "values/recipe.h"
#include "values/wire_error.h"

namespace quorvel::branch {

struct QuarantineRecord {
  // The quarantined recipe exactly as it stood in the replay queue; its transaction
  // ID is the record's.
  values::Recipe recipe;
  std::string error_name;     // never empty
  std::string error_message;  // may be empty
  std::optional<std::int32_t> error_code;
  std::uint64_t sequence = 0;  // the branch's quarantine sequence of this record

  const std::string& transaction_id() const { return recipe.transaction_id(); }
  bool operator==(const QuarantineRecord&) const = default;
};

// {"error_code":<int32 or null>,"error_message":..,"error_name":..,"format":1|2,
//  "recipe":"<canonical base64 of the one-recipe list>","sequence":n,
//  "transaction_id":..}
values::WireResult<base::Bytes> encode_quarantine_record(const QuarantineRecord& record);
values::WireResult<QuarantineRecord> parse_quarantine_record(base::ByteView bytes);

}  // namespace quorvel::branch
