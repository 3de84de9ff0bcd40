// Commit group identifiers and the replay write and prepare gates.
#include "branch/replay_gates.h"

#include <string>

#include "base/bytes.h"
#include "branch/branch_names.h"
#include "values/crypto.h"

namespace quorvel::branch {

namespace {

using base::ErrorKind;

// True only when a rebase state exists and has reached the Replaying phase. With no rebase, or one
// in another phase such as Staged, both gates below pass without looking at the queue, and group
// identifiers keep their plain form.
bool replaying(const std::optional<RebaseState>& rebase_state) {
  return rebase_state && rebase_state->phase == values::RebasePhase::Replaying;
}

// An active replay with an empty queue contradicts the branch's own state, so it is an Integrity
// error, while the gates report a wrong recipe as ContractViolation. On success the pointer is not
// null and still refers to the recipe the view was taken from.
base::Result<const values::Recipe*> replay_queue_head(const ReplayQueueView& queue) {
  if (queue.length == 0 || queue.head == nullptr) {
    return base::fail(ErrorKind::Integrity, "active replay has no queued transaction");
  }
  return queue.head;
}

// The given recipe stops somewhere inside the head recipe and agrees with it so far.
bool is_checked_prefix(const values::Recipe& given, const values::Recipe& head,
                       std::string_view transaction_id) {
  // Both recipes are tested against the caller's identifier, so a recipe submitted under another
  // transaction's ID is turned away even if its statements match.
  if (head.transaction_id() != transaction_id || given.transaction_id() != transaction_id) {
    return false;
  }
  const auto& statements = given.statements();
  // Equal lengths pass, so the complete head recipe counts as a prefix of itself. This check also
  // keeps the loop's index inside the head's statements.
  if (statements.size() > head.statements().size()) return false;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (statements[i] != head.statements()[i]) return false;  // SQL text and bindings
  }
  if (given.context() != head.context()) return false;
  const auto& outcomes = given.outcomes();
  const auto& head_outcomes = head.outcomes();
  // Outcomes must be present on both sides or absent on both; when both lack them, matching
  // statements and context are enough.
  if (outcomes.has_value() != head_outcomes.has_value()) return false;
  if (!outcomes) return true;
  // The last given statement's predicate may still differ: its outcome is the one
  // being prepared.
  const std::size_t compared = statements.empty() ? 0 : statements.size() - 1;
  // With three given statements, compared is 2: both lists need at least two outcomes, indexes 0
  // and 1 must match, and index 2 is left open.
  if (outcomes->size() < compared || head_outcomes->size() < compared) return false;
  for (std::size_t i = 0; i < compared; ++i) {
    if ((*outcomes)[i] != (*head_outcomes)[i]) return false;
  }
  return true;
}

}  // namespace

ReplayQueueView replay_queue_view(const LocalBranch& branch) {
  ReplayQueueView view;
  view.length = branch.replay_queue.size();
  // The view borrows the queue's front element, so take a new one after the queue changes.
  if (!branch.replay_queue.empty()) view.head = &branch.replay_queue.front().recipe;
  return view;
}

base::Result<values::GroupId> branch_commit_group_id(const std::optional<RebaseState>& rebase_state,
                                                     std::string_view prefix,
                                                     std::string_view transaction_id) {
  std::string id;
  if (!replaying(rebase_state)) {
    id.reserve(prefix.size() + 1 + transaction_id.size());
    id.append(prefix).append(":").append(transaction_id);
  } else {
    base::Bytes input;
    const std::string_view identifier = rebase_state->identifier.text();
    input.reserve(prefix.size() + identifier.size() + transaction_id.size() + 2);
    input.insert(input.end(), prefix.begin(), prefix.end());
    // The zero byte keeps the field boundaries in the hash: prefix "ab" with identifier "c" and
    // prefix "a" with identifier "bc" would otherwise feed it the same bytes.
    input.push_back(0);
    input.insert(input.end(), identifier.begin(), identifier.end());
    input.push_back(0);
    input.insert(input.end(), transaction_id.begin(), transaction_id.end());
    id.append(kReplayCommitGroupPrefix).append(prefix).append(":");
    id += base::hex_lower(values::sha256(input));
  }
  auto group = values::parse_group_id(std::move(id));
  if (!group) return base::fail(ErrorKind::InternalFailure, std::string(kGroupIdNotPortable));
  return std::move(*group);
}

base::Result<> check_replay_write_gate(const std::optional<RebaseState>& rebase_state,
                                       const ReplayQueueView& queue,
                                       std::string_view transaction_id,
                                       const values::Recipe& recipe) {
  if (!replaying(rebase_state)) return {};
  QV_ASSIGN_OR_RETURN(const values::Recipe* head, replay_queue_head(queue));
  // The whole recipe is compared here, so a partial one that the prepare gate accepts cannot be
  // written.
  if (head->transaction_id() != transaction_id || *head != recipe) {
    return base::fail(ErrorKind::ContractViolation,
                      "only the next durable replay recipe may write");
  }
  return {};
}

base::Result<> check_replay_prepare_gate(const std::optional<RebaseState>& rebase_state,
                                         const ReplayQueueView& queue,
                                         std::string_view transaction_id,
                                         const values::Recipe& recipe) {
  if (!replaying(rebase_state)) return {};
  QV_ASSIGN_OR_RETURN(const values::Recipe* head, replay_queue_head(queue));
  // If the head has three statements, a recipe with its first two, and otherwise in agreement,
  // passes here but fails the write gate.
  if (!is_checked_prefix(recipe, *head, transaction_id)) {
    return base::fail(ErrorKind::ContractViolation,
                      "only the next checked replay prefix may prepare");
  }
  return {};
}

}  // namespace quorvel::branch
