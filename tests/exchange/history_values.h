// Small hand-built history values for the tests of retained history and its cache:
// revision records with a chosen parent and transaction IDs (no bucket objects
// behind them), retained revisions named by their record's digest, and cell
// observations that name a head revision and an optional floor.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "exchange/cell_observation.h"
#include "exchange/retained_history.h"
#include "values/bucket_records.h"
#include "values/domain.h"
#include "values/recipe.h"
#include "values/revision.h"

namespace quorvel::exchange::testing {

inline exchange::EncryptionKey test_key(std::uint8_t seed) {
  exchange::EncryptionKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

inline values::Digest digest_of(std::string_view text) {
  return values::digest_of_bytes(base::as_bytes(text));
}

// A revision over an empty manifest carrying one recipe per transaction ID.
inline values::Revision make_revision(const std::optional<values::Digest>& parent,
                                      const std::vector<std::string>& transaction_ids,
                                      std::uint64_t seq = 0,
                                      const std::optional<exchange::EncryptionKey>& key = {},
                                      values::EngineProfile profile =
                                          values::EngineProfile::WalExclusiveV1) {
  std::vector<values::Recipe> recipes;
  for (const std::string& id : transaction_ids) {
    recipes.push_back(
        values::new_recipe(id, {values::RecipeStatement{"DELETE FROM t", values::StatementParams{}}})
            .value());
  }
  return values::build_revision(parent, values::Manifest{}, "client-1", profile, seq,
                                std::move(recipes), {}, exchange::key_view(key))
      .value();
}

// The record under the digest of its canonical bytes.
inline RetainedRevisionRef retained(values::Revision revision) {
  values::Digest digest =
      values::digest_of_bytes(values::encode_revision(revision).value());
  return make_retained_revision(std::move(digest), std::move(revision));
}

// The record under a made-up digest (for shapes no honest bucket can hold).
inline RetainedRevisionRef retained_as(std::string_view name, values::Revision revision) {
  return make_retained_revision(digest_of(name), std::move(revision));
}

// Cells naming `head` (and `floor` when given), encoded as a publisher writes them.
inline CellObservation cells(const values::Digest& head,
                             const std::optional<values::Digest>& floor = std::nullopt,
                             std::uint64_t epoch = 0,
                             values::HeadState state = values::HeadState::Open) {
  CellObservation observation;
  values::Head decoded{head, epoch, std::nullopt, state};
  observation.head_bytes = values::encode_head(decoded).value();
  observation.head = decoded;
  if (floor) {
    observation.floor_bytes = values::encode_floor(*floor);
    observation.floor = *floor;
  }
  return observation;
}

// A linear chain of `count` revisions, oldest (genesis) first, each with one
// transaction "tx-<i>".
inline std::vector<RetainedRevisionRef> linear_chain(std::size_t count) {
  std::vector<RetainedRevisionRef> chain;
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<values::Digest> parent;
    if (i > 0) parent = chain.back()->digest;
    chain.push_back(retained(make_revision(parent, {"tx-" + std::to_string(i)}, i)));
  }
  return chain;
}

// The chain's revisions from `newest` down to `oldest` (indexes into the chain).
inline std::vector<RetainedRevisionRef> newest_first(const std::vector<RetainedRevisionRef>& chain,
                                                     std::size_t newest, std::size_t oldest) {
  std::vector<RetainedRevisionRef> out;
  for (std::size_t i = newest + 1; i-- > oldest;) out.push_back(chain[i]);
  return out;
}

inline TransactionIdSet ids_of(const std::vector<RetainedRevisionRef>& revisions) {
  TransactionIdSet ids;
  for (const auto& revision : revisions) {
    for (const std::string& id : revision->revision.transaction_ids()) ids.insert(id);
  }
  return ids;
}

// A history of chain[newest] .. chain[oldest] on cells naming chain[newest], with the
// floor at chain[oldest] when `with_floor`.
inline RetainedHistoryRef history_of(const std::vector<RetainedRevisionRef>& chain,
                                     std::size_t newest, std::size_t oldest, bool with_floor,
                                     std::uint64_t epoch = 0) {
  std::vector<RetainedRevisionRef> revisions = newest_first(chain, newest, oldest);
  std::optional<values::Digest> floor;
  if (with_floor) floor = chain[oldest]->digest;
  TransactionIdSet ids = ids_of(revisions);
  return retained_history_value(cells(chain[newest]->digest, floor, epoch), std::move(revisions),
                                std::move(ids))
      .value();
}

inline std::vector<values::Digest> digests(const std::vector<RetainedRevisionRef>& revisions) {
  std::vector<values::Digest> out;
  for (const auto& revision : revisions) out.push_back(revision->digest);
  return out;
}

}  // namespace quorvel::exchange::testing
