/*
 * Serves a runtime's storage calls from process memory through plain C function pointers. record()
 * hands out the static callbacks with this object as user_data, and self() turns that pointer back
 * into the bucket. The storage callbacks first pass through enter(), which runs the hook and may
 * answer a fault; only then do they lock mutex_, touch the state and count. Reads copy what they
 * need under the lock and emit after releasing it, so an emit function may call back into the
 * bucket. The head and floor callbacks share cell_get and cell_swap, told apart by a member
 * pointer.
 */
#include "support/remote_memory_bucket.h"

#include <utility>
#include <vector>

namespace quorvel::testing {
namespace {

// Answered by a get of an absent key and by a read of a cell that was never set.
constexpr std::uint32_t kMissing = 2;
// Answered by a put whose key already holds different bytes.
constexpr std::uint32_t kConflict = 6;

// The filesystem store's counter slots.
enum Slot : std::size_t {
  kGets = 0, kPuts = 1, kPutsPresent = 2, kExists = 3, kLists = 4, kDeletes = 5,
  kCellReads = 6, kSwapAttempts = 7, kSwapsApplied = 8,
};

// A null pointer gives an empty string whatever len says, since building a std::string from null
// would be undefined. The bytes are copied, so the result doesn't depend on the caller's buffer,
// and embedded zero bytes survive because the length is explicit.
std::string text(const std::uint8_t* data, std::uint64_t len) {
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), len);
}

std::uint32_t emit_text(HostEmitV1 emit, void* context, const std::string& bytes) {
  return emit(context, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

BucketAdapterV1 MemoryBucket::record(bool with_cell_pair) {
  BucketAdapterV1 r{};
  r.struct_size = 104;
  r.abi_version = 1;
  // The record holds a bare pointer to this bucket and takes no ownership of it.
  r.user_data = this;
  r.get = &get_cb;
  r.put = &put_cb;
  r.exists = &exists_cb;
  r.list = &list_cb;
  r.delete_object = &delete_cb;
  r.head_get = &head_get_cb;
  r.head_swap = &head_swap_cb;
  r.floor_get = &floor_get_cb;
  r.floor_swap = &floor_swap_cb;
  // Null here tells the caller that the pair read isn't offered, leaving it the separate head and
  // floor reads.
  r.cell_pair = with_cell_pair ? &cell_pair_cb : nullptr;
  r.counters = &counters_cb;
  return r;
}

void MemoryBucket::fail(std::string operation, std::uint32_t code, std::string message) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier fault, so at most one operation fails at a time.
  fault_ = Fault{std::move(operation), code, std::move(message)};
}

void MemoryBucket::clear_fault() {
  std::lock_guard lock(mutex_);
  fault_.reset();
}

void MemoryBucket::set_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::size_t MemoryBucket::object_count() const {
  std::lock_guard lock(mutex_);
  return objects_.size();
}

std::optional<std::string> MemoryBucket::head() const {
  std::lock_guard lock(mutex_);
  return head_;
}

BucketCounterSnapshotV1 MemoryBucket::counters() const {
  BucketCounterSnapshotV1 snapshot{};
  snapshot.struct_size = 136;
  snapshot.abi_version = 1;
  // One lock spans the whole copy, so the sixteen values belong to the same moment.
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < 16; ++i) snapshot.counters[i] = counters_[i];
  return snapshot;
}

// Returns 0 to let the callback go on, or the fault's code, which the callback must return at
// once. A faulted call therefore changes neither state nor counters.
std::uint32_t MemoryBucket::enter(std::string_view operation, HostErrorV1* error) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  // The hook runs on a copy with the mutex released: std::mutex is not recursive, so a hook that
  // reached this bucket again under the lock would deadlock. The fault is looked up afterwards, so
  // one that the hook sets with fail() already applies to this call.
  if (hook) hook(operation);
  std::lock_guard lock(mutex_);
  if (!fault_ || fault_->operation != operation) return 0;
  // The message is lent, not copied: it points into fault_, so the fault has to stay in place
  // until the caller has read it.
  error->message = reinterpret_cast<const std::uint8_t*>(fault_->message.data());
  error->message_len = fault_->message.size();
  return fault_->code;
}

