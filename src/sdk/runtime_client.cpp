// The call convention of the runtime client: error records, status checks, taking
// runtime buffers, the replaceable release calls and the bucket adapter call
// nesting. Holders and the close order live in runtime_client_close.cpp.
#include "sdk/runtime_client.h"

#include <limits>

#include "base/utf8.h"
#include "sqlite/sqlite_errors.h"

namespace quorvel::sdk {

namespace {

// Implements the shared steps around a runtime call: a blank error record goes out, the status and
// record come back as success or a RuntimeCallError, and runtime memory is copied before its token
// is returned. Releases go through one process-wide table of atomic function pointers, so
// replacing an entry affects later releases everywhere. The adapter part counts calls in flight
// under the context's mutex. An entry that finds both counters at zero drops the deferred
// references, and the guard it returns lowers the counter again.
constexpr std::uint32_t kInternalFailureCode = 1;

// The release calls in force. Each is read and swapped on its own; a test that
// replaces them does so before the calls it wants to fail.
struct ReleaseTable {
  std::atomic<RuntimeReleaseCalls::Release> buffer{&quorvel_runtime_buffer_release_v1};
  std::atomic<RuntimeReleaseCalls::Release> sync_outcome{&quorvel_runtime_outcome_release_v1};
  std::atomic<RuntimeReleaseCalls::Release> prepared_sync{&quorvel_runtime_prepared_release_v1};
  std::atomic<RuntimeReleaseCalls::Release> prepared_rebase{&quorvel_runtime_rebase_release_v1};
};

ReleaseTable& release_table() {
  static ReleaseTable table;
  return table;
}

std::string empty_message_for(std::uint32_t status) {
  return "quorvel Runtime operation failed with code " + std::to_string(status);
}

// Releases a token with a fresh record; true when the runtime accepted it.
bool release_token_quietly(RuntimeReleaseCalls::Release release, std::uint64_t token) {
  // Checking through check_runtime_call also gives back the message buffer of a failed release,
  // which would otherwise stay with the runtime.
  ErrorV1 record = fresh_error_record();
  return check_runtime_call(release(token, &record), record).has_value();
}

}  // namespace

RuntimeCallError runtime_call_error_from(const base::RuntimeError& error) {
  const std::uint32_t code = base::error_kind_code(error.kind);
  std::string message = error.message.empty() ? empty_message_for(code) : error.message;
  return RuntimeCallError{std::move(message), code, static_cast<std::uint32_t>(error.sqlite_primary()),
                          static_cast<std::uint32_t>(error.sqlite_extended())};
}

ErrorV1 fresh_error_record() {
  // Zeroing matters beyond the header: a call that fails without filling the record then shows no
  // message, no token to release and code 0, so the status is used instead.
  ErrorV1 record = zeroed_record<ErrorV1>();
  record.struct_size = record_size<ErrorV1>();
  record.abi_version = 1;
  return record;
}

std::uint32_t runtime_engine_profile(std::uint8_t sdk_profile) {
  // Maps 0 to 1 and 1 to 2 without a range check, so the caller must pass a valid SDK profile.
  return static_cast<std::uint32_t>(sdk_profile) + 1;
}

RuntimeCallResult<void> check_runtime_call(std::uint32_t status, const ErrorV1& record) {
  if (status == 0) return {};
  const RuntimeBuffer& buffer = record.message;
  std::string message;
  // Tested before the pointer is used, since a text view over null with a nonzero length must not
  // be read.
  if (buffer.length > 0 && buffer.data == nullptr) {
    message = std::string(kInvalidOwnedBuffer);
  } else if (buffer.length > 0) {
    message = sqlite::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(buffer.data), static_cast<std::size_t>(buffer.length)));
  }
  // The message buffer goes back whatever it held; a failed release of a message is
  // never reported.
  if (buffer.token != 0) (void)runtime_release_calls().buffer(buffer.token, nullptr);
  // The text names the status even when the record has its own code: status 7 with record code 9
  // and no message reads "failed with code 7" but carries code 9.
  if (message.empty()) message = empty_message_for(status);
  return std::unexpected(RuntimeCallError{std::move(message), record.code != 0 ? record.code : status,
                                          record.sqlite_primary_code, record.sqlite_extended_code});
}

RuntimeCallResult<base::Bytes> take_runtime_buffer(const RuntimeBuffer& buffer) {
  // Starts as a success holding empty bytes, which is what a buffer of length 0 returns.
  RuntimeCallResult<base::Bytes> result;
  if (buffer.length > 0 && buffer.data == nullptr) {
    result = sdk_contract_failure(std::string(kInvalidOwnedBuffer));
  } else if (buffer.length > 0) {
    // The bytes are copied here because the runtime's memory may not be read once the token below
    // is released.
    result = base::Bytes(buffer.data, buffer.data + buffer.length);
  }
  if (buffer.token != 0) {
    ErrorV1 record = fresh_error_record();
    const std::uint32_t status = runtime_release_calls().buffer(buffer.token, &record);
    RuntimeCallResult<void> released = check_runtime_call(status, record);
    if (!released) return std::unexpected(std::move(released).error());
  }
  return result;
}

