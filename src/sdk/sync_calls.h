// The SDK's sync and rebase calls: preparing a sync, exchanging it with the bucket,
// applying a published outcome, preparing, recovering and applying a rebase, and
// clearing quarantine records; and the two composite steps the synchronisation and
// conflict-resolution rules build on, sync_once and resync.
//
// Tokens: a prepared sync, a sync outcome and a prepared rebase each live in one
// move-only value that owns its runtime token and gives it back quietly when the
// value ends, unless it was given back before. Applying an outcome or a rebase does
// not consume its token.
//
// Every refusal the SDK makes (closed handles, released or foreign tokens, answers
// it does not accept) is a RuntimeCallError with code 18, made before any runtime
// call where the refusal concerns an argument. When two failures meet in one
// composite step, the earlier operation's error is reported.
//
// Threads: the calls block the calling thread for the whole runtime call (the
// exchange runs the runtime's transfers meanwhile); the owning Database's operation
// lock keeps its other operations out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/runtime_abi.h"
#include "sdk/decode_rebase_details.h"
#include "sdk/runtime_client.h"
#include "sdk/session_calls.h"

namespace quorvel::sdk {

// A frozen prefix of the outbox handed out for publication. No token: nothing to
// publish.
class PreparedSync {
 public:
  PreparedSync(std::uint64_t token, std::uint64_t session) : token_(token), session_(session) {}
  PreparedSync(PreparedSync&& other) noexcept;
  PreparedSync& operator=(PreparedSync&& other) noexcept;
  PreparedSync(const PreparedSync&) = delete;
  PreparedSync& operator=(const PreparedSync&) = delete;
  ~PreparedSync() { release_prepared_sync_quietly(token_); }

  bool has_work() const { return token_ != 0; }
  std::uint64_t token() const { return token_; }
  std::uint64_t session() const { return session_; }
  // Gives the token back with quorvel_runtime_prepared_release_v1, checked; the
  // token is forgotten when that succeeded and kept for a later quiet release
  // otherwise. Nothing without a token.
  RuntimeCallResult<void> release();

 private:
  std::uint64_t token_;
  std::uint64_t session_;
};

enum class SyncOutcomeKind : std::uint8_t { Published = 1, Conflict = 2 };

// The outcome of one exchange with the bucket.
class SyncOutcome {
 public:
  SyncOutcome(SyncOutcomeKind kind, std::optional<Revision> published_revision,
              std::optional<Revision> third_revision, std::string details, std::uint64_t token,
              std::uint64_t session);
  SyncOutcome(SyncOutcome&& other) noexcept;
  SyncOutcome& operator=(SyncOutcome&& other) noexcept;
  SyncOutcome(const SyncOutcome&) = delete;
  SyncOutcome& operator=(const SyncOutcome&) = delete;
  ~SyncOutcome() { release_sync_outcome_quietly(token_); }

  SyncOutcomeKind kind() const { return kind_; }
  // The revision the publication made (Published only).
  const std::optional<Revision>& published_revision() const { return published_revision_; }
  // The head the publication found instead, when the record names one.
  const std::optional<Revision>& third_revision() const { return third_revision_; }
  // The runtime's details text (invalid UTF-8 replaced by U+FFFD).
  const std::string& details() const { return details_; }
  std::uint64_t token() const { return token_; }
  // The session of the prepared sync the outcome came from.
  std::uint64_t session() const { return session_; }

 private:
  SyncOutcomeKind kind_;
  std::optional<Revision> published_revision_;
  std::optional<Revision> third_revision_;
  std::string details_;
  std::uint64_t token_;
  std::uint64_t session_;
};

// A rebase staged for application.
class PreparedRebase {
 public:
  PreparedRebase(std::uint64_t token, std::uint64_t session) : token_(token), session_(session) {}
  PreparedRebase(PreparedRebase&& other) noexcept;
  PreparedRebase& operator=(PreparedRebase&& other) noexcept;
  PreparedRebase(const PreparedRebase&) = delete;
  PreparedRebase& operator=(const PreparedRebase&) = delete;
  ~PreparedRebase() { release_prepared_rebase_quietly(token_); }

  std::uint64_t token() const { return token_; }
  std::uint64_t session() const { return session_; }
  // Gives the token back with quorvel_runtime_rebase_release_v1, checked; as
  // PreparedSync::release.
  RuntimeCallResult<void> release();

 private:
  std::uint64_t token_;
  std::uint64_t session_;
};

// Reads a SyncOutcomeV1 the exchange wrote for a prepared sync of `session`: takes
// the details buffer first, then refuses a token of 0 or a kind other than 1 and 2
// ("quorvel Runtime returned an invalid sync outcome"), giving the token back in
// the second case. Exposed for tests.
RuntimeCallResult<SyncOutcome> read_sync_outcome_record(const SyncOutcomeV1& record, std::uint64_t session);

RuntimeCallResult<PreparedSync> prepare_sync(SessionHolder& session);
RuntimeCallResult<void> ensure_exchange_current(const ExchangeHolder& exchange);
// "prepared sync is released" for a prepared sync without a token.
RuntimeCallResult<SyncOutcome> exchange_with_uploads(const ExchangeHolder& exchange, const PreparedSync& prepared);
// "sync outcome belongs to another engine", "sync outcome is released", "quorvel
// Runtime returned an invalid applied flag"; wakes the driver after the application.
RuntimeCallResult<void> apply_sync_outcome(SessionHolder& session, const SyncOutcome& outcome);

// One synchronisation pass: prepares a sync; with nothing to publish asks the
// exchange to bring its view of the bucket up to date and answers nullopt;
// otherwise exchanges the prepared sync, applies a published outcome and answers
// the outcome (a conflict is answered unapplied). The prepared token is given back
// after the exchange; a failed release does not fail the pass (the outcome is
// applied all the same) and is tried once more, quietly, at the end.
RuntimeCallResult<std::optional<SyncOutcome>> sync_once(SessionHolder& session, const ExchangeHolder& exchange);

// "quorvel Runtime returned a zero prepared-rebase token".
RuntimeCallResult<PreparedRebase> prepare_resync(SessionHolder& session, const ExchangeHolder& exchange);
// nullopt when the branch kept no prepared rebase.
RuntimeCallResult<std::optional<PreparedRebase>> recover_prepared_rebase(SessionHolder& session);
// "prepared rebase belongs to another engine", "prepared rebase is released"; the
// details are decoded and the driver is woken.
RuntimeCallResult<RebaseDetails> apply_prepared_rebase(SessionHolder& session, const PreparedRebase& rebase);
// Prepares a resync, applies it and gives the token back: the apply's failure
// first, else the release's, else the details.
RuntimeCallResult<RebaseDetails> resync(SessionHolder& session, const ExchangeHolder& exchange);

// Removes the session's quarantine records; their number.
RuntimeCallResult<std::uint64_t> clear_quarantines(SessionHolder& session);

// The quarantined transactions no result has named yet, in quarantine order; they
// count as named once this returns.
RuntimeCallResult<std::vector<std::string>> take_unnamed_quarantines(SessionHolder& session);
// Appends to a result's `quarantined` list those transactions take_unnamed_quarantines
// gives that it does not list already. A failed call leaves them to a later result
// (the runtime names them only once it answered) and fails nothing: the step the
// result reports has happened.
void name_unnamed_quarantines(SessionHolder& session, std::vector<std::string>& quarantined);

}  // namespace quorvel::sdk
