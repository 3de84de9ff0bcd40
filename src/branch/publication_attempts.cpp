// The frozen prefix's publication attempt record; see publication_attempts.h.
#include "branch/publication_attempts.h"

#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "branch/branch_mutation.h"
#include "branch/branch_names.h"
#include "branch/branch_record_support.h"
#include "values/canonical_json.h"
#include "values/field_readers.h"

namespace quorvel::branch {
namespace {

using values::WireError;
using values::WireResult;
using values::WireValue;

constexpr std::array<std::string_view, 4> kAttemptKeys = {"attempts", "format", "prefix", "state"};
constexpr std::string_view kNoLongerFrozen = "prepared sync job is no longer frozen locally";
// The attempt count stays inside the signed 64-bit wire range.
constexpr std::uint64_t kMaxAttempts = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::string_view state_text(PublicationAttemptState state) {
  switch (state) {
    case PublicationAttemptState::Unsent:
      return "unsent";
    case PublicationAttemptState::InDoubt:
      return "in_doubt";
    case PublicationAttemptState::NotPublished:
      return "not_published";
  }
  return "in_doubt";
}

// The branch's own record of `prefix`, or null.
const PublicationAttempts* own_record(const LocalBranch& branch, const values::Digest& prefix) {
  if (!branch.frozen_prefix || branch.frozen_prefix->identifier != prefix) return nullptr;
  if (!branch.publication_attempts || branch.publication_attempts->prefix != prefix) return nullptr;
  return &*branch.publication_attempts;
}

// One ordinary write of `next` as the record.
base::Result<> write_record(LocalBranch& branch, const PublicationAttempts& next) {
  QV_ASSIGN_OR_RETURN(storage::LocalOperation put, publication_attempts_put(next));
  std::vector<storage::LocalOperation> operations;
  operations.push_back(std::move(put));
  QV_TRY(branch_commit_operation(branch, std::move(operations),
                                 "publication attempt receipt has no visible marker"));
  branch.publication_attempts = next;
  return {};
}

}  // namespace

base::Bytes publication_attempts_encode(const PublicationAttempts& attempts) {
  WireValue::Object object;
  object.emplace("attempts", static_cast<std::int64_t>(std::min(attempts.attempts, kMaxAttempts)));
  object.emplace("format", 1);
  object.emplace("prefix", values::digest_to_wire(attempts.prefix));
  object.emplace("state", std::string(state_text(attempts.state)));
  return values::canonical_json_to_vec(WireValue(std::move(object)));
}

WireResult<PublicationAttempts> publication_attempts_decode(base::ByteView bytes) {
  QV_ASSIGN_OR_RETURN(WireValue root, values::canonical_json_parse(bytes));
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                      values::expect_wire_object(root, kAttemptKeys, "publication attempts"));
  const std::int64_t* format = object->find("format")->second.as_integer();
  if (format == nullptr || *format != 1) return refuse("publication attempts format is unsupported");
  QV_ASSIGN_OR_RETURN(const std::uint64_t count,
                      values::read_wire_u64(object->find("attempts")->second, "publication attempt count"));
  QV_ASSIGN_OR_RETURN(values::Digest prefix,
                      values::read_wire_digest(object->find("prefix")->second, "publication attempt prefix"));
  PublicationAttempts attempts{std::move(prefix), count, PublicationAttemptState::Unsent};
  QV_ASSIGN_OR_RETURN(std::string state,
                      values::read_wire_string(object->find("state")->second, "publication attempt state"));
  if (state == "unsent") {
    attempts.state = PublicationAttemptState::Unsent;
  } else if (state == "in_doubt") {
    attempts.state = PublicationAttemptState::InDoubt;
  } else if (state == "not_published") {
    attempts.state = PublicationAttemptState::NotPublished;
  } else {
    return refuse("publication attempt state is invalid");
  }
  if (attempts.state == PublicationAttemptState::Unsent && attempts.attempts != 0) {
    return refuse("unsent publication attempts count uploads");
  }
  return attempts;
}

base::Result<storage::LocalOperation> publication_attempts_put(const PublicationAttempts& attempts) {
  QV_ASSIGN_OR_RETURN(auto name, branch_fixed_name(kPublicationAttemptsName));
  return storage::LocalOperation::put(std::move(name), publication_attempts_encode(attempts));
}

base::Result<storage::LocalOperation> publication_attempts_erase() {
  QV_ASSIGN_OR_RETURN(auto name, branch_fixed_name(kPublicationAttemptsName));
  return storage::LocalOperation::erase(std::move(name));
}

FrozenPublicationKnowledge branch_frozen_publication_knowledge(const LocalBranch& branch) {
  if (!branch.frozen_prefix) return FrozenPublicationKnowledge::KnownUnpublished;
  const PublicationAttempts* record = own_record(branch, branch.frozen_prefix->identifier);
  if (record == nullptr || record->state == PublicationAttemptState::InDoubt) {
    return FrozenPublicationKnowledge::MayBePublished;
  }
  return FrozenPublicationKnowledge::KnownUnpublished;
}

base::Result<> branch_record_publication_upload(LocalBranch& branch, const values::Digest& prefix) {
  QV_TRY(branch_check_open(branch));
  if (!branch.frozen_prefix || branch.frozen_prefix->identifier != prefix) {
    return base::fail(base::ErrorKind::ContractViolation, std::string(kNoLongerFrozen));
  }
  if (const PublicationAttempts* record = own_record(branch, prefix)) {
    PublicationAttempts next = *record;
    next.attempts = std::min(next.attempts + 1, kMaxAttempts);
    next.state = PublicationAttemptState::InDoubt;
    QV_TRY(write_record(branch, next));
  }
  // A prefix without a record of its own stays in doubt as it is.
  ++branch.uploads_running;
  return {};
}

base::Result<bool> branch_record_publication_end(LocalBranch& branch, const values::Digest& prefix,
                                                 bool not_published) {
  QV_TRY(branch_check_open(branch));
  if (branch.uploads_running > 0) --branch.uploads_running;
  if (!not_published || branch.uploads_running > 0) return false;
  const PublicationAttempts* record = own_record(branch, prefix);
  if (record == nullptr || record->state != PublicationAttemptState::InDoubt) return false;
  PublicationAttempts next = *record;
  next.state = PublicationAttemptState::NotPublished;
  QV_TRY(write_record(branch, next));
  return true;
}

}  // namespace quorvel::branch
