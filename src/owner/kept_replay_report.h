// What replays did that no caller was told: the completions and quarantines of a
// replay that resumed when a connection attached (after a crash cut the rebase
// application short, or after an application whose replay stopped), and of a run
// that stopped before its queue was finished. Their records are durable in the
// branch, but the report of such a run has no caller to go to. The session keeps
// it here until the next rebase application takes it into its own report, so that
// every transaction a replay quarantined is named to the application once.
//
// One object per session, shared by every attachment of the session and the
// rebase application. Threads: any; one mutex guards the lists and is held only
// to copy into them or move them out.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "owner/replay_runner.h"

namespace quorvel::owner {

class KeptReplayReport {
 public:
  // Appends the run's completions and quarantines (finished or stopped).
  void keep(const ReplayProgress& progress);
  // Appends a finished run's completions and quarantines.
  void keep(const ReplayReport& report);
  // Puts what is kept in front of the report's replayed and quarantined lists
  // (a transaction already in the report's replayed list is not added twice) and
  // forgets it.
  void take_into(ReplayReport& report);
  // Whether anything is kept.
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> replayed_;               // guarded by mutex_
  std::vector<branch::QuarantineRecord> quarantined_;  // guarded by mutex_
};

}  // namespace quorvel::owner
