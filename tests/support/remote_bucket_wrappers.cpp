/*
 * Implements wrappers that watch or disturb a reader's bucket traffic while the target does the
 * real work. The counting wrappers note a call under their mutex, release it and then forward, so
 * failed calls count too and calls from several threads can overlap in the target. CellPairBucket
 * builds a pair from two single cell reads, and CellHookBucket numbers cell reads and runs hooks
 * around them. The place in a stack decides what a counter sees: one cell_pair above an emulating
 * CellPairBucket, a head_get and a floor_get below it.
 */
#include "support/remote_bucket_wrappers.h"

#include <stdexcept>
#include <utility>

#include "support/remote_fixture.h"

namespace quorvel::testing {

namespace {

// A missing cell is an absent cell; any other failure is returned.
base::Result<std::optional<base::Bytes>> optional_cell(base::Result<base::Bytes> read) {
  if (read) return std::optional<base::Bytes>(std::move(*read));
  if (read.error().kind == base::ErrorKind::Missing) return std::optional<base::Bytes>();
  return base::fail(std::move(read).error());
}

}  // namespace

// Uses find because operator[] would insert and doesn't work on a const map; a prefix never got
// answers 0.
std::uint64_t BucketCallCounts::gets_of(std::string_view prefix) const {
  auto found = gets.find(std::string(prefix));
  return found == gets.end() ? 0 : found->second;
}

std::uint64_t BucketCallCounts::object_gets() const {
  std::uint64_t total = 0;
  for (const auto& [prefix, count] : gets) total += count;
  return total;
}

// --- CountingBucket ------------------------------------------------------------

BucketCallCounts CountingBucket::counts() const {
  // The copy is taken under the lock, so its numbers belong to one moment and later calls don't
  // change them.
  std::lock_guard lock(mutex_);
  return counts_;
}

void CountingBucket::reset() {
  std::lock_guard lock(mutex_);
  counts_ = {};
}

// Takes a pointer to member so that the plain counters share one locked increment.
void CountingBucket::bump(std::uint64_t BucketCallCounts::*counter) {
  std::lock_guard lock(mutex_);
  ++(counts_.*counter);
}

base::Result<base::Bytes> CountingBucket::get(const values::BucketKey& key) {
  {
    std::lock_guard lock(mutex_);
    const std::string_view text = key.text();
    const std::size_t slash = text.find('/');
    // Keeps what stands before the first slash: "chunks/ab" counts under "chunks". Without a
    // slash, find gives npos and substr keeps the whole key.
    ++counts_.gets[std::string(text.substr(0, slash))];
    counts_.get_keys.push_back(key.str());
  }
  return ForwardingBucket::get(key);
}

base::Result<> CountingBucket::put(const values::BucketKey& key, base::ByteView bytes) {
  bump(&BucketCallCounts::puts);
  return ForwardingBucket::put(key, bytes);
}

base::Result<bool> CountingBucket::exists(const values::BucketKey& key) {
  bump(&BucketCallCounts::exists);
  return ForwardingBucket::exists(key);
}

base::Result<std::vector<values::BucketKey>> CountingBucket::list(
    const values::BucketKeyPrefix& prefix) {
  bump(&BucketCallCounts::lists);
  return ForwardingBucket::list(prefix);
}

base::Result<> CountingBucket::delete_object(const values::BucketKey& key) {
  bump(&BucketCallCounts::deletes);
  return ForwardingBucket::delete_object(key);
}

base::Result<base::Bytes> CountingBucket::head_get() {
  bump(&BucketCallCounts::head_gets);
  return ForwardingBucket::head_get();
}

base::Result<bool> CountingBucket::head_swap(std::optional<base::ByteView> expected,
                                             base::ByteView new_bytes) {
  bump(&BucketCallCounts::head_swaps);
  return ForwardingBucket::head_swap(expected, new_bytes);
}

base::Result<base::Bytes> CountingBucket::floor_get() {
  bump(&BucketCallCounts::floor_gets);
  return ForwardingBucket::floor_get();
}

base::Result<bool> CountingBucket::floor_swap(std::optional<base::ByteView> expected,
                                              base::ByteView new_bytes) {
  bump(&BucketCallCounts::floor_swaps);
  return ForwardingBucket::floor_swap(expected, new_bytes);
}

base::Result<std::optional<storage::BucketCellPair>> CountingBucket::cell_pair() {
  // A nullopt answer counts as well: a reader that then falls back to two reads adds 3 to
  // cell_reads(), one pair, one head and one floor.
  bump(&BucketCallCounts::cell_pairs);
  return ForwardingBucket::cell_pair();
}

base::Result<> CountingBucket::close() {
  bump(&BucketCallCounts::closes);
  return ForwardingBucket::close();
}

// --- CellPairBucket --------------------------------------------------------------

base::Result<std::optional<storage::BucketCellPair>> CellPairBucket::cell_pair() {
  // A successful answer that holds no pair, given without touching the target.
  if (mode_ == CellPairMode::Unsupported) return std::optional<storage::BucketCellPair>();
  storage::BucketCellPair pair;
  // Two separate reads, head first, so a cell can change between them. A missing cell leaves its
  // half of the pair empty, while another failure ends the call.
  QV_ASSIGN_OR_RETURN(pair.head, optional_cell(target().head_get()));
  QV_ASSIGN_OR_RETURN(pair.floor, optional_cell(target().floor_get()));
  return std::optional<storage::BucketCellPair>(std::move(pair));
}

// --- CellHookBucket --------------------------------------------------------------

std::uint64_t CellHookBucket::cell_reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

// Both hooks get the same number, taken under the lock. They run after it is released, so a hook
// may call cell_reads() without deadlock.
template <class Read>
auto CellHookBucket::around(CellRead read, Read&& call) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    number = ++reads_;
  }
  if (before) before(read, number);
  auto result = call();
  // Runs with the result already held, whether the read worked or failed, so a cell moved here
  // leaves the caller with the older bytes.
  if (after) after(read, number);
  return result;
}

