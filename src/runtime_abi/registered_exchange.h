// RegisteredExchange is what an exchange handle names in the exchange registry: one
// bucket opened for synchronisation. It holds the bucket's namespace (its identity,
// fixed at open), the bucket adapter, the exchange lifecycle lock with the state it
// guards (open, holding the ExchangeContext, or closed), the immutable read
// concurrency that the remote readers of attached sparse sessions use, and the
// atomic count of sparse sessions attached to it.
//
// Ownership: the registry holds one shared reference from open until release; every
// export holds another for the length of its call, and every attached sparse session
// one (through its ExchangeAttachment) until it ends. The ExchangeContext is owned by
// the open state and dropped at close. Its type is only declared here: the exchange
// exports build it (exchange/exchange_context.h) and hand it over as a shared_ptr
// whose deleter was made where the type was complete, so this library never links
// the exchange layer.
//
// Threads: any. The lifecycle lock is held for the whole of every exchange export,
// its bucket traffic included, so the calls on one exchange run one at a time while
// calls on different exchanges run in parallel. A panic while it is held poisons it
// for good ("exchange lifecycle lock is poisoned").
//
// Lock order, outermost first: the exchange registry's lock (only release holds it
// beyond a lookup, and takes the lifecycle lock under it); the lifecycle lock (two of
// them only in key rotation, in ascending handle order); the locks of the context
// (retained-history cache) and of the pools below it. A thread inside a host storage
// callback never takes a lifecycle lock: the thread that holds it may be the one
// waiting for that callback, so every exchange call from there is refused at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/mutex.h"
#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/registries.h"
#include "storage/bucket_storage.h"

namespace quorvel::exchange {
class ExchangeContext;  // exchange/exchange_context.h
}

namespace quorvel::runtime_abi {

inline constexpr std::string_view kRecursiveExchangeCall =
    "recursive exchange call from a storage callback is refused";
inline constexpr std::string_view kExchangeAttached =
    "exchange handle has an attached sparse session";
inline constexpr std::string_view kExchangeAttachmentsExhausted =
    "exchange attachment count is exhausted";

// The identity of a bucket: the canonical root of a filesystem bucket, or the host
// record's user data and its nine object and cell callbacks (get, put, exists, list,
// delete, head_get, head_swap, floor_get, floor_swap; cell_pair and counters are
// not part of it). Two namespaces are equal when they have the same form and the
// same root compared path component by path component (repeated and trailing
// separators make no difference), or the same ten host values.
class BucketNamespace {
 public:
  static BucketNamespace filesystem(std::string canonical_root);
  static BucketNamespace host(const BucketAdapterV1& record);

  bool is_filesystem() const { return std::holds_alternative<std::string>(identity_); }
  // The canonical root; empty for the host form.
  std::string_view filesystem_root() const;

  bool operator==(const BucketNamespace& other) const;

 private:
  using CallbackAddress = void (*)();
  struct HostIdentity {
    void* user_data = nullptr;
    std::array<CallbackAddress, 9> callbacks{};
    bool operator==(const HostIdentity&) const = default;
  };
  explicit BucketNamespace(std::variant<std::string, HostIdentity> identity)
      : identity_(std::move(identity)) {}

  std::variant<std::string, HostIdentity> identity_;
};

class ExchangeAttachment;

class RegisteredExchange {
 public:
  // An open exchange. `context` is the exchange's ExchangeContext over `bucket`.
  RegisteredExchange(BucketNamespace bucket_namespace,
                     std::shared_ptr<storage::BucketStorageAdapter> bucket,
                     std::shared_ptr<exchange::ExchangeContext> context,
                     std::uint64_t read_concurrency);
  RegisteredExchange(const RegisteredExchange&) = delete;
  RegisteredExchange& operator=(const RegisteredExchange&) = delete;

  const BucketNamespace& bucket_namespace() const { return namespace_; }
  const std::shared_ptr<storage::BucketStorageAdapter>& bucket() const { return bucket_; }
  std::uint64_t read_concurrency() const { return read_concurrency_; }

  // The lifecycle lock ("exchange lifecycle").
  base::PoisonableMutex& lifecycle_mutex() { return lifecycle_mutex_; }

  // With the lifecycle lock held: whether the exchange is closed, and the context
  // of an open exchange (null when closed).
  bool closed() const { return context_ == nullptr; }
  exchange::ExchangeContext* context() const { return context_.get(); }
  // With the lifecycle lock held: moves the exchange to closed and hands the context
  // out so that the caller drops it (null when already closed).
  std::shared_ptr<exchange::ExchangeContext> take_context_for_close() {
    return std::move(context_);
  }

  // The number of attached sparse sessions (atomic; no lock needed).
  std::uint64_t attached_sessions() const {
    return attached_sessions_.load(std::memory_order_acquire);
  }

