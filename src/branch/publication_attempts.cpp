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

// The decoder looks each of these keys up without testing for a missing entry, relying on
// expect_wire_object to have checked the object against this list. A new field therefore has to be
// added here as well as in the encoder and the decoder.
constexpr std::array<std::string_view, 4> kAttemptKeys = {"attempts", "format", "prefix", "state"};
constexpr std::string_view kNoLongerFrozen = "prepared sync job is no longer frozen locally";
constexpr std::string_view kHeldByStagedRebase = "a staged rebase holds the frozen sync job";
constexpr std::string_view kSentDuringPreparation = "frozen sync job was sent for publication during rebase preparation";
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
  // A value outside the enum is written as in doubt, the state from which nobody concludes that
  // the prefix is unpublished.
  return "in_doubt";
}

// The branch's own record of `prefix`, or null.
const PublicationAttempts* own_record(const LocalBranch& branch, const values::Digest& prefix) {
  // The record counts only if both the frozen prefix and the record carry this identifier, so a
  // record left from another prefix is not mistaken for it. Callers read null as "no knowledge":
  // the prefix may be published, and nothing is written for it.
  if (!branch.frozen_prefix || branch.frozen_prefix->identifier != prefix) return nullptr;
  if (!branch.publication_attempts || branch.publication_attempts->prefix != prefix) return nullptr;
  return &*branch.publication_attempts;
}

// One ordinary write of `next` as the record.
base::Result<> write_record(LocalBranch& branch, const PublicationAttempts& next) {
  QV_ASSIGN_OR_RETURN(storage::LocalOperation put, publication_attempts_put(next));
  std::vector<storage::LocalOperation> operations;
  operations.push_back(std::move(put));
  // The copy in memory changes only after the write succeeded, so a failure leaves the earlier
  // record in force.
  QV_TRY(branch_commit_operation(branch, std::move(operations),
                                 "publication attempt receipt has no visible marker"));
  branch.publication_attempts = next;
  return {};
}

// A call of `prefix` may begin, or send a head swap: the branch still holds that
// frozen prefix, and no staged rebase has decided its commits' fate from the record.
base::Result<> check_publishable(const LocalBranch& branch, const values::Digest& prefix) {
  // Both the begin and each swap run these checks, because a rebase may be staged or the prefix
  // dropped between the two.
  QV_TRY(branch_check_open(branch));
  if (!branch.frozen_prefix || branch.frozen_prefix->identifier != prefix) {
    return base::fail(base::ErrorKind::ContractViolation, std::string(kNoLongerFrozen));
  }
  if (branch.rebase_state) return base::fail(base::ErrorKind::ContractViolation, std::string(kHeldByStagedRebase));
  return {};
}

}  // namespace

base::Bytes publication_attempts_encode(const PublicationAttempts& attempts) {
  WireValue::Object object;
  // The clamp comes before the cast because the field is unsigned: a count of 2^63 would not fit
  // the signed wire integer and is written as 2^63 - 1.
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
  // as_integer gives null for a value that is not an integer, so a wrong type and a wrong number
  // get the same refusal.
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
  // Marking a swap raises the count and leaves the unsent state in one write, so an unsent record
  // with a count contradicts itself. The reverse is not refused: the other two states may carry a
  // count of 0.
  if (attempts.state == PublicationAttemptState::Unsent && attempts.attempts != 0) {
    return refuse("unsent publication attempts count uploads");
  }
  return attempts;
}

base::Result<storage::LocalOperation> publication_attempts_put(const PublicationAttempts& attempts) {
  // The name is fixed, so a put replaces the earlier record and storage holds one at a time.
  QV_ASSIGN_OR_RETURN(auto name, branch_fixed_name(kPublicationAttemptsName));
  return storage::LocalOperation::put(std::move(name), publication_attempts_encode(attempts));
}

base::Result<storage::LocalOperation> publication_attempts_erase() {
  QV_ASSIGN_OR_RETURN(auto name, branch_fixed_name(kPublicationAttemptsName));
  return storage::LocalOperation::erase(std::move(name));
}

