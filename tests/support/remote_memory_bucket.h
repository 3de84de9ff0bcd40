// MemoryBucket is a host bucket kept in memory behind a C BucketAdapterV1, for the
// tests of the exchange exports over a host adapter: objects in a map, the head
// and floor cells as optional byte strings, the sixteen counters the filesystem
// store keeps (gets, puts, puts already present, exists checks, lists, deletes, cell
// reads, swap attempts, swaps applied), and two switches:
// - a fault: every call of one operation ("get", "put", "exists", "list",
//   "delete", "head_get", "head_swap", "floor_get", "floor_swap") fails with a host
//   code and message while it is set;
// - a re-entry hook, run inside every callback (on whatever thread the runtime
//   calls it from) before the callback does its work, which is how a test calls an
//   export from inside a storage callback.
//
// Threads: the runtime may call the callbacks from several threads at once; one
// mutex guards the state, and the hook runs outside it. The object must outlive
// every exchange opened over its record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/runtime_abi.h"

namespace quorvel::testing {

class MemoryBucket {
 public:
  MemoryBucket() = default;
  MemoryBucket(const MemoryBucket&) = delete;
  MemoryBucket& operator=(const MemoryBucket&) = delete;

  // The adapter record over this bucket (cell_pair NULL unless asked for).
  BucketAdapterV1 record(bool with_cell_pair = false);

  // Fails every call of `operation` with `code` and `message` until cleared.
  void fail(std::string operation, std::uint32_t code, std::string message);
  void clear_fault();

  // Runs inside every callback, before its work; argument: the operation's name.
  void set_hook(std::function<void(std::string_view operation)> hook);

  std::size_t object_count() const;
  std::optional<std::string> head() const;
  BucketCounterSnapshotV1 counters() const;

 private:
  struct Fault {
    std::string operation;
    std::uint32_t code = 0;
    std::string message;
  };
  // Runs the hook, then answers the fault of `operation` (0: none).
  std::uint32_t enter(std::string_view operation, HostErrorV1* error);

  static MemoryBucket& self(void* user_data) { return *static_cast<MemoryBucket*>(user_data); }
  static std::uint32_t get_cb(void*, const std::uint8_t*, std::uint64_t, HostEmitV1, void*,
                              HostErrorV1*);
  static std::uint32_t put_cb(void*, const std::uint8_t*, std::uint64_t, const std::uint8_t*,
                              std::uint64_t, HostErrorV1*);
  static std::uint32_t exists_cb(void*, const std::uint8_t*, std::uint64_t, std::uint32_t*,
                                 HostErrorV1*);
  static std::uint32_t list_cb(void*, const std::uint8_t*, std::uint64_t, HostEmitV1, void*,
                               HostErrorV1*);
  static std::uint32_t delete_cb(void*, const std::uint8_t*, std::uint64_t, HostErrorV1*);
  static std::uint32_t head_get_cb(void*, HostEmitV1, void*, HostErrorV1*);
  static std::uint32_t floor_get_cb(void*, HostEmitV1, void*, HostErrorV1*);
  static std::uint32_t head_swap_cb(void*, std::uint8_t, const std::uint8_t*, std::uint64_t,
                                    const std::uint8_t*, std::uint64_t, std::uint32_t*,
                                    HostErrorV1*);
  static std::uint32_t floor_swap_cb(void*, std::uint8_t, const std::uint8_t*, std::uint64_t,
                                     const std::uint8_t*, std::uint64_t, std::uint32_t*,
                                     HostErrorV1*);
  static std::uint32_t cell_pair_cb(void*, HostEmitV1, void*, HostEmitV1, void*, HostErrorV1*);
  static void counters_cb(void*, BucketCounterSnapshotV1*);

  std::uint32_t cell_get(std::optional<std::string> MemoryBucket::*cell, std::string_view name,
                         HostEmitV1 emit, void* context, HostErrorV1* error);
  std::uint32_t cell_swap(std::optional<std::string> MemoryBucket::*cell, std::string_view name,
                          std::uint8_t has_expected, const std::uint8_t* expected,
                          std::uint64_t expected_len, const std::uint8_t* bytes,
                          std::uint64_t len, std::uint32_t* swapped, HostErrorV1* error);

  mutable std::mutex mutex_;
  std::map<std::string, std::string> objects_;  // guarded by mutex_
  std::optional<std::string> head_;             // guarded by mutex_
  std::optional<std::string> floor_;            // guarded by mutex_
  std::uint64_t counters_[16] = {};             // guarded by mutex_
  std::optional<Fault> fault_;                  // guarded by mutex_
  std::function<void(std::string_view)> hook_;  // guarded by mutex_; run outside it
};

}  // namespace quorvel::testing
