// Reads arbitrary bytes as one of the local branch's records. The first byte picks
// the reader (modulo the number of readers), the rest is the record. Every record
// is canonical JSON, so whatever a reader accepts must be written back by its
// writer as the very same bytes; a writer that refuses an accepted record is a
// fault too.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "base/bytes.h"
#include "branch/branch_records.h"
#include "branch/frozen_prefix.h"
#include "branch/local_commit_record.h"
#include "branch/outbox_floor.h"
#include "branch/quarantine_record.h"
#include "branch/rebase_state.h"
#include "values/canonical_json.h"
#include "values/field_readers.h"

namespace {

namespace branch = quorvel::branch;
namespace values = quorvel::values;
using quorvel::base::ByteView;
using quorvel::base::Bytes;

void require_same(const Bytes& written, ByteView input) {
  if (!std::equal(written.begin(), written.end(), input.begin(), input.end())) std::abort();
}

template <class T>
void require_same(const values::WireResult<T>& written, ByteView input) {
  if (!written) std::abort();
  require_same(*written, input);
}

// The frozen prefix record has no writer of its own (the branch writes it from a
// FrozenPrefix), so the accepted record is written here in the same form.
Bytes frozen_record_bytes(const branch::FrozenPrefixRecord& record) {
  values::WireValue::Array transaction_ids;
  for (const values::TransactionId& id : record.transaction_ids) {
    transaction_ids.emplace_back(id.text());
  }
  auto commit_count = values::check_wire_i64(record.commit_count, "frozen commit count");
  if (!commit_count) std::abort();
  values::WireValue::Object object;
  object.emplace("base_revision", values::optional_digest_to_wire(record.base_revision));
  object.emplace("commit_count", *commit_count);
  object.emplace("format", 1);
  object.emplace("identifier", values::digest_to_wire(record.identifier));
  object.emplace("manifest_root", values::digest_to_wire(record.manifest_root));
  object.emplace("transaction_ids", std::move(transaction_ids));
  return values::canonical_json_to_vec(values::WireValue(std::move(object)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView input(data + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      if (auto identity = branch::branch_identity_decode(input)) {
        require_same(branch::branch_identity_encode(identity->client_id,
                                                    identity->encryption_key_id,
                                                    identity->engine_profile),
                     input);
      }
      break;
    case 1:
      if (auto base = branch::branch_base_decode(input)) {
        require_same(branch::branch_base_encode(base->revision, base->piece_digests), input);
      }
      break;
    case 2:
      if (auto clock = branch::branch_clock_decode(input)) {
        require_same(branch::branch_clock_encode(clock->next_commit, clock->next_operation),
                     input);
      }
      break;
    case 3:
      if (auto tombstone = branch::quarantine_tombstone_decode(input)) {
        require_same(branch::quarantine_tombstone_encode(*tombstone), input);
      }
      break;
    case 4:
      if (auto commit = branch::local_commit_decode(input)) {
        require_same(branch::local_commit_encode(*commit), input);
      }
      break;
    case 5:
      if (auto record = branch::frozen_prefix_decode(input)) {
        require_same(frozen_record_bytes(*record), input);
      }
      break;
    case 6:
      if (auto record = branch::parse_quarantine_record(input)) {
        require_same(branch::encode_quarantine_record(*record), input);
      }
      break;
    case 7:
      if (auto state = branch::parse_rebase_state(input)) {
        require_same(branch::encode_rebase_state(*state), input);
      }
      break;
    case 8:
      if (auto floor = branch::outbox_floor_decode(input)) {
        require_same(branch::outbox_floor_encode(*floor), input);
      }
      break;
  }
  return 0;
}
