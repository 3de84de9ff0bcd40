// Host error records, emission and the storage-callback depth; see host_errors.h.
#include "storage/host_breach.h"
#include "storage/host_errors.h"
#include "base/utf8.h"

#include <string>

namespace quorvel::storage {

using base::ErrorKind;

// The entries are matched to the fields of HostErrorTexts by position, so their order must follow
// that struct. The last one is a prefix that decode_host_error completes with the error kind's
// name, hence its trailing space.
const HostErrorTexts kLocalHostErrorTexts{
    "host adapter error has the wrong structure size",
    "host adapter error has an unsupported ABI version",
    "host adapter returned an unknown error code",
    "host adapter error message data is null for a nonempty slice",
    "host adapter error message is not UTF-8",
    "host local adapter returned ",
};

// Differs from the local table in the last entry alone; the other five texts are shared word for
// word and should change together.
const HostErrorTexts kBucketHostErrorTexts{
    "host adapter error has the wrong structure size",
    "host adapter error has an unsupported ABI version",
    "host adapter returned an unknown error code",
    "host adapter error message data is null for a nonempty slice",
    "host adapter error message is not UTF-8",
    "host bucket adapter returned ",
};

const HostErrorTexts kPolicyHostErrorTexts{
    "host policy error has the wrong structure size",
    "host policy error has an unsupported ABI version",
    "host policy returned an unknown error code",
    "host policy error message data is null for a nonempty slice",
    "host policy error message is not UTF-8",
    "host concurrency policy returned ",
};

namespace {

// One counter per thread, so a callback running on one thread does not mark the others as being
// inside one. It counts instead of flagging because scopes can nest: 0, 1, 2, then back to 1 and
// 0.
thread_local std::uint32_t t_storage_callback_depth = 0;

}  // namespace

// Must run before each host call. With the header already valid, a host that succeeds without
// touching the record passes the header check in decode_host_error, and one that fails without a
// message gets the default text.
void prefill_host_error(HostErrorV1& record) {
  record.struct_size = kHostErrorSize;
  record.abi_version = kHostAbiVersion;
  record.sqlite_primary = 0;
  record.sqlite_extended = 0;
  record.message = nullptr;
  record.message_len = 0;
}

// Code 0 is success and is handled before this lookup. Codes without a case, such as 22 or 25,
// give nullopt, which decode_host_error reports as an unknown code.
std::optional<ErrorKind> host_code_kind(std::uint32_t code) {
  switch (code) {
    case 1: return ErrorKind::InternalFailure;
    case 2: return ErrorKind::Missing;
    case 3: return ErrorKind::StorageFull;
    case 4: return ErrorKind::StorageUnavailable;
    case 5: return ErrorKind::Integrity;
    case 6: return ErrorKind::Conflict;
    case 7: return ErrorKind::Unavailable;
    case 8: return ErrorKind::FormatVersionUnsupported;
    case 9: return ErrorKind::KeyRequired;
    case 10: return ErrorKind::WrongKeyOrCorrupt;
    case 11: return ErrorKind::RemoteReadRequired;
    case 12: return ErrorKind::ReadOnlyRevision;
    case 13: return ErrorKind::HistoryRetired;
    case 14: return ErrorKind::SyncDeferred;
    case 15: return ErrorKind::WriteCapacityExceeded;
    case 16: return ErrorKind::BudgetRefused;
    case 17: return ErrorKind::IdentityRefused;
    case 18: return ErrorKind::ContractViolation;
    case 19: return ErrorKind::IdentityCollision;
    case 20: return ErrorKind::Sqlite;
    case 21: return ErrorKind::ExecutionEngine;
    case 23: return ErrorKind::StorageUnsupported;
    case 24: return ErrorKind::BucketNotFound;
    default: return std::nullopt;
  }
}

base::Result<> decode_host_error(std::uint32_t code, const HostErrorV1& record,
                                 const HostErrorTexts& texts) {
  // The header is checked after every call, successful ones included: a host that
  // scribbles over it is not trusted with anything else it returned.
  if (record.struct_size != kHostErrorSize) return base::fail(breach(texts.wrong_size));
  if (record.abi_version != kHostAbiVersion) return base::fail(breach(texts.wrong_version));
  // On success the message and the SQLite fields are ignored, whatever they hold.
  if (code == 0) return {};
  const std::optional<ErrorKind> kind = host_code_kind(code);
  if (!kind) return base::fail(breach(texts.unknown_code));
  // A null pointer with length 0 is a valid empty message; with length 5 it is a breach, caught
  // before the bytes are read.
  if (record.message_len > 0 && record.message == nullptr) {
    return base::fail(breach(texts.null_message));
  }
  const base::ByteView message_bytes(record.message, record.message_len);
  if (!base::is_utf8(message_bytes)) return base::fail(breach(texts.non_utf8_message));

  // Copied into an owned string, so the returned error does not depend on the host's buffer.
  std::string message(base::as_text(message_bytes));
  if (message.empty()) {
    message = texts.empty_message_prefix;
    message += base::error_kind_name(*kind);
  }
  // The two SQLite codes are carried over for this kind alone; with any other kind they are
  // dropped.
  if (*kind == ErrorKind::Sqlite) {
    return base::fail(base::sqlite_error(std::move(message), record.sqlite_primary,
                                         record.sqlite_extended));
  }
  return base::fail(*kind, std::move(message));
}

std::uint32_t host_emit(void* context, const std::uint8_t* bytes, std::uint64_t len) {
  auto* emission = static_cast<HostEmission*>(context);
  if (emission == nullptr) return kHostEmitRefused;
  // No exception may unwind into the host's C frames: a lock or a copy that cannot
  // be had is recorded like any other breach and refused.
  try {
    // Emits from the host's threads append one at a time; the order they land in
    // is the emission order, which the adapters check after the callback returned.
    std::lock_guard<std::mutex> lock(emission->mutex);
    // The first error sticks: later emits are refused and add nothing, so the adapter reports the
    // earliest recorded fault.
    if (emission->error) return kHostEmitRefused;
    // Null with length 0 passes and appends an empty value, which counts as an emission.
    if (bytes == nullptr && len != 0) {
      emission->error = breach(emission->null_data_message);
      return kHostEmitRefused;
    }
    try {
      emission->values.emplace_back(bytes, bytes + len);
    } catch (...) {
      // Recorded while the lock is still held, which is why this inner handler is separate from
      // the outer one.
      emission->error = base::make_error(ErrorKind::InternalFailure,
                                         "host emission could not be copied");
      return kHostEmitRefused;
    }
  } catch (...) {
    return kHostEmitRefused;
  }
  return kHostEmitAccepted;
}

std::uint32_t storage_callback_depth() { return t_storage_callback_depth; }

StorageCallbackScope::StorageCallbackScope() { ++t_storage_callback_depth; }

// Must run on the thread that built the scope, since it lowers the current thread's counter.
StorageCallbackScope::~StorageCallbackScope() { --t_storage_callback_depth; }

}  // namespace quorvel::storage
