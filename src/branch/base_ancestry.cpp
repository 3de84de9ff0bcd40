// The known ancestors of the branch's base; see base_ancestry.h.
#include "branch/base_ancestry.h"

#include <array>
#include <string>
#include <utility>

#include "branch/branch_names.h"
#include "branch/branch_record_support.h"
#include "values/canonical_json.h"
#include "values/field_readers.h"

namespace quorvel::branch {
namespace {

using values::WireResult;
using values::WireValue;

constexpr std::array<std::string_view, 3> kAncestryKeys = {"ancestors", "format", "revision"};

}  // namespace

base::Bytes base_ancestry_encode(const BaseAncestry& ancestry) {
  WireValue::Array ancestors;
  ancestors.reserve(ancestry.ancestors.size());
  for (const values::Digest& ancestor : ancestry.ancestors) ancestors.push_back(values::digest_to_wire(ancestor));
  WireValue::Object object;
  object.emplace("ancestors", WireValue(std::move(ancestors)));
  object.emplace("format", 1);
  object.emplace("revision", values::digest_to_wire(ancestry.revision));
  return values::canonical_json_to_vec(WireValue(std::move(object)));
}

// Fails at the first check that does not hold; the format is tested before either digest field is
// read, so another format is refused as such.
WireResult<BaseAncestry> base_ancestry_decode(base::ByteView bytes) {
  QV_ASSIGN_OR_RETURN(WireValue root, values::canonical_json_parse(bytes));
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                      values::expect_wire_object(root, kAncestryKeys, "base ancestry"));
  const std::int64_t* format = field(*object, "format").as_integer();
  if (format == nullptr || *format != 1) return refuse("base ancestry format is unsupported");
  QV_ASSIGN_OR_RETURN(values::Digest revision,
                      values::read_wire_digest(field(*object, "revision"), "base ancestry revision"));
  QV_ASSIGN_OR_RETURN(const WireValue::Array* listed,
                      values::expect_wire_array(field(*object, "ancestors"), "base ancestors"));
  // Checked before the reserve below, so a record's own length cannot ask for room for more than
  // 64 digests.
  if (listed->size() > kMaxBaseAncestors) return refuse("base ancestry lists too many revisions");
  BaseAncestry ancestry{std::move(revision), {}};
  ancestry.ancestors.reserve(listed->size());
  for (const WireValue& value : *listed) {
    QV_ASSIGN_OR_RETURN(values::Digest ancestor, values::read_wire_digest(value, "base ancestor"));
    // The revision was moved into the result above, so the comparison reads it from there.
    if (ancestor == ancestry.revision) return refuse("base ancestry lists its own revision");
    ancestry.ancestors.push_back(std::move(ancestor));
  }
  return ancestry;
}

// Must run while the branch still has its old base: with base C and known ancestors [A, B], a next
// of D gives revision D and ancestors [A, B, C].
BaseAncestry base_ancestry_after(const LocalBranch& branch, const values::Digest& next) {
  BaseAncestry ancestry{next, branch_known_base_ancestors(branch)};
  // The base is the newest ancestor, so it goes last. When next is the base itself it is left out,
  // since decoding refuses a record that lists its own revision.
  if (branch.base_revision && *branch.base_revision != next) ancestry.ancestors.push_back(*branch.base_revision);
  if (ancestry.ancestors.size() > kMaxBaseAncestors) {
    // Erases from the old end: of 65 entries the first goes and the last 64 stay.
    ancestry.ancestors.erase(ancestry.ancestors.begin(),
                             ancestry.ancestors.end() - static_cast<std::ptrdiff_t>(kMaxBaseAncestors));
  }
  return ancestry;
}

base::Result<storage::LocalOperation> base_ancestry_put(const BaseAncestry& ancestry) {
  QV_ASSIGN_OR_RETURN(auto name, branch_fixed_name(kBaseAncestryName));
  return storage::LocalOperation::put(std::move(name), base_ancestry_encode(ancestry));
}

std::vector<values::Digest> branch_known_base_ancestors(const LocalBranch& branch) {
  // The record counts when it names the current base. After a base change without a new record the
  // answer is empty rather than the ancestors of another revision.
  if (!branch.base_revision || !branch.base_ancestry || branch.base_ancestry->revision != *branch.base_revision) {
    return {};
  }
  return branch.base_ancestry->ancestors;
}

base::Result<> branch_load_base_ancestry(LocalBranch& branch) {
  QV_ASSIGN_OR_RETURN(auto name, branch_fixed_name(kBaseAncestryName));
  auto stored = branch.storage->read(name);
  if (!stored) {
    // A missing record is a success that leaves branch.base_ancestry untouched; other read
    // failures are passed on unchanged.
    if (stored.error().kind == base::ErrorKind::Missing) return {};
    return base::fail(std::move(stored).error());
  }
  auto record = base_ancestry_decode(*stored);
  // Decoding fails with a wire error, which is turned into a stored-record error before it can be
  // returned as a base::Result.
  if (!record) return base::fail(stored_record_error(record.error()));
  branch.base_ancestry = std::move(*record);
  return {};
}

}  // namespace quorvel::branch
