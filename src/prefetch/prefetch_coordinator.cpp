// The prefetch coordinator's hooks, its demand read, its status and its close.
#include "prefetch/prefetch_coordinator.h"

#include <limits>
#include <utility>
#include <variant>

#include "exchange/piece_reads.h"
#include "prefetch/prefetch_coordinator_state.h"
#include "prefetch/prefetch_executor.h"

namespace quorvel::prefetch {

namespace {

using base::ErrorKind;

// Both places that answer a closed coordinator, check_open_locked and the failed submission in
// read_demand, build their error here, so callers see the same kind and text from either.
std::unexpected<base::RuntimeError> runtime_closed() {
  return base::fail(ErrorKind::ContractViolation, "native prefetch runtime is closed");
}

std::uint64_t saturating_bytes(std::uint64_t pages) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The limit is tested by division because the product itself could wrap. With 65,536-byte pages
  // the largest count that still fits is 2^48 - 1; 2^48 pages would wrap to 0 and give the maximum
  // instead, while 3 pages give 196,608.
  return pages > kMax / kPrefetchPageSize ? kMax : pages * kPrefetchPageSize;
}

// Removes one reader from a request's slot; the last one removes the slot.
void leave_slot(PrefetchCoordinatorState& state, std::uint64_t request_id) {
  auto slot = state.demand_slots.find(request_id);
  // A reader may come back to find its slot gone, since close() clears all slots while readers are
  // blocked. Leaving is then a no-op.
  if (slot == state.demand_slots.end()) return;
  if (slot->second.readers > 0) --slot->second.readers;
  if (slot->second.readers == 0) state.demand_slots.erase(slot);
}

// Waits on the coordinator's condition variable; a lock poisoned meanwhile is an error.
base::Result<> wait_for_change(PrefetchCoordinatorState& state, base::PoisonGuard& guard) {
  // The wait releases the lock and takes it again before returning, so the slots and the runtime
  // may have changed. Callers must look everything up again, and must loop because a wakeup alone
  // proves nothing.
  state.wake.wait(guard.unique_lock());
  if (state.lock.poisoned()) return base::fail(state.lock.poisoned_error());
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared state.

base::Result<> PrefetchCoordinatorState::check_open_locked() const {
  // The order decides the answer when both apply: a failure recorded before close stays the answer
  // after it.
  if (sticky_failure) return base::fail(*sticky_failure);
  if (closed) return runtime_closed();
  return {};
}

// Takes the coordination lock itself, so call it without holding that lock; code already under the
// lock uses record_failure_locked and notifies on its own.
void PrefetchCoordinatorState::record_failure(base::RuntimeError error) {
  // After close every hook answers the close; a worker's late submission failure
  // (the executor shut down under it) must not replace that answer.
  if (auto guard = lock.lock(); guard && !closed) record_failure_locked(std::move(error));
  // The guard ends with the if statement, so waiters are woken after the lock is released. They
  // are also woken when the lock was poisoned or nothing was recorded, and then check the state
  // themselves.
  notify_all();
}

// Only sets flags: a waiting reader acts on them once it wakes, so the caller must notify
// afterwards. Slots that already hold a result are skipped, and their readers still take it.
void PrefetchCoordinatorState::replan_undelivered_locked() {
  for (auto& [request_id, slot] : demand_slots) {
    if (!slot.result) slot.replan = true;
  }
}

// ---------------------------------------------------------------------------
// Records.

std::optional<InstallBatchKey> PrefetchCacheView::batch_key() const {
  // Without a generation there is no base identity to put in a key, so a view that carries just
  // the installer token gives nothing.
  if (!generation) return std::nullopt;
  return InstallBatchKey{generation->revision, installer_token, cache_generation,
                         installation_sequence};
}

std::array<std::uint64_t, PrefetchCoordinatorStatus::kValueCount>
PrefetchCoordinatorStatus::values() const {
  std::array<std::uint64_t, kValueCount> out{};
  out[0] = scheduler.concurrency_limit;
  out[1] = scheduler.active_count;
  out[2] = scheduler.queued_requests;
  out[3] = scheduler.pages_held;
  out[4] = scheduler.bytes_held;
  out[5] = background_allowance_bytes;
  // The first six places are taken, so counter 0 lands at index 6 and the last of the sixteen at
  // index 21, which fills the array exactly.
  for (std::size_t i = 0; i < kPrefetchCounterCount; ++i) out[6 + i] = scheduler.counters[i];
  return out;
}

// ---------------------------------------------------------------------------
// Install and close.

base::Result<std::shared_ptr<PrefetchCoordinator>> PrefetchCoordinator::install(
    const exchange::RemoteReader& reader, PrefetchSettings settings, std::uint64_t installer_token,
    std::shared_ptr<PrefetchInstaller> installer, PrefetchWorkerEnvironment environment) {
  QV_ASSIGN_OR_RETURN(std::unique_ptr<PrefetchRuntime> runtime,
                      PrefetchRuntime::create(std::move(settings)));
  // Read before the runtime is moved into the shared state, because the local pointer is empty
  // after that.
  const std::uint64_t target = runtime->scheduler().concurrency_limit();
  auto state = std::make_shared<PrefetchCoordinatorState>(std::move(runtime));
  auto executor = std::make_shared<PrefetchExecutor>(PrefetchExecutor::Config{
      .bucket = reader.bucket_handle(),
      .key = reader.key(),
      .coordinator = state,
      .clock = std::move(environment.clock),
      .spawner = std::move(environment.spawner),
      .installer = std::move(installer),
      .installer_token = installer_token,
  });
  // The handle exists before the first worker so that a failed start closes
  // everything the same way a drop does.
  std::shared_ptr<PrefetchCoordinator> coordinator(
      new PrefetchCoordinator(std::move(state), std::move(executor)));
  // The result of close() is dropped on this path so that the caller learns why the workers did
  // not start. The error in `started` is a separate value and outlives the close.
  if (auto started = coordinator->executor_->ensure_workers(target); !started) {
    (void)coordinator->close();
    return base::fail(std::move(started).error());
  }
  return coordinator;
}

PrefetchCoordinator::PrefetchCoordinator(std::shared_ptr<PrefetchCoordinatorState> state,
                                         std::shared_ptr<PrefetchExecutor> executor)
    : state_(std::move(state)), executor_(std::move(executor)) {}

PrefetchCoordinator::~PrefetchCoordinator() {
  // Even when the lock is poisoned the workers are stopped and joined, so that no
  // thread outlives the last handle.
  if (!close()) (void)executor_->shutdown();
}

base::Result<> PrefetchCoordinator::close() {
  {
    QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, state_->lock.lock());
    // The flag makes the runtime's close and the clearing of slots happen once. A repeated call
    // goes straight on to the executor's shutdown.
    if (!state_->closed) {
      state_->closed = true;
      state_->runtime->close();
      // Flag, clearing and wakeup share one lock hold. A woken reader therefore finds no slot,
      // falls through to check_open_locked and returns its error instead of waiting for a result
      // that has nowhere to arrive.
      state_->demand_slots.clear();
      state_->notify_all();
    }
  }
  // Runs after the lock is released: shutdown joins the workers, and they need this lock to report
  // the reads they finish. Joining while holding it would deadlock.
  return executor_->shutdown();
}

void PrefetchCoordinator::record_failure(base::RuntimeError error) {
  state_->record_failure(std::move(error));
}

// These three ask the executor directly and do not take the coordination lock, so they still
// answer when it is poisoned.
std::uint64_t PrefetchCoordinator::installer_token() const { return executor_->installer_token(); }
bool PrefetchCoordinator::has_installer() const { return executor_->has_installer(); }
std::uint64_t PrefetchCoordinator::worker_count() const { return executor_->worker_count(); }

// ---------------------------------------------------------------------------
// Guarded hooks.

namespace {

// Runs `operation` on the runtime under the lock after the guard checks, then
// submits the work it returns with the scheduler's current limit as the worker
// target. A failed submission becomes the sticky failure and is answered.
template <class Operation>
base::Result<> run_and_dispatch(PrefetchCoordinatorState& state, PrefetchExecutor& executor,
                                Operation&& operation) {
  PrefetchWork work;
  std::uint64_t target = 1;
  {
    QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, state.lock.lock());
    QV_TRY(state.check_open_locked());
    QV_ASSIGN_OR_RETURN(work, operation(*state.runtime));
    // Read after the operation and under the same lock hold, so the worker target reflects any
    // change the operation made to the limit.
    target = state.runtime->scheduler().concurrency_limit();
  }
  if (auto submitted = executor.submit(std::move(work), target); !submitted) {
    // The lock was released at the end of the block above, which record_failure needs because it
    // locks again.
    state.record_failure(submitted.error());
    return submitted;
  }
  return {};
}

}  // namespace

