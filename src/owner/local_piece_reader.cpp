/*
 * Answers piece reads made on other threads by running one blocking job per read on the database
 * owner, reached through its shared queue state.
 */
#include "owner/local_piece_reader.h"

#include <utility>

#include "branch/branch_access.h"

namespace quorvel::owner {

base::Result<std::optional<base::Bytes>> LocalPieceReader::read_local_piece(const values::Digest& digest) const {
  // `digest` can be captured by reference because owner_run returns only after the job is settled.
  return owner_run<DatabaseOwnerState>(*database_owner_, Lane::kCaller, [&digest](DatabaseOwnerState& state) {
    return branch::branch_read_piece_if_resident(state.local_branch(), digest);
  });
}

std::shared_ptr<const LocalPieceReader> make_local_piece_reader(const std::shared_ptr<DatabaseOwner>& owner) {
  return std::make_shared<const LocalPieceReader>(owner->shared());
}

}  // namespace quorvel::owner
