#include "rebase/rebase_preparation.h"

#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/out_of_memory.h"
#include "capture/transaction_ids.h"
#include "exchange/cleaning_tenure.h"
#include "exchange/history_resolution.h"
#include "exchange/object_authentication.h"
#include "exchange/retained_reads.h"
#include "rebase/contract_error.h"
#include "rebase/head_lineage.h"
#include "rebase/rebase_staging.h"
#include "rebase/rebase_target_reads.h"
#include "session/remote_reader_template.h"
#include "values/parallel_runs.h"
#include "values/revision_recipe_texts.h"
#include "values/wire_error.h"

namespace quorvel::rebase {
namespace {

constexpr std::string_view kAnotherRemoteWinner = "another remote winner is already staged";

// The retained history with its head, or nothing when the bucket has none. A head
// in its cleaning tenure defers every preparation while it is young; an old one is
// taken over (exchange::meet_cleaning_head) and the history resolved again.
base::Result<exchange::RetainedHistoryRef> retained_history_with_head(exchange::RemoteReader& remote) {
  for (int round = 0;; ++round) {
    QV_ASSIGN_OR_RETURN(exchange::ResolvedHistory resolved, exchange::resolve_retained_history(remote));
    if (!resolved.history) return exchange::RetainedHistoryRef();
    const exchange::CellObservation& cells = resolved.history->observation();
    if (cells.head->state != values::HeadState::Cleaning) return std::move(resolved.history);
    if (round > 0) {
      return base::fail(base::ErrorKind::SyncDeferred,
                        exchange::cleaning_tenure_message(exchange::cleaning_tenure_settings().takeover_nanos));
    }
    QV_TRY(exchange::meet_cleaning_head(remote.bucket_handle(), *cells.head_bytes, *cells.head));
  }
}

// A reader of the template for the preparation. The preparation takes only each
// remote recipe's transaction ID and digest (decode_remote_recipes), both from the
// recipe's text, so the revisions it authenticates are checked in full but keep
// their records instead of building every recipe (the same verdicts either way).
base::Result<exchange::RemoteReader> preparation_reader(const session::RemoteReaderTemplate& remote_template) {
  QV_ASSIGN_OR_RETURN(exchange::RemoteReader remote, session::remote_reader_from_template(remote_template));
  remote.set_recipe_reading(exchange::RecipeReading::OnDemand);
  return remote;
}

const values::Head& head_of(const exchange::RetainedHistory& history) { return *history.observation().head; }

// The digests of every retained revision, head to floor.
std::set<values::Digest> retained_digests(const exchange::RetainedHistory& history) {
  std::set<values::Digest> digests;
  for (const exchange::RetainedRevisionRef& revision : history.revisions()) digests.insert(revision->digest);
  return digests;
}

// The remote recipes a move onto the head must add for the branch's frozen prefix.
// A prefix known unpublished (no upload of it ever moved the head) adds nothing: its
// commits replay. One whose upload may have moved the head before the writer
// applied the outcome is told from the head's lineage (head_lineage.h):
// - its revision retained: nothing to add, its recipes are among the retained ones
//   and already mark its transactions remote;
// - its revision in the lineage but collected: its commits are added as remote;
// - its base in the lineage, or no base and the lineage reaching genesis: a
//   publication would be the base's child there, so it was not published and its
//   commits replay;
// - otherwise history_retired, since replaying could publish the transactions twice
//   and dropping them could lose them. Nothing is written, and retention only moves
//   forward, so the refusal stays for this prefix.
base::Result<std::vector<branch::RemoteRecipe>> frozen_publication_recipes(const branch::FrozenPublication& frozen,
                                                                           const HeadLineage& lineage,
                                                                           const std::set<values::Digest>& retained) {
  if (frozen.known_unpublished || retained.contains(frozen.revision)) return std::vector<branch::RemoteRecipe>();
  switch (frozen_publication_verdict(lineage, frozen)) {
    case FrozenVerdict::Published:
      return frozen.recipes;
    case FrozenVerdict::Unpublished:
      return std::vector<branch::RemoteRecipe>();
    case FrozenVerdict::Unknowable:
      break;
  }
  return unknowable_publication_error();
}

// The branch may follow the head only when the head descends from its base.
base::Result<> require_descent(exchange::RemoteReader& remote, const HeadLineage& lineage,
                               const values::Digest& base, const std::vector<values::Digest>& known_ancestors,
                               const values::Digest& head) {
  QV_ASSIGN_OR_RETURN(const Descent descent, head_descent_from(remote, lineage, base, known_ancestors));
  switch (descent) {
    case Descent::Descended:
      return {};
    case Descent::NotDescended:
      return not_descended_error(base, head);
    case Descent::Undecided:
      break;
  }
  return undecided_descent_error(base, head);
}

// The recipes of every retained revision, floor first, preceded by `frozen`'s
// recipes (a collected frozen publication precedes every retained revision).
base::Result<std::vector<branch::RemoteRecipe>> retained_recipes_after(
    const session::RemoteReaderTemplate& remote_template, const exchange::RetainedHistory& history,
    std::vector<branch::RemoteRecipe> frozen) {
  const std::vector<exchange::RetainedRevisionRef> oldest_first(history.revisions().rbegin(),
                                                                history.revisions().rend());
  QV_ASSIGN_OR_RETURN(std::vector<branch::RemoteRecipe> retained, decode_remote_recipes(remote_template, oldest_first));
  frozen.insert(frozen.end(), std::make_move_iterator(retained.begin()), std::make_move_iterator(retained.end()));
  return frozen;
}

base::Result<values::TransactionId> fresh_attempt_nonce() {
  QV_ASSIGN_OR_RETURN(std::string text, capture::generate_transaction_id());
  return values::validation_to_runtime(values::parse_transaction_id(std::move(text)),
                                       base::ErrorKind::InternalFailure);
}

// A staged state met again: verified, then `same` decides whether it is this very
// preparation's.
template <class Same>
base::Result<PreparedRebase> staged_again(const branch::RebaseState& staged, RemoteReaderTemplateRef remote_template,
                                          Same same) {
  QV_TRY(values::wire_to_runtime(branch::verify_rebase_identifier(staged)));
  if (staged.phase != values::RebasePhase::Staged || !same(staged)) return contract(kAnotherRemoteWinner);
  return PreparedRebase{staged, std::move(remote_template), false};
}

// The identity inputs of a new state but its nonce.
struct StateInputs {
  values::RebaseKind kind;
  std::optional<values::Digest> sync_identifier;
  std::optional<values::Digest> previous_base;
  values::Digest remote_revision;
  std::uint64_t remote_epoch;
  std::vector<values::Digest> remote_piece_digests;
  std::vector<branch::RemoteRecipe> remote_recipes;
};

// The new state with a fresh nonce.
base::Result<branch::RebaseState> new_state(StateInputs inputs) {
  QV_ASSIGN_OR_RETURN(values::TransactionId nonce, fresh_attempt_nonce());
  return values::wire_to_runtime(branch::new_rebase_state(branch::RebaseInputs{
      inputs.kind, std::move(inputs.sync_identifier), std::move(inputs.previous_base),
      std::move(inputs.remote_revision), inputs.remote_epoch, std::move(inputs.remote_piece_digests),
      std::move(inputs.remote_recipes), std::move(nonce)}));
}

}  // namespace

base::Result<std::vector<branch::RemoteRecipe>> decode_remote_recipes(
    const session::RemoteReaderTemplate& remote_template, const std::vector<exchange::RetainedRevisionRef>& revisions) {
  // Each remote recipe is its transaction ID and the digest of its encoding. Where a
  // revision still holds its recipes as canonical texts (a record read without
  // building them, or a sealed list, opened and checked in place) the digest is taken
  // from the text itself, which is the recipe's encoding; only recipes built already
  // are encoded again. Every revision is checked first, in order, as the building
  // reader would have checked it.
  struct Source {
    const std::string* transaction_id;
    const values::Recipe* recipe;  // null for a text
    base::ByteView text;
  };
  exchange::RetainedHistoryCache& cache = *remote_template.history_cache;
  std::vector<exchange::DecodedRecipes> built_lists;
  std::vector<std::shared_ptr<const values::RecipeTexts>> text_lists;
  std::vector<Source> all;
  for (const exchange::RetainedRevisionRef& revision : revisions) {
    if (revision == nullptr) {
      return base::fail(base::ErrorKind::ContractViolation, "decoded recipes need a retained revision");
    }
    // Opening sealed recipes needs OpenSSL's cipher context: without memory for it,
    // out of memory.
    QV_ASSIGN_OR_RETURN(std::shared_ptr<const values::RecipeTexts> texts,
                        base::out_of_memory_as_error([&]() -> base::Result<std::shared_ptr<const values::RecipeTexts>> {
                          return values::wire_to_runtime(values::check_revision_recipe_texts(
                              revision->revision, exchange::key_view(cache.key())));
                        }));
    if (texts) {
      // The texts carry the revision's transaction IDs in order.
      const std::vector<std::string>& ids = revision->revision.transaction_ids();
      for (std::size_t i = 0; i < texts->elements.size(); ++i) {
        const values::JsonSpan& span = texts->elements[i];
        all.push_back(Source{&ids[i], nullptr, base::ByteView(texts->bytes).subspan(span.offset, span.size)});
      }
      text_lists.push_back(std::move(texts));
      continue;
    }
    QV_ASSIGN_OR_RETURN(exchange::DecodedRecipes decoded, cache.decoded_recipes_for(revision));
    for (const values::Recipe& recipe : *decoded) all.push_back(Source{&recipe.transaction_id(), &recipe, {}});
    built_lists.push_back(std::move(decoded));
  }
  // Each digest hashes a recipe's text (megabytes for a transaction with large
  // bindings), and a built recipe is encoded first: computed on several threads,
  // then checked in order so that the first fault reported is the one a walk in
  // order meets.
  std::vector<std::optional<values::WireResult<values::Digest>>> digests(all.size());
  values::run_parallel(all.size(), all.size() < 8 ? 1 : values::record_worker_count(), [&](std::size_t i) {
    if (all[i].recipe == nullptr) {
      digests[i].emplace(branch::remote_recipe_digest_of_text(all[i].text));
    } else {
      digests[i].emplace(branch::remote_recipe_digest(*all[i].recipe));
    }
  });
  std::vector<branch::RemoteRecipe> recipes;
  recipes.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto transaction_id = values::parse_transaction_id(*all[i].transaction_id);
    if (!transaction_id) {
      return base::fail(base::ErrorKind::Integrity,
                        "remote recipe transaction ID is invalid: " + std::string(transaction_id.error().message));
    }
    QV_ASSIGN_OR_RETURN(values::Digest digest, values::wire_to_runtime(std::move(*digests[i])));
    recipes.push_back(branch::RemoteRecipe{std::move(*transaction_id), std::move(digest)});
  }
  return recipes;
}