base::Result<> PrefetchCoordinator::pause() {
  {
    QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, state_->lock.lock());
    QV_TRY(state_->check_open_locked());
    state_->runtime->pause();
  }
  // Readers that were not admitted wake up and plan again against the changed runtime.
  state_->notify_all();
  return {};
}

base::Result<> PrefetchCoordinator::resume() {
  return run_and_dispatch(*state_, *executor_,
                          [](PrefetchRuntime& runtime) -> base::Result<PrefetchWork> {
                            // The guard checks look at the coordinator's own flag. If the runtime
                            // itself is closed, the hook succeeds with empty work and leaves it
                            // alone.
                            if (runtime.closed()) return PrefetchWork();
                            return runtime.resume();
                          });
}

base::Result<> PrefetchCoordinator::bind_generation(PinnedGeneration generation,
                                                    Residency residency,
                                                    std::uint64_t allowance_bytes) {
  // The lambda moves out of the captured arguments, which works because run_and_dispatch calls it
  // at most once and before it returns.
  auto bound = run_and_dispatch(*state_, *executor_, [&](PrefetchRuntime& runtime) {
    auto work =
        runtime.bind_generation(std::move(generation), std::move(residency), allowance_bytes);
    // Requests of the previous view will not deliver to their readers.
    if (work) state_->replan_undelivered_locked();
    return work;
  });
  // Flagged readers sleep until notified. This also runs when binding failed; they then find
  // nothing changed and wait again.
  state_->notify_all();
  return bound;
}

