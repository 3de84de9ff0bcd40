#include "owner/publication_journal.h"

#include <utility>

namespace quorvel::owner {

base::Result<> LocalPublicationJournal::before_first_upload(const values::Digest& prefix) const {
  return owner_run<DatabaseOwnerState>(*database_owner_, Lane::kCaller, [&prefix](DatabaseOwnerState& state) {
    return branch::branch_record_publication_upload(state.local_branch(), prefix);
  });
}

void LocalPublicationJournal::after_uploading_call(const values::Digest& prefix, bool not_published) const {
  // A failure leaves the prefix in doubt, which only ever refuses, never replays.
  (void)owner_run<DatabaseOwnerState>(*database_owner_, Lane::kCaller,
                                      [&prefix, not_published](DatabaseOwnerState& state) {
                                        return branch::branch_record_publication_end(state.local_branch(), prefix,
                                                                                     not_published);
                                      });
}

branch::SharedAttemptJournal make_publication_journal(const std::shared_ptr<DatabaseOwner>& owner) {
  return std::make_shared<const LocalPublicationJournal>(owner->shared());
}

}  // namespace quorvel::owner
