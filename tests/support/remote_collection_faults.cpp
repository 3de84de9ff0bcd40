// Collection test wrappers; see remote_collection_faults.h.
#include "support/remote_collection_faults.h"

#include <utility>

namespace quorvel::testing {
namespace {

// Advances `counter` and tells whether it reached `armed`.
bool reaches(std::uint64_t& counter, const std::optional<std::uint64_t>& armed) {
  // The increment comes before the armed check, so calls are counted even when no fault is set.
  // Equality makes the fault hit a single call: with `armed` at 2, calls 1 and 3 pass and call 2
  // fires.
  ++counter;
  return armed && counter == *armed;
}

}  // namespace

base::Result<> OperationHookBucket::delete_object(const values::BucketKey& key) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    number = ++deletes_;
  }
  // The lock is already released here, so a hook may call back into this bucket without
  // deadlocking on mutex_. The delete is forwarded only once the hook returns, which lets the hook
  // change the target first.
  if (before_delete) before_delete(number);
  return ForwardingBucket::delete_object(key);
}

base::Result<bool> OperationHookBucket::floor_swap(std::optional<base::ByteView> expected,
                                                   base::ByteView new_bytes) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    number = ++floor_swaps_;
  }
  if (before_floor_swap) before_floor_swap(number);
  return ForwardingBucket::floor_swap(expected, new_bytes);
}

base::Result<> CountdownFaultBucket::delete_object(const values::BucketKey& key) {
  {
    std::lock_guard lock(mutex_);
    // The early return skips the target, so the object is still there after an injected failure.
    if (reaches(deletes_, faults_.fail_delete)) {
      fired_ = true;
      return base::fail(faults_.error);
    }
  }
  return ForwardingBucket::delete_object(key);
}

base::Result<> CountdownFaultBucket::put(const values::BucketKey& key, base::ByteView bytes) {
  {
    std::lock_guard lock(mutex_);
    if (reaches(puts_, faults_.fail_put)) {
      fired_ = true;
      return base::fail(faults_.error);
    }
  }
  return ForwardingBucket::put(key, bytes);
}

base::Result<bool> CountdownFaultBucket::floor_swap(std::optional<base::ByteView> expected,
                                                    base::ByteView new_bytes) {
  {
    std::lock_guard lock(mutex_);
    // A lost swap is an answer, not an error: the caller gets false and the target's floor stays
    // untouched.
    if (reaches(floor_swaps_, faults_.lose_floor_swap)) {
      fired_ = true;
      return false;
    }
  }
  return ForwardingBucket::floor_swap(expected, new_bytes);
}

bool CountdownFaultBucket::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

}  // namespace quorvel::testing
