// Waiting in hand-offs; see owner_wait.h.
#include "owner/owner_wait.h"

#include <algorithm>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace quorvel::owner {
namespace {

// The first quiet period after the load was seen, and the longest one.
constexpr std::int64_t kBaseQuietNs = 20'000'000;
constexpr std::int64_t kMaxQuietNs = 320'000'000;

std::atomic<std::int64_t> quiet_until_ns{0};
std::atomic<std::int64_t> quiet_period_ns{kBaseQuietNs};

}  // namespace

#if defined(__linux__)
// A private futex: the kernel finds sleepers by the word's address alone, and a
// wake reads nothing at that address.
void sleep_while(const std::atomic<std::uint32_t>& word, std::uint32_t value) {
  (void)::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void wake_sleepers(const std::atomic<std::uint32_t>& word) {
  (void)::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}
#else
void sleep_while(const std::atomic<std::uint32_t>& word, std::uint32_t value) { word.wait(value); }

void wake_sleepers(const std::atomic<std::uint32_t>& word) {
  const_cast<std::atomic<std::uint32_t>&>(word).notify_all();
}
#endif

std::int64_t spin_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool SpinBudget::quiet(std::int64_t now) {
  return now < quiet_until_ns.load(std::memory_order_relaxed);
}

void SpinBudget::note_preempted(std::int64_t now) {
  const std::int64_t until = quiet_until_ns.load(std::memory_order_relaxed);
  std::int64_t period = quiet_period_ns.load(std::memory_order_relaxed);
  // Still loaded soon after the last quiet period ended: stay quiet longer.
  period = until != 0 && now - until < period ? std::min(period * 2, kMaxQuietNs) : kBaseQuietNs;
  quiet_period_ns.store(period, std::memory_order_relaxed);
  quiet_until_ns.store(now + period, std::memory_order_relaxed);
}

void SpinBudget::succeeded(std::int64_t elapsed) {
  const std::int64_t wanted = std::min(cap_ns_, std::max(2 * elapsed, kFloorNs));
  if (wanted > limit_ns_.load(std::memory_order_relaxed))
    limit_ns_.store(wanted, std::memory_order_relaxed);
}

void SpinBudget::ran_out(std::int64_t limit) {
  limit_ns_.store(std::max(kFloorNs, limit / 2), std::memory_order_relaxed);
}

}  // namespace quorvel::owner
