// Where the outbox begins; see outbox_floor.h.
#include "branch/outbox_floor.h"

#include <array>
#include <string>
#include <utility>

#include "branch/branch_names.h"
#include "branch/branch_record_support.h"
#include "branch/branch_store_support.h"
#include "values/canonical_json.h"
#include "values/field_readers.h"

namespace quorvel::branch {
namespace {

using values::WireResult;
using values::WireValue;

constexpr std::array<std::string_view, 3> kFloorKeys = {"base_revision", "first_pending", "format"};

}  // namespace

WireResult<base::Bytes> outbox_floor_encode(const OutboxFloor& floor) {
  QV_ASSIGN_OR_RETURN(std::int64_t first_pending,
                      values::check_wire_i64(floor.first_pending, "outbox floor"));
  WireValue::Object object;
  object.emplace("base_revision", values::digest_to_wire(floor.base_revision));
  object.emplace("first_pending", first_pending);
  object.emplace("format", 1);
  return values::canonical_json_to_vec(WireValue(std::move(object)));
}

WireResult<OutboxFloor> outbox_floor_decode(base::ByteView bytes) {
  QV_ASSIGN_OR_RETURN(WireValue root, values::canonical_json_parse(bytes));
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                      values::expect_wire_object(root, kFloorKeys, "outbox floor"));
  // The format is judged before the other fields, so a record of another format is reported as
  // unsupported and not as a bad digest or sequence. A value that is no integer yields a null
  // pointer and is refused with the same message.
  const std::int64_t* format = field(*object, "format").as_integer();
  if (format == nullptr || *format != 1) return refuse("outbox floor format is unsupported");
  QV_ASSIGN_OR_RETURN(
      values::Digest revision,
      values::read_wire_digest(field(*object, "base_revision"), "outbox floor base revision"));
  QV_ASSIGN_OR_RETURN(std::uint64_t first_pending,
                      values::read_wire_u64(field(*object, "first_pending"), "outbox floor"));
  return OutboxFloor{std::move(revision), first_pending};
}

base::Result<storage::LocalOperation> outbox_floor_put(const values::Digest& base_revision,
                                                       std::uint64_t first_pending) {
  auto encoded = outbox_floor_encode(OutboxFloor{base_revision, first_pending});
  if (!encoded) return base::fail(branch_record_error(encoded.error()));
  QV_ASSIGN_OR_RETURN(auto name, branch_fixed_name(kOutboxFloorName));
  return storage::LocalOperation::put(std::move(name), std::move(*encoded));
}

base::Result<std::optional<OutboxFloor>> branch_read_outbox_floor(const LocalBranch& branch) {
  QV_ASSIGN_OR_RETURN(auto name, branch_fixed_name(kOutboxFloorName));
  auto stored = branch.storage->read(name);
  if (!stored) {
    // Only a missing record becomes an empty optional. Any other read failure has to be returned,
    // because an empty optional makes check_outbox_floor accept whatever listing it is given.
    if (stored.error().kind == base::ErrorKind::Missing) return std::optional<OutboxFloor>();
    return base::fail(std::move(stored).error());
  }
  auto record = outbox_floor_decode(*stored);
  // Undecodable bytes are an error too, not an absent record, for the same reason.
  if (!record) return base::fail(stored_record_error(record.error()));
  return std::optional<OutboxFloor>(std::move(*record));
}

base::Result<> check_outbox_floor(const LocalBranch& branch,
                                  std::span<const values::LocalCommit> outbox,
                                  const std::optional<OutboxFloor>& floor) {
  // The floor is evidence only for the base it was written with. Without a record, without a base,
  // or with another revision in the record there is nothing to compare, and the listing passes.
  if (!floor || !branch.base_revision || floor->base_revision != *branch.base_revision) return {};
  const std::uint64_t first_pending = floor->first_pending;
  if (outbox.empty()) {
    // With the floor at 8 and next_commit at 8 nothing is pending, so an empty listing is right.
    // With the floor at 5 and next_commit at 8, commits 5, 6 and 7 should have been listed, and
    // the empty listing is refused.
    if (first_pending >= branch.next_commit) return {};
    return base::fail(integrity("outbox listing is empty but unpublished commits run from sequence " +
                                std::to_string(first_pending) + " up to the durable clock's " +
                                std::to_string(branch.next_commit) + "; nothing was written"));
  }
  const std::uint64_t first_listed = outbox.front().sequence();
  // Only the first sequence is compared, so gaps further on are not noticed here; the caller must
  // pass a consecutive listing. With the floor at 5, a listing from 5 or lower passes, while one
  // from 7 lacks 5 and 6.
  if (first_listed <= first_pending) return {};
  return base::fail(integrity("outbox listing begins at sequence " + std::to_string(first_listed) +
                              " but unpublished commits run from sequence " +
                              std::to_string(first_pending) + "; nothing was written"));
}

}  // namespace quorvel::branch
