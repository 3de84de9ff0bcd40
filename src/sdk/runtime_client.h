// The runtime client frame: how the SDK core calls the Runtime ABI. The SDK reaches
// the runtime only through the exported quorvel_runtime_* functions, exactly as any
// host would (the DuckDB bodies and the automatic-sync driver bodies are the only
// functions it calls directly), and trusts nothing that comes back.
//
// Every wrapper follows one convention:
//   1. convert and check its inputs (a failure ends it before any runtime call);
//   2. enter the adapter call nesting of the holder's bucket adapter context, when
//      the call may reach a host bucket adapter and the holder has a context;
//   3. refuse a zero handle ("quorvel Runtime session is closed", ...), the session
//      before the connection or the exchange (exchange-holder wrappers and the
//      sync and rebase applications check the handles before step 2);
//   4. prepare every output record all zero (some with their size and version) and
//      a fresh ErrorV1 {48, 1, zeros};
//   5. call the export, the ErrorV1 last; an empty text passes (nullptr, 0);
//   6. check_runtime_call;
//   7. check the outputs (buffers through take_runtime_buffer, encoded formats
//      through the decoders);
//   8. leave the nesting on every way out (the AdapterCallNesting guard does it).
//
// RuntimeCallError is the SDK's value for a failed runtime call; every error the
// SDK makes itself about an answer it refuses carries code 18 and SQLite codes 0.
// The application error mapping (error_mapping.h) turns it into an SdkError.
//
// Holders: a runtime handle lives in exactly one holder, shared by reference count
// among the SDK objects that use it. SessionHolder closes and releases its session
// when the last reference goes; ExchangeHolder does the same for an exchange. A
// handle value of 0 means closed; it returns to 0 only when its release succeeded,
// so a failed close can be tried again. Handles are atomics: status reads look at
// them without the owning object's operation lock; every change happens under it.
//
// Threads: any application thread may run a wrapper; the owning SDK object's
// operation lock serialises the wrappers of one object. The frame holds no lock
// across a runtime call; an adapter call context's mutex is held only while its
// counters change. A session holder's driver slot mutex is never held by the
// driver thread itself.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/mutex.h"
#include "quorvel/runtime_abi.h"

namespace quorvel::sdk {

struct AutoSyncStatus;  // decode_status.h

// A failed Runtime ABI call as the SDK sees it.
struct RuntimeCallError {
  std::string message;            // the runtime's message, or a text the SDK made
  std::uint32_t code = 0;         // runtime code (1 to 25); 18 for errors the SDK makes
  std::uint32_t sqlite_primary = 0;
  std::uint32_t sqlite_extended = 0;
  // A refusal the SDK makes itself may carry its own remediation (a static text);
  // empty means the one the mapping table gives the code.
  std::string_view remediation{};

