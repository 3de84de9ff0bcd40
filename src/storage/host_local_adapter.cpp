// The host local adapter wrapper; see host_local_adapter.h.
//
// Every call follows one frame: raise the storage-callback depth, pre-fill the
// error record (and, for read and list, an emission context), call the host, let a
// recorded emission error win over everything, decode the host code, check the
// result, and lower the depth on every path.
#include "storage/host_local_adapter.h"

#include <string>

#include "storage/host_breach.h"
#include "storage/host_errors.h"
#include "base/utf8.h"

namespace quorvel::storage {

using base::ErrorKind;

namespace {

constexpr std::string_view kReadEmitMessage =
    "host local read callback must emit exactly one value";
constexpr std::string_view kLocalListOrderMessage =
    "host local list must emit matching names in strict lexical order";
constexpr std::string_view kAppliedFlagMessage =
    "host local commit callback returned an invalid applied flag";

}  // namespace

// Checks run from the outside in: the null test comes before the first dereference, and the
// callback pointers are looked at only once size and version show that the record has the expected
// layout. user_data is not checked, so a host may leave it null.
base::Result<> host_local_adapter_validate(const LocalAdapterV1* record) {
  if (record == nullptr) return base::fail(breach("local adapter is null"));
  if (record->struct_size != kLocalAdapterSize) {
    return base::fail(breach("local adapter has the wrong structure size"));
  }
  if (record->abi_version != kHostAbiVersion) {
    return base::fail(breach("local adapter has an unsupported ABI version"));
  }
  if (record->read == nullptr || record->list == nullptr || record->commit == nullptr ||
      record->close == nullptr || record->counters == nullptr || record->destroy == nullptr) {
    return base::fail(breach("local adapter is missing a required callback"));
  }
  return {};
}

// A rejected record returns before a wrapper exists, so neither close nor destroy is called on it
// and its user data stays with the caller.
base::Result<std::unique_ptr<HostLocalAdapter>> make_host_local_adapter(
    const LocalAdapterV1* record) {
  QV_TRY(host_local_adapter_validate(record));
  return std::make_unique<HostLocalAdapter>(*record);
}

base::Result<values::LocalName> validate_local_name(base::ByteView bytes) {
  // Tested before parsing so that bad encoding gets its own message rather than the parser's field
  // and reason.
  if (!base::is_utf8(bytes)) return base::fail(breach("host local list emitted a non-UTF-8 name"));
  auto name = values::parse_local_name_bytes(bytes);
  if (!name) {
    std::string message = "host local list emitted an invalid ";
    message += name.error().field;
    message += ": ";
    message += name.error().message;
    return base::fail(ErrorKind::ContractViolation, std::move(message));
  }
  return std::move(*name);
}

// The table is copied by value, so the caller's record need not outlive this call; what user_data
// points to must stay valid until destroy has run.
HostLocalAdapter::HostLocalAdapter(const LocalAdapterV1& record) : callbacks_(record) {}

// close() raises and lowers the depth itself before the scope here begins, so each of the two
// callbacks gets its own scope. destroy comes last because close still needs the user data.
HostLocalAdapter::~HostLocalAdapter() {
  (void)close();
  StorageCallbackScope scope;
  callbacks_.destroy(callbacks_.user_data);
  callbacks_.user_data = nullptr;
}

base::Result<base::Bytes> HostLocalAdapter::read(const values::LocalName& name) {
  StorageCallbackScope scope;
  HostErrorV1 error;
  prefill_host_error(error);
  HostEmission emission(kLocalEmitNullData);
  const auto bytes = base::as_bytes(name.text());
  const std::uint32_t code = callbacks_.read(callbacks_.user_data, bytes.data(), bytes.size(),
                                             &host_emit, &emission, &error);
  // Checked before the return code because a host may ignore a refused emit: if it passes NULL
  // with length 5, gets 18 back and still returns 0, the read fails here.
  if (emission.error) return base::fail(std::move(*emission.error));
  QV_TRY(host_adapter_error_decode(code, error));
  // Counted only after a successful code, so a failing host may emit nothing. One zero-length
  // emission is a valid empty value; zero or two emissions are a breach.
  if (emission.values.size() != 1) return base::fail(breach(kReadEmitMessage));
  return std::move(emission.values.front());
}

base::Result<std::vector<values::LocalName>> HostLocalAdapter::list(
    const values::LocalNamePrefix& prefix) {
  StorageCallbackScope scope;
  HostErrorV1 error;
  prefill_host_error(error);
  HostEmission emission(kLocalEmitNullData);
  const auto prefix_bytes = base::as_bytes(prefix.text());
  const std::uint32_t code = callbacks_.list(callbacks_.user_data, prefix_bytes.data(),
                                             prefix_bytes.size(), &host_emit, &emission, &error);
  // As in read, a recorded breach outranks the host's code. Unlike read, no count is required:
  // zero emissions give an empty list.
  if (emission.error) return base::fail(std::move(*emission.error));
  QV_TRY(host_adapter_error_decode(code, error));

  // Every name is validated first, in emission order; only then are order and
  // prefix checked, so a malformed name is reported as such wherever it stands.
  std::vector<values::LocalName> names;
  names.reserve(emission.values.size());
  for (const base::Bytes& value : emission.values) {
    QV_ASSIGN_OR_RETURN(auto name, validate_local_name(value));
    names.push_back(std::move(name));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The strict comparison also rejects duplicates: "a", "a" fails at index 1, and "a", "c", "b"
    // fails at index 2.
    const bool ordered = i == 0 || names[i - 1].text() < names[i].text();
    if (!ordered || !names[i].text().starts_with(prefix.text())) {
      return base::fail(breach(kLocalListOrderMessage));
    }
  }
  return names;
}

base::Result<bool> HostLocalAdapter::commit(const values::GroupId& id,
                                            std::span<const LocalOperation> operations) {
  StorageCallbackScope scope;
  HostErrorV1 error;
  prefill_host_error(error);
  // These records only borrow the name and value bytes of the caller's operations, so they serve
  // for this one callback call.
  std::vector<LocalOperationV1> records;
  records.reserve(operations.size());
  for (const LocalOperation& operation : operations) {
    LocalOperationV1 record{};
    record.kind = static_cast<std::uint32_t>(operation.kind);
    record.reserved = 0;
    const auto name = base::as_bytes(operation.name.text());
    record.name = name.data();
    record.name_len = name.size();
    // For a Delete the zero-initialised value pointer and length stay as they are, so bytes left
    // in operation.value never reach the host.
    if (operation.kind != LocalOperationKind::Delete) {
      record.value = operation.value.data();
      record.value_len = operation.value.size();
    }
    records.push_back(record);
  }
  const auto group = base::as_bytes(id.text());
  std::uint32_t applied = kHostFlagUnset;
  const std::uint32_t code =
      callbacks_.commit(callbacks_.user_data, group.data(), group.size(), records.data(),
                        records.size(), &applied, &error);
  // The code is decoded before the flag is read, so a host that reports an error need not set the
  // flag. After success, an untouched flag still holds kHostFlagUnset, matches neither 0 nor 1,
  // and ends in the breach below.
  QV_TRY(host_adapter_error_decode(code, error));
  if (applied == 0) return false;
  if (applied == 1) return true;
  return base::fail(breach(kAppliedFlagMessage));
}

base::Result<> HostLocalAdapter::close() {
  if (closed_) return {};
  // Set before the callback so that a failed close is not repeated, not even by the destructor.
  closed_ = true;
  StorageCallbackScope scope;
  HostErrorV1 error;
  prefill_host_error(error);
  const std::uint32_t code = callbacks_.close(callbacks_.user_data, &error);
  return host_adapter_error_decode(code, error);
}

// This callback has no error record and returns no code, so nothing can fail here; counters the
// host leaves unwritten read as 0 from the zeroed snapshot.
LocalCounterSnapshot HostLocalAdapter::counters() {
  StorageCallbackScope scope;
  LocalCounterSnapshotV1 snapshot{};
  snapshot.struct_size = kLocalCounterSnapshotSize;
  snapshot.abi_version = kHostAbiVersion;
  callbacks_.counters(callbacks_.user_data, &snapshot);
  std::array<std::uint64_t, kLocalCounterCount> slots{};
  for (std::size_t i = 0; i < kLocalCounterCount; ++i) slots[i] = snapshot.counters[i];
  return LocalCounterSnapshot::from_array(slots);
}

}  // namespace quorvel::storage