base::Result<> PrefetchCoordinator::invalidate() {
  {
    QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, state_->lock.lock());
    QV_TRY(state_->check_open_locked());
    state_->runtime->invalidate();
    // Flagged under the same lock hold as the invalidation, so no reader can see the invalidated
    // runtime while its slot still looks current.
    state_->replan_undelivered_locked();
  }
  state_->notify_all();
  return {};
}

base::Result<> PrefetchCoordinator::begin_statement(RecordedStatement statement) {
  return run_and_dispatch(*state_, *executor_, [&](PrefetchRuntime& runtime) {
    return runtime.begin_statement(std::move(statement));
  });
}

base::Result<> PrefetchCoordinator::react_to_demand_miss(std::uint64_t page_index) {
  return run_and_dispatch(*state_, *executor_, [&](PrefetchRuntime& runtime) {
    return runtime.react_to_demand_miss(page_index);
  });
}

base::Result<> PrefetchCoordinator::finish_statement(StatementCompletion completion) {
  {
    QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, state_->lock.lock());
    QV_TRY(state_->check_open_locked());
    // A runtime error returns from here, before the notification, and is not recorded as sticky.
    QV_TRY(state_->runtime->finish_statement(std::move(completion)));
  }
  state_->notify_all();
  return {};
}

base::Result<> PrefetchCoordinator::apply_demand_installation(InstallReport report, bool resume) {
  return run_and_dispatch(*state_, *executor_, [&](PrefetchRuntime& runtime) {
    return runtime.apply_demand_installation(std::move(report), resume);
  });
}

