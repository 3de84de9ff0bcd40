// LocalPieceReader: the source of local piece bytes that a sync preparation hands
// to the exchange with its prepared sync. Each read is one awaited caller job on the
// session's database owner, which answers from the branch's resident pieces, so the
// exchange never touches the branch itself.
//
// The reader holds only the database owner's queue state, not the owner: a
// prepared sync that outlives its session keeps no thread alive, and its reads then
// fail with "local owner is closed". Any thread but the database owner's may read;
// reads from several threads queue one after another on the owner.
#pragma once

#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/publication_plan.h"
#include "owner/database_owner.h"
#include "values/domain.h"

namespace quorvel::owner {

class LocalPieceReader final : public branch::PublicationPieceReader {
 public:
  explicit LocalPieceReader(std::shared_ptr<OwnerShared> database_owner)
      : database_owner_(std::move(database_owner)) {}

  // read_local_piece: none when the branch holds no resident piece of that digest;
  // otherwise its verified bytes ("local piece bytes disagree with name: <digest>",
  // "immutable local piece is missing: <digest>", integrity_error). Fails with
  // "local branch is closed" and the owner's submission errors ("recursive
  // local-owner entry is refused" on the database owner's own thread).
  base::Result<std::optional<base::Bytes>> read_local_piece(const values::Digest& digest) const;

  base::Result<std::optional<base::Bytes>> read_piece(const values::Digest& digest) const override {
    return read_local_piece(digest);
  }

 private:
  std::shared_ptr<OwnerShared> database_owner_;
};

// The reader over the session's database owner.
std::shared_ptr<const LocalPieceReader> make_local_piece_reader(const std::shared_ptr<DatabaseOwner>& owner);

}  // namespace quorvel::owner
