// The replay runner; see replay_runner.h.
#include "owner/replay_runner.h"

#include <array>
#include <string_view>
#include <utility>
#include <variant>

#include "sqlite/replay_outcome_text.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;

bool replaying(const branch::RebaseState& state) { return state.phase == values::RebasePhase::Replaying; }

bool is_word_break(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_space(char c) { return is_word_break(c) || c == '\v'; }

// Folds ASCII letters only and ignores the locale; other bytes pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded, so `lower_word` must already be in lower case or it can never match.
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (lower(text[i]) != lower_word[i]) return false;
  return true;
}

// The pragmas of the engine profiles: a new base already carries their effect.
constexpr std::array<std::string_view, 6> kProfilePragmas = {"journal_mode", "locking_mode", "mmap_size",
                                                            "page_size",    "synchronous",  "wal_autocheckpoint"};

bool statement_is_profile_pragma(std::string_view sql) {
  std::size_t end = 0;
  while (end < sql.size() && !is_word_break(sql[end])) ++end;
  if (end == 0 || !equals_ignoring_case(sql.substr(0, end), "pragma")) return false;
  std::string_view rest = sql.substr(end);
  // The value is cut off before the search for a dot, so a dot inside the value is not mistaken
  // for a schema separator.
  const std::size_t stop = rest.find_first_of("=(");
  if (stop != std::string_view::npos) rest = rest.substr(0, stop);
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
  if (const std::size_t dot = rest.find('.'); dot != std::string_view::npos) rest = rest.substr(dot + 1);
  if (rest.empty()) return false;
  for (std::string_view name : kProfilePragmas)
    if (equals_ignoring_case(rest, name)) return true;
  return false;
}

base::RuntimeError integrity(std::string_view message) {
  return base::make_error(ErrorKind::Integrity, std::string(message));
}

// What a failed recipe means for the run.
enum class FailureClass { stop, quarantine, ask_outbox };

// The environmental test comes before the mismatch test, so such an error stops the run whichever
// of the two kinds it has. Other SQLite errors cannot be judged from the error alone, because the
// commit may exist despite them.
FailureClass classify(const base::RuntimeError& error) {
  if (error.kind != ErrorKind::Sqlite && error.kind != ErrorKind::ReplayMismatch) return FailureClass::stop;
  if (sqlite::is_environmental_sqlite_error(error)) return FailureClass::stop;
  if (error.kind == ErrorKind::ReplayMismatch) return FailureClass::quarantine;
  return FailureClass::ask_outbox;
}

// The error fields a quarantine record keeps of a failed replay.
struct QuarantineReason {
  std::optional<std::int32_t> code;
  std::string name;
  std::string message;
};

// The code stays empty unless the error carries SQLite detail; name and message are filled for
// every kind.
QuarantineReason reason_of(const base::RuntimeError& error) {
  QuarantineReason reason{std::nullopt, std::string(base::error_kind_name(error.kind)), error.message};
  if (const auto* detail = std::get_if<base::SqliteDetail>(&error.detail)) reason.code = detail->extended_code;
  return reason;
}

class Run {
 public:
  Run(ReplayHost& host, ReplayProgress& out) : host_(host), out_(out) {}

  // One pass: retires the head, or answers the finished run (true) or a stop.
  base::Result<bool> pass(const values::Digest& remote_revision) {
    // State and head are read afresh on each pass because the previous pass changed the queue.
    // Both absent means finished; one without the other is inconsistent and stops the run.
    QV_ASSIGN_OR_RETURN(std::optional<branch::RebaseState> state, host_.read_replay_rebase_state());
    QV_ASSIGN_OR_RETURN(std::optional<branch::ReplayEntry> head, host_.peek_replay_queue_head());
    if (!head && !state) return true;
    if (!head) return base::fail(integrity("active replay has no queued transaction"));
    if (!state) return base::fail(integrity("replay queue has no active rebase"));
    if (!replaying(*state) || state->remote_revision != remote_revision)
      return base::fail(integrity("durable replay identity changed while running"));
    const std::string& transaction_id = head->recipe.transaction_id();
    if (!values::parse_transaction_id(transaction_id))
      return base::fail(integrity("replay transaction ID is invalid"));

    // An earlier run may have stopped after the commit became durable but before the head was
    // retired. Running the recipe again would then apply the transaction twice.
    QV_ASSIGN_OR_RETURN(const bool committed, host_.outbox_contains_transaction(transaction_id));
    if (committed) return complete(transaction_id, host_.complete_replay_with_commit());
    // Decided before the idle check because this path never uses the connection.
    if (replay_recipe_settings_only_pragmas(head->recipe))
      return complete(transaction_id, host_.complete_replay_without_commit());

    // Nothing may be quarantined while a transaction is open on the connection, so
    // a connection that is not idle stops the run before the recipe touches it.
    QV_ASSIGN_OR_RETURN(const bool idle, host_.replay_connection_idle());
    if (!idle) return base::fail(integrity(kReplayConnectionNotIdle));

    base::Result<bool> replayed = host_.replay_recipe_on_connection(*head);
    QuarantineReason reason;
    if (!replayed) {
      const base::RuntimeError& error = replayed.error();
      switch (classify(error)) {
        // The head is neither completed nor quarantined here, so the next run meets the same
        // transaction first.
        case FailureClass::stop: return base::fail(std::move(replayed).error());
        case FailureClass::quarantine: return quarantine(reason_of(error));
        // The reason is only kept for now; it is dropped if the outbox turns out to hold the
        // commit.
        case FailureClass::ask_outbox: reason = reason_of(error); break;
      }
    } else if (*replayed) {
      reason = {std::nullopt, "ReplayIncompleteTransaction", "recipe completed without closing its transaction"};
    } else {
      reason = {std::nullopt, "ReplayNoWrite", "recipe completed without producing a local commit"};
    }
    // The transaction may have become durable before its failure was seen.
    QV_ASSIGN_OR_RETURN(const bool produced, host_.outbox_contains_transaction(transaction_id));
    if (produced) return complete(transaction_id, host_.complete_replay_with_commit());
    // Idempotent schema statements whose objects the base already holds as they
    // define them write nothing, and that is their recorded outcome.
    if (replayed && !*replayed) {
      // Reached only when the recipe ended without an error and without an open transaction. A
      // failed or rolled-back recipe goes straight to quarantine.
      QV_ASSIGN_OR_RETURN(const bool in_place, host_.replay_schema_already_present(*head));
      if (in_place) return complete(transaction_id, host_.complete_replay_without_commit());
    }
    return quarantine(std::move(reason));
  }