  bool operator==(const RuntimeCallError&) const = default;
};

template <class T = void>
using RuntimeCallResult = std::expected<T, RuntimeCallError>;

// The code of every error the SDK makes itself (contract_violation).
inline constexpr std::uint32_t kSdkContractCode = 18;

// An error the SDK makes itself: code 18, SQLite codes 0, the given text.
RuntimeCallError sdk_contract_error(std::string message);
inline std::unexpected<RuntimeCallError> sdk_contract_failure(std::string message) {
  return std::unexpected(sdk_contract_error(std::move(message)));
}

// The error of a runtime body called directly (DuckDB, automatic-sync driver), as
// check_runtime_call would have read it from the export's record: the kind's code,
// the SQLite codes, the message (an empty one named by the code).
RuntimeCallError runtime_call_error_from(const base::RuntimeError& error);

// ---- Fixed texts of the frame ----
inline constexpr std::string_view kSessionClosed = "quorvel Runtime session is closed";
inline constexpr std::string_view kConnectionClosed = "quorvel Runtime connection is closed";
inline constexpr std::string_view kExchangeClosed = "quorvel Runtime exchange is closed";
inline constexpr std::string_view kDuckDbClosed = "DuckDB analytical runtime is closed";
inline constexpr std::string_view kInvalidOwnedBuffer = "quorvel Runtime returned an invalid owned buffer";
inline constexpr std::string_view kZeroSessionHandle = "quorvel Runtime returned a zero session handle";
inline constexpr std::string_view kZeroConnectionHandle = "quorvel Runtime returned a zero connection handle";
inline constexpr std::string_view kZeroExchangeHandle = "quorvel Runtime returned a zero exchange handle";
inline constexpr std::string_view kZeroDuckDbHandle = "quorvel Runtime returned a zero DuckDB analytical handle";
inline constexpr std::string_view kZeroPreparedRebaseToken = "quorvel Runtime returned a zero prepared-rebase token";
inline constexpr std::string_view kZeroDriverHandle = "quorvel returned a zero automatic-sync driver handle";
inline constexpr std::string_view kNestingOverflow = "bucket adapter call nesting overflowed";

// ---- Records ----

// A fresh error record: size 48, version 1, every other field zero.
ErrorV1 fresh_error_record();

// An output record with every byte zero (BranchStatusV1, ExchangeStatusV1,
// CheckpointResultV1, SyncOutcomeV1 go out like this).
template <class Record>
Record zeroed_record() {
  Record record;
  std::memset(static_cast<void*>(&record), 0, sizeof(Record));
  return record;
}
// An output record with every byte zero but its size and ABI version 1
// (AutoSyncStatusV1, SessionStatusV1, CheckpointStatusV1, PrefetchStatusV1,
// RebaseResultV1, CollectionReportV1, KeyRotationReportV1, DuckDbQueryMetricsV1).
template <class Record>
Record headed_record() {
  Record record = zeroed_record<Record>();
  record.struct_size = static_cast<std::uint32_t>(sizeof(Record));
  record.abi_version = 1;
  return record;
}
// The size argument of an output record.
template <class Record>
constexpr std::uint32_t record_size() {
  return static_cast<std::uint32_t>(sizeof(Record));
}

// Text and byte arguments: an empty one passes a null pointer (length 0).
inline const std::uint8_t* arg_data(base::ByteView bytes) { return bytes.empty() ? nullptr : bytes.data(); }
inline const std::uint8_t* arg_data(std::string_view text) {
  return text.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(text.data());
}
inline const char* arg_chars(std::string_view text) { return text.empty() ? nullptr : text.data(); }

// SDK engine profile (0 rollback-v1, 1 wal-exclusive-v1) as the runtime's records
// carry it (1, 2). The one conversion between the two numberings.
std::uint32_t runtime_engine_profile(std::uint8_t sdk_profile);

// ---- The call convention ----

// Turns an export's status and error record into nothing or a RuntimeCallError.
// Status 0: success, the record is not read. Otherwise the message is copied
// (invalid UTF-8 replaced by U+FFFD; a nonempty length with a null pointer gives
// "quorvel Runtime returned an invalid owned buffer"), its token is given back
// whatever happened (the release's own outcome is not looked at), the code is the
// record's when nonzero else the status, the SQLite codes are copied, and an empty
// message becomes "quorvel Runtime operation failed with code <status>".
RuntimeCallResult<void> check_runtime_call(std::uint32_t status, const ErrorV1& record);

// Calls `call(ErrorV1*)` with a fresh record and applies check_runtime_call.
template <class Call>
RuntimeCallResult<void> call_runtime(Call&& call) {
  ErrorV1 record = fresh_error_record();
  const std::uint32_t status = std::forward<Call>(call)(&record);
  return check_runtime_call(status, record);
}

// Copies a runtime buffer into SDK-owned bytes and gives it back. Length 0: empty
// bytes; a nonempty length with a null pointer: "quorvel Runtime returned an invalid
// owned buffer". A nonzero token is always released (with a fresh record, through
// check_runtime_call); a failed release replaces the result and the copy is dropped.
RuntimeCallResult<base::Bytes> take_runtime_buffer(const RuntimeBuffer& buffer);

// ---- Release calls (fault injection) ----

// The runtime's release exports as the client calls them. The defaults are the
// real exports; a test installs failing ones to see how an operation copes with
// a buffer or token that cannot be given back.
struct RuntimeReleaseCalls {
  using Release = std::uint32_t (*)(std::uint64_t token, ErrorV1* error);
  Release buffer = &quorvel_runtime_buffer_release_v1;
  Release sync_outcome = &quorvel_runtime_outcome_release_v1;
  Release prepared_sync = &quorvel_runtime_prepared_release_v1;
  Release prepared_rebase = &quorvel_runtime_rebase_release_v1;
};
// The release calls in force (process-wide).
RuntimeReleaseCalls runtime_release_calls();
// Installs `calls` for the whole process and returns the previous ones. Meant for
// tests; safe to call while other threads release.
RuntimeReleaseCalls set_runtime_release_calls(RuntimeReleaseCalls calls);

// ---- Bucket adapter call nesting ----

class AdapterCallNesting;
class BucketAdapterCallContext;

// Enters `context` for a call of `kind` (null context: an empty guard). Drops the
// deferred references first when no call is in flight. A counter at the largest
// u64: "bucket adapter call nesting overflowed" with code 1, nothing changed.
RuntimeCallResult<AdapterCallNesting> adapter_call_nesting_enter(
    const std::shared_ptr<BucketAdapterCallContext>& context, std::uint32_t kind = 0);

// Counts the runtime calls in flight that may reach one application bucket adapter
// (kind 0) and keeps references that must outlive them: deferred references are
// dropped at the next entry that finds no call in flight. Shared by the Remote's
// exchange holder and every session that reads from it. Thread-safe.
class BucketAdapterCallContext {
 public:
  BucketAdapterCallContext() = default;
  BucketAdapterCallContext(const BucketAdapterCallContext&) = delete;
  BucketAdapterCallContext& operator=(const BucketAdapterCallContext&) = delete;

