// The host bucket adapter wrapper; see host_bucket_adapter.h.
//
// Every call follows one frame: raise the storage-callback depth, pre-fill the
// error record (and any emission context), call the host, let a recorded emission
// error win over everything, decode the host code, check the result, and lower the
// depth on every path.
#include "storage/host_bucket_adapter.h"

#include <string>

#include "storage/host_breach.h"
#include "storage/host_errors.h"
#include "base/utf8.h"

namespace quorvel::storage {

using base::ErrorKind;

namespace {

// Used for two faults in list: keys out of order and keys outside the requested prefix. A host
// that breaks either rule gets the same text.
constexpr std::string_view kBucketListOrderMessage =
    "host bucket list must emit matching keys in strict lexical order";

// Builds the text from the callback's name, so "head-get" gives "host bucket head-get callback
// must emit exactly one value".
base::RuntimeError emit_count_breach(std::string_view operation) {
  std::string message = "host bucket ";
  message += operation;
  message += " callback must emit exactly one value";
  return breach(message);
}

// The single value a get-like callback must have emitted.
base::Result<base::Bytes> exactly_one(HostEmission& emission, std::string_view operation) {
  // Zero emissions are as much a breach as two: a host that has no value to give must say so
  // through its return code, since a success code with nothing emitted ends here. An empty value
  // still counts as one emission. The bytes are moved out, which is why the emission is taken by
  // non-const reference.
  if (emission.values.size() != 1) return base::fail(emit_count_breach(operation));
  return std::move(emission.values.front());
}

}  // namespace

// The order of the tests matters. The null test guards the reads below it, and the size and
// version are settled before any callback field is looked at, because only a record of the
// expected layout has those fields where this code reads them.
base::Result<> host_bucket_adapter_check(const BucketAdapterV1* record) {
  if (record == nullptr) return base::fail(breach("bucket adapter is null"));
  if (record->struct_size != kBucketAdapterSize) {
    return base::fail(breach("bucket adapter has the wrong structure size"));
  }
  if (record->abi_version != kHostAbiVersion) {
    return base::fail(breach("bucket adapter has an unsupported ABI version"));
  }
  // cell_pair is left out on purpose: it is optional, and cell_pair() tests it for null before
  // each use. The other callbacks are called with no further test, so a callback added to the
  // wrapper needs a place in this list or a null test of its own.
  if (record->get == nullptr || record->put == nullptr || record->exists == nullptr ||
      record->list == nullptr || record->delete_object == nullptr ||
      record->head_get == nullptr || record->head_swap == nullptr ||
      record->floor_get == nullptr || record->floor_swap == nullptr ||
      record->counters == nullptr) {
    return base::fail(breach("bucket adapter is missing a required callback"));
  }
  return {};
}

base::Result<std::unique_ptr<HostBucketAdapter>> host_bucket_adapter_validate(
    const BucketAdapterV1* record) {
  QV_TRY(host_bucket_adapter_check(record));
  return std::make_unique<HostBucketAdapter>(*record);
}

// Turns one listed value into a key in two steps, UTF-8 first and then the key grammar, so that
// the parser is given only valid text. A parse failure is reissued as ContractViolation with the
// parser's field and message kept in the text, because the bad key came from the host and not from
// the caller.
base::Result<values::BucketKey> validate_bucket_key(base::ByteView bytes) {
  if (!base::is_utf8(bytes)) return base::fail(breach("host bucket list emitted a non-UTF-8 key"));
  auto key = values::parse_bucket_key(std::string(base::as_text(bytes)));
  if (!key) {
    std::string message = "host bucket list emitted an invalid ";
    message += key.error().field;
    message += ": ";
    message += key.error().message;
    return base::fail(ErrorKind::ContractViolation, std::move(message));
  }
  return std::move(*key);
}

HostBucketAdapter::HostBucketAdapter(const BucketAdapterV1& record) : callbacks_(record) {}

base::Result<base::Bytes> HostBucketAdapter::get(const values::BucketKey& key) {
  StorageCallbackScope scope;
  HostErrorV1 error;
  prefill_host_error(error);
  HostEmission emission(kBucketEmitNullData);
  const auto bytes = base::as_bytes(key.text());
  const std::uint32_t code = callbacks_.get(callbacks_.user_data, bytes.data(), bytes.size(),
                                            &host_emit, &emission, &error);
  // host_emit refuses a bad emission, but the host may ignore the refusal and return 0. Testing
  // the recorded error before the code keeps such a call from passing as a success.
  if (emission.error) return base::fail(std::move(*emission.error));
  // The code is decoded before the values are counted, so a host that returns 2 and emits nothing
  // yields Missing rather than a breach about the count.
  QV_TRY(decode_bucket_host_error(code, error));
  return exactly_one(emission, "get");
}

base::Result<> HostBucketAdapter::put(const values::BucketKey& key, base::ByteView bytes) {
  StorageCallbackScope scope;
  HostErrorV1 error;
  prefill_host_error(error);
  const auto key_bytes = base::as_bytes(key.text());
  const std::uint32_t code = callbacks_.put(callbacks_.user_data, key_bytes.data(),
                                            key_bytes.size(), bytes.data(), bytes.size(), &error);
  return decode_bucket_host_error(code, error);
}

base::Result<bool> HostBucketAdapter::exists(const values::BucketKey& key) {
  StorageCallbackScope scope;
  HostErrorV1 error;
  prefill_host_error(error);
  // The flag does not start at 0, so that a host which reports success without writing it is not
  // read as answering false. This holds as long as kHostFlagUnset is neither 0 nor 1.
  std::uint32_t flag = kHostFlagUnset;
  const auto key_bytes = base::as_bytes(key.text());
  const std::uint32_t code = callbacks_.exists(callbacks_.user_data, key_bytes.data(),
                                               key_bytes.size(), &flag, &error);
  QV_TRY(decode_bucket_host_error(code, error));
  // Just 0 and 1 are accepted. A host that stores 2 to mean true gets a breach, not a guess.
  if (flag == 0) return false;
  if (flag == 1) return true;
  return base::fail(breach("host bucket exists callback returned an invalid exists flag"));
}

base::Result<std::vector<values::BucketKey>> HostBucketAdapter::list(
    const values::BucketKeyPrefix& prefix) {
  StorageCallbackScope scope;
  HostErrorV1 error;
  prefill_host_error(error);
  HostEmission emission(kBucketEmitNullData);
  const auto prefix_bytes = base::as_bytes(prefix.text());
  const std::uint32_t code = callbacks_.list(callbacks_.user_data, prefix_bytes.data(),
                                             prefix_bytes.size(), &host_emit, &emission, &error);
  if (emission.error) return base::fail(std::move(*emission.error));
  QV_TRY(decode_bucket_host_error(code, error));

  // Every key is validated first, in emission order; only then are order and prefix
  // checked, so a malformed key is reported as such wherever it stands.
  std::vector<values::BucketKey> keys;
  // An empty listing is valid: both loops are skipped and an empty vector is returned. Unlike get,
  // list sets no limit on the number of emissions.
  keys.reserve(emission.values.size());
  for (const base::Bytes& value : emission.values) {
    QV_ASSIGN_OR_RETURN(auto key, validate_bucket_key(value));
    keys.push_back(std::move(key));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The comparison is strict, so duplicates fail along with misplaced keys: "a", "b", "b" is
    // refused at i = 2. The order is by text and not by number, so "a/1", "a/10", "a/2" passes
    // while "a/1", "a/2", "a/10" does not. The first key has no predecessor and is checked for the
    // prefix alone.
    const bool ordered = i == 0 || keys[i - 1].text() < keys[i].text();
    if (!ordered || !keys[i].text().starts_with(prefix.text())) {
      return base::fail(breach(kBucketListOrderMessage));
    }
  }
  return keys;
}

base::Result<> HostBucketAdapter::delete_object(const values::BucketKey& key) {
  StorageCallbackScope scope;
  HostErrorV1 error;
  prefill_host_error(error);
  const auto key_bytes = base::as_bytes(key.text());
  const std::uint32_t code =
      callbacks_.delete_object(callbacks_.user_data, key_bytes.data(), key_bytes.size(), &error);
  return decode_bucket_host_error(code, error);
}

// Shared body of head_get and floor_get, which differ in the callback they pass and in the
// operation name, used only in the message about the emission count. It follows the same steps as
// get, without a key.
base::Result<base::Bytes> HostBucketAdapter::cell_get(CellGet callback,
                                                      std::string_view operation) const {
  StorageCallbackScope scope;
  HostErrorV1 error;
  prefill_host_error(error);
  HostEmission emission(kBucketEmitNullData);
  const std::uint32_t code = callback(callbacks_.user_data, &host_emit, &emission, &error);
  if (emission.error) return base::fail(std::move(*emission.error));
  QV_TRY(decode_bucket_host_error(code, error));
  return exactly_one(emission, operation);
}

base::Result<base::Bytes> HostBucketAdapter::head_get() {
  return cell_get(callbacks_.head_get, "head-get");
}

base::Result<base::Bytes> HostBucketAdapter::floor_get() {
  return cell_get(callbacks_.floor_get, "floor-get");
}

// Shared body of head_swap and floor_swap. A swap the host declines is an ordinary false result;
// an error means that the call itself failed or broke the rules, so callers must keep the two
// apart.
base::Result<bool> HostBucketAdapter::host_bucket_cell_swap(
    CellSwap callback, std::optional<base::ByteView> expected, base::ByteView new_bytes) const {
  StorageCallbackScope scope;
  HostErrorV1 error;
  prefill_host_error(error);
  // Without an expected value the host gets has_expected 0, a NULL pointer and a
  // length of 0, and must not read the pointer.
  const std::uint8_t has_expected = expected ? 1 : 0;
  const std::uint8_t* expected_data = expected ? expected->data() : nullptr;
  const std::uint64_t expected_len = expected ? expected->size() : 0;
  // Starts unset for the same reason as the flag in exists: a forgotten write must not look like a
  // declined swap.
  std::uint32_t swapped = kHostFlagUnset;
  const std::uint32_t code =
      callback(callbacks_.user_data, has_expected, expected_data, expected_len, new_bytes.data(),
               new_bytes.size(), &swapped, &error);
  QV_TRY(decode_bucket_host_error(code, error));
  if (swapped == 0) return false;
  if (swapped == 1) return true;
  return base::fail(breach("host bucket cell-swap callback returned an invalid swapped flag"));
}

base::Result<bool> HostBucketAdapter::head_swap(std::optional<base::ByteView> expected,
                                                base::ByteView new_bytes) {
  return host_bucket_cell_swap(callbacks_.head_swap, expected, new_bytes);
}

base::Result<bool> HostBucketAdapter::floor_swap(std::optional<base::ByteView> expected,
                                                 base::ByteView new_bytes) {
  return host_bucket_cell_swap(callbacks_.floor_swap, expected, new_bytes);
}

base::Result<std::optional<BucketCellPair>> HostBucketAdapter::cell_pair() {
  // The outer optional tells whether the host supports the call; the fields inside the pair tell
  // which cells were emitted. Nullopt therefore never stands for "both cells are absent".
  if (callbacks_.cell_pair == nullptr) return std::optional<BucketCellPair>();
  StorageCallbackScope scope;
  HostErrorV1 error;
  prefill_host_error(error);
  // Each cell has its own emission context, and the context the host passes to host_emit decides
  // which cell a value belongs to. If both contexts record an error, the head's is the one
  // returned.
  HostEmission head(kBucketEmitNullData);
  HostEmission floor(kBucketEmitNullData);
  const std::uint32_t code = callbacks_.cell_pair(callbacks_.user_data, &host_emit, &head,
                                                  &host_emit, &floor, &error);
  if (head.error) return base::fail(std::move(*head.error));
  if (floor.error) return base::fail(std::move(*floor.error));
  QV_TRY(decode_bucket_host_error(code, error));
  // Here zero emissions are allowed, unlike in cell_get: a host leaves a cell out by not emitting
  // it. Two values for one cell are a breach, even if they are equal.
  if (head.values.size() > 1 || floor.values.size() > 1) {
    return base::fail(breach("host bucket cell-pair callback may emit each cell at most once"));
  }
  BucketCellPair pair;
  if (!head.values.empty()) pair.head = std::move(head.values.front());
  if (!floor.values.empty()) pair.floor = std::move(floor.values.front());
  // Reached with an engaged optional even when neither cell was emitted, which keeps that answer
  // distinct from the unsupported case above.
  return std::optional<BucketCellPair>(std::move(pair));
}

base::Result<> HostBucketAdapter::close() { return {}; }

BucketCounterSnapshot HostBucketAdapter::counters() {
  StorageCallbackScope scope;
  // Zeroed first, so a counter the host leaves untouched reads as 0. This callback gets no error
  // record and its call yields no failure, so the method returns a plain snapshot instead of a
  // Result.
  BucketCounterSnapshotV1 snapshot{};
  snapshot.struct_size = kBucketCounterSnapshotSize;
  snapshot.abi_version = kHostAbiVersion;
  callbacks_.counters(callbacks_.user_data, &snapshot);
  BucketCounterSnapshot counters;
  for (std::size_t i = 0; i < kBucketCounterCount; ++i) counters.values[i] = snapshot.counters[i];
  return counters;
}

}  // namespace quorvel::storage
