/*
 * Records the stages of a publication call in the local branch, each as one caller-lane job on the
 * database owner. The call that the begin step yields is passed on to the record made before a
 * head swap and to the end step. The first two steps hand their failures back, while the end step
 * drops its own.
 */
#include "owner/publication_journal.h"

#include <utility>

namespace quorvel::owner {

base::Result<branch::PublicationCall> LocalPublicationJournal::begin_call(const values::Digest& prefix) const {
  // The job borrows prefix by reference, so it must finish before this function returns.
  return owner_run<DatabaseOwnerState>(*database_owner_, Lane::kCaller, [&prefix](DatabaseOwnerState& state) {
    return branch::branch_begin_publication_call(state.local_branch(), prefix);
  });
}

base::Result<> LocalPublicationJournal::before_head_swap(const branch::PublicationCall& call) const {
  return owner_run<DatabaseOwnerState>(*database_owner_, Lane::kCaller, [&call](DatabaseOwnerState& state) {
    return branch::branch_record_publication_swap(state.local_branch(), call);
  });
}

void LocalPublicationJournal::end_call(const branch::PublicationCall& call, bool unmoved) const {
  // A failure leaves the prefix as it stands; in doubt only ever refuses, never replays.
  (void)owner_run<DatabaseOwnerState>(*database_owner_, Lane::kCaller, [&call, unmoved](DatabaseOwnerState& state) {
    return branch::branch_end_publication_call(state.local_branch(), call, unmoved);
  });
}

branch::SharedAttemptJournal make_publication_journal(const std::shared_ptr<DatabaseOwner>& owner) {
  return std::make_shared<const LocalPublicationJournal>(owner->shared());
}

}  // namespace quorvel::owner
