// quorvel_runtime_rotate_encryption_key_v1: re-seals one published snapshot of the
// bucket behind a source exchange into the empty bucket behind a target exchange
// under a new key (exchange/key_rotation.h does the rotation).
//
// The export checks the report and the options, resolves both handles, refuses one
// bucket named by both (the rotation would publish a genesis over the very history
// it reads), then holds both exchanges' lifecycle locks for the whole rotation,
// taken in ascending handle order so that two rotations over the same two exchanges
// in opposite roles (or any caller that holds two exchange locks in that order)
// cannot deadlock. It changes neither exchange: the rotation reads the source bucket
// and writes the target bucket only, through the adapters, not the contexts.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/result.h"
#include "exchange/key_rotation.h"
#include "exchange_abi/contract_error.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/option_records.h"
#include "runtime_abi/registered_exchange.h"
#include "runtime_abi/status_records.h"

namespace {

namespace rt = quorvel::runtime_abi;
namespace base = quorvel::base;
namespace exchange = quorvel::exchange;

using quorvel::exchange_abi::contract;

base::Result<> check_handles(std::uint64_t source, std::uint64_t target) {
  if (source == 0) return contract("source exchange handle must be nonzero");
  if (target == 0) return contract("target exchange handle must be nonzero");
  if (source == target) return contract("key rotation requires distinct source and target exchange handles");
  return {};
}

exchange::KeyRotationRequest rotation_request(rt::KeyRotationOptions options) {
  exchange::KeyRotationRequest request;
  request.client_id = std::move(options.client_id).release();
  request.new_key = options.new_key;
  request.source_key = options.source_key;
  request.engine_profile = options.engine_profile;
  request.read_concurrency = options.read_concurrency;
  request.write_concurrency = options.write_concurrency;
  request.expected_revision = std::move(options.revision);
  return request;
}

// The lifecycle lock of one end, with that end's poison message.
base::Result<base::PoisonGuard> lock_end(rt::RegisteredExchange& exchange, const char* poisoned) {
  base::Result<base::PoisonGuard> guard = exchange.lifecycle_mutex().lock();
  if (!guard) return base::fail(base::ErrorKind::InternalFailure, poisoned);
  return guard;
}

base::Result<exchange::KeyRotationReport> rotate(const KeyRotationOptionsV1* options, std::uint64_t source_handle,
                                                 std::uint64_t target_handle) {
  QV_ASSIGN_OR_RETURN(rt::KeyRotationOptions checked, rt::validate_key_rotation_options(options));
  QV_TRY(check_handles(source_handle, target_handle));
  QV_ASSIGN_OR_RETURN(const rt::RegisteredExchangeRef source, rt::lookup_exchange(source_handle));
  QV_ASSIGN_OR_RETURN(const rt::RegisteredExchangeRef target, rt::lookup_exchange(target_handle));
  if (source->bucket_namespace() == target->bucket_namespace()) {
    return contract("key rotation requires distinct source and target bucket namespaces");
  }
  std::shared_ptr<quorvel::storage::BucketStorageAdapter> source_bucket = source->bucket();
  std::shared_ptr<quorvel::storage::BucketStorageAdapter> target_bucket = target->bucket();

  constexpr const char* kSourcePoisoned = "source exchange lifecycle lock is poisoned";
  constexpr const char* kTargetPoisoned = "target exchange lifecycle lock is poisoned";
  const bool source_first = source_handle < target_handle;
  // Declared in locking order, so they are released in the reverse order.
  QV_ASSIGN_OR_RETURN(base::PoisonGuard first, source_first ? lock_end(*source, kSourcePoisoned)
                                                            : lock_end(*target, kTargetPoisoned));
  QV_ASSIGN_OR_RETURN(base::PoisonGuard second, source_first ? lock_end(*target, kTargetPoisoned)
                                                             : lock_end(*source, kSourcePoisoned));
  if (source->closed()) return contract("source exchange handle is closed");
  if (target->closed()) return contract("target exchange handle is closed");

  exchange::KeyRotationRequest request = rotation_request(std::move(checked));
  const std::optional<quorvel::values::Digest> expected = request.expected_revision;
  QV_ASSIGN_OR_RETURN(exchange::KeyRotationContext context,
                      exchange::prepare_key_rotation(std::move(source_bucket), std::move(target_bucket), request));
  return exchange::run_key_rotation(context, expected);
}

}  // namespace

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_rotate_encryption_key_v1(const KeyRotationOptionsV1* options,
                                                                            uint64_t source, uint64_t target,
                                                                            KeyRotationReportV1* out,
                                                                            uint32_t out_size, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(rt::prepare_output_record(out, out_size));
    QV_TRY(rt::refuse_exchange_call_in_storage_callback());
    QV_ASSIGN_OR_RETURN(const exchange::KeyRotationReport report, rotate(options, source, target));
    rt::write_key_rotation_report(rt::KeyRotationReport{report.published, report.piece_count, report.source_revision,
                                                        report.target_revision, report.source_key_id,
                                                        report.target_key_id},
                                  *out);
    return {};
  });
}
