// The time limits of a collection's cleaning tenure, from both sides of the head cell.
//
// A collector holds the bucket's head in state cleaning while it collects. A collector
// that dies (a killed process, a lost device) leaves that head behind, and every
// publisher and reader stands off it. So the tenure is bounded in time:
// - The collector counts how long it has held the tenure from just before it sent
//   its claim (TenureBound) and, once past the bound, deletes nothing more: it hands
//   the head back and reports deferred. The next collection goes on from there.
// - Any other client that meets a cleaning head remembers when it first saw those
//   exact head bytes (per bucket adapter, in this process) and, once it has seen them
//   for the takeover time, reopens the head itself by the same compare-and-swap from
//   those bytes that the recovering collect export makes (meet_cleaning_head). The
//   takeover time is well above the bound, so by then the collector, dead or alive,
//   has stopped deleting.
// Both sides count on the boot clock (CLOCK_BOOTTIME), which goes on counting while
// the machine sleeps: a collector whose machine slept through its bound finds itself
// past it when it wakes. A client's first sighting comes after the claim, so its
// count never exceeds the collector's.
//
// Cleaning head bytes never come back once the head has left them: the reopen raises
// the epoch, and a publication moves the head to a newer revision. So seeing the same
// bytes now as at the first sighting means the head held them all along.
//
// The one window left is a collector that checked its bound and then stood still
// (stopped by a debugger or SIGSTOP, starved for longer than the gap between the
// takeover time and the bound) before one single delete: the delete may land after
// another client took the head over and published a revision that needs the object.
//
// Threads: any. The settings and the sightings are process-wide, each behind a
// mutex of its own held only for in-memory work.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "platform/env.h"
#include "storage/bucket_storage.h"
#include "values/bucket_records.h"

namespace quorvel::exchange {

// The message every refusal of a cleaning head begins with.
inline constexpr std::string_view kHeadCleaning = "remote head is in a cleaning tenure";

// The default times (docs/runtime-abi.md has the measurements behind them). Reading
// the kept set and listing a bucket of 100,000 objects takes seconds, and a
// collection that deletes a few thousand objects ends well inside the bound; one with
// more to delete goes on in the next collection. A client meeting a dead collector's
// head takes it over the takeover time after its first sighting, twice the bound, so
// within two minutes of the death for a client that keeps syncing.
inline constexpr std::uint64_t kCleaningTenureBoundNanos = 30'000'000'000;
inline constexpr std::uint64_t kCleaningTenureTakeoverNanos = 60'000'000'000;

struct CleaningTenureSettings {
  std::uint64_t bound_nanos = kCleaningTenureBoundNanos;
  std::uint64_t takeover_nanos = kCleaningTenureTakeoverNanos;
  std::shared_ptr<platform::Clock> clock;  // boot_nanos is read; null: the system clock
};

// The process's settings (the defaults with the system clock unless a test replaced
// them).
CleaningTenureSettings cleaning_tenure_settings();

// Test hook: replaces the process's settings (forked children inherit them) and
// forgets every sighting, until destroyed; then the settings it replaced come back
// and the sightings are forgotten again. A takeover at or below the bound is
// allowed here only because tests of the collector's bound need it.
class ScopedCleaningTenureSettings {
 public:
  explicit ScopedCleaningTenureSettings(CleaningTenureSettings settings);
  ~ScopedCleaningTenureSettings();
  ScopedCleaningTenureSettings(const ScopedCleaningTenureSettings&) = delete;
  ScopedCleaningTenureSettings& operator=(const ScopedCleaningTenureSettings&) = delete;

 private:
  CleaningTenureSettings previous_;
};

// A collector's count of its own tenure. Started just before the claim is sent, so
// it counts at least as long as the tenure has been held.
class TenureBound {
 public:
  static TenureBound start();
  // True once the tenure has been held for longer than the bound.
  bool exceeded() const;

 private:
  TenureBound(std::shared_ptr<platform::Clock> clock, std::uint64_t started, std::uint64_t bound)
      : clock_(std::move(clock)), started_(started), bound_nanos_(bound) {}
  std::shared_ptr<platform::Clock> clock_;
  std::uint64_t started_ = 0;
  std::uint64_t bound_nanos_ = 0;
};

// The refusal of a cleaning head that is taken over in `remaining_nanos`:
// "remote head is in a cleaning tenure; a collection is running, or its collector
// stopped: it is taken over after N s", N the remaining whole seconds rounded up
// (at least 1).
std::string cleaning_tenure_message(std::uint64_t remaining_nanos);

// Called by a client that read `head_bytes` (decoding to `head`, in state cleaning)
// from `bucket`'s head cell. Until this process has seen those same bytes there for
// the takeover time, fails with sync_deferred cleaning_tenure_message(the time
// left). After that it reopens the head (reopen_head from those bytes: state open,
// epoch + 1) and returns, whether that swap took place or found the head already
// moved on: either way the head no longer holds those bytes and the caller reads it
// again. The swap's errors ("head epoch is exhausted", the bucket's) are returned.
base::Result<> meet_cleaning_head(const std::shared_ptr<storage::BucketStorageAdapter>& bucket,
                                  const base::Bytes& head_bytes, const values::Head& head);

}  // namespace quorvel::exchange
