// The work behind the exchange exports that is more than a lookup and a call: open
// (checking the options, building the ExchangeContext, registering the exchange),
// execute (publication under the lifecycle lock, then the conflict record, the
// sync-outcome registration and the record), close and release; and the
// conversions of the context's results into the records' snapshots.
//
// Every function runs on the calling export's thread, takes the locks it needs in
// the documented order (registry, then lifecycle; the session's automatic-sync
// state lock and the sync-outcome registry lock only after the lifecycle lock is
// released) and holds nothing when it returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "exchange/collection.h"
#include "exchange/exchange_context.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/option_records.h"
#include "runtime_abi/registered_exchange.h"
#include "runtime_abi/status_records.h"
#include "storage/bucket_storage.h"

namespace quorvel::exchange_abi {

// Registers an open exchange over `bucket`: a new ExchangeContext from the options
// (retention bounds become the policy keep_last = target, collect_at = high
// watermark), the namespace, the read concurrency and no attached session. A
// failure registers nothing; the caller decides whether to close the adapter.
base::Result<std::uint64_t> register_open_exchange(
    runtime_abi::BucketNamespace bucket_namespace,
    std::shared_ptr<storage::BucketStorageAdapter> bucket,
    const runtime_abi::ExchangeOptions& options);

// The filesystem open after the record checks: the store at `root` (its errors
// unchanged), the canonical root (unavailable "bucket filesystem identity failed:
// <system text>"), registration. The store is closed again when a later step fails.
base::Result<std::uint64_t> open_filesystem_exchange(const runtime_abi::ExchangeOptions& options,
                                                     const std::string& root);

// The host open after the options check: the adapter record's checks, the host
// namespace, registration (the host is never called).
base::Result<std::uint64_t> open_host_exchange(const runtime_abi::ExchangeOptions& options,
                                               const BucketAdapterV1* record);

// One exchange of the prepared sync under `prepared_token` through the exchange
// under `handle`, with `uploads` (may be null: the context's own executor), written
// into the reset record `out`.
base::Result<> execute_exchange(std::uint64_t handle, std::uint64_t prepared_token,
                                const UploadOptionsV1* uploads, SyncOutcomeV1& out);

// Close: the storage-callback refusal ("recursive close from a storage callback is
// refused"), lookup, lifecycle lock, attached sessions, already closed (success);
// then the context is dropped and the adapter closed with the lock held. The
// exchange stays closed whatever the adapter answers.
base::Result<> close_exchange(std::uint64_t handle);

// Release: refusal inside a storage callback, then, under the registry lock:
// unknown handle, attached sessions, poisoned lifecycle lock, open exchange
// ("exchange handle must be closed before release"); a closed exchange leaves the
// registry.
base::Result<> release_exchange(std::uint64_t handle);

runtime_abi::CollectionReport collection_report_record(const exchange::CollectionReport& report);
runtime_abi::ExchangeStatusSnapshot exchange_status_record(
    const exchange::ExchangeContextStatus& status);

}  // namespace quorvel::exchange_abi
