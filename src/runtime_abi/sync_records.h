// The two result records of synchronisation that the Runtime ABI writes: the
// outcome of one exchange (SyncOutcomeV1) and the result of applying a prepared
// rebase (RebaseResultV1) with its rebase details in a runtime buffer.
//
// The writers follow the output-record protocol of status_records.h: the export has
// already checked and reset the record; a writer fills it only when it succeeded,
// and gives back every buffer it registered when it fails, so a failed call hands
// out no token. They are pure apart from the buffer registrations; any thread may
// call them.
//
// The outcome record is written here and nowhere else, straight from the
// exchange's PublicationOutcome: Published is kind 1, NotPublished kind 2 (a
// conflict, to the host), with the head epochs as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/publication_outcome.h"
#include "branch/quarantine_record.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/status_records.h"
#include "values/domain.h"

namespace quorvel::runtime_abi {

// build_sync_outcome: kind 1 or 2 with `token`; a non-empty reason is registered
// as a runtime buffer (an empty one gives the all-zero buffer and draws no token),
// whose registration failure is returned with `out` untouched.
base::Result<> build_sync_outcome(std::uint64_t token, const branch::PublicationOutcome& outcome,
                                  SyncOutcomeV1& out,
                                  BufferRegistrar& registrar = runtime_buffer_registrar());

// What applying a prepared rebase produced, in the lists' own orders.
struct RebaseApplicationResult {
  std::vector<std::string> published;  // transaction IDs
  std::vector<std::string> replayed;   // transaction IDs
  std::vector<branch::QuarantineRecord> quarantined;
  std::vector<std::string> kept;  // transaction IDs
  values::Digest revision;              // the revision the branch now stands on
  bool connections_reset = false;
};

// The rebase details (all integers big-endian):
//   magic "TRQ2" when a quarantined recipe is checked, else "TRQ1"
//   text list published, text list replayed
//   u64 quarantine count, then per record: u64 sequence; u8 code present; u32 code
//     (0 when absent); text error name; text error message; text transaction ID;
//     u64 statement count, per statement text SQL and text parameters (canonical
//     base64); "TRQ2" only: bytes, the canonical JSON of the one-recipe list
//   text list kept
// where a text (and bytes) is a u64 length and the bytes, a text list a u64 count
// and the texts. A recipe that cannot be encoded is internal_failure with the wire
// error's display text.
base::Result<base::Bytes> encode_rebase_detail_bytes(const RebaseApplicationResult& result);

// encode_rebase_details: encodes the details, registers them and fills `out`. The
// result is consumed in every case.
base::Result<> encode_rebase_details(RebaseApplicationResult result, RebaseResultV1& out,
                                     BufferRegistrar& registrar = runtime_buffer_registrar());

}  // namespace quorvel::runtime_abi
