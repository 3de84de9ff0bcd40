/*
 * Presents a storage adapter as a table of C callbacks and injects failures into puts and head
 * swaps. Each callback recovers the object from `user_data`, calls the target and turns the result
 * into a return code, an error record, out values or emitted bytes. For puts and head swaps, draw
 * decides before the target is called whether to fail ahead of it, after it or not at all; the
 * other operations only forward. Concurrent callbacks share the random generator, guarded by a
 * mutex, and the optional tally of atomics.
 */
#include "support/remote_faulty_host_bucket.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "values/domain.h"

namespace quorvel::testing {
namespace {

constexpr std::uint32_t kHostUnavailable = 7;
constexpr std::uint32_t kHostInternalFailure = 1;
constexpr std::uint32_t kHostContractViolation = 18;
// With a tally: the call of a kind from which a failure is forced while none of
// that kind was injected yet.
constexpr std::uint64_t kForcedAfterCalls = 8;

// A message stays valid until the next callback on the same thread.
thread_local std::string t_message;

// The error record receives only a pointer, so the text moves into t_message first; a local string
// would be gone once the callback returned. Handing the code back lets callers answer and return
// in one statement.
std::uint32_t answer(HostErrorV1* error, std::uint32_t code, std::string message) {
  t_message = std::move(message);
  error->message = reinterpret_cast<const std::uint8_t*>(t_message.data());
  error->message_len = t_message.size();
  return code;
}

// A target's failure as a host code: the kind's own code where a host may answer
// it, internal_failure otherwise (the message keeps the kind's text).
std::uint32_t forward_error(HostErrorV1* error, const base::RuntimeError& failure) {
  const std::uint32_t code = base::error_kind_code(failure.kind);
  // Codes outside this set are folded into internal_failure. A kind with code 25, for example, is
  // answered as 1, with the kind's name put in front of the message so that it can still be told
  // apart.
  const bool host_code = code >= 1 && code <= 24 && code != 22 && failure.kind != base::ErrorKind::ReplayMismatch;
  if (host_code) return answer(error, code, failure.message);
  return answer(error, kHostInternalFailure,
                std::string(base::error_kind_name(failure.kind)) + ": " + failure.message);
}

// Drops the validation error and keeps only whether parsing worked, since callers answer with a
// fixed message of their own.
template <class Parsed>
std::optional<Parsed> parsed(values::ValidationResult<Parsed>&& result) {
  if (!result) return std::nullopt;
  return std::move(*result);
}

// Builds the string from pointer and length, so the host's key needs no terminating zero.
std::optional<values::BucketKey> key_of(const std::uint8_t* data, std::uint64_t len) {
  return parsed(values::parse_bucket_key(std::string(reinterpret_cast<const char*>(data), len)));
}

// An empty value is still emitted, with length 0, which keeps it distinct from an absent one that
// is not emitted at all.
std::uint32_t emit_bytes(HostEmitV1 emit, void* context, const base::Bytes& bytes) {
  return emit(context, bytes.data(), bytes.size());
}

}  // namespace

// The tally is not owned and must outlive the bucket; null turns off both counting and forced
// failures. The same seed repeats the same rolls, though threads may receive them in another
// order.
FaultyHostBucket::FaultyHostBucket(std::shared_ptr<storage::BucketStorageAdapter> target, BucketFaultShares shares,
                                   std::uint64_t seed, std::function<bool()> active, BucketFaultTally* tally)
    : target_(std::move(target)), shares_(shares), active_(std::move(active)), tally_(tally), random_(seed) {}

BucketAdapterV1 FaultyHostBucket::record() {
  BucketAdapterV1 r{};
  r.struct_size = 104;
  r.abi_version = 1;
  // The callbacks get back to this object through the raw pointer, so it must neither move nor be
  // destroyed while a host holds the record.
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
  r.cell_pair = &cell_pair_cb;
  r.counters = &counters_cb;
  return r;
}

// Without an `active` callback, faults are on all the time.
bool FaultyHostBucket::faults_on() const { return !active_ || active_(); }

FaultyHostBucket::Fault FaultyHostBucket::draw(std::uint32_t before, std::uint32_t after,
                                               std::atomic<std::uint64_t> BucketFaultTally::*calls) {
  // Calls that leave here or at the next check are not tallied and take no random number, so
  // switching faults off does not advance the sequence of rolls.
  if (before == 0 && after == 0) return Fault::None;
  if (!faults_on()) return Fault::None;
  if (tally_ != nullptr) {
    // A run that made a few calls of this kind always met at least one failure of
    // it, however the draws fell.
    const std::uint64_t made = (tally_->*calls).fetch_add(1) + 1;
    // The member pointer says which kind is being drawn: its injected failures are summed for
    // puts, and for head swaps otherwise.
    const std::uint64_t injected = calls == &BucketFaultTally::puts
                                       ? tally_->puts_before.load() + tally_->puts_after.load()
                                       : tally_->swaps_before.load() + tally_->swaps_after.load();
    // From the eighth counted call on, a failure is forced until one has been tallied. The
    // callback tallies it only later, so concurrent calls may be forced together. An After fault
    // whose target call itself fails is not tallied, and the next call is forced again.
    if (made >= kForcedAfterCalls && injected == 0) return before != 0 ? Fault::Before : Fault::After;
  }
  std::uint32_t roll = 0;
  {
    // Callbacks may arrive on several threads, and the generator's state must not be advanced by
    // two at once.
    std::lock_guard lock(mutex_);
    roll = static_cast<std::uint32_t>(random_() % 1000);
  }
  // Shares are parts per thousand and stack up: with before = 100 and after = 50, rolls 0 to 99
  // fail before, 100 to 149 fail after, and 150 to 999 pass.
  if (roll < before) return Fault::Before;
  if (roll < before + after) return Fault::After;
  return Fault::None;
}

std::uint32_t FaultyHostBucket::get_cb(void* user_data, const std::uint8_t* key, std::uint64_t len, HostEmitV1 emit,
                                       void* context, HostErrorV1* error) {
  const auto parsed_key = key_of(key, len);
  if (!parsed_key) return answer(error, kHostContractViolation, "test bucket: invalid key");
  auto bytes = self(user_data).target_->get(*parsed_key);
  if (!bytes) return forward_error(error, bytes.error());
  emit_bytes(emit, context, *bytes);
  return 0;
}

std::uint32_t FaultyHostBucket::put_cb(void* user_data, const std::uint8_t* key, std::uint64_t key_len,
                                       const std::uint8_t* bytes, std::uint64_t len, HostErrorV1* error) {
  FaultyHostBucket& bucket = self(user_data);
  const auto parsed_key = key_of(key, key_len);
  if (!parsed_key) return answer(error, kHostContractViolation, "test bucket: invalid key");
  // Drawn only once the key has parsed, so a rejected key does not count as a put in the tally.
  const Fault fault = bucket.draw(bucket.shares_.put_before, bucket.shares_.put_after, &BucketFaultTally::puts);
  if (fault == Fault::Before) {
    if (bucket.tally_ != nullptr) bucket.tally_->puts_before.fetch_add(1);
    return answer(error, kHostUnavailable, "test bucket: put failed before the object was written");
  }
  auto stored = bucket.target_->put(*parsed_key, base::ByteView(bytes, len));
  // A real failure of the target takes precedence over a drawn After fault, so puts_after counts
  // only puts that the target accepted.
  if (!stored) return forward_error(error, stored.error());
  if (fault == Fault::After) {
    if (bucket.tally_ != nullptr) bucket.tally_->puts_after.fetch_add(1);
    // The object is stored although the host sees Unavailable, so a retry will put a key that
    // already exists.
    return answer(error, kHostUnavailable, "test bucket: put failed after the object was written");
  }
  return 0;
}

std::uint32_t FaultyHostBucket::exists_cb(void* user_data, const std::uint8_t* key, std::uint64_t len,
                                          std::uint32_t* exists, HostErrorV1* error) {
  const auto parsed_key = key_of(key, len);
  if (!parsed_key) return answer(error, kHostContractViolation, "test bucket: invalid key");
  auto found = self(user_data).target_->exists(*parsed_key);
  // Only a failed lookup becomes an error code; an absent key is a success that reports 0.
  if (!found) return forward_error(error, found.error());
  *exists = *found ? 1 : 0;
  return 0;
}

std::uint32_t FaultyHostBucket::list_cb(void* user_data, const std::uint8_t* prefix, std::uint64_t len,
                                        HostEmitV1 emit, void* context, HostErrorV1* error) {
  const auto parsed_prefix = parsed(values::parse_bucket_key_prefix(base::ByteView(prefix, len)));
  if (!parsed_prefix) return answer(error, kHostContractViolation, "test bucket: invalid prefix");
  auto keys = self(user_data).target_->list(*parsed_prefix);
  if (!keys) return forward_error(error, keys.error());
  for (const values::BucketKey& key : *keys) {
    const std::string_view text = key.str();
    // A nonzero answer from the receiver ends the listing early, and the callback still returns 0
    // because the bucket itself did not fail.
    if (emit(context, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) != 0) break;
  }
  return 0;
}

std::uint32_t FaultyHostBucket::delete_cb(void* user_data, const std::uint8_t* key, std::uint64_t len,
                                          HostErrorV1* error) {
  const auto parsed_key = key_of(key, len);
  if (!parsed_key) return answer(error, kHostContractViolation, "test bucket: invalid key");
  auto deleted = self(user_data).target_->delete_object(*parsed_key);
  if (!deleted) return forward_error(error, deleted.error());
  return 0;
}

std::uint32_t FaultyHostBucket::head_get_cb(void* user_data, HostEmitV1 emit, void* context, HostErrorV1* error) {
  auto bytes = self(user_data).target_->head_get();
  // A missing head takes this path too, as an error of kind Missing, and nothing is emitted.
  if (!bytes) return forward_error(error, bytes.error());
  emit_bytes(emit, context, *bytes);
  return 0;
}

std::uint32_t FaultyHostBucket::floor_get_cb(void* user_data, HostEmitV1 emit, void* context, HostErrorV1* error) {
  auto bytes = self(user_data).target_->floor_get();
  if (!bytes) return forward_error(error, bytes.error());
  emit_bytes(emit, context, *bytes);
  return 0;
}

std::uint32_t FaultyHostBucket::head_swap_cb(void* user_data, std::uint8_t has_expected, const std::uint8_t* expected,
                                             std::uint64_t expected_len, const std::uint8_t* bytes,
                                             std::uint64_t len, std::uint32_t* swapped, HostErrorV1* error) {
  FaultyHostBucket& bucket = self(user_data);
  const Fault fault = bucket.draw(bucket.shares_.swap_before, bucket.shares_.swap_after, &BucketFaultTally::swaps);
  if (fault == Fault::Before) {
    if (bucket.tally_ != nullptr) bucket.tally_->swaps_before.fetch_add(1);
    return answer(error, kHostUnavailable, "test bucket: head swap failed before it was sent");
  }
  std::optional<base::ByteView> expected_view;
  // The flag separates expecting no cell from expecting an empty one; a length of 0 alone could
  // mean either.
  if (has_expected != 0) expected_view = base::ByteView(expected, expected_len);
  auto result = bucket.target_->head_swap(expected_view, base::ByteView(bytes, len));
  if (!result) return forward_error(error, result.error());
  // The target has answered by now, with true or false, and either answer is withheld: `swapped`
  // is left unwritten. The caller has to read the head again to learn whether its swap took
  // effect.
  if (fault == Fault::After) {
    if (bucket.tally_ != nullptr) bucket.tally_->swaps_after.fetch_add(1);
    return answer(error, kHostUnavailable, "test bucket: head swap answer lost after the store applied it");
  }
  *swapped = *result ? 1 : 0;
  return 0;
}

std::uint32_t FaultyHostBucket::floor_swap_cb(void* user_data, std::uint8_t has_expected, const std::uint8_t* expected,
                                              std::uint64_t expected_len, const std::uint8_t* bytes,
                                              std::uint64_t len, std::uint32_t* swapped, HostErrorV1* error) {
  std::optional<base::ByteView> expected_view;
  if (has_expected != 0) expected_view = base::ByteView(expected, expected_len);
  auto result = self(user_data).target_->floor_swap(expected_view, base::ByteView(bytes, len));
  // A swap that loses the comparison is no error: it returns 0 and reports the loss through
  // `swapped`.
  if (!result) return forward_error(error, result.error());
  *swapped = *result ? 1 : 0;
  return 0;
}

std::uint32_t FaultyHostBucket::cell_pair_cb(void* user_data, HostEmitV1 head_emit, void* head_context,
                                             HostEmitV1 floor_emit, void* floor_context, HostErrorV1* error) {
  FaultyHostBucket& bucket = self(user_data);
  auto pair = bucket.target_->cell_pair();
  // Two levels are unpacked here: a failed result is an error, while a successful but empty one
  // means the target has no joint read and the fallback below is used.
  if (!pair) return forward_error(error, pair.error());
  std::optional<base::Bytes> head;
  std::optional<base::Bytes> floor;
  if (*pair) {
    head = std::move((*pair)->head);
    floor = std::move((*pair)->floor);
  } else {
    // The target reads its cells one at a time only: head first, then floor.
    auto head_bytes = bucket.target_->head_get();
    if (head_bytes) {
      head = std::move(*head_bytes);
    } else if (head_bytes.error().kind != base::ErrorKind::Missing) {
      return forward_error(error, head_bytes.error());
    }
    auto floor_bytes = bucket.target_->floor_get();
    if (floor_bytes) {
      floor = std::move(*floor_bytes);
    } else if (floor_bytes.error().kind != base::ErrorKind::Missing) {
      return forward_error(error, floor_bytes.error());
    }
  }
  // Emission waits until both reads are done, so a failing floor read cannot leave the host with a
  // head already delivered. A cell that does not exist is signalled by not calling its emit
  // function.
  if (head) emit_bytes(head_emit, head_context, *head);
  if (floor) emit_bytes(floor_emit, floor_context, *floor);
  return 0;
}

void FaultyHostBucket::counters_cb(void* user_data, BucketCounterSnapshotV1* snapshot) {
  const storage::BucketCounterSnapshot counters = self(user_data).target_->counters();
  // The copy stops at 16 entries or at the end of the source, whichever comes first; snapshot
  // entries beyond that keep what the host put there.
  for (std::size_t i = 0; i < 16 && i < counters.values.size(); ++i) snapshot->counters[i] = counters.values[i];
}

}  // namespace quorvel::testing
