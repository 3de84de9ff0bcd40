// The values that record verified remote history:
// - RetainedRevision: a revision record that passed authentication (bytes matched
//   its name, it decoded, engine profile and key identity agree with the reader),
//   together with its digest;
// - RetainedHistory: the verified chain from the head revision down to the floor
//   revision or to a revision without parent, newest first, with the set of all its
//   transaction IDs and the cell observation it rests on;
// and the ancestry walk that finds a rebase's local base and remote target in it.
//
// Both values are immutable once built and shared by reference count between the
// history cache, the readers and their callers; any thread may read them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "exchange/cell_observation.h"
#include "values/domain.h"
#include "values/piece_codec.h"
#include "values/revision.h"

namespace quorvel::exchange {

// The remote identity's encryption key (the same bytes seal pieces and recipes).
using EncryptionKey = values::EncryptionKey;

// The view of an optional owned key that the piece codec and record readers take.
std::optional<values::EncryptionKeyView> key_view(const std::optional<EncryptionKey>& key);

struct RetainedRevision {
  values::Digest digest;
  values::Revision revision;
  // The same retained revision: equal digests and equal records.
  bool operator==(const RetainedRevision&) const = default;
};
using RetainedRevisionRef = std::shared_ptr<const RetainedRevision>;

RetainedRevisionRef make_retained_revision(values::Digest digest, values::Revision revision);

using TransactionIdSet = std::set<std::string>;

class RetainedHistory {
 public:
  // Always has head bytes and a decoded head.
  const CellObservation& observation() const { return observation_; }
  // Newest first: the head's revision, its parent, ... down to the floor revision
  // or a revision without parent.
  const std::vector<RetainedRevisionRef>& revisions() const { return revisions_; }
  const TransactionIdSet& transaction_ids() const { return transaction_ids_; }

 private:
  RetainedHistory(CellObservation observation, std::vector<RetainedRevisionRef> revisions,
                  TransactionIdSet transaction_ids)
      : observation_(std::move(observation)),
        revisions_(std::move(revisions)),
        transaction_ids_(std::move(transaction_ids)) {}
  friend base::Result<std::shared_ptr<const RetainedHistory>> retained_history_value(
      CellObservation observation, std::vector<RetainedRevisionRef> revisions,
      TransactionIdSet transaction_ids);

  CellObservation observation_;
  std::vector<RetainedRevisionRef> revisions_;
  TransactionIdSet transaction_ids_;
};
using RetainedHistoryRef = std::shared_ptr<const RetainedHistory>;

// The parent of the oldest retained revision: the newest revision retention has
// collected. None when the retained history reaches the genesis revision.
std::optional<values::Digest> collected_floor_parent(const RetainedHistory& history);

// A history value over the arguments as given. Fails with internal_failure
// "retained history has no encoded head" when the observation has no head bytes and
// "retained history has no decoded head" when it has bytes but no decoded head.
base::Result<RetainedHistoryRef> retained_history_value(CellObservation observation,
                                                        std::vector<RetainedRevisionRef> revisions,
                                                        TransactionIdSet transaction_ids);

// The revisions after `local_base` (excluded) up to and including `remote_target`,
// oldest first, found by walking parent links from the target; an empty list when
// the target is the base. Without a base the walk runs to the revision without
// parent, which must not lie below the retained floor.
// history_retired "rebase base or target is outside retained history" (target, or a
// given base, not retained); history_retired "rebase base precedes the retained
// floor" (no base, a floor set and the oldest retained revision has a parent);
// integrity_error "remote revision ancestry contains a cycle", "remote revision
// ancestry repeats a transaction ID", "remote target is not descended from local
// base".
base::Result<std::vector<RetainedRevisionRef>> locate_rebase_base_and_target(
    const RetainedHistory& history, const std::optional<values::Digest>& local_base,
    const values::Digest& remote_target);

}  // namespace quorvel::exchange
