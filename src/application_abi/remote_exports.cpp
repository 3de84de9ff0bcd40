// The exports of a Remote: open on a bucket directory or a host bucket adapter,
// status, collection under a retention policy, recovery of an abandoned
// collection, close and release, and the status record's init and size.
//
// The Remote entry counts the Databases and Snapshots opened on it (its
// borrowers); close and release refuse while any remain, so the exchange they
// share is never closed under them. Release holds the remote registry lock while
// it locks the entry (registry, then entry); every other export locks the entry
// alone, for its whole SDK operation.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "application_abi/error_record.h"
#include "application_abi/export_frame.h"
#include "application_abi/registries.h"
#include "application_abi/validators.h"
#include "quorvel/application_abi_v1.h"
#include "sdk/remote_ops.h"

namespace app = quorvel::application_abi;
namespace sdk = quorvel::sdk;

namespace {

// The adapter record must match this size exactly, not merely reach it: a longer record is refused
// like a shorter one. The copy in quorvel_remote_from_storage_v1 takes sizeof(BucketAdapterV1)
// bytes on the strength of this comparison, so the constant and the struct must change together.
constexpr std::uint32_t kBucketAdapterSize = 104;
constexpr std::uint32_t kBucketAdapterVersion = 1;

// Registers a Remote the SDK opened; on failure the Remote is dropped, which
// closes its exchange.
sdk::SdkResult<void> register_remote(std::shared_ptr<sdk::Remote> remote, std::uint64_t* remote_out) {
  // When the insert fails the macro returns before the assignment, so the caller still sees the 0
  // its export stored beforehand.
  QV_ASSIGN_OR_RETURN(*remote_out, app::remote_registry_insert(std::move(remote)));
  return {};
}

// Writes nothing for an absent floor, so it relies on write_report having cleared the record
// first; otherwise an old flag and old bytes would show through.
void write_floor(std::uint32_t& present, std::uint8_t (&bytes)[32],
                 const std::optional<std::array<std::uint8_t, 32>>& floor) {
  if (!floor) return;
  present = 1;
  std::memcpy(bytes, floor->data(), floor->size());
}

// Called only after the SDK operation succeeded, so a failed call leaves the record as
// check_report_output cleared it.
void write_report(QuorvelCollectionReportV1* out, const sdk::CollectionReport& report) {
  app::clear_output_record(out);
  write_floor(out->has_floor_before, out->floor_before, report.floor_before);
  write_floor(out->has_floor_after, out->floor_after, report.floor_after);
  out->deferred = report.flag ? 1 : 0;
  // The SDK's counters are known by position alone: {7, 40, 3} gives head epoch 7, 40 retained and
  // 3 deleted objects. A change of order there must be mirrored here.
  out->head_epoch = report.counters[0];
  out->retained_objects = report.counters[1];
  out->deleted_objects = report.counters[2];
}

// The size is checked before the clear because clearing writes through the caller's pointer. Both
// report exports call this first, so later refusals, such as a null policy or a closed Remote,
// leave a cleared report instead of stale numbers.
sdk::SdkResult<void> check_report_output(QuorvelCollectionReportV1* out, std::uint32_t size) {
  QV_TRY(app::check_output_record(out, size, sizeof(QuorvelCollectionReportV1), "collection report"));
  app::clear_output_record(out);
  return {};
}

// Run by release_registered with the registry and the entry both locked, so neither field can
// change between this test and the removal. A refusal leaves the handle registered and usable for
// the close that is still needed.
sdk::SdkResult<void> check_remote_releasable(const app::RemoteFields& fields) {
  if (fields.closed && fields.borrowers == 0) return {};
  return std::unexpected(app::invalid_state("remote must be closed and unborrowed before release",
                                            "Close dependent owners and the Remote, then retry."));
}

}  // namespace

extern "C" {

// Has no error record to report through, so null is simply ignored.
QUORVEL_EXPORT void quorvel_remote_status_init_v1(QuorvelRemoteStatusV1* record) {
  if (record != nullptr) app::clear_output_record(record);
}

// The same sizeof that quorvel_remote_status_v1 hands to its check of status_size.
QUORVEL_EXPORT uint32_t quorvel_remote_status_size_v1(void) { return sizeof(QuorvelRemoteStatusV1); }

QUORVEL_EXPORT uint32_t quorvel_remote_from_directory_v1(const char* path, uint64_t path_len,
                                                         const QuorvelRemoteOptionsV1* options, uint64_t* remote_out,
                                                         QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    // Must come first, since the next statement writes through the pointer. Storing 0 early means
    // that each later failure leaves a handle no lookup accepts.
    QV_TRY(app::check_output_pointer(remote_out, "remote", "Pass a writable remote output and retry."));
    *remote_out = 0;
    QV_ASSIGN_OR_RETURN(const std::string_view directory,
                        app::check_text_argument(path, path_len, "remote directory path"));
    if (directory.empty()) {
      return std::unexpected(
          app::invalid_argument("remote directory path is empty", "Pass a nonempty directory path and retry."));
    }
    // The path arrives as pointer and length, so it could carry a zero byte. An interface taking C
    // strings would stop there and open a shorter path than the one given.
    QV_TRY(app::refuse_nul_byte(directory, "remote directory path"));
    // The options are settled before the SDK touches the directory, so a bad options record has no
    // effect on storage.
    QV_ASSIGN_OR_RETURN(const sdk::RemoteOptions settings, app::check_remote_options_record(options));
    QV_ASSIGN_OR_RETURN(std::shared_ptr<sdk::Remote> remote, sdk::remote_from_directory(directory, settings));
    return register_remote(std::move(remote), remote_out);
  });
}

