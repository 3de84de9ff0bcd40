// PrefetchCoordinator is the thread-safe shell around the PrefetchRuntime of one
// sparse session. It owns the coordination lock and its condition variable, the
// sticky failure, the results of demand reads and the PrefetchExecutor, a pool of
// named worker threads ("quorvel_runtime-prefetch-<n>") that read pieces from the
// bucket. Each hook takes the lock, runs one runtime operation, releases the lock
// and hands the resulting reads to the workers. Workers report every finished read
// back through the runtime, deliver demand results to the blocked readers and hand
// finished background batches to the session's PrefetchInstaller.
//
// Ownership: the capture (through its sparse binding and its demand path) holds the
// coordinator by shared_ptr; the workers hold only the shared state and the executor,
// never this handle. Dropping the last handle closes the coordinator (joining its
// workers) and ignores the close's error.
//
// Threads: any thread may call every hook. The session's owner thread calls the
// statement hooks, pause, resume, installation reports and status; demand readers
// block on the condition variable inside a SQLite read. Every reader that joined a
// demand request receives its page or an error: a result stays until each joined
// reader has taken it, and a sticky failure or close wakes every waiter.
//
// Locks: the coordination lock ("native prefetch coordination") guards the runtime
// and the coordinator state; it is never held while reading the bucket, calling the
// installer or submitting work. The executor's sender and registry locks are leaf
// locks taken without it.
//
// Failures: a guarded hook answers the sticky failure when one is recorded, then
// contract_violation "native prefetch runtime is closed" after close; errors of the
// runtime operation a hook runs go back to its caller without becoming sticky;
// errors found on worker threads and failed submissions become the sticky failure.
// A poisoned coordination lock answers internal_failure "native prefetch
// coordination lock is poisoned".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "exchange/remote_reader.h"
#include "platform/env.h"
#include "platform/threads.h"
#include "prefetch/install_report.h"
#include "prefetch/install_verification.h"
#include "prefetch/prefetch_runtime.h"
#include "prefetch/prefetch_scheduler.h"
#include "prefetch/prefetch_settings.h"
#include "prefetch/prefetch_types.h"
#include "values/domain.h"

namespace quorvel::prefetch {

// Installs background batches into the session's local branch. install() either
// takes the batch, and then calls `completion` exactly once later from a thread of
// its own (the session's owner) with the report or the failure, or refuses it with
// an error and never calls `completion`.
class PrefetchInstaller {
 public:
  using Completion = std::move_only_function<void(base::Result<InstallReport>)>;

  virtual ~PrefetchInstaller() = default;
  virtual base::Result<> install(InstallBatchRef batch, Completion completion) = 0;
};

// What the owner's demand installation stamps its report with: the installer token
// and, while a cache view is bound to a pinned generation, that generation, its cache
// generation number and the current installation sequence.
struct PrefetchCacheView {
  std::uint64_t installer_token = 0;
  PinnedGeneration generation;  // null without a bound view
  std::uint64_t cache_generation = 0;
  std::uint64_t installation_sequence = 0;

  // The batch key of this view; nothing without a generation.
  std::optional<InstallBatchKey> batch_key() const;
};

// The prefetch status of a session: the background state (Closed once the runtime
// is closed) and the 22 values of the scheduler's status, the sixth (the
// scheduler's pending count) replaced by the background allowance in bytes.
struct PrefetchCoordinatorStatus {
  static constexpr std::size_t kValueCount = 22;

  BackgroundPrefetchState state = BackgroundPrefetchState::Disabled;
  PrefetchSchedulerStatus scheduler;  // as the scheduler reported it
  std::uint64_t background_allowance_bytes = 0;