// ---------------------------------------------------------------------------
// Lock-only hooks.

base::Result<bool> PrefetchCoordinator::pinned_page_matches(std::uint64_t page_index,
                                                            const values::Digest& digest) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, state_->lock.lock());
  const PinnedGeneration& pinned = state_->runtime->pinned_generation();
  // A generation may be pinned without a digest list. Nothing can be confirmed then, so the answer
  // is false rather than an error.
  if (!pinned || !pinned->piece_digests) return false;
  const auto& digests = *pinned->piece_digests;
  // The bound is tested first because the index comes from the caller: with 10 digests, index 9 is
  // compared and index 10 is simply false.
  return page_index < digests.size() && digests[page_index] == digest;
}

base::Result<std::optional<PrefetchCacheView>> PrefetchCoordinator::cache_view() {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, state_->lock.lock());
  if (state_->closed || !executor_->has_installer()) return std::optional<PrefetchCacheView>();
  PrefetchCacheView view;
  view.installer_token = executor_->installer_token();
  const PrefetchRuntime& runtime = *state_->runtime;
  const std::optional<std::uint64_t> generation = runtime.scheduler().cache_generation();
  // The three fields are filled together or left at their defaults, under one lock hold, so a
  // batch key cannot mix values of two bindings. An unbound view still carries the installer
  // token.
  if (generation && runtime.pinned_generation()) {
    view.generation = runtime.pinned_generation();
    view.cache_generation = *generation;
    view.installation_sequence = runtime.installation_sequence();
  }
  return std::optional<PrefetchCacheView>(std::move(view));
}

base::Result<PrefetchCoordinatorStatus> PrefetchCoordinator::status() {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, state_->lock.lock());
  const PrefetchRuntime& runtime = *state_->runtime;
  PrefetchCoordinatorStatus status;
  status.scheduler = runtime.scheduler().status();
  status.background_allowance_bytes = saturating_bytes(runtime.background_allowance());
  status.state = runtime.closed() ? BackgroundPrefetchState::Closed : runtime.background_state();
  return status;
}

base::Result<> PrefetchCoordinator::fail_installation() {
  {
    QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, state_->lock.lock());
    if (state_->closed) return {};
    PrefetchRuntime& runtime = *state_->runtime;
    // The check for Failed keeps one stop from being counted repeatedly: a second failed
    // installation while the state is still Failed leaves the counter as it is.
    if (!runtime.closed() && runtime.background_state() != BackgroundPrefetchState::Failed) {
      runtime.stop_background(BackgroundPrefetchState::Failed, /*count_as_failure=*/true);
    }
  }
  state_->notify_all();
  return {};
}

base::Result<std::uint64_t> PrefetchCoordinator::waiting_readers() {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, state_->lock.lock());
  // Counts readers without an admitted request; those blocked on a demand slot are not included.
  return state_->waiting_readers;
}

// ---------------------------------------------------------------------------
// Demand reads.