QUORVEL_EXPORT uint32_t quorvel_remote_from_storage_v1(const BucketAdapterV1* adapter,
                                                       const QuorvelRemoteOptionsV1* options, uint64_t* remote_out,
                                                       QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    // Both pointers share one refusal. It returns before the output is zeroed, so with a null
    // adapter the caller's handle variable keeps its old value.
    if (adapter == nullptr || remote_out == nullptr) {
      return std::unexpected(app::invalid_argument("storage adapter or remote output is null",
                                                   "Pass a readable adapter and writable output, then retry."));
    }
    *remote_out = 0;
    // Only the header is read before it says the record is a whole adapter.
    if (adapter->struct_size != kBucketAdapterSize || adapter->abi_version != kBucketAdapterVersion) {
      return std::unexpected(app::invalid_argument("storage adapter has an incompatible Runtime ABI layout",
                                                   "Initialize the adapter with the bundled Runtime header."));
    }
    // From here on the SDK is given this copy, not the caller's record, so the options check and
    // the open work on fields the caller can no longer change.
    BucketAdapterV1 copy;
    std::memcpy(&copy, adapter, sizeof copy);
    QV_ASSIGN_OR_RETURN(const sdk::RemoteOptions settings, app::check_remote_options_record(options));
    QV_ASSIGN_OR_RETURN(std::shared_ptr<sdk::Remote> remote, sdk::remote_from_storage(copy, settings));
    return register_remote(std::move(remote), remote_out);
  });
}

QUORVEL_EXPORT uint32_t quorvel_remote_status_v1(uint64_t remote, QuorvelRemoteStatusV1* status_out,
                                                 uint32_t status_size, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(app::check_output_record(status_out, status_size, sizeof(QuorvelRemoteStatusV1), "remote status"));
    app::clear_output_record(status_out);
    // A closed Remote is reported, not refused.
    QV_ASSIGN_OR_RETURN(auto entry, app::lock_live_remote(remote));
    // The entry stays locked until the lambda returns, so the status cannot be taken halfway
    // through a close made through the same handle. The closed value reported below is the SDK's
    // own, not the entry's flag.
    QV_ASSIGN_OR_RETURN(const sdk::RemoteStatus status, sdk::remote_status(*entry->remote));
    status_out->has_retained_count = status.retained_count_present ? 1 : 0;
    status_out->maintenance_pending = status.maintenance_pending ? 1 : 0;
    status_out->closed = status.closed ? 1 : 0;
    // A count of 0 is ambiguous alone: with has_retained_count 1 it means none are retained, with
    // 0 it means the count is not known.
    status_out->retained_count = status.retained_count_present ? status.retained_count : 0;
    status_out->maintenance_failures = status.maintenance_failures;
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_remote_collect_v1(uint64_t remote, const QuorvelRetentionPolicyV1* policy,
                                                  QuorvelCollectionReportV1* report_out, uint32_t report_size,
                                                  QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(check_report_output(report_out, report_size));
    if (policy == nullptr) {
      return std::unexpected(
          app::invalid_argument("retention policy is null", "Pass an initialized retention policy and retry."));
    }
    // Validated before the entry is locked, so a malformed policy is refused without waiting for
    // an operation already running on this Remote.
    QV_ASSIGN_OR_RETURN(const sdk::ExchangeRetention retention, app::check_retention_policy_record(*policy));
    QV_ASSIGN_OR_RETURN(auto entry, app::gate_remote(remote));
    // collect_at bounds the policy's check only: a collection asked for runs now.
    QV_ASSIGN_OR_RETURN(const sdk::CollectionReport report, sdk::remote_collect(*entry->remote, retention));
    write_report(report_out, report);
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_remote_recover_abandoned_collection_v1(uint64_t remote,
                                                                       QuorvelCollectionReportV1* report_out,
                                                                       uint32_t report_size, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(check_report_output(report_out, report_size));
    // Takes the same gate as an ordinary collection, so a closed Remote is refused and the two
    // cannot overlap on one entry.
    QV_ASSIGN_OR_RETURN(auto entry, app::gate_remote(remote));
    QV_ASSIGN_OR_RETURN(const sdk::CollectionReport report, sdk::remote_recover_abandoned_collection(*entry->remote));
    write_report(report_out, report);
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_remote_close_v1(uint64_t remote, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    // Must precede the lock: exports hold the entry lock throughout their SDK operation, so a
    // close made from inside a storage callback could wait for a lock its own operation holds.
    QV_TRY(app::refuse_close_in_storage_callback());
    QV_ASSIGN_OR_RETURN(auto entry, app::lock_closable_remote(remote));
    // Closing again succeeds without calling the SDK a second time.
    if (entry->closed) return {};
    // With two Snapshots open on this Remote the count is 2, and close is refused until both have
    // been closed, each lowering it by one.
    if (entry->borrowers != 0) {
      return std::unexpected(app::invalid_state("remote still has open databases or snapshots",
                                                "Close those owners before closing the Remote."));
    }
    // The flag is set only after the SDK close succeeded. A failure leaves it clear, so the close
    // can be repeated and release keeps refusing.
    QV_TRY(sdk::remote_close(*entry->remote));
    entry->closed = true;
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_remote_release_v1(uint64_t remote, QuorvelErrorV1* error) {
  // Needs a successful close first. Once the check passes the handle is gone, so a second release
  // of it fails as invalid or released.
  return app::guard_export(
      error, [&] { return app::release_registered(app::remote_registry(), remote, check_remote_releasable); });
}

}  // extern "C"
