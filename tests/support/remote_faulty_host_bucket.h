// FaultyHostBucket is a host bucket (a C BucketAdapterV1) over a BucketStorageAdapter,
// usually the filesystem store of a bucket directory that several processes share,
// that fails a share of the calls a publication depends on, the way a device losing
// its network does:
// - a put fails before the object is written, or after it was written (the host
//   never learns that it arrived);
// - a head swap fails before it is sent (the cell is unchanged), or after the store
//   answered it (the cell may have been swapped, and the caller cannot tell).
// Every injected failure answers host code 7 (unavailable) with a message that says
// which one it was. Every other call, and every call while the faults are switched
// off, is forwarded to the target as it is, its errors translated into host codes.
//
// The shares are per mille and drawn from one seeded generator. The faults are on
// while `active` (when set) answers true; a test switches them off at its end so
// that every writer can settle. The tally, when given, counts the injected failures
// in memory the caller may share between processes (lock-free atomics only); with a
// tally, the eighth put (head swap) fails if none of its kind failed before, so that
// a short run meets both kinds of fault whatever the draws.
//
// Threads: the runtime calls the callbacks from several threads at once; one mutex
// guards the generator, and the target must itself be callable from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>

#include "quorvel/runtime_abi.h"
#include "storage/bucket_storage.h"

namespace quorvel::testing {

struct BucketFaultShares {
  std::uint32_t put_before = 0;   // per mille of puts failed before writing
  std::uint32_t put_after = 0;    // per mille of puts failed after writing
  std::uint32_t swap_before = 0;  // per mille of head swaps failed before sending
  std::uint32_t swap_after = 0;   // per mille of head swaps failed after the store answered
};

// Injected failures, counted where several processes may read them.
struct BucketFaultTally {
  std::atomic<std::uint64_t> puts;   // puts while the faults were on
  std::atomic<std::uint64_t> swaps;  // head swaps while the faults were on
  std::atomic<std::uint64_t> puts_before;
  std::atomic<std::uint64_t> puts_after;
  std::atomic<std::uint64_t> swaps_before;
  std::atomic<std::uint64_t> swaps_after;
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

class FaultyHostBucket {
 public:
  FaultyHostBucket(std::shared_ptr<storage::BucketStorageAdapter> target, BucketFaultShares shares,
                   std::uint64_t seed, std::function<bool()> active = {}, BucketFaultTally* tally = nullptr);
  FaultyHostBucket(const FaultyHostBucket&) = delete;
  FaultyHostBucket& operator=(const FaultyHostBucket&) = delete;

  // The adapter record over this bucket; the object must outlive every exchange
  // opened over it.
  BucketAdapterV1 record();

 private:
  enum class Fault { None, Before, After };
  // Draws whether this call fails, and when, from the two shares.
  Fault draw(std::uint32_t before, std::uint32_t after, std::atomic<std::uint64_t> BucketFaultTally::*calls);
  bool faults_on() const;

  static FaultyHostBucket& self(void* user_data) { return *static_cast<FaultyHostBucket*>(user_data); }
  static std::uint32_t get_cb(void*, const std::uint8_t*, std::uint64_t, HostEmitV1, void*, HostErrorV1*);
  static std::uint32_t put_cb(void*, const std::uint8_t*, std::uint64_t, const std::uint8_t*, std::uint64_t,
                              HostErrorV1*);
  static std::uint32_t exists_cb(void*, const std::uint8_t*, std::uint64_t, std::uint32_t*, HostErrorV1*);
  static std::uint32_t list_cb(void*, const std::uint8_t*, std::uint64_t, HostEmitV1, void*, HostErrorV1*);
  static std::uint32_t delete_cb(void*, const std::uint8_t*, std::uint64_t, HostErrorV1*);
  static std::uint32_t head_get_cb(void*, HostEmitV1, void*, HostErrorV1*);
  static std::uint32_t floor_get_cb(void*, HostEmitV1, void*, HostErrorV1*);
  static std::uint32_t head_swap_cb(void*, std::uint8_t, const std::uint8_t*, std::uint64_t, const std::uint8_t*,
                                    std::uint64_t, std::uint32_t*, HostErrorV1*);
  static std::uint32_t floor_swap_cb(void*, std::uint8_t, const std::uint8_t*, std::uint64_t, const std::uint8_t*,
                                     std::uint64_t, std::uint32_t*, HostErrorV1*);
  static std::uint32_t cell_pair_cb(void*, HostEmitV1, void*, HostEmitV1, void*, HostErrorV1*);
  static void counters_cb(void*, BucketCounterSnapshotV1*);

  std::shared_ptr<storage::BucketStorageAdapter> target_;
  const BucketFaultShares shares_;
  const std::function<bool()> active_;
  BucketFaultTally* const tally_;
  std::mutex mutex_;
  std::mt19937_64 random_;  // guarded by mutex_
};

}  // namespace quorvel::testing
