// The four small state records of the local branch: identity ("branch/identity"),
// base ("branch/base"), clock ("branch/clock") and quarantine tombstone
// ("branch/quarantine-tombstone/<txhex>.json"), with their canonical JSON codecs.
//
// Plain values owned by whoever holds them; the codecs are pure and any thread may
// call them. Decoders answer every malformed record with the first rule broken as a
// WireError (canonical JSON errors as they are, record faults as InvalidRecord).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "values/domain.h"
#include "values/wire_error.h"

namespace quorvel::branch {

// Who the branch was created for; written once at initialisation.
struct BranchIdentity {
  values::ClientId client_id;
  // encryption_key_identity of the key the branch was created with; none without.
  std::optional<values::Digest> encryption_key_id;
  values::EngineProfile engine_profile = values::EngineProfile::RollbackV1;
  bool operator==(const BranchIdentity&) const = default;
};

// The base revision and its piece digests in page order (repeats allowed). A
// branch that never had a base has no revision and no pieces.
struct BranchBase {
  std::optional<values::Digest> revision;
  std::vector<values::Digest> piece_digests;
  bool operator==(const BranchBase&) const = default;
};

// The receipt clock: the sequence of the next local commit and the number of the
// next "branch-op-" receipt.
struct BranchClock {
  std::uint64_t next_commit = 0;
  std::uint64_t next_operation = 0;
  bool operator==(const BranchClock&) const = default;
};

// The trace a retired quarantine record leaves: which transaction, under which
// quarantine sequence, retired at which horizon revision.
struct QuarantineTombstone {
  std::uint64_t sequence = 0;
  values::TransactionId transaction_id;
  values::Digest horizon_revision;
  bool operator==(const QuarantineTombstone&) const = default;
};

// {"client_id":..,"encryption_key_id":<digest or null>,"engine_profile":..,"format":1}
base::Bytes branch_identity_encode(const values::ClientId& client_id,
                                   const std::optional<values::Digest>& encryption_key_id,
                                   values::EngineProfile engine_profile);
values::WireResult<BranchIdentity> branch_identity_decode(base::ByteView bytes);

// {"format":1,"piece_digests":[..],"revision":<digest or null>}
base::Bytes branch_base_encode(const std::optional<values::Digest>& revision,
                               std::span<const values::Digest> piece_digests);
values::WireResult<BranchBase> branch_base_decode(base::ByteView bytes);

// {"format":1,"next_commit":n,"next_operation":n}; a counter of 2^63 or more is
// refused ("next commit exceeds the signed 64-bit wire range", tested first).
values::WireResult<base::Bytes> branch_clock_encode(std::uint64_t next_commit,
                                                    std::uint64_t next_operation);
values::WireResult<BranchClock> branch_clock_decode(base::ByteView bytes);

// {"format":1,"horizon_revision":..,"sequence":n,"transaction_id":..}; a sequence
// of 2^63 or more gives "quarantine sequence exceeds the signed 64-bit wire range".
values::WireResult<base::Bytes> quarantine_tombstone_encode(const QuarantineTombstone& tombstone);
values::WireResult<QuarantineTombstone> quarantine_tombstone_decode(base::ByteView bytes);

}  // namespace quorvel::branch