base::Result<base::Bytes> CellHookBucket::head_get() {
  return around(CellRead::Head, [&] { return ForwardingBucket::head_get(); });
}

base::Result<base::Bytes> CellHookBucket::floor_get() {
  return around(CellRead::Floor, [&] { return ForwardingBucket::floor_get(); });
}

base::Result<std::optional<storage::BucketCellPair>> CellHookBucket::cell_pair() {
  return around(CellRead::Pair, [&] { return ForwardingBucket::cell_pair(); });
}

CellHookBucket::Hook bump_head_epoch_hook(RemoteFixture& fixture, CellMoves moves) {
  // Shared, because std::function may be copied and the copies must agree on whether the one move
  // was made.
  auto fired = std::make_shared<bool>(false);
  return [&fixture, moves, fired](CellRead read, std::uint64_t) {
    // A pair passes this test along with a head, since it holds the head too. For the reads Head,
    // Floor, Head, Once bumps the epoch after the first Head and EveryRead after both.
    if (read == CellRead::Floor) return;
    if (moves == CellMoves::Once && *fired) return;
    *fired = true;
    fixture_must(fixture.bump_head_epoch());
  };
}

// --- CountingBatchReader -----------------------------------------------------------

base::Result<std::vector<base::Bytes>> CountingBatchReader::read_batch(
    storage::BucketStorageAdapter& adapter, std::span<const std::string> names) {
  {
    std::lock_guard lock(mutex_);
    // Copies the names, as the span only borrows them. An empty batch adds an empty list, so it
    // still counts in batches().
    names_.emplace_back(names.begin(), names.end());
  }
  return target_->read_batch(adapter, names);
}

std::uint64_t CountingBatchReader::batches() const {
  std::lock_guard lock(mutex_);
  return names_.size();
}

std::vector<std::vector<std::string>> CountingBatchReader::names() const {
  std::lock_guard lock(mutex_);
  return names_;
}

void CountingBatchReader::reset() {
  std::lock_guard lock(mutex_);
  names_.clear();
}

}  // namespace quorvel::testing