 private:
  // The host's completion call is evaluated as the argument, so the head is already retired when
  // this body compares the IDs. A mismatch therefore stops the run without listing the ID as
  // replayed. False tells the loop to go on.
  base::Result<bool> complete(const std::string& head_id, base::Result<values::TransactionId> completed) {
    if (!completed) return base::fail(std::move(completed).error());
    if (completed->text() != head_id) return base::fail(integrity("replay completion removed another transaction"));
    out_.replayed_transaction_ids.push_back(head_id);
    return false;
  }

  // The record is listed only after the host has stored it, and the run then continues with the
  // next head.
  base::Result<bool> quarantine(QuarantineReason reason) {
    QV_ASSIGN_OR_RETURN(branch::QuarantineRecord record,
                        host_.quarantine_replay_head(reason.code, std::move(reason.name), std::move(reason.message)));
    out_.quarantined.push_back(std::move(record));
    return false;
  }

  ReplayHost& host_;
  ReplayProgress& out_;
};

}  // namespace

ReplayProgress run_replay_queue(ReplayHost& host) {
  ReplayProgress out;
  base::Result<std::optional<branch::RebaseState>> start = host.read_replay_rebase_state();
  if (!start) {
    out.stop = std::move(start).error();
    return out;
  }
  if (!*start || !replaying(**start)) {
    out.stop = base::make_error(ErrorKind::ContractViolation, "no durable replay is active");
    return out;
  }
  // Pins the revision for the whole run: each pass compares the fresh state with it and stops if
  // they differ.
  out.remote_revision = (*start)->remote_revision;

  Run run(host, out);
  // With A replaying cleanly and B mismatching, pass one completes A, pass two quarantines B, and
  // pass three finds neither head nor state and ends. This needs the host to clear the rebase
  // state along with the last entry.
  for (;;) {
    base::Result<bool> finished = run.pass(*out.remote_revision);
    if (!finished) {
      out.stop = std::move(finished).error();
      return out;
    }
    if (*finished) return out;
  }
}

// A stop wins over partial results: the lists of completed and quarantined transactions are
// dropped, so a caller that needs them must use run_replay_queue directly.
base::Result<ReplayReport> replay_report(ReplayProgress progress,
                                         std::vector<values::TransactionId> published_transaction_ids,
                                         bool connections_reset) {
  if (progress.stop) return base::fail(std::move(*progress.stop));
  if (!progress.remote_revision)
    return base::fail(ErrorKind::InternalFailure, "finished replay has no remote revision");
  // Initialised by position, so it must follow the field order of ReplayReport; swapping two of
  // the string lists would still compile. The first empty list is filled below.
  ReplayReport report{{},
                      std::move(progress.replayed_transaction_ids),
                      std::move(progress.quarantined),
                      {},
                      std::move(*progress.remote_revision),
                      connections_reset};
  for (values::TransactionId& id : published_transaction_ids)
    report.published_transaction_ids.push_back(std::move(id).release());
  return report;
}

base::Result<ReplayReport> run_durable_replay(ReplayHost& host,
                                              std::vector<values::TransactionId> published_transaction_ids,
                                              bool connections_reset) {
  return replay_report(run_replay_queue(host), std::move(published_transaction_ids), connections_reset);
}

bool replay_recipe_settings_only_pragmas(const values::Recipe& recipe) {
  if (recipe.outcomes()) return false;
  for (const values::RecipeStatement& statement : recipe.statements())
    if (!statement_is_profile_pragma(statement.sql)) return false;
  return true;
}

}  // namespace quorvel::owner