  // Keeps `reference` alive until no call through this context is in flight.
  void defer_reference(std::shared_ptr<const void> reference);
  // Calls in flight of `kind` (0 or 1).
  std::uint64_t nesting(std::uint32_t kind) const;

 private:
  friend class AdapterCallNesting;
  friend RuntimeCallResult<AdapterCallNesting> adapter_call_nesting_enter(
      const std::shared_ptr<BucketAdapterCallContext>& context, std::uint32_t kind);

  mutable std::mutex mutex_;
  std::array<std::uint64_t, 2> counters_{};                  // guarded by mutex_
  std::vector<std::shared_ptr<const void>> deferred_;        // guarded by mutex_
};

// One entered nesting: leaves it (lowers its counter, drops its reference) when it
// is destroyed. Empty (no context) when the holder had none. Move-only.
class AdapterCallNesting {
 public:
  AdapterCallNesting() = default;
  AdapterCallNesting(AdapterCallNesting&& other) noexcept
      : context_(std::move(other.context_)), kind_(other.kind_) {}
  AdapterCallNesting& operator=(AdapterCallNesting&& other) noexcept;
  AdapterCallNesting(const AdapterCallNesting&) = delete;
  AdapterCallNesting& operator=(const AdapterCallNesting&) = delete;
  ~AdapterCallNesting() { leave(); }

  // Leaves now (idempotent).
  void leave();
  bool entered() const { return context_ != nullptr; }

 private:
  friend RuntimeCallResult<AdapterCallNesting> adapter_call_nesting_enter(
      const std::shared_ptr<BucketAdapterCallContext>& context, std::uint32_t kind);
  AdapterCallNesting(std::shared_ptr<BucketAdapterCallContext> context, std::uint32_t kind)
      : context_(std::move(context)), kind_(kind) {}