base::Result<PreparedRebase> prepare_rebase(RebaseRemoteReader reader, session::SyncRebaseHost& host,
                                            const branch::NotPublished& conflict,
                                            const branch::PreparedSync& prepared) {
  if (conflict.identifier != prepared.identifier() || conflict.base != prepared.base()) {
    return contract("conflict is not for the prepared sync job");
  }
  // A conflict rebase names the frozen prefix whose publication lost.
  const values::Digest& sync_identifier = prepared.binding.identifier;
  QV_ASSIGN_OR_RETURN(std::optional<branch::RebaseState> staged,
                      host.confirm_frozen_sync(sync_identifier, conflict.base));
  std::optional<values::EncryptionKey> key;
  if (prepared.encryption_key()) key = *prepared.encryption_key();
  QV_ASSIGN_OR_RETURN(RemoteReaderTemplateRef remote_template,
                      remote_reader_template_new(reader, prepared.engine_profile(), key));
  if (staged) {
    return staged_again(*staged, std::move(remote_template), [&](const branch::RebaseState& state) {
      return state.kind == values::RebaseKind::Conflict && state.sync_identifier == sync_identifier &&
             state.previous_base == conflict.base;
    });
  }

  QV_ASSIGN_OR_RETURN(exchange::RemoteReader remote, preparation_reader(*remote_template));
  QV_ASSIGN_OR_RETURN(exchange::RetainedHistoryRef history, retained_history_with_head(remote));
  if (!history) {
    if (conflict.base) return missing_head_error(*conflict.base);
    return contract("conflict resolution requires a remote head");
  }
  const values::Head head = head_of(*history);
  const std::set<values::Digest> retained = retained_digests(*history);
  const bool base_collected = conflict.base ? !retained.contains(*conflict.base)
                                            : exchange::collected_floor_parent(*history).has_value();
  std::vector<branch::RemoteRecipe> recipes;
  if (!base_collected) {
    QV_ASSIGN_OR_RETURN(std::vector<exchange::RetainedRevisionRef> revisions,
                        exchange::locate_rebase_base_and_target(*history, conflict.base, head.revision));
    QV_ASSIGN_OR_RETURN(recipes, decode_remote_recipes(*remote_template, revisions));
  } else {
    // The base left retained history: the head must descend from it as far as the
    // bucket still tells, and the frozen prefix is decided as a resync decides it;
    // every retained revision is then newer than the base.
    QV_ASSIGN_OR_RETURN(const HeadLineage lineage, read_head_lineage(remote, *history));
    QV_ASSIGN_OR_RETURN(session::RebaseContext context, host.read_rebase_context());
    if (conflict.base) {
      const std::vector<values::Digest> no_ancestors;
      const bool own_base = context.base_revision == conflict.base;
      QV_TRY(require_descent(remote, lineage, *conflict.base, own_base ? context.base_ancestors : no_ancestors,
                             head.revision));
    }
    if (!context.frozen || context.frozen->revision != prepared.identifier()) {
      return contract("prepared sync job is no longer frozen locally");
    }
    QV_ASSIGN_OR_RETURN(std::vector<branch::RemoteRecipe> frozen,
                        frozen_publication_recipes(*context.frozen, lineage, retained));
    QV_ASSIGN_OR_RETURN(recipes, retained_recipes_after(*remote_template, *history, std::move(frozen)));
  }
  QV_ASSIGN_OR_RETURN(exchange::RevisionSnapshotRef target, read_rebase_target(remote, head.revision));
  QV_TRY(host.retire_quarantines(retained));
  QV_ASSIGN_OR_RETURN(branch::RebaseState state,
                      new_state(StateInputs{values::RebaseKind::Conflict, sync_identifier, conflict.base,
                                                     head.revision, head.epoch, *target->piece_digests,
                                                     std::move(recipes)}));
  return stage_remote_rebase(reader, host, std::move(state), std::move(remote_template));
}

