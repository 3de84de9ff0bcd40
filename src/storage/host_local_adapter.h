// HostLocalAdapter is the LocalStorageAdapter over a host's LocalAdapterV1 callback
// table: each operation becomes one callback call, and everything the host hands
// back (the error record, emitted values, listed names, the applied flag) is checked
// before it is believed. Any breach is contract_violation.
//
// Ownership: the database owner owns the wrapper for as long as the database is
// open; the wrapper owns the host's user data in the sense that its destructor
// calls close (when not closed yet) and then destroy, exactly once.
// Threads: only the database owner thread calls it, one call at a time (as every
// LocalStorageAdapter). Every callback runs inside a StorageCallbackScope.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "storage/local_storage.h"
#include "values/domain.h"

namespace quorvel::storage {

inline constexpr std::uint32_t kLocalAdapterSize = 64;
inline constexpr std::uint32_t kLocalCounterSnapshotSize = 104;

// Checks the record (contract_violation, in order): "local adapter is null", "local
// adapter has the wrong structure size", "local adapter has an unsupported ABI
// version", "local adapter is missing a required callback".
base::Result<> host_local_adapter_validate(const LocalAdapterV1* record);

class HostLocalAdapter final : public LocalStorageAdapter {
 public:
  // The record must have passed host_local_adapter_validate; the user data and the
  // six callbacks are copied out of it.
  explicit HostLocalAdapter(const LocalAdapterV1& record);
  // Closes (dropping any error) unless closed already, then calls destroy.
  ~HostLocalAdapter() override;
  HostLocalAdapter(const HostLocalAdapter&) = delete;
  HostLocalAdapter& operator=(const HostLocalAdapter&) = delete;

  base::Result<base::Bytes> read(const values::LocalName& name) override;
  base::Result<std::vector<values::LocalName>> list(
      const values::LocalNamePrefix& prefix) override;
  // Forwards the group as given, even with no operations; the host answers 1
  // (applied now) or 0 (applied before) in the applied flag.
  base::Result<bool> commit(const values::GroupId& id,
                            std::span<const LocalOperation> operations) override;
  using LocalStorageAdapter::commit;
  // The first close calls the host (the wrapper counts as closed even when that call
  // fails); later closes succeed without calling it. Read, list and commit after
  // close are still forwarded; the host is expected to refuse them.
  base::Result<> close() override;
  LocalCounterSnapshot counters() override;

 private:
  LocalAdapterV1 callbacks_;  // the host's user data and callbacks, header ignored
  bool closed_ = false;
};

// Validates the record and builds the wrapper.
base::Result<std::unique_ptr<HostLocalAdapter>> make_host_local_adapter(
    const LocalAdapterV1* record);

// A name listed by the host as a LocalName: "host local list emitted a non-UTF-8
// name", or "host local list emitted an invalid local_name: <validator message>".
base::Result<values::LocalName> validate_local_name(base::ByteView bytes);

}  // namespace quorvel::storage
