// How the two threads of a hand-off wait for each other: a word a thread can sleep
// on until another thread changes it (`sleep_while`, `wake_sleepers`), and the spin
// budget that decides how long a thread polls before it sleeps (`SpinBudget`).
//
// A hand-off between a caller and an owner usually takes microseconds, and putting
// a thread to sleep and waking it again costs more than that (far more on a virtual
// machine). Spinning is cheap only while the machine has idle cores, though: a
// thread that spins on a busy core takes the time the thread it waits for needs,
// and it loses the scheduler's preference for threads that mostly sleep. So each
// place that waits keeps a budget that follows how its recent waits went, and every
// budget of the process stops spinning for a while once a spinning thread finds it
// was taken off its core.
//
// Every function here may be called from any thread; a SpinBudget is shared by
// every thread that waits at the same place (relaxed atomics: it is advice only).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorvel::owner {

// Blocks while `word` holds `value`; may return early (spuriously). The caller
// checks the word again after it returns.
void sleep_while(const std::atomic<std::uint32_t>& word, std::uint32_t value);

// Wakes every thread asleep in sleep_while on `word`. It uses only the word's
// address, never its storage, so it may be called after the word's owner has seen
// the change and destroyed the word (the wake then finds no sleeper; a sleeper on a
// new word at the same address wakes spuriously, which sleep_while allows).
void wake_sleepers(const std::atomic<std::uint32_t>& word);

// A steady clock reading in nanoseconds.
std::int64_t spin_clock_ns();

// How long the threads waiting at one place spin before they sleep.
//
// A spin that ends because its wait is over raises the limit to twice what that
// wait took (up to the cap); a spin that runs out halves it (down to a floor). Every
// 64th spin may use the whole cap, so a limit that fell too low can rise again. A
// spinner that finds a gap in its own polling was taken off its core: the machine
// has more runnable threads than cores, and every budget then only polls briefly
// until a quiet period has passed (longer each time the load is still there).
class SpinBudget {
 public:
  constexpr SpinBudget(std::chrono::nanoseconds start, std::chrono::nanoseconds cap)
      : cap_ns_(cap.count()), limit_ns_(start.count()) {}
  SpinBudget(const SpinBudget&) = delete;
  SpinBudget& operator=(const SpinBudget&) = delete;

  // Polls `ready()` until it holds (true) or the budget runs out (false).
  template <class Ready>
  bool spin(Ready ready);

  std::int64_t limit_ns() const { return limit_ns_.load(std::memory_order_relaxed); }

 private:
  // Polls between two looks at the clock.
  static constexpr unsigned kPollsPerLook = 16;
  // Polls while the process is in a quiet period.
  static constexpr unsigned kQuietPolls = 16;
  static constexpr std::int64_t kFloorNs = 1'000;

  // The end of the current quiet period, process-wide.
  static bool quiet(std::int64_t now);
  // Records that a spinner was taken off its core at `now`.
  static void note_preempted(std::int64_t now);
  // True when a gap of `gap` nanoseconds between two looks at the clock means the
  // spinner lost its core.
  static bool lost_core(std::int64_t gap) { return gap > 50'000; }

  void succeeded(std::int64_t elapsed);
  void ran_out(std::int64_t limit);

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  const std::int64_t cap_ns_;
  std::atomic<std::int64_t> limit_ns_;
  std::atomic<std::uint32_t> spins_{0};
};

template <class Ready>
bool SpinBudget::spin(Ready ready) {
  if (ready()) return true;
  const std::int64_t start = spin_clock_ns();
  if (quiet(start)) {
    for (unsigned i = 0; i < kQuietPolls; ++i) {
      relax();
      if (ready()) return true;
    }
    return false;
  }
  std::int64_t limit = limit_ns_.load(std::memory_order_relaxed);
  if (spins_.fetch_add(1, std::memory_order_relaxed) % 64 == 63) limit = cap_ns_;
  std::int64_t last = start;
  for (unsigned round = 1;; ++round) {
    relax();
    if (ready()) {
      succeeded(spin_clock_ns() - start);
      return true;
    }
    if (round % kPollsPerLook != 0) continue;
    const std::int64_t now = spin_clock_ns();
    if (lost_core(now - last)) {
      note_preempted(now);
      ran_out(limit);
      return ready();
    }
    last = now;
    if (now - start > limit) {
      ran_out(limit);
      return false;
    }
  }
}

}  // namespace quorvel::owner
