// The kept report of unreported replays; see kept_replay_report.h.
#include "owner/kept_replay_report.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quorvel::owner {

void KeptReplayReport::keep(const ReplayProgress& progress) {
  // Both lists grow under one hold of the lock, so a concurrent take gets a run's completions and
  // quarantines together or not at all.
  const std::lock_guard lock(mutex_);
  replayed_.insert(replayed_.end(), progress.replayed_transaction_ids.begin(), progress.replayed_transaction_ids.end());
  quarantined_.insert(quarantined_.end(), progress.quarantined.begin(), progress.quarantined.end());
}

void KeptReplayReport::keep(const ReplayReport& report) {
  const std::lock_guard lock(mutex_);
  replayed_.insert(replayed_.end(), report.replayed_transaction_ids.begin(), report.replayed_transaction_ids.end());
  quarantined_.insert(quarantined_.end(), report.quarantined.begin(), report.quarantined.end());
}

void KeptReplayReport::take_into(ReplayReport& report) {
  std::vector<std::string> replayed;
  std::vector<branch::QuarantineRecord> quarantined;
  {
    // Only the exchange needs the lock. The merge below works on locals, and a keep() that arrives
    // after the exchange fills the emptied lists for the next take.
    const std::lock_guard lock(mutex_);
    replayed = std::exchange(replayed_, {});
    quarantined = std::exchange(quarantined_, {});
  }
  if (!replayed.empty()) {
    // Drops kept ids the report already has, comparing against the report only: kept [a, b] and
    // report [b, c] leave [a], and the insert below gives [a, b, c].
    std::erase_if(replayed, [&](const std::string& id) {
      return std::find(report.replayed_transaction_ids.begin(), report.replayed_transaction_ids.end(), id) !=
             report.replayed_transaction_ids.end();
    });
    report.replayed_transaction_ids.insert(report.replayed_transaction_ids.begin(),
                                           std::make_move_iterator(replayed.begin()),
                                           std::make_move_iterator(replayed.end()));
  }
  if (!quarantined.empty()) {
    report.quarantined.insert(report.quarantined.begin(), std::make_move_iterator(quarantined.begin()),
                              std::make_move_iterator(quarantined.end()));
  }
}

bool KeptReplayReport::empty() const {
  const std::lock_guard lock(mutex_);
  // A snapshot: another thread may keep or take as soon as the lock is released.
  return replayed_.empty() && quarantined_.empty();
}

}  // namespace quorvel::owner
