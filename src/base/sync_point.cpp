/*
 * Keeps a process-wide registry of ordering rules, callbacks and passed names, and makes a thread
 * at a named point wait for its predecessors, run the callback and then count as passed. The setup
 * calls and process() share one mutex, and process() and reset() wake the waiting threads so that
 * they test their condition again. The enabled flag is atomic because enabled() reads it without
 * that mutex.
 */
#include "base/sync_point.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace quorvel::base {

struct SyncPoints::State {
  std::atomic<bool> enabled{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::vector<std::string>, std::less<>> predecessors;
  std::map<std::string, std::function<void()>, std::less<>> callbacks;
  std::set<std::string, std::less<>> passed;
};

SyncPoints& SyncPoints::instance() {
  static SyncPoints points;
  return points;
}

SyncPoints::State& SyncPoints::state() {
  static State state;
  return state;
}

void SyncPoints::load_dependencies(std::vector<std::pair<std::string, std::string>> dependencies) {
  std::lock_guard lock(state().mutex);
  for (auto& [before, after] : dependencies) state().predecessors[after].push_back(before);
}

void SyncPoints::set_callback(std::string name, std::function<void()> callback) {
  std::lock_guard lock(state().mutex);
  state().callbacks[std::move(name)] = std::move(callback);
}

void SyncPoints::enable() { state().enabled.store(true, std::memory_order_release); }

void SyncPoints::reset() {
  std::lock_guard lock(state().mutex);
  state().enabled.store(false, std::memory_order_release);
  state().predecessors.clear();
  state().callbacks.clear();
  state().passed.clear();
  state().changed.notify_all();
}

bool SyncPoints::enabled() const {
  return const_cast<SyncPoints*>(this)->state().enabled.load(std::memory_order_acquire);
}

void SyncPoints::process(std::string_view name) {
  std::function<void()> callback;
  {
    std::unique_lock lock(state().mutex);
    auto rule = state().predecessors.find(name);
    if (rule != state().predecessors.end()) {
      // A copy, since the wait releases the mutex and reset() may clear the rule while this thread
      // sleeps.
      const auto needed = rule->second;
      state().changed.wait(lock, [&] {
        if (!state().enabled.load(std::memory_order_acquire)) return true;
        for (const auto& before : needed)
          if (!state().passed.contains(before)) return false;
        return true;
      });
    }
    auto found = state().callbacks.find(name);
    if (found != state().callbacks.end()) callback = found->second;
  }
  // Runs without the mutex, so a callback may block or use the registry itself. The name is
  // recorded after it returns, which holds successors back until the callback is done.
  if (callback) callback();
  std::lock_guard lock(state().mutex);
  state().passed.emplace(name);
  state().changed.notify_all();
}

}  // namespace quorvel::base
