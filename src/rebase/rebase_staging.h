// Staging of a rebase target: before a rebase can be applied the local branch must
// hold every piece of the remote target revision and the rebase state in phase
// staged. stage_remote_rebase asks the branch, through the session's sync-and-rebase
// host, which pieces it lacks (at most 32 digests per question), fetches only those
// from the pinned target revision, stores them batch by batch in ordinal order, and
// commits the state. A target that left retained history while its snapshot or
// pieces were read is refused as a retry (rebase_target_reads.h). Any failure
// abandons the inbox of the state, so a failed staging leaves nothing behind unless
// that cleanup itself fails.
//
// Runs on the preparing thread, which holds the session runtime on loan; every host
// operation runs under the session's publication lock on the database owner, one
// after another. The piece reads of one batch run on the reader's immutable read
// service: min(read concurrency, largest batch) workers, none when that is 1; the
// pages of a batch are then opened and checked on several threads.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "base/result.h"
#include "branch/rebase_state.h"
#include "rebase/prepared_rebase.h"
#include "rebase/rebase_remote_reader.h"
#include "session/sync_rebase_host.h"
#include "values/domain.h"

namespace quorvel::rebase {

// The most digests one inbox question carries.
inline constexpr std::size_t kRebaseSliceSize = 32;

// The target's distinct piece digests in ascending byte order, each with the page
// index of its first occurrence.
struct TargetPieceSet {
  std::vector<values::Digest> digests;
  std::map<values::Digest, std::uint64_t> page_index;
};
TargetPieceSet rebase_target_piece_set(std::span<const values::Digest> remote_piece_digests);

// Stages `state` (phase staged) with the pieces of its target revision and answers
// the prepared rebase {state, template, head_is_base false}. Errors of the host
// operations, of the snapshot and piece readers and of the read service pass
// unchanged; a digest the branch claims that the target does not hold is
// internal_failure "claimed rebase piece has no snapshot index". After a failure the
// inbox is abandoned; when that fails too, the error keeps the staging error's kind
// and reads "<staging message>; rebase-stage cleanup also failed: <cleanup message>".
base::Result<PreparedRebase> stage_remote_rebase(const RebaseRemoteReader& reader, session::SyncRebaseHost& host,
                                                 branch::RebaseState state, RemoteReaderTemplateRef remote_template);

}  // namespace quorvel::rebase