FrozenPublicationKnowledge branch_frozen_publication_knowledge(const LocalBranch& branch) {
  // Without a frozen prefix there is nothing whose publication could be in doubt. With one, a
  // missing record lands on the cautious answer, the same as in doubt.
  if (!branch.frozen_prefix) return FrozenPublicationKnowledge::KnownUnpublished;
  const PublicationAttempts* record = own_record(branch, branch.frozen_prefix->identifier);
  if (record == nullptr || record->state == PublicationAttemptState::InDoubt) {
    return FrozenPublicationKnowledge::MayBePublished;
  }
  return FrozenPublicationKnowledge::KnownUnpublished;
}

base::Result<PublicationCall> branch_begin_publication_call(LocalBranch& branch, const values::Digest& prefix) {
  QV_TRY(check_publishable(branch, prefix));
  // The alone flag must be computed before the increment below, or the call would count itself and
  // no call could ever settle the record. A refused begin returns above and leaves the running
  // count untouched.
  PublicationCall call{prefix, branch.publication_calls_running == 0, 0, 0};
  if (const PublicationAttempts* record = own_record(branch, prefix)) call.attempts_at_begin = record->attempts;
  ++branch.publication_calls_running;
  return call;
}

base::Result<> branch_record_publication_swap(LocalBranch& branch, const PublicationCall& call) {
  QV_TRY(check_publishable(branch, call.prefix));
  if (const PublicationAttempts* record = own_record(branch, call.prefix)) {
    // Each swap adds one and forces the doubt back, even after a settled call: unsent with 0
    // becomes in doubt with 1, and not published with 1 becomes in doubt with 2. If the write
    // fails, the counters below stay as they were.
    PublicationAttempts next = *record;
    next.attempts = std::min(next.attempts + 1, kMaxAttempts);
    next.state = PublicationAttemptState::InDoubt;
    QV_TRY(write_record(branch, next));
  }
  // A prefix without a record of its own stays in doubt as it is.
  if (call.swaps_marked == 0) ++branch.publication_swaps_running;
  // This total rises with every swap, while publication_swaps_running rises only on a call's first
  // one and so counts calls. That depends on the caller raising call.swaps_marked after each
  // success, since the call is const here.
  ++branch.publication_swaps_marked;
  return {};
}

base::Result<bool> branch_end_publication_call(LocalBranch& branch, const PublicationCall& call, bool unmoved) {
  QV_TRY(branch_check_open(branch));
  // The counters drop before the outcome is looked at, so a failed call stops counting too. The
  // tests against zero keep the unsigned values from wrapping.
  if (branch.publication_calls_running > 0) --branch.publication_calls_running;
  if (call.swaps_marked > 0 && branch.publication_swaps_running > 0) --branch.publication_swaps_running;
  if (!unmoved || call.swaps_marked == 0 || !call.alone || branch.publication_calls_running > 0) return false;
  // The count shows whether other calls swapped meanwhile. If the call began at 3 and marked 2
  // swaps, the record must read 5; a 6 means a foreign swap, and the doubt stays.
  const PublicationAttempts* record = own_record(branch, call.prefix);
  if (record == nullptr || record->state != PublicationAttemptState::InDoubt) return false;
  // Another call's swap raised the count too: it may have moved the head.
  if (record->attempts != std::min(call.attempts_at_begin + call.swaps_marked, kMaxAttempts)) return false;
  // Only the state changes. The count is kept, so later calls go on from it.
  PublicationAttempts next = *record;
  next.state = PublicationAttemptState::NotPublished;
  QV_TRY(write_record(branch, next));
  return true;
}

std::uint64_t branch_publication_swaps_marked(const LocalBranch& branch) { return branch.publication_swaps_marked; }

base::Result<> branch_check_publication_quiet(const LocalBranch& branch, std::uint64_t swaps_marked_seen) {
  if (!branch.frozen_prefix) return {};
  // Both tests are needed. If 4 was seen and the total is still 4, a call that marked its swap
  // earlier may yet be running; if the total is 5 and none is running, a swap was marked and its
  // call ended in between.
  if (branch.publication_swaps_marked != swaps_marked_seen || branch.publication_swaps_running > 0) {
    return base::fail(base::ErrorKind::ContractViolation, std::string(kSentDuringPreparation));
  }
  return {};
}

}  // namespace quorvel::branch