 private:
  friend class ExchangeAttachment;
  friend base::Result<ExchangeAttachment> attach_exchange(std::uint64_t handle);
  friend void set_attached_sessions_for_testing(RegisteredExchange& exchange,
                                                std::uint64_t count);

  const BucketNamespace namespace_;
  const std::shared_ptr<storage::BucketStorageAdapter> bucket_;
  const std::uint64_t read_concurrency_;
  base::PoisonableMutex lifecycle_mutex_{"exchange lifecycle"};
  std::shared_ptr<exchange::ExchangeContext> context_;  // guarded by lifecycle_mutex_
  std::atomic<std::uint64_t> attached_sessions_{0};
};

using RegisteredExchangeRef = std::shared_ptr<RegisteredExchange>;

// The process-wide exchange registry ("exchange registry").
HandleRegistry<RegisteredExchangeRef>& exchange_registry();

// contract_violation "recursive exchange call from a storage callback is refused"
// on a thread inside a host storage callback. Every exchange export (and every
// export that takes an exchange's lifecycle lock) checks it before it looks at a
// handle or waits for a lock; close keeps its own message
// (refuse_close_in_storage_callback).
base::Result<> refuse_exchange_call_in_storage_callback();

// Registers an open exchange under a fresh handle (the registry's errors unchanged).
base::Result<std::uint64_t> register_exchange(RegisteredExchangeRef exchange);

// The exchange under `handle`: "exchange handle must be nonzero", "exchange handle
// is invalid or released", "exchange registry lock is poisoned".
base::Result<RegisteredExchangeRef> lookup_exchange(std::uint64_t handle);

// An exchange held for one call: the shared reference and its lifecycle lock. The
// guard is released before the reference.
class OpenExchangeHold {
 public:
  RegisteredExchange& exchange() const { return *exchange_; }
  const RegisteredExchangeRef& exchange_ref() const { return exchange_; }
  // The context of the open exchange (never null while the hold lives).
  exchange::ExchangeContext& context() const { return *exchange_->context(); }

  OpenExchangeHold(OpenExchangeHold&&) noexcept = default;
  OpenExchangeHold& operator=(OpenExchangeHold&&) = delete;

 private:
  friend base::Result<OpenExchangeHold> lock_open_exchange(std::uint64_t handle);
  friend base::Result<OpenExchangeHold> lock_open_exchange(RegisteredExchangeRef exchange);
  OpenExchangeHold(RegisteredExchangeRef exchange, base::PoisonGuard guard)
      : exchange_(std::move(exchange)), guard_(std::move(guard)) {}

  RegisteredExchangeRef exchange_;  // declared first: destroyed after the guard
  base::PoisonGuard guard_;
};

// The entry of the exchange exports after their own checks: the storage-callback
// refusal, the lookup, the lifecycle lock (internal_failure "exchange lifecycle lock
// is poisoned") and the closed check (contract_violation "exchange handle is
// closed"). The second form starts from an exchange already looked up (key rotation
// looks both ends up before it locks either).
base::Result<OpenExchangeHold> lock_open_exchange(std::uint64_t handle);
base::Result<OpenExchangeHold> lock_open_exchange(RegisteredExchangeRef exchange);

// One sparse session's attachment to an exchange: a shared reference and one count
// of attached sessions, given back when the attachment is destroyed. Movable.
class ExchangeAttachment {
 public:
  ExchangeAttachment(ExchangeAttachment&& other) noexcept : exchange_(std::move(other.exchange_)) {}
  ExchangeAttachment& operator=(ExchangeAttachment&&) = delete;
  ExchangeAttachment(const ExchangeAttachment&) = delete;
  ExchangeAttachment& operator=(const ExchangeAttachment&) = delete;
  ~ExchangeAttachment() { detach(); }

  const RegisteredExchangeRef& exchange() const { return exchange_; }
  // Lowers the count and drops the reference now; later calls do nothing.
  void detach() noexcept;

 private:
  friend base::Result<ExchangeAttachment> attach_exchange(std::uint64_t handle);
  explicit ExchangeAttachment(RegisteredExchangeRef exchange) : exchange_(std::move(exchange)) {}

  RegisteredExchangeRef exchange_;  // null once detached or moved from
};

// Attaches a sparse session: lookup; the lifecycle lock ("exchange lifecycle lock is
// poisoned"); a closed exchange fails with contract_violation "exchange handle is
// closed"; the count is raised by compare-and-swap (internal_failure "exchange
// attachment count is exhausted" at 2^64 - 1, the count unchanged); the lock is
// released. The caller reads the bucket and read concurrency from the attachment's
// exchange. While attached, close and release of the exchange are refused with
// contract_violation "exchange handle has an attached sparse session".
base::Result<ExchangeAttachment> attach_exchange(std::uint64_t handle);

// Test support: places the attached-session count (to show exhaustion and the
// refusals of close and release without a sparse session).
void set_attached_sessions_for_testing(RegisteredExchange& exchange, std::uint64_t count);

}  // namespace quorvel::runtime_abi
