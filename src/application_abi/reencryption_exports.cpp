// quorvel_admin_reencrypt_v1: the administrative re-encryption of one Remote's data
// into another Remote's fresh bucket under a new key (sdk/reencryption.h does the
// work through the runtime's key rotation).
//
// Order of the checks: the report output; distinct handles (before the options are
// looked at); the options' presence and size; the source's, then the target's
// lookup; both entries locked; the source's, then the target's released and
// closed state; the options' flags and inactive fields.
//
// Both Remote entries stay locked for the whole re-encryption, taken in ascending
// handle order whichever is the source, so two such calls on the same two Remotes
// cannot wait on each other forever. The lock names are "source remote" and
// "target remote". The Remotes' borrower counts are not touched.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "application_abi/entries.h"
#include "application_abi/error_record.h"
#include "application_abi/export_frame.h"
#include "application_abi/registries.h"
#include "application_abi/validators.h"
#include "quorvel/application_abi_v1.h"
#include "sdk/reencryption.h"

namespace quorvel::application_abi {
namespace {

constexpr std::string_view kSourceRole = "source remote";
constexpr std::string_view kTargetRole = "target remote";

// The two Remote entries of a re-encryption, locked.
struct LockedRemotePair {
  std::optional<LockedEntry<RemoteFields>> source;
  std::optional<LockedEntry<RemoteFields>> target;
};

// Locks the two entries in ascending handle order (the handles are distinct).
sdk::SdkResult<LockedRemotePair> lock_remote_pair(std::uint64_t source_handle, std::shared_ptr<RemoteEntry> source,
                                                  std::uint64_t target_handle, std::shared_ptr<RemoteEntry> target) {
  LockedRemotePair pair;
  if (source_handle < target_handle) {
    QV_ASSIGN_OR_RETURN(auto first, lock_entry(std::move(source), kSourceRole));
    pair.source.emplace(std::move(first));
    QV_ASSIGN_OR_RETURN(auto second, lock_entry(std::move(target), kTargetRole));
    pair.target.emplace(std::move(second));
  } else {
    QV_ASSIGN_OR_RETURN(auto first, lock_entry(std::move(target), kTargetRole));
    pair.target.emplace(std::move(first));
    QV_ASSIGN_OR_RETURN(auto second, lock_entry(std::move(source), kSourceRole));
    pair.source.emplace(std::move(second));
  }
  return pair;
}

sdk::SdkResult<void> require_usable(const RemoteFields& fields, std::string_view role) {
  QV_TRY(require_not_released(fields, role));
  return require_open(fields, role);
}

void copy_digest(std::uint8_t (&out)[32], const sdk::Revision& digest) {
  std::memcpy(out, digest.data(), digest.size());
}

QuorvelKeyRotationReportV1 key_rotation_report_record(const sdk::KeyRotationReport& report) {
  QuorvelKeyRotationReportV1 record{};
  record.struct_size = sizeof(QuorvelKeyRotationReportV1);
  record.has_source_key_identity = report.source_key_identity ? 1 : 0;
  record.published = report.published ? 1 : 0;
  copy_digest(record.source_revision, report.source_revision);
  copy_digest(record.target_revision, report.target_revision);
  if (report.source_key_identity) copy_digest(record.source_key_identity, *report.source_key_identity);
  copy_digest(record.target_key_identity, report.target_key_identity);
  record.piece_count = report.piece_count;
  return record;
}

sdk::SdkResult<sdk::KeyRotationReport> reencrypt(std::uint64_t source_handle, std::uint64_t target_handle,
                                                 const QuorvelReencryptOptionsV1& options) {
  QV_ASSIGN_OR_RETURN(auto source, remote_registry_lookup(source_handle));
  QV_ASSIGN_OR_RETURN(auto target, remote_registry_lookup(target_handle));
  QV_ASSIGN_OR_RETURN(LockedRemotePair locked,
                      lock_remote_pair(source_handle, std::move(source), target_handle, std::move(target)));
  QV_TRY(require_usable(**locked.source, kSourceRole));
  QV_TRY(require_usable(**locked.target, kTargetRole));
  QV_ASSIGN_OR_RETURN(const ReencryptRequest request, check_reencrypt_options_record(options));
  return sdk::reencrypt_remote(*(*locked.source)->remote, *(*locked.target)->remote, request.target_key,
                               request.source_key, request.revision);
}

}  // namespace
}  // namespace quorvel::application_abi

namespace app = quorvel::application_abi;

extern "C" {

QUORVEL_EXPORT uint32_t quorvel_admin_reencrypt_v1(uint64_t source, uint64_t target,
                                                   const QuorvelReencryptOptionsV1* options,
                                                   QuorvelKeyRotationReportV1* report_out, uint32_t report_size,
                                                   QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> quorvel::sdk::SdkResult<void> {
    QV_TRY(
        app::check_output_record(report_out, report_size, sizeof(QuorvelKeyRotationReportV1), "key-rotation report"));
    app::clear_output_record(report_out);
    if (source == target) {
      return std::unexpected(app::invalid_argument("source and target Remote handles must be distinct",
                                                   "Open a distinct target Remote and retry."));
    }
    QV_TRY(app::check_reencrypt_options_present(options));
    QV_ASSIGN_OR_RETURN(const auto report, app::reencrypt(source, target, *options));
    *report_out = app::key_rotation_report_record(report);
    return {};
  });
}

}  // extern "C"