  std::shared_ptr<BucketAdapterCallContext> context_;
  std::uint32_t kind_ = 0;
};

// ---- Holders ----

class SessionHolder;

// Stops and releases the driver in a session holder's slot and empties the slot
// (only after a successful release); nothing when the slot is empty. The session
// calls that start drivers install it in the holder; the frame runs it first when
// it closes the session.
using AutoSyncDriverRetirer = RuntimeCallResult<void> (*)(SessionHolder& holder);

// The automatic-sync status observer of a session, called on the driver thread
// with each decoded status.
using AutoSyncObserver = std::function<void(const AutoSyncStatus&)>;

// A session's automatic-sync driver slot: the driver handle (0: none) behind its
// own mutex ("automatic-sync driver lock is poisoned" once poisoned), and the
// failure of the last wake, if it failed, behind a leaf mutex of its own (a wake
// from the driver's own thread records it without the slot's mutex). A statement
// whose wake fails still succeeds; the failure stays visible in the Database status
// until a later wake succeeds.
struct AutoSyncDriverSlot {
  base::PoisonableMutex mutex{"automatic-sync driver"};
  std::uint64_t driver = 0;  // guarded by mutex
  // Set under the mutex, and never cleared, before the session's first driver is
  // started. Until then no driver waits for a wake, so a statement skips the wake
  // (and the mutex) after it ran; see wake_driver_after_change.
  std::atomic<bool> driver_started{false};
  // The runtime's count of the session's noted local changes, taken under the
  // mutex before driver_started is first set and never changed after (null when
  // the runtime could not give it: every statement then wakes). Read only after
  // driver_started was seen set.
  std::shared_ptr<const std::atomic<std::uint64_t>> noted_changes;

  void record_wake(const RuntimeCallResult<void>& woken) {
    const std::lock_guard lock(wake_mutex);
    if (woken) {
      wake_failure.reset();
    } else {
      wake_failure = woken.error();
    }
  }
  std::optional<RuntimeCallError> last_wake_failure() const {
    const std::lock_guard lock(wake_mutex);
    return wake_failure;
  }

 private:
  mutable std::mutex wake_mutex;
  std::optional<RuntimeCallError> wake_failure;  // guarded by wake_mutex
};

// The shared owner of one runtime session handle. Its last reference closes and
// releases the session (drop_session_holder), dropping any failure. The retirer
// runs first and must leave no driver running: the observer is dropped with the
// holder, so a driver still delivering statuses must not reach it through here.
class SessionHolder {
 public:
  struct Settings {
    std::shared_ptr<BucketAdapterCallContext> adapter_context;  // of the Remote read from
    AutoSyncObserver observer;                                 // empty: none
    std::uint8_t engine_profile = 1;                           // 0 rollback-v1, 1 wal-exclusive-v1
    bool exact_revision = false;                               // pinned to one revision
    AutoSyncDriverRetirer retire_driver = nullptr;             // null: no driver ever starts
  };

  SessionHolder(std::uint64_t session, Settings settings);
  SessionHolder(const SessionHolder&) = delete;
  SessionHolder& operator=(const SessionHolder&) = delete;
  ~SessionHolder();

  // The runtime session handle; 0 once closed and released.
  std::uint64_t session() const { return session_.load(std::memory_order_acquire); }
  const std::shared_ptr<BucketAdapterCallContext>& adapter_context() const { return adapter_context_; }
  AutoSyncDriverSlot& driver_slot() { return driver_slot_; }
  const AutoSyncObserver& observer() const { return observer_; }
  std::uint8_t engine_profile() const { return engine_profile_; }
  bool exact_revision() const { return exact_revision_; }
  AutoSyncDriverRetirer driver_retirer() const { return retire_driver_; }

 private:
  friend RuntimeCallResult<void> close_runtime_session(SessionHolder& holder);
  friend void drop_session_holder(SessionHolder& holder);

