// The bound of a collector's cleaning tenure and the takeover of a tenure held past
// it; see cleaning_tenure.h.
#include "exchange/cleaning_tenure.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "exchange/collection.h"

namespace quorvel::exchange {
namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// The settings and the sightings are never destroyed: a library thread (a publication
// or a pull of a Database the program left open) may still meet a cleaning head
// while the process runs its exit handlers.
std::mutex& settings_mutex() {
  static std::mutex& mutex = *new std::mutex;
  return mutex;
}

CleaningTenureSettings& settings_slot() {
  static CleaningTenureSettings& settings = *new CleaningTenureSettings;
  return settings;
}

// One cleaning head this process has met: the adapter it was read from (its object
// identity names the bucket; the weak handle tells a dead adapter from a new one at
// the same address), the head bytes and when they were first seen.
struct Sighting {
  const storage::BucketStorageAdapter* adapter = nullptr;
  std::weak_ptr<storage::BucketStorageAdapter> handle;
  base::Bytes head_bytes;
  std::uint64_t first_seen = 0;
};

// A few buckets at a time meet a cleaning head; when the table is full the oldest
// sighting goes, which only makes that bucket's count start again.
constexpr std::size_t kSightings = 16;

struct Sightings {
  std::mutex mutex;
  std::array<Sighting, kSightings> entries;
};

Sightings& sightings() {
  static Sightings& table = *new Sightings;
  return table;
}

void forget_sightings() {
  Sightings& table = sightings();
  std::array<Sighting, kSightings> dropped;
  {
    std::lock_guard lock(table.mutex);
    std::swap(dropped, table.entries);
  }
}

bool same_adapter(const Sighting& entry, const std::shared_ptr<storage::BucketStorageAdapter>& bucket) {
  if (entry.adapter != bucket.get()) return false;
  const std::shared_ptr<storage::BucketStorageAdapter> alive = entry.handle.lock();
  return alive == bucket;
}

// How long this process has seen `head_bytes` on `bucket`, recording them as first
// seen `now` when the bucket's last sighting was of other bytes (or there was none).
std::uint64_t seen_for(const std::shared_ptr<storage::BucketStorageAdapter>& bucket,
                       const base::Bytes& head_bytes, std::uint64_t now) {
  Sighting fresh{.adapter = bucket.get(), .handle = bucket, .head_bytes = head_bytes, .first_seen = now};
  Sighting replaced;  // destroyed outside the lock
  Sightings& table = sightings();
  std::lock_guard lock(table.mutex);
  Sighting* slot = nullptr;
  for (Sighting& entry : table.entries) {
    if (entry.adapter != nullptr && same_adapter(entry, bucket)) {
      if (entry.head_bytes == head_bytes) return now >= entry.first_seen ? now - entry.first_seen : 0;
      slot = &entry;
      break;
    }
  }
  if (slot == nullptr) {
    for (Sighting& entry : table.entries) {
      if (entry.adapter == nullptr || entry.handle.expired()) {
        slot = &entry;
        break;
      }
    }
  }
  if (slot == nullptr) {
    slot = &*std::min_element(table.entries.begin(), table.entries.end(),
                              [](const Sighting& a, const Sighting& b) { return a.first_seen < b.first_seen; });
  }
  replaced = std::exchange(*slot, std::move(fresh));
  return 0;
}

std::shared_ptr<platform::Clock> clock_of(const CleaningTenureSettings& settings) {
  return settings.clock ? settings.clock : platform::system_clock();
}

}  // namespace

CleaningTenureSettings cleaning_tenure_settings() {
  std::lock_guard lock(settings_mutex());
  return settings_slot();
}

ScopedCleaningTenureSettings::ScopedCleaningTenureSettings(CleaningTenureSettings settings) {
  {
    std::lock_guard lock(settings_mutex());
    previous_ = std::exchange(settings_slot(), std::move(settings));
  }
  forget_sightings();
}

ScopedCleaningTenureSettings::~ScopedCleaningTenureSettings() {
  {
    std::lock_guard lock(settings_mutex());
    settings_slot() = std::move(previous_);
  }
  forget_sightings();
}

TenureBound TenureBound::start() {
  const CleaningTenureSettings settings = cleaning_tenure_settings();
  std::shared_ptr<platform::Clock> clock = clock_of(settings);
  const std::uint64_t now = clock->boot_nanos();
  return TenureBound(std::move(clock), now, settings.bound_nanos);
}

bool TenureBound::exceeded() const {
  const std::uint64_t now = clock_->boot_nanos();
  return now < started_ || now - started_ > bound_nanos_;
}

std::string cleaning_tenure_message(std::uint64_t remaining_nanos) {
  std::uint64_t seconds = remaining_nanos / kNanosPerSecond + (remaining_nanos % kNanosPerSecond != 0 ? 1 : 0);
  seconds = std::max<std::uint64_t>(seconds, 1);
  return std::string(kHeadCleaning) + "; a collection is running, or its collector stopped: it is taken over after " +
         std::to_string(seconds) + " s";
}

base::Result<> meet_cleaning_head(const std::shared_ptr<storage::BucketStorageAdapter>& bucket,
                                  const base::Bytes& head_bytes, const values::Head& head) {
  const CleaningTenureSettings settings = cleaning_tenure_settings();
  const std::uint64_t now = clock_of(settings)->boot_nanos();
  const std::uint64_t seen = seen_for(bucket, head_bytes, now);
  if (seen < settings.takeover_nanos) {
    return base::fail(base::ErrorKind::SyncDeferred, cleaning_tenure_message(settings.takeover_nanos - seen));
  }
  // Held for the takeover time: the collector has stopped deleting, dead or alive.
  // The swap from these very bytes only lands while the head still holds them.
  QV_TRY(reopen_head(*bucket, head_bytes, head));
  return {};
}

}  // namespace quorvel::exchange