base::Result<PreparedRebase> prepare_resync(RebaseRemoteReader reader, session::SyncRebaseHost& host,
                                            const std::optional<values::EncryptionKey>& key) {
  QV_ASSIGN_OR_RETURN(session::RebaseContext context, host.read_rebase_context());
  QV_ASSIGN_OR_RETURN(RemoteReaderTemplateRef remote_template,
                      remote_reader_template_new(reader, context.engine_profile, key));
  if (context.staged) {
    return staged_again(*context.staged, std::move(remote_template), [&](const branch::RebaseState& state) {
      return state.kind == values::RebaseKind::Resync && state.previous_base == context.base_revision;
    });
  }

  QV_ASSIGN_OR_RETURN(exchange::RemoteReader remote, preparation_reader(*remote_template));
  QV_ASSIGN_OR_RETURN(exchange::RetainedHistoryRef history, retained_history_with_head(remote));
  if (!history) {
    // A branch with a base never takes a missing head for an empty bucket.
    if (context.base_revision) return missing_head_error(*context.base_revision);
    return base::fail(base::ErrorKind::HistoryRetired, "remote history has no retained head for resync");
  }
  const values::Head head = head_of(*history);
  if (!context.frozen && context.base_revision && *context.base_revision == head.revision) {
    QV_ASSIGN_OR_RETURN(branch::RebaseState state,
                        new_state(StateInputs{values::RebaseKind::Resync, std::nullopt, context.base_revision,
                                                       head.revision, head.epoch, {}, {}}));
    return PreparedRebase{std::move(state), std::move(remote_template), true};
  }
  const std::set<values::Digest> retained = retained_digests(*history);
  // The lineage is read from the bucket only when the retained revisions cannot
  // answer: the base collected, or a frozen publication in doubt and collected.
  std::optional<HeadLineage> lineage;
  const auto known_lineage = [&]() -> base::Result<const HeadLineage*> {
    if (!lineage) {
      QV_ASSIGN_OR_RETURN(HeadLineage read, read_head_lineage(remote, *history));
      lineage = std::move(read);
    }
    return &*lineage;
  };
  if (context.base_revision && !retained.contains(*context.base_revision)) {
    QV_ASSIGN_OR_RETURN(const HeadLineage* read, known_lineage());
    QV_TRY(require_descent(remote, *read, *context.base_revision, context.base_ancestors, head.revision));
  }
  std::vector<branch::RemoteRecipe> frozen;
  if (context.frozen && !context.frozen->known_unpublished && !retained.contains(context.frozen->revision)) {
    QV_ASSIGN_OR_RETURN(const HeadLineage* read, known_lineage());
    QV_ASSIGN_OR_RETURN(frozen, frozen_publication_recipes(*context.frozen, *read, retained));
  }
  QV_ASSIGN_OR_RETURN(exchange::RevisionSnapshotRef target, read_rebase_target(remote, head.revision));
  QV_ASSIGN_OR_RETURN(std::vector<branch::RemoteRecipe> recipes,
                      retained_recipes_after(*remote_template, *history, std::move(frozen)));
  QV_TRY(host.retire_quarantines(retained));
  QV_ASSIGN_OR_RETURN(branch::RebaseState state,
                      new_state(StateInputs{values::RebaseKind::Resync, std::nullopt, context.base_revision,
                                                     head.revision, head.epoch, *target->piece_digests,
                                                     std::move(recipes)}));
  return stage_remote_rebase(reader, host, std::move(state), std::move(remote_template));
}

base::Result<PreparedRebase> recover_staged_rebase(branch::RebaseState state) {
  QV_TRY(values::wire_to_runtime(branch::verify_rebase_identifier(state)));
  if (state.phase == values::RebasePhase::Replaying) return contract("only a staged rebase can be recovered");
  return PreparedRebase{std::move(state), nullptr, false};
}

}  // namespace quorvel::rebase