std::uint32_t MemoryBucket::get_cb(void* user_data, const std::uint8_t* key, std::uint64_t len,
                                   HostEmitV1 emit, void* context, HostErrorV1* error) {
  MemoryBucket& bucket = self(user_data);
  if (const std::uint32_t code = bucket.enter("get", error)) return code;
  std::string bytes;
  {
    std::lock_guard lock(bucket.mutex_);
    const auto found = bucket.objects_.find(text(key, len));
    // A miss leaves before the counter, so kGets counts only gets that found an object.
    if (found == bucket.objects_.end()) return kMissing;
    bytes = found->second;
    ++bucket.counters_[kGets];
  }
  // Emits the local copy after the lock is gone; the emit's own answer is ignored.
  emit_text(emit, context, bytes);
  return 0;
}

// Objects are write-once: repeating a put with the same bytes succeeds, and different bytes are
// refused with the stored ones kept. For example, putting "a", "a" and then "b" under one key
// answers 0, 0 and kConflict, leaving kPuts at 3, kPutsPresent at 1 and "a" stored.
std::uint32_t MemoryBucket::put_cb(void* user_data, const std::uint8_t* key, std::uint64_t key_len,
                                   const std::uint8_t* bytes, std::uint64_t len,
                                   HostErrorV1* error) {
  MemoryBucket& bucket = self(user_data);
  if (const std::uint32_t code = bucket.enter("put", error)) return code;
  std::lock_guard lock(bucket.mutex_);
  ++bucket.counters_[kPuts];
  const std::string value = text(bytes, len);
  // emplace leaves an existing entry alone, and found then points at the stored value for the
  // comparison below.
  const auto [found, inserted] = bucket.objects_.emplace(text(key, key_len), value);
  if (inserted) return 0;
  if (found->second != value) return kConflict;
  ++bucket.counters_[kPutsPresent];
  return 0;
}

std::uint32_t MemoryBucket::exists_cb(void* user_data, const std::uint8_t* key,
                                      std::uint64_t len, std::uint32_t* exists,
                                      HostErrorV1* error) {
  MemoryBucket& bucket = self(user_data);
  if (const std::uint32_t code = bucket.enter("exists", error)) return code;
  std::lock_guard lock(bucket.mutex_);
  ++bucket.counters_[kExists];
  *exists = bucket.objects_.contains(text(key, len)) ? 1 : 0;
  return 0;
}

std::uint32_t MemoryBucket::list_cb(void* user_data, const std::uint8_t* prefix,
                                    std::uint64_t len, HostEmitV1 emit, void* context,
                                    HostErrorV1* error) {
  MemoryBucket& bucket = self(user_data);
  if (const std::uint32_t code = bucket.enter("list", error)) return code;
  std::vector<std::string> keys;
  {
    std::lock_guard lock(bucket.mutex_);
    const std::string start = text(prefix, len);
    // The map is sorted, so keys sharing a prefix are neighbours: with "a/1", "b/1", "b/2" and
    // "c", the prefix "b/" starts at "b/1" and stops at "c". An empty prefix lists everything.
    for (auto it = bucket.objects_.lower_bound(start);
         it != bucket.objects_.end() && it->first.starts_with(start); ++it) {
      keys.push_back(it->first);
    }
    ++bucket.counters_[kLists];
  }
  for (const std::string& key : keys) {
    // A nonzero answer from emit ends the listing early, which still counts as a successful list.
    if (emit_text(emit, context, key) != 0) break;
  }
  return 0;
}

std::uint32_t MemoryBucket::delete_cb(void* user_data, const std::uint8_t* key, std::uint64_t len,
                                      HostErrorV1* error) {
  MemoryBucket& bucket = self(user_data);
  if (const std::uint32_t code = bucket.enter("delete", error)) return code;
  std::lock_guard lock(bucket.mutex_);
  // Deleting an absent key succeeds too and is counted like any other delete.
  bucket.objects_.erase(text(key, len));
  ++bucket.counters_[kDeletes];
  return 0;
}

// Reads whichever cell the member pointer selects; name is what the hook receives and what a fault
// is matched against. An unset cell answers kMissing and isn't counted, while a cell set to empty
// bytes is a normal read.
std::uint32_t MemoryBucket::cell_get(std::optional<std::string> MemoryBucket::*cell,
                                     std::string_view name, HostEmitV1 emit, void* context,
                                     HostErrorV1* error) {
  if (const std::uint32_t code = enter(name, error)) return code;
  std::string bytes;
  {
    std::lock_guard lock(mutex_);
    if (!(this->*cell)) return kMissing;
    bytes = *(this->*cell);
    ++counters_[kCellReads];
  }
  emit_text(emit, context, bytes);
  return 0;
}

