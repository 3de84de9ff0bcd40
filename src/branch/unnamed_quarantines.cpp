// The quarantined transactions not yet named; see unnamed_quarantines.h.
#include "branch/unnamed_quarantines.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "branch/branch_mutation.h"
#include "branch/branch_names.h"
#include "branch/branch_record_support.h"
#include "values/canonical_json.h"
#include "values/field_readers.h"

namespace quorvel::branch {
namespace {

using values::WireResult;
using values::WireValue;

// The key set that the decoder expects. It has to match what the encoder writes, so a change to
// the record touches both.
constexpr std::array<std::string_view, 2> kUnnamedKeys = {"format", "transaction_ids"};

}  // namespace

// Keeps the given order and checks nothing. The decoder refuses repeated or malformed IDs, so a
// list containing either would be written but could not be loaded again.
base::Bytes unnamed_quarantines_encode(const std::vector<std::string>& transaction_ids) {
  WireValue::Array listed;
  listed.reserve(transaction_ids.size());
  for (const std::string& id : transaction_ids) listed.emplace_back(id);
  WireValue::Object object;
  object.emplace("format", 1);
  object.emplace("transaction_ids", WireValue(std::move(listed)));
  return values::canonical_json_to_vec(WireValue(std::move(object)));
}

// Returns the IDs in stored order. The first bad entry ends the decoding, so a partial list is
// never returned.
WireResult<std::vector<std::string>> unnamed_quarantines_decode(base::ByteView bytes) {
  QV_ASSIGN_OR_RETURN(WireValue root, values::canonical_json_parse(bytes));
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                      values::expect_wire_object(root, kUnnamedKeys, "unnamed quarantines"));
  const std::int64_t* format = field(*object, "format").as_integer();
  // A format that is not an integer gives a null pointer and is refused in the same way as a
  // number other than 1.
  if (format == nullptr || *format != 1) return refuse("unnamed quarantines format is unsupported");
  QV_ASSIGN_OR_RETURN(const WireValue::Array* listed,
                      values::expect_wire_array(field(*object, "transaction_ids"), "unnamed quarantines"));
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const WireValue& value : *listed) {
    QV_ASSIGN_OR_RETURN(std::string text, values::read_wire_string(value, "unnamed quarantine"));
    if (!values::parse_transaction_id(text)) return refuse("unnamed quarantine transaction ID is invalid");
    // For entries X, Y, X the third insert reports a duplicate and the record is refused. The set
    // keeps its own copy, so the text can still be moved into the ordered result.
    if (!seen.insert(text).second) return refuse("unnamed quarantines repeat a transaction");
    ids.push_back(std::move(text));
  }
  return ids;
}

// An empty list is stored as no record at all, which matches the loader's handling of a missing
// one.
base::Result<storage::LocalOperation> unnamed_quarantines_write(const std::vector<std::string>& transaction_ids) {
  QV_ASSIGN_OR_RETURN(auto name, branch_fixed_name(kUnnamedQuarantinesName));
  if (transaction_ids.empty()) return storage::LocalOperation::erase(std::move(name));
  return storage::LocalOperation::put(std::move(name), unnamed_quarantines_encode(transaction_ids));
}

base::Result<> branch_load_unnamed_quarantines(LocalBranch& branch) {
  QV_ASSIGN_OR_RETURN(auto name, branch_fixed_name(kUnnamedQuarantinesName));
  auto stored = branch.storage->read(name);
  if (!stored) {
    // Missing is the normal state when nothing waits to be named, so the branch's list is left as
    // it is. Other read errors are passed on.
    if (stored.error().kind == base::ErrorKind::Missing) return {};
    return base::fail(std::move(stored).error());
  }
  auto ids = unnamed_quarantines_decode(*stored);
  if (!ids) return base::fail(stored_record_error(ids.error()));
  branch.unnamed_quarantines = std::move(*ids);
  return {};
}

// Works on a copy, so the branch keeps its full list until the shortened one is committed. Given
// IDs that are not in the list are ignored.
base::Result<bool> branch_name_quarantines(LocalBranch& branch, const std::vector<std::string>& named) {
  QV_TRY(branch_check_open(branch));
  std::vector<std::string> remaining = branch.unnamed_quarantines;
  std::erase_if(remaining, [&](const std::string& id) {
    return std::find(named.begin(), named.end(), id) != named.end();
  });
  // Erasing can only shrink the copy, so an equal size means nothing matched and no write is
  // needed. With three listed and one match, the remaining two are written.
  if (remaining.size() == branch.unnamed_quarantines.size()) return false;
  QV_ASSIGN_OR_RETURN(auto write, unnamed_quarantines_write(remaining));
  std::vector<storage::LocalOperation> operations;
  operations.push_back(std::move(write));
  QV_TRY(branch_commit_operation(branch, std::move(operations), "quarantine naming receipt has no visible list"));
  // Reached only after the commit succeeded; on an earlier failure the same IDs can be named
  // again.
  branch.unnamed_quarantines = std::move(remaining);
  return true;
}

}  // namespace quorvel::branch