base::Result<base::Bytes> PrefetchCoordinator::read_demand(std::uint64_t page_index,
                                                           const values::Digest& expected,
                                                           exchange::RemoteReader& reader) {
  PrefetchCoordinatorState& state = *state_;
  PinnedGeneration generation;  // the revision the read was planned against
  std::optional<FetchResult> result;
  {
    QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, state.lock.lock());
    // Each pass makes a fresh plan. The loop ends with a result or an error return; a refused
    // admission or a replan starts another pass.
    while (!result) {
      QV_TRY(state.check_open_locked());
      QV_ASSIGN_OR_RETURN(DemandReadDecision decision,
                          state.runtime->plan_demand_read(page_index, expected));
      if (auto* ready = std::get_if<DemandReadReady>(&decision)) {
        result = FetchResult(std::move(ready->page));
        break;
      }
      if (std::holds_alternative<DemandReadNotAdmitted>(decision)) {
        ++state.waiting_readers;
        auto waited = wait_for_change(state, guard);
        // Lowered before the wait's error is passed on, so a failed wait does not leave the count
        // too high.
        if (state.waiting_readers > 0) --state.waiting_readers;
        QV_TRY(waited);
        continue;
      }
      auto& dispatch = std::get<DemandReadDispatch>(decision);
      const std::uint64_t request_id = dispatch.request_id;
      // Registered before the lock is released, so the worker that completes the
      // request finds every reader that joined it.
      ++state.demand_slots[request_id].readers;
      // Copied before the lock is released, since a later bind may replace the pinned generation
      // while this read still has to be classified against its own.
      generation = state.runtime->pinned_generation();
      const std::uint64_t target = state.runtime->scheduler().concurrency_limit();
      guard.unique_lock().unlock();
      auto submitted = executor_->submit(std::move(dispatch.work), target);
      // Anything may have happened while the lock was free: the result may already be there, or
      // close may have cleared the slots. The loop below therefore checks before its first wait,
      // or it could miss a wakeup already sent.
      guard.unique_lock().lock();
      if (!submitted) {
        leave_slot(state, request_id);
        // A submission that failed because of a concurrent close is answered as closed and not
        // recorded as a failure.
        if (state.closed) return runtime_closed();
        state.record_failure_locked(submitted.error());
        state.notify_all();
        return base::fail(std::move(submitted).error());
      }
      bool replan = false;
      while (true) {
        auto slot = state.demand_slots.find(request_id);
        // Tested before the replan flag and the open check, so a delivered result is taken even if
        // a failure was recorded meanwhile.
        if (slot != state.demand_slots.end() && slot->second.result) {
          DemandSlot& taken = slot->second;
          // Earlier readers copy and the last one moves. With three readers the first two copy,
          // taking the count from 3 to 1, and the third moves the result out and erases the slot.
          if (taken.readers <= 1) {
            result = std::move(*taken.result);
            state.demand_slots.erase(slot);
          } else {
            result = *taken.result;
            --taken.readers;
          }
          break;
        }
        if (slot != state.demand_slots.end() && slot->second.replan) {
          leave_slot(state, request_id);
          replan = true;
          break;
        }
        // Reached without a result or a replan flag. The reader gives up its place before
        // returning, so the slot does not wait for someone who has left.
        if (auto open = state.check_open_locked(); !open) {
          leave_slot(state, request_id);
          return base::fail(std::move(open).error());
        }
        if (auto waited = wait_for_change(state, guard); !waited) {
          leave_slot(state, request_id);
          return base::fail(std::move(waited).error());
        }
      }
      if (replan) continue;
    }
  }

  if (*result) {
    // Takes the coordination lock again, hence after the locked block. Pages served from memory
    // come through here too, and if this hook fails the caller gets its error instead of the page.
    QV_TRY(react_to_demand_miss(page_index));
    return std::move(**result);
  }
  // A worker that ran out of memory may have had no memory for the error's text.
  if (is_read_out_of_memory(result->error())) return base::fail(base::out_of_memory_error());
  // Other errors are final, and without a generation no request can be prepared for a second read.
  if (result->error().kind != ErrorKind::Missing || !generation) return base::fail(result->error());
  // A missing piece is read once more and, if still missing, classified against the
  // retained history.
  QV_ASSIGN_OR_RETURN(exchange::PreparedPieceRequest request,
                      exchange::prepare_single_piece_request(*generation, page_index, expected));
  // Runs on the calling thread with the caller's own reader and without the lock, so a slow bucket
  // read does not hold up other hooks.
  auto again = exchange::read_and_open_piece(reader.bucket(), reader.key(), request);
  // A page found now is returned as it is, and an error of another kind passes through
  // unclassified.
  if (!again && again.error().kind == ErrorKind::Missing) {
    return base::fail(exchange::classify_missing_piece(reader, request, again.error()));
  }
  return again;
}

}  // namespace quorvel::prefetch