// Compare-and-swap on one cell, with the compare and the write under a single lock so that
// concurrent swaps can't both win from the same value. Losing isn't an error: the call returns 0
// with *swapped at 0, and only kSwapAttempts grows.
std::uint32_t MemoryBucket::cell_swap(std::optional<std::string> MemoryBucket::*cell,
                                      std::string_view name, std::uint8_t has_expected,
                                      const std::uint8_t* expected, std::uint64_t expected_len,
                                      const std::uint8_t* bytes, std::uint64_t len,
                                      std::uint32_t* swapped, HostErrorV1* error) {
  if (const std::uint32_t code = enter(name, error)) return code;
  std::lock_guard lock(mutex_);
  ++counters_[kSwapAttempts];
  std::optional<std::string>& current = this->*cell;
  // Without has_expected the cell must still be unset; with it the cell must be set and equal. So
  // expecting empty bytes matches a cell holding "" but not an unset one.
  const bool matches = has_expected != 0 ? current == text(expected, expected_len) : !current;
  *swapped = matches ? 1 : 0;
  if (matches) {
    current = text(bytes, len);
    ++counters_[kSwapsApplied];
  }
  return 0;
}

std::uint32_t MemoryBucket::head_get_cb(void* user_data, HostEmitV1 emit, void* context,
                                        HostErrorV1* error) {
  return self(user_data).cell_get(&MemoryBucket::head_, "head_get", emit, context, error);
}

std::uint32_t MemoryBucket::floor_get_cb(void* user_data, HostEmitV1 emit, void* context,
                                         HostErrorV1* error) {
  return self(user_data).cell_get(&MemoryBucket::floor_, "floor_get", emit, context, error);
}

std::uint32_t MemoryBucket::head_swap_cb(void* user_data, std::uint8_t has_expected,
                                         const std::uint8_t* expected, std::uint64_t expected_len,
                                         const std::uint8_t* bytes, std::uint64_t len,
                                         std::uint32_t* swapped, HostErrorV1* error) {
  return self(user_data).cell_swap(&MemoryBucket::head_, "head_swap", has_expected, expected,
                                   expected_len, bytes, len, swapped, error);
}

std::uint32_t MemoryBucket::floor_swap_cb(void* user_data, std::uint8_t has_expected,
                                          const std::uint8_t* expected,
                                          std::uint64_t expected_len, const std::uint8_t* bytes,
                                          std::uint64_t len, std::uint32_t* swapped,
                                          HostErrorV1* error) {
  return self(user_data).cell_swap(&MemoryBucket::floor_, "floor_swap", has_expected, expected,
                                   expected_len, bytes, len, swapped, error);
}

std::uint32_t MemoryBucket::cell_pair_cb(void* user_data, HostEmitV1 head_emit, void* head_context,
                                         HostEmitV1 floor_emit, void* floor_context,
                                         HostErrorV1* error) {
  MemoryBucket& bucket = self(user_data);
  if (const std::uint32_t code = bucket.enter("cell_pair", error)) return code;
  std::optional<std::string> head;
  std::optional<std::string> floor;
  {
    // Both cells are copied under one lock, so no swap can fall between them, and the pair counts
    // as one cell read.
    std::lock_guard lock(bucket.mutex_);
    head = bucket.head_;
    floor = bucket.floor_;
    ++bucket.counters_[kCellReads];
  }
  // An unset cell is reported by not calling its emit; unlike the single reads, this never answers
  // kMissing.
  if (head) emit_text(head_emit, head_context, *head);
  if (floor) emit_text(floor_emit, floor_context, *floor);
  return 0;
}

// Skips enter(), so reading counters neither runs the hook nor meets a fault. Only the counter
// values are written; the caller's struct_size and abi_version stay as they were.
void MemoryBucket::counters_cb(void* user_data, BucketCounterSnapshotV1* snapshot) {
  const BucketCounterSnapshotV1 counters = self(user_data).counters();
  for (std::size_t i = 0; i < 16; ++i) snapshot->counters[i] = counters.counters[i];
}

}  // namespace quorvel::testing
