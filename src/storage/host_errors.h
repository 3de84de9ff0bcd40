// What every host callback table shares: the host error record HostErrorV1 and its
// one translation into a RuntimeError, the emission callback through which hosts
// hand back byte strings, and the per-thread storage-callback depth.
//
// The decoders are pure functions. An emission context belongs to one callback call;
// the host may emit into it from any of its threads while that call runs (a bucket
// callback may fan out), so emission takes the context's lock, and the runtime reads
// what was collected only after the callback returned. The depth is thread-local: StorageCallbackScope raises it for the
// current thread around every local and bucket callback, and any layer may ask
// storage_callback_depth() on its own thread (for instance to refuse a close or an
// observation that a host tries from inside a callback).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "quorvel/runtime_abi.h"

namespace quorvel::storage {

// The texts one host table (local, bucket or policy) uses for breaches of the error
// record, and the prefix of the message given to a host error with no message.
struct HostErrorTexts {
  std::string_view wrong_size;         // struct_size changed by the host
  std::string_view wrong_version;      // abi_version changed by the host
  std::string_view unknown_code;       // a code outside the host code table
  std::string_view null_message;       // message NULL with a nonzero length
  std::string_view non_utf8_message;   // message bytes not UTF-8
  std::string_view empty_message_prefix;  // followed by the kind's snake_case name
};

// "host adapter ..." texts; empty messages become "host local adapter returned <kind>".
extern const HostErrorTexts kLocalHostErrorTexts;
// "host adapter ..." texts; empty messages become "host bucket adapter returned <kind>".
extern const HostErrorTexts kBucketHostErrorTexts;
// "host policy ..." texts; empty messages become "host concurrency policy returned <kind>".
extern const HostErrorTexts kPolicyHostErrorTexts;

inline constexpr std::uint32_t kHostErrorSize = 32;
inline constexpr std::uint32_t kHostAbiVersion = 1;
// What emit returns: it took the bytes, or it refused them (contract_violation).
inline constexpr std::uint32_t kHostEmitAccepted = 0;
inline constexpr std::uint32_t kHostEmitRefused = 18;
// The value the runtime pre-sets a host-written u32 flag to, so that an untouched
// flag is recognised.
inline constexpr std::uint32_t kHostFlagUnset = 0xFFFFFFFFu;

// Writes {32, 1, 0, 0, NULL, 0}, the state every callback receives the record in.
void prefill_host_error(HostErrorV1& record);

// The runtime error kind of a host code, or nothing for 0 and for every code not in
// the host code table (22, 25 and above; replay_mismatch and invalid_argument
// cannot come from a host).
std::optional<base::ErrorKind> host_code_kind(std::uint32_t code);

// The one translation of a host code and its error record into a runtime error:
// record header checks (also for code 0), then the code table, then the message.
// Success for code 0 with an intact record.
base::Result<> decode_host_error(std::uint32_t code, const HostErrorV1& record,
                                 const HostErrorTexts& texts);

// The three tables' decoders.
inline base::Result<> host_adapter_error_decode(std::uint32_t code, const HostErrorV1& record) {
  return decode_host_error(code, record, kLocalHostErrorTexts);
}
inline base::Result<> decode_bucket_host_error(std::uint32_t code, const HostErrorV1& record) {
  return decode_host_error(code, record, kBucketHostErrorTexts);
}
inline base::Result<> decode_policy_host_error(std::uint32_t code, const HostErrorV1& record) {
  return decode_host_error(code, record, kPolicyHostErrorTexts);
}


// What one emission context collected during one callback call: the byte strings in
// emission order, or the first breach, after which every emit is refused. host_emit
// changes values and error under the lock; the runtime reads them without it once
// the callback has returned (a host must not emit after its callback returned).
struct HostEmission {
  explicit HostEmission(std::string_view null_data) : null_data_message(null_data) {}

  std::string_view null_data_message;  // static text for a NULL nonempty slice
  std::mutex mutex;                    // serialises emits from the host's threads
  std::vector<base::Bytes> values;     // guarded by mutex during the callback
  std::optional<base::RuntimeError> error;  // guarded by mutex during the callback
};

// The emission callback handed to hosts with a HostEmission* as its context; safe
// to call from several threads at once. A null context or one that already holds
// an error refuses (18) without doing anything;
// a NULL pointer with a nonzero length records contract_violation with the
// context's message and refuses; otherwise the bytes are copied and appended.
std::uint32_t host_emit(void* context, const std::uint8_t* bytes, std::uint64_t len);

inline constexpr std::string_view kLocalEmitNullData =
    "host adapter emission data is null for a nonempty slice";
inline constexpr std::string_view kBucketEmitNullData =
    "host bucket emission data is null for a nonempty slice";

// This thread's storage-callback depth: 0 outside every host storage callback.
std::uint32_t storage_callback_depth();
// True while the current thread is inside a host local or bucket callback.
inline bool storage_callback_active() { return storage_callback_depth() != 0; }

// Raises this thread's depth for its lifetime; lowered on every exit, unwinding
// included. Wraps exactly one local, bucket or concurrency-policy callback call.
class StorageCallbackScope {
 public:
  StorageCallbackScope();
  ~StorageCallbackScope();
  StorageCallbackScope(const StorageCallbackScope&) = delete;
  StorageCallbackScope& operator=(const StorageCallbackScope&) = delete;
};

}  // namespace quorvel::storage
