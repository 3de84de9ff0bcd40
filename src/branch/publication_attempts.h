// The record of the publication attempts of the frozen sync prefix, kept beside it
// as "branch/sync/attempts.json":
//   {"attempts":n,"format":1,"prefix":"<frozen prefix identifier>","state":"<s>"}
// with the states
//   "unsent"         frozen, never handed to an upload;
//   "in_doubt"       an upload was handed to an exchange and no outcome settled it:
//                    the head may have moved to the prefix's revision;
//   "not_published"  every upload handed so far is known not to have moved the head.
// A sync preparation writes it ("unsent") in the same group as the frozen prefix;
// the exchange's publication reports, through the prepared sync's journal, the
// start of its first upload (written durably before any byte goes out: "in_doubt",
// the attempt count raised) and the end of that call. Every write that drops the
// frozen prefix drops the record with it.
//
// Why a NotPublished end settles every earlier attempt too: a call uploads only
// after it saw the head at the prefix's base, and the head never returns to a
// revision it left; so no attempt that began before that observation (a call that
// failed, a process killed mid-upload) ever moved it. The head can still move
// afterwards, but only through a swap that expects the base, which is why an end is
// settled only when no other upload of the prefix is running in this process.
//
// A branch written before this record existed holds a frozen prefix without one:
// it stays in doubt for good (nothing is written for it), as before.
//
// Called only on the database-owner thread that owns the LocalBranch, except the
// codecs, which are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/local_branch.h"
#include "storage/local_storage.h"
#include "values/domain.h"
#include "values/wire_error.h"

namespace quorvel::branch {

// What a resync or conflict rebase may conclude of the frozen prefix's publication
// without the remote history.
enum class FrozenPublicationKnowledge : std::uint8_t {
  // No upload of it ever moved the head: its commits replay.
  KnownUnpublished = 1,
  // An upload may have moved the head, or the branch has no record (written by an
  // earlier version): only the remote history can tell.
  MayBePublished = 2,
};

// The stored record's content, and the in-doubt check of the frozen prefix.
base::Bytes publication_attempts_encode(const PublicationAttempts& attempts);
values::WireResult<PublicationAttempts> publication_attempts_decode(base::ByteView bytes);

// The put of a fresh "unsent" record for `prefix` and the erase of the record.
base::Result<storage::LocalOperation> publication_attempts_put(const PublicationAttempts& attempts);
base::Result<storage::LocalOperation> publication_attempts_erase();

// KnownUnpublished only when the record is the frozen prefix's own and not in doubt.
FrozenPublicationKnowledge branch_frozen_publication_knowledge(const LocalBranch& branch);

// Before the first upload of one publication call of the prefix `prefix` (a frozen
// prefix identifier): contract_violation "prepared sync job is no longer frozen
// locally" when the branch no longer holds that frozen prefix (the upload must not
// start: its commits may have been replayed meanwhile); otherwise the record turns
// "in_doubt" with its attempt count raised, durably, before this returns. Counts the
// call as running.
base::Result<> branch_record_publication_upload(LocalBranch& branch, const values::Digest& prefix);

// The end of a call that reported its upload: the call stops running; when it ended
// NotPublished, no other upload of the prefix runs and the record is the prefix's
// own and in doubt, the record turns "not_published". Answers whether it wrote.
base::Result<bool> branch_record_publication_end(LocalBranch& branch, const values::Digest& prefix,
                                                 bool not_published);

// The branch's side of a prepared sync's journal, which the exchange calls from its
// own thread (implemented over the database owner by owner/publication_journal.h).
class PublicationAttemptJournal {
 public:
  virtual ~PublicationAttemptJournal() = default;
  // branch_record_publication_upload on the owning branch; the upload starts only
  // after this succeeded.
  virtual base::Result<> before_first_upload(const values::Digest& prefix) const = 0;
  // branch_record_publication_end; a failure leaves the prefix in doubt, which is
  // the safe side, so the call's outcome stands whatever this answers.
  virtual void after_uploading_call(const values::Digest& prefix, bool not_published) const = 0;
};
using SharedAttemptJournal = std::shared_ptr<const PublicationAttemptJournal>;

}  // namespace quorvel::branch
