// The two checks the publication path makes on a prepared sync plan: binding the
// plan to the publication about to run (every recorded identity component must
// equal the one presented), and reading one of its pieces with a content check.
//
// They live in the branch layer beside the plan (publication_plan.h) because the
// branch builds the plan from its frozen prefix; the remote exchange calls them when
// it publishes.
//
// BoundPublication is immutable once bound and may be shared between threads; the
// functions are pure apart from the piece reader they call, and any thread may call
// them (the reader must allow concurrent calls). Errors are runtime errors without
// detail.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/frozen_prefix.h"
#include "branch/publication_plan.h"
#include "values/domain.h"
#include "values/piece_codec.h"

namespace quorvel::branch {

// The publication plan of one binding: the frozen prefix it publishes, the
// identity presented, the piece reader of the publication path and the shared
// prepared sync plan.
struct BoundPublication {
  values::Digest identifier;  // the frozen prefix identifier presented
  std::shared_ptr<const FrozenPrefix> prefix;
  values::ClientId client_id;
  SharedPieceReader piece_reader;
  SharedPreparedSyncPlan plan;
  values::EngineProfile engine_profile = values::EngineProfile::RollbackV1;
  std::optional<std::array<std::uint8_t, values::kEncryptionKeySize>> encryption_key;
};

// Compares, in order, the plan's frozen prefix identifier, base revision, local
// commits (every field), piece digests, client ID, engine profile and encryption
// key identity with those presented; the first difference (a null prefix or plan
// included) is contract_violation "prepared sync plan disagrees with its
// publication identity". A null reader is contract_violation "publication requires
// a frozen prefix and a piece reader".
base::Result<BoundPublication> bind_prepared_sync_publication(
    const values::Digest& identifier, std::shared_ptr<const FrozenPrefix> prefix,
    const values::ClientId& client_id, values::EngineProfile engine_profile,
    std::optional<values::EncryptionKeyView> key, SharedPieceReader piece_reader,
    SharedPreparedSyncPlan plan);

// The bytes of one piece of the plan: a digest the plan does not list is
// contract_violation "piece is outside the immutable sync snapshot" (the reader is
// not asked); the reader's error passes unchanged and its "absent" gives nothing;
// bytes that do not hash to the digest are integrity_error "prepared piece bytes
// disagree with their digest".
base::Result<std::optional<base::Bytes>> read_prepared_sync_piece(
    const BoundPublication& publication, const values::Digest& digest);

}  // namespace quorvel::branch
