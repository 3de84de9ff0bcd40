// LocalPublicationJournal: the prepared sync's attempt journal over the session's
// database owner. The exchange calls it from its own thread at the begin, before
// each head swap and at the end of a publication call; each call is one awaited caller job that records the attempt in
// the branch (branch/publication_attempts.h).
//
// Like the local piece reader it holds only the owner's queue state: a prepared
// sync that outlives its session keeps no thread alive, and its calls then fail
// with "local owner is closed", so the publication does not start.
#pragma once

#include <memory>

#include "branch/publication_attempts.h"
#include "owner/database_owner.h"

namespace quorvel::owner {

class LocalPublicationJournal final : public branch::PublicationAttemptJournal {
 public:
  explicit LocalPublicationJournal(std::shared_ptr<OwnerShared> database_owner)
      : database_owner_(std::move(database_owner)) {}

  base::Result<branch::PublicationCall> begin_call(const values::Digest& prefix) const override;
  base::Result<> before_head_swap(const branch::PublicationCall& call) const override;
  void end_call(const branch::PublicationCall& call, bool unmoved) const override;

 private:
  std::shared_ptr<OwnerShared> database_owner_;
};

// The journal over the session's database owner.
branch::SharedAttemptJournal make_publication_journal(const std::shared_ptr<DatabaseOwner>& owner);

}  // namespace quorvel::owner
