// The record of the publication attempts of the frozen sync prefix, kept beside it
// as "branch/sync/attempts.json":
//   {"attempts":n,"format":1,"prefix":"<frozen prefix identifier>","state":"<s>"}
// with the states
//   "unsent"         frozen, no head swap of it ever sent;
//   "in_doubt"       a head swap of it was (or was about to be) sent and no answer
//                    settled it: the head may have moved to the prefix's revision;
//   "not_published"  every head swap sent so far is known not to have moved the head.
// A sync preparation writes it ("unsent") in the same group as the frozen prefix.
// The exchange's publication reports each call through the prepared sync's journal:
// its begin, before its first look at the head (nothing written); each head swap,
// right before it is sent ("in_doubt", the count raised, durable before this
// returns); and its end. Only a head swap can publish: uploaded pieces and revision
// objects move nothing, so a call that ends before sending a swap (a failed upload,
// a cleaning tenure, an unavailable bucket, a refused precondition) leaves the
// record as it was.
//
// Why a call whose every swap was answered "not applied" settles every earlier
// attempt too: a call swaps only after it saw the head at the prefix's base, and the
// head never returns to a revision it left; so no attempt that began before that
// observation (a call that failed, a process killed mid-swap) ever moved it. The
// head can still move afterwards, but only through a swap of another call that
// expects the base, which is why an end settles only when no other call of the
// prefix ran beside it: none was running when it began, none is running at its end,
// and the count rose only by its own swaps (so none began and swapped meanwhile).
//
// A staged rebase decides from this record whether the frozen commits replay; so a
// call is refused while a rebase is staged, and staging is refused when a swap was
// marked since the preparation read the record or one is still unanswered.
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

// One publication call of a frozen prefix, as its begin found the branch; the
// exchange counts the head swaps it marked.
struct PublicationCall {
  values::Digest prefix;
  // No other call of the prefix was running when this one began.
  bool alone = false;
  // The record's count when it began (0 without a record of its own).
  std::uint64_t attempts_at_begin = 0;
  // Head swaps of this call marked in the record.
  std::uint64_t swaps_marked = 0;
};

// The begin of a publication call of `prefix` (a frozen prefix identifier), before
// it reads the head: "local branch is closed"; contract_violation "prepared sync job
// is no longer frozen locally" when the branch no longer holds that frozen prefix;
// contract_violation "a staged rebase holds the frozen sync job" while a rebase is
// staged. Counts the call as running; writes nothing.
base::Result<PublicationCall> branch_begin_publication_call(LocalBranch& branch, const values::Digest& prefix);

// Right before one head swap of `call`: the refusals of the begin; then the record
// turns "in_doubt" with its count raised, durably, before this returns (a prefix
// without a record of its own stays in doubt as it is). Nothing written on a
// refusal, and the swap must not be sent.
base::Result<> branch_record_publication_swap(LocalBranch& branch, const PublicationCall& call);

// The end of `call`: it stops running. `unmoved`: every swap it sent was answered
// "not applied" and it never saw the head at the prefix's revision. When unmoved,
// it marked a swap, ran alone (see above) and the record is the prefix's own and in
// doubt, the record turns "not_published". Answers whether it wrote.
base::Result<bool> branch_end_publication_call(LocalBranch& branch, const PublicationCall& call, bool unmoved);

// The count of head swaps marked since the branch was opened, which a rebase
// preparation reads before it reads the frozen prefix's record.
std::uint64_t branch_publication_swaps_marked(const LocalBranch& branch);

// Before a rebase is staged on a branch with a frozen prefix: contract_violation
// "frozen sync job was sent for publication during rebase preparation" when a swap
// was marked since `swaps_marked_seen` or a marked call has not ended.
base::Result<> branch_check_publication_quiet(const LocalBranch& branch, std::uint64_t swaps_marked_seen);

// The branch's side of a prepared sync's journal, which the exchange calls from its
// own thread (implemented over the database owner by owner/publication_journal.h).
class PublicationAttemptJournal {
 public:
  virtual ~PublicationAttemptJournal() = default;
  // branch_begin_publication_call on the owning branch; the call reads nothing of
  // the bucket before this succeeded.
  virtual base::Result<PublicationCall> begin_call(const values::Digest& prefix) const = 0;
  // branch_record_publication_swap; the swap is sent only after this succeeded.
  virtual base::Result<> before_head_swap(const PublicationCall& call) const = 0;
  // branch_end_publication_call; a failure leaves the prefix as it stands (in doubt
  // is the safe side), so the call's outcome stands whatever this answers.
  virtual void end_call(const PublicationCall& call, bool unmoved) const = 0;
};
using SharedAttemptJournal = std::shared_ptr<const PublicationAttemptJournal>;

}  // namespace quorvel::branch
