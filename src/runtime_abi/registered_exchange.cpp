/*
 * Gives bucket namespaces their equality and carries an exchange from registration to use. A
 * handle is looked up to a shared reference, the lifecycle lock is taken, and only then is the
 * closed state read, since the context pointer that encodes it is guarded by that lock. A call
 * keeps both reference and lock in its hold, while a sparse session keeps the reference and one
 * count after the lock is released.
 */
#include "runtime_abi/registered_exchange.h"

#include <limits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "runtime_abi/session_lease.h"
#include "storage/host_errors.h"

namespace quorvel::runtime_abi {
namespace {

// The nonempty components of a '/'-separated path.
std::vector<std::string_view> path_components(std::string_view path) {
  // The views point into the caller's string, which has to outlive the result. "/a//b/" yields "a"
  // and "b"; the empty pieces are dropped.
  std::vector<std::string_view> components;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (!component.empty()) components.push_back(component);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return components;
}

// Brings callbacks of differing signatures to one pointer type so that they fit one array. The
// result serves comparison only; calling through it without casting back would be undefined.
template <class Callback>
void (*callback_address(Callback callback))() {
  return reinterpret_cast<void (*)()>(callback);
}

}  // namespace

BucketNamespace BucketNamespace::filesystem(std::string canonical_root) {
  return BucketNamespace(std::move(canonical_root));
}

BucketNamespace BucketNamespace::host(const BucketAdapterV1& record) {
  HostIdentity identity;
  identity.user_data = record.user_data;
  // Equality compares position by position, so the order must be the same for every record;
  // another callback in the identity also needs a larger array.
  identity.callbacks = {callback_address(record.get),        callback_address(record.put),
                        callback_address(record.exists),     callback_address(record.list),
                        callback_address(record.delete_object),
                        callback_address(record.head_get),   callback_address(record.head_swap),
                        callback_address(record.floor_get),  callback_address(record.floor_swap)};
  return BucketNamespace(identity);
}

// The view borrows from identity_ and is valid only as long as this namespace keeps its string.
std::string_view BucketNamespace::filesystem_root() const {
  const auto* root = std::get_if<std::string>(&identity_);
  return root == nullptr ? std::string_view() : std::string_view(*root);
}

bool BucketNamespace::operator==(const BucketNamespace& other) const {
  // Past this check both sides hold the same alternative, so the std::get calls below cannot
  // throw.
  if (identity_.index() != other.identity_.index()) return false;
  if (const auto* root = std::get_if<std::string>(&identity_)) {
    const auto& other_root = std::get<std::string>(other.identity_);
    // Absolute and relative spellings differ in their first character.
    if (root->starts_with('/') != other_root.starts_with('/')) return false;
    // "/data//b/" equals "/data/b", but "." and ".." are compared as plain text, which is why the
    // root has to arrive canonical.
    return path_components(*root) == path_components(other_root);
  }
  return std::get<HostIdentity>(identity_) == std::get<HostIdentity>(other.identity_);
}

RegisteredExchange::RegisteredExchange(BucketNamespace bucket_namespace,
                                       std::shared_ptr<storage::BucketStorageAdapter> bucket,
                                       std::shared_ptr<exchange::ExchangeContext> context,
                                       std::uint64_t read_concurrency)
    : namespace_(std::move(bucket_namespace)),
      bucket_(std::move(bucket)),
      read_concurrency_(read_concurrency),
      context_(std::move(context)) {}

HandleRegistry<RegisteredExchangeRef>& exchange_registry() {
  // Allocated once and never deleted, so calls made during static destruction at process exit
  // still find a live registry.
  static auto* registry = new HandleRegistry<RegisteredExchangeRef>(kExchangeRegistry);
  return *registry;
}

base::Result<> refuse_exchange_call_in_storage_callback() {
  if (!storage::storage_callback_active()) return {};
  return base::fail(base::ErrorKind::ContractViolation, std::string(kRecursiveExchangeCall));
}

base::Result<std::uint64_t> register_exchange(RegisteredExchangeRef exchange) {
  return exchange_registry().register_entry(std::move(exchange));
}

base::Result<RegisteredExchangeRef> lookup_exchange(std::uint64_t handle) {
  return exchange_registry().lookup(handle);
}

base::Result<OpenExchangeHold> lock_open_exchange(std::uint64_t handle) {
  QV_TRY(refuse_exchange_call_in_storage_callback());
  QV_ASSIGN_OR_RETURN(RegisteredExchangeRef exchange, lookup_exchange(handle));
  return lock_open_exchange(std::move(exchange));
}

base::Result<OpenExchangeHold> lock_open_exchange(RegisteredExchangeRef exchange) {
  // Repeated from the handle form because callers may enter here directly with an exchange they
  // already looked up.
  QV_TRY(refuse_exchange_call_in_storage_callback());
  auto guard = exchange->lifecycle_mutex().lock();
  if (!guard) return base::fail(exchange_lifecycle_lock_poisoned_error());
  if (exchange->closed()) return base::fail(exchange_closed_error());
  // The guard locks a mutex inside the exchange, so the reference travels with it. On the early
  // returns above, the local guard is likewise released before the parameter's reference.
  return OpenExchangeHold(std::move(exchange), std::move(*guard));
}

void ExchangeAttachment::detach() noexcept {
  if (!exchange_) return;
  // The count drops before the reference, because reset may destroy the exchange that holds the
  // counter. No lifecycle lock is taken, so a session can end while another call holds it.
  exchange_->attached_sessions_.fetch_sub(1, std::memory_order_acq_rel);
  exchange_.reset();
}

base::Result<ExchangeAttachment> attach_exchange(std::uint64_t handle) {
  QV_ASSIGN_OR_RETURN(RegisteredExchangeRef exchange, lookup_exchange(handle));
  auto guard = exchange->lifecycle_mutex().lock();
  if (!guard) return base::fail(exchange_lifecycle_lock_poisoned_error());
  if (exchange->closed()) return base::fail(exchange_closed_error());
  // The held lock keeps the exchange from closing between the check above and the raise, but
  // detach lowers the count without it, hence the atomic loop. A plain fetch_add at 2^64 - 1 would
  // wrap to 0; here a failed exchange reloads count and the limit is tested again.
  std::uint64_t count = exchange->attached_sessions_.load(std::memory_order_acquire);
  do {
    if (count == std::numeric_limits<std::uint64_t>::max()) {
      return base::fail(base::ErrorKind::InternalFailure,
                        std::string(kExchangeAttachmentsExhausted));
    }
  } while (!exchange->attached_sessions_.compare_exchange_weak(count, count + 1,
                                                                std::memory_order_acq_rel));
  return ExchangeAttachment(std::move(exchange));
}

// Placed counts have no attachments behind them, while a real detach still subtracts one from
// whatever was stored.
void set_attached_sessions_for_testing(RegisteredExchange& exchange, std::uint64_t count) {
  exchange.attached_sessions_.store(count, std::memory_order_release);
}

}  // namespace quorvel::runtime_abi
