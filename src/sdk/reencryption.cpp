// Administrative re-encryption of a Remote's bucket into another Remote's bucket.
#include "sdk/reencryption.h"

#include <array>
#include <utility>

#include "sdk/error_mapping.h"
#include "sdk/remote_ops.h"
#include "sdk/sdk_call_support.h"

namespace quorvel::sdk {

SdkResult<KeyRotationReport> reencrypt_remote(const Remote& source, const Remote& target,
                                              const EncryptionKey& target_key,
                                              const std::optional<EncryptionKey>& source_key,
                                              const std::optional<Revision>& revision) {
  if (&source == &target) {
    return std::unexpected(sdk_error(error_code::kInvalidArgument, "source and target must be distinct Remote values",
                                     "Open a distinct target Remote and retry.", ErrorCategory::Caller));
  }
  KeyRotationSettings settings;
  settings.client_id = std::string(kKeyRotationClientId);
  settings.read_concurrency = source.options().read_concurrency;
  settings.write_concurrency = target.options().write_concurrency;
  settings.source_key = source_key;
  settings.target_key = target_key;
  settings.revision = revision;
  if (source.closed() || target.closed()) return std::unexpected(remote_closed_error());

  // The source's profile when a Database or Snapshot opened on it told it; else
  // wal-exclusive-v1 first. The other profile is tried only after the runtime
  // refused the first one while reading the source.
  const std::optional<std::uint8_t> known = remote_engine_profile(*source.exchange());
  const std::uint8_t first = known.value_or(kWalExclusiveProfile);
  const std::array<std::uint8_t, 2> profiles{first,
                                             first == kWalExclusiveProfile ? kRollbackProfile : kWalExclusiveProfile};
  RuntimeCallResult<KeyRotationReport> report = std::unexpected(RuntimeCallError{});
  for (const std::uint8_t profile : profiles) {
    settings.engine_profile = profile;
    report = runtime_rotate_encryption_key(*source.exchange(), *target.exchange(), settings);
    if (report) {
      note_remote_engine_profile(source.exchange(), profile);
      return std::move(*report);
    }
    if (report.error().message != kDifferentEngineProfile) break;
  }
  return std::unexpected(map_runtime_error(std::move(report).error()));
}

}  // namespace quorvel::sdk