  std::atomic<std::uint64_t> session_;
  std::shared_ptr<BucketAdapterCallContext> adapter_context_;
  AutoSyncDriverSlot driver_slot_;
  AutoSyncObserver observer_;
  const std::uint8_t engine_profile_;
  const bool exact_revision_;
  const AutoSyncDriverRetirer retire_driver_;
};

// Enters the session holder's adapter call nesting (an empty guard without one).
RuntimeCallResult<AdapterCallNesting> enter_session_adapter_nesting(const SessionHolder& holder);

// The shared owner of one runtime exchange handle and, for a Remote on an
// application bucket adapter, the adapter copy and its call context. Its last
// reference closes and releases the exchange, dropping any failure.
class ExchangeHolder {
 public:
  ExchangeHolder(std::uint64_t exchange, std::shared_ptr<const BucketAdapterV1> adapter,
                 std::shared_ptr<BucketAdapterCallContext> adapter_context);
  ExchangeHolder(const ExchangeHolder&) = delete;
  ExchangeHolder& operator=(const ExchangeHolder&) = delete;
  ~ExchangeHolder();

  // The runtime exchange handle; 0 once closed and released.
  std::uint64_t exchange() const { return exchange_.load(std::memory_order_acquire); }
  // The adapter and its context; empty for a bucket directory, and after release.
  std::shared_ptr<const BucketAdapterV1> adapter() const;
  std::shared_ptr<BucketAdapterCallContext> adapter_context() const;

 private:
  friend RuntimeCallResult<void> close_exchange(ExchangeHolder& holder);

  std::atomic<std::uint64_t> exchange_;
  mutable std::mutex references_mutex_;
  std::shared_ptr<const BucketAdapterV1> adapter_;                  // guarded
  std::shared_ptr<BucketAdapterCallContext> adapter_context_;       // guarded
};

// Enters the exchange holder's adapter call nesting (an empty guard without one).
RuntimeCallResult<AdapterCallNesting> enter_exchange_adapter_nesting(const ExchangeHolder& holder);

// The DuckDB analytical handle of a session, with a reference to its session.
struct DuckDbAnalytics {
  DuckDbAnalytics(std::shared_ptr<SessionHolder> session, std::uint64_t handle)
      : session(std::move(session)), handle(handle) {}
  std::shared_ptr<SessionHolder> session;
  std::atomic<std::uint64_t> handle;  // 0 once closed and released
};

// ---- Closing and releasing ----

// Handle 0: nothing. Enters the session's nesting, closes the connection, then
// always releases it; the handle becomes 0 when the release succeeded. Returns the
// close error when the close failed (a release error is then dropped), else the
// release error.
RuntimeCallResult<void> close_runtime_connection(const SessionHolder& session,
                                                 std::atomic<std::uint64_t>& connection);
void close_runtime_connection_quietly(const SessionHolder& session, std::atomic<std::uint64_t>& connection);

// Handle 0: nothing. Retires the driver, enters the nesting, closes the session and
// releases it; the handle becomes 0 when the release succeeded. The first failure is
// returned. A close that failed after the session closed (the runtime's close goes
// on past a failed step and reports it) is still released; one that failed before
// keeps the handle, since the release refuses an open session.
RuntimeCallResult<void> close_runtime_session(SessionHolder& holder);
// close_runtime_session with its error dropped, then the adapter context reference
// and the observer are dropped. What the holder's last reference runs.
void drop_session_holder(SessionHolder& holder);

// Handle 0: nothing. Enters the exchange nesting, closes, and after a successful
// close releases; when the release succeeded the handle becomes 0 and the adapter
// and context references are dropped. The first failure is returned.
RuntimeCallResult<void> close_exchange(ExchangeHolder& holder);

// Handle 0: nothing. Closes the analytical runtime and after a successful close
// releases it (the DuckDB bodies, called directly); the handle becomes 0 when the
// release succeeded. The first failure is returned.
RuntimeCallResult<void> close_duckdb_analytics(DuckDbAnalytics& analytics);
void close_duckdb_analytics_quietly(DuckDbAnalytics& analytics);

// Token 0: nothing. Gives the token back with a fresh record; the token becomes 0
// when the release succeeded. Failures are ignored.
void release_prepared_rebase_quietly(std::uint64_t& token);
void release_prepared_sync_quietly(std::uint64_t& token);
void release_sync_outcome_quietly(std::uint64_t& token);

}  // namespace quorvel::sdk
