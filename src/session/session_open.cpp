/*
 * Opens a local session in a fixed order: options and any host adapter are validated, the storage
 * is described, a captured session is opened on it, and its runtime is registered. Validation must
 * come first because describing host storage already empties the caller's adapter record. The
 * storage and registration helpers also serve opens that bring an exchange attachment.
 */
#include "session/session_open.h"

#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "owner/database_owner.h"
#include "runtime_abi/open_records.h"
#include "runtime_abi/session_engine.h"
#include "storage/host_local_adapter.h"

namespace quorvel::session {

branch::BranchOpenOptions branch_settings(const runtime_abi::OpenConfiguration& configuration) {
  // The values are matched by position, so this list must follow the field order of
  // BranchOpenOptions.
  branch::BranchOpenOptions settings{configuration.client_id,
                                     configuration.local_budget_bytes,
                                     configuration.minimum_local_budget_bytes,
                                     configuration.local_setting,
                                     std::nullopt,
                                     configuration.engine_profile};
  if (configuration.encryption_key) settings.encryption_key = *configuration.encryption_key;
  return settings;
}

// Copies the caller's validated record and resets it to its header: from here on
// the session alone calls the adapter.
std::unique_ptr<storage::LocalStorageAdapter> take_over_adapter(LocalAdapterV1& record) {
  // The copy must precede the memset, which wipes the caller's only other record of the adapter.
  const LocalAdapterV1 copy = record;
  std::memset(&record, 0, sizeof record);
  // The memset cleared the header too, so size and version are written back.
  record.struct_size = storage::kLocalAdapterSize;
  record.abi_version = 1;
  return std::make_unique<storage::HostLocalAdapter>(copy);
}

base::Result<std::uint64_t> register_session(std::shared_ptr<SessionRuntime> runtime,
                                             std::optional<runtime_abi::ExchangeAttachment> exchange) {
  // Read now because the runtime pointer is moved into the engine below and is empty afterwards.
  const bool exact_revision = runtime->exact_revision();
  // An exchange without a pinned revision gives true; a pinned revision or no exchange gives
  // false.
  const bool auto_sync_bound = exchange.has_value() && !exact_revision;
  auto engine = std::make_shared<runtime_abi::SessionEngine>(std::move(runtime), auto_sync_bound, exact_revision);
  // The attachment is kept for a pinned revision too, although automatic sync is not bound then.
  if (exchange) engine->exchange_binding.emplace(std::move(*exchange));
  // On failure the engine is dropped here: its runtime closes and its attachment
  // is given back.
  return runtime_abi::engine_registry().register_entry(std::move(engine));
}

owner::LocalStorageSpec local_storage_spec(const runtime_abi::OpenConfiguration& configuration,
                                           LocalAdapterV1* host_adapter) {
  // Choosing the host branch changes the caller's record, so call this once per open and only
  // after validation.
  if (host_adapter != nullptr) {
    return owner::HostAdapterStorageSpec{branch_settings(configuration), take_over_adapter(*host_adapter)};
  }
  return owner::FilesystemStorageSpec{configuration.root, branch_settings(configuration),
                                      configuration.local_compaction_bytes, nullptr};
}

base::Result<std::uint64_t> open_local_session(const LocalOpenRequest& request) {
  QV_ASSIGN_OR_RETURN(runtime_abi::OpenConfiguration configuration,
                      request.configured ? runtime_abi::validate_configured_open(request.options, request.attachment)
                                         : runtime_abi::validate_open_options(request.options));
  if (request.host_adapter) QV_TRY(storage::host_local_adapter_validate(request.local_adapter));

  owner::LocalStorageSpec storage =
      local_storage_spec(configuration, request.host_adapter ? request.local_adapter : nullptr);
  // The last argument is empty because a local open has no remote base to install.
  QV_ASSIGN_OR_RETURN(owner::CapturedSession captured,
                      owner::open_captured_session(std::move(storage),
                                                   owner::SqliteTarget{configuration.database_path, std::nullopt},
                                                   configuration.engine_profile, std::nullopt));
  DefaultConnectionOptions defaults{configuration.connection_settings.checkpoint_policy, std::nullopt,
                                    configuration.connection_settings.wal_validation};
  // No exchange is passed, so the engine gets no attachment and automatic sync is not bound.
  return register_session(std::make_shared<SessionRuntime>(std::move(captured), std::move(defaults)));
}

}  // namespace quorvel::session