RuntimeReleaseCalls runtime_release_calls() {
  ReleaseTable& table = release_table();
  // The four loads are separate, so a copy taken while another thread installs new calls may mix
  // old and new entries.
  RuntimeReleaseCalls calls;
  calls.buffer = table.buffer.load(std::memory_order_acquire);
  calls.sync_outcome = table.sync_outcome.load(std::memory_order_acquire);
  calls.prepared_sync = table.prepared_sync.load(std::memory_order_acquire);
  calls.prepared_rebase = table.prepared_rebase.load(std::memory_order_acquire);
  return calls;
}

RuntimeReleaseCalls set_runtime_release_calls(RuntimeReleaseCalls calls) {
  ReleaseTable& table = release_table();
  RuntimeReleaseCalls previous;
  // Exchanging, rather than loading and then storing, returns exactly the pointer that was
  // replaced, so passing the result back to this function restores it.
  previous.buffer = table.buffer.exchange(calls.buffer, std::memory_order_acq_rel);
  previous.sync_outcome = table.sync_outcome.exchange(calls.sync_outcome, std::memory_order_acq_rel);
  previous.prepared_sync = table.prepared_sync.exchange(calls.prepared_sync, std::memory_order_acq_rel);
  previous.prepared_rebase = table.prepared_rebase.exchange(calls.prepared_rebase, std::memory_order_acq_rel);
  return previous;
}

void release_prepared_rebase_quietly(std::uint64_t& token) {
  if (token == 0) return;
  // A refused release leaves the token as it was, so a later call can try again.
  if (release_token_quietly(runtime_release_calls().prepared_rebase, token)) token = 0;
}

void release_prepared_sync_quietly(std::uint64_t& token) {
  if (token == 0) return;
  if (release_token_quietly(runtime_release_calls().prepared_sync, token)) token = 0;
}

void release_sync_outcome_quietly(std::uint64_t& token) {
  if (token == 0) return;
  if (release_token_quietly(runtime_release_calls().sync_outcome, token)) token = 0;
}

// ---- Bucket adapter call nesting ----

void BucketAdapterCallContext::defer_reference(std::shared_ptr<const void> reference) {
  std::lock_guard lock(mutex_);
  // Nothing is dropped here even when no call is in flight; the reference waits for the next
  // suitable entry or the end of the context.
  deferred_.push_back(std::move(reference));
}

std::uint64_t BucketAdapterCallContext::nesting(std::uint32_t kind) const {
  std::lock_guard lock(mutex_);
  return counters_[kind == 0 ? 0 : 1];
}

RuntimeCallResult<AdapterCallNesting> adapter_call_nesting_enter(
    const std::shared_ptr<BucketAdapterCallContext>& context, std::uint32_t kind) {
  if (context == nullptr) return AdapterCallNesting();
  const std::uint32_t slot = kind == 0 ? 0 : 1;
  // Declared outside the locked block so that the swapped-out references survive until the mutex
  // is free.
  std::vector<std::shared_ptr<const void>> dropped;
  {
    std::lock_guard lock(context->mutex_);
    // Wrapping to 0 would look like no call in flight and release references too early. The test
    // precedes the swap, so a refused entry changes nothing.
    if (context->counters_[slot] == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(RuntimeCallError{std::string(kNestingOverflow), kInternalFailureCode, 0, 0});
    }
    // Both kinds must be idle: with counters 1 and 0, an entry of kind 1 leaves the deferred
    // references alone. The test has to precede the increment, after which one counter is always
    // nonzero.
    if (context->counters_[0] == 0 && context->counters_[1] == 0) dropped.swap(context->deferred_);
    ++context->counters_[slot];
  }
  // Deferred references are dropped outside the mutex: their destructors may call
  // back into the context.
  dropped.clear();
  return AdapterCallNesting(context, slot);
}

AdapterCallNesting& AdapterCallNesting::operator=(AdapterCallNesting&& other) noexcept {
  if (this != &other) {
    // Leaves the nesting held so far first; overwriting the context without this would keep its
    // counter raised for good.
    leave();
    context_ = std::move(other.context_);
    kind_ = other.kind_;
  }
  return *this;
}

void AdapterCallNesting::leave() {
  if (context_ == nullptr) return;
  {
    std::lock_guard lock(context_->mutex_);
    // The zero test keeps the unsigned counter from wrapping to its maximum, which would block
    // later entries of that kind.
    if (context_->counters_[kind_] != 0) --context_->counters_[kind_];
  }
  // Done after the mutex is unlocked, because this may be the last reference and would destroy the
  // context with its mutex. The empty pointer also makes a second leave do nothing.
  context_.reset();
}

}  // namespace quorvel::sdk