  // concurrency limit, active, queued, pages held, bytes held, background allowance
  // bytes, then the sixteen counters in their order.
  std::array<std::uint64_t, kValueCount> values() const;
  std::uint32_t state_code() const { return static_cast<std::uint32_t>(state); }
};

// The threads and the clock of the workers; tests replace them.
struct PrefetchWorkerEnvironment {
  std::shared_ptr<platform::Clock> clock;  // null: the process's monotonic clock
  platform::ThreadSpawner spawner = platform::start_named_thread;
};

struct PrefetchCoordinatorState;
class PrefetchExecutor;

class PrefetchCoordinator {
 public:
  // Builds the runtime from `settings` (its bound errors are answered), then starts
  // workers up to the scheduler's starting concurrency limit. When not even one
  // worker starts: unavailable "native prefetch worker could not start: <system
  // error>", and nothing is left running. The workers read pieces with the reader's
  // bucket and key; `installer` (optional) receives background batches stamped with
  // `installer_token`.
  static base::Result<std::shared_ptr<PrefetchCoordinator>> install(
      const exchange::RemoteReader& reader, PrefetchSettings settings,
      std::uint64_t installer_token, std::shared_ptr<PrefetchInstaller> installer,
      PrefetchWorkerEnvironment environment = {});

  PrefetchCoordinator(const PrefetchCoordinator&) = delete;
  PrefetchCoordinator& operator=(const PrefetchCoordinator&) = delete;
  // Closes, ignoring the close's error.
  ~PrefetchCoordinator();

  // --- guarded hooks (sticky failure first, then closed) ----------------------
  // Foreground work starts: background prefetch is paused.
  base::Result<> pause();
  // Foreground work ended: background prefetch resumes and plans its next pass.
  base::Result<> resume();
  // Binds the pinned revision; a runtime error is answered and not made sticky.
  // Readers waiting on requests of the previous view plan again.
  base::Result<> bind_generation(PinnedGeneration generation, Residency residency,
                                 std::uint64_t allowance_bytes);
  // The pinned revision became unreadable.
  base::Result<> invalidate();
  base::Result<> begin_statement(RecordedStatement statement);
  base::Result<> react_to_demand_miss(std::uint64_t page_index);
  base::Result<> finish_statement(StatementCompletion completion);
  // The owner installed the buffered demand pages; `resume` resumes background work.
  base::Result<> apply_demand_installation(InstallReport report, bool resume);

  // Blocks until page (page_index, expected) is served: from memory, or by a worker
  // read at demand priority. A reader that joins a live request for the same page
  // receives the same result. A missing piece is read once more through `reader`
  // and classified (integrity_error while the revision is retained). A read that ran
  // out of memory fails with the out-of-memory error (base::out_of_memory_error) and
  // costs that read only.
  base::Result<base::Bytes> read_demand(std::uint64_t page_index, const values::Digest& expected,
                                        exchange::RemoteReader& reader);

  // --- lock-only hooks (answer even after a sticky failure) -----------------
  // True when the pinned generation covers page_index with exactly this digest.
  base::Result<bool> pinned_page_matches(std::uint64_t page_index, const values::Digest& digest);
  // Nothing when closed or without an installer.
  base::Result<std::optional<PrefetchCacheView>> cache_view();
  base::Result<PrefetchCoordinatorStatus> status();
  // An installation of buffered demand pages failed: unless closed, background
  // prefetch stops as Failed (counting an installation failure) when it is not
  // Failed already.
  base::Result<> fail_installation();
  // Readers currently waiting because the scheduler had no room for them.
  base::Result<std::uint64_t> waiting_readers();

  // Records `error` as the sticky failure unless one exists or the coordinator is
  // closed, and wakes every waiter.
  void record_failure(base::RuntimeError error);

  // Marks the coordinator closed (waking every waiter with "native prefetch runtime
  // is closed"), closes the runtime, then shuts the workers down after they ran the
  // reads still queued: internal_failure "native prefetch worker panicked during
  // shutdown" when a worker ended by an exception. A second close only repeats the
  // shutdown, which then returns at once.
  base::Result<> close();

  std::uint64_t installer_token() const;
  bool has_installer() const;
  // Workers started so far (the pool never shrinks before close).
  std::uint64_t worker_count() const;

 private:
  PrefetchCoordinator(std::shared_ptr<PrefetchCoordinatorState> state,
                      std::shared_ptr<PrefetchExecutor> executor);

  std::shared_ptr<PrefetchCoordinatorState> state_;
  std::shared_ptr<PrefetchExecutor> executor_;
};

}  // namespace quorvel::prefetch
