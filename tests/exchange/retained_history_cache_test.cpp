/*
 * Exercises a cache that keeps one verified history together with the exact cell values it was
 * verified on, plus the authenticated revisions and decoded recipes that go with it. The tests cut
 * histories from a chain of four revisions, install them, and then look them up by cell
 * observation or by revision digest. A publication takes two steps: an extension is prepared from
 * the cells before and after the head swap, and installing it is what makes the new cells hit.
 * Another install may replace the cached state between those steps, and the last tests pin down
 * what happens then.
 */
#include "exchange/retained_history_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchange/history_values.h"
#include "storage/filesystem_bucket_storage.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing::cells;
using testing::digests;
using testing::history_of;
using testing::ids_of;
using testing::linear_chain;
using testing::make_revision;
using testing::retained;
using values::EngineProfile;

// Each call creates a separate adapter object, even for a path that is already open. The identity
// test depends on that.
std::shared_ptr<storage::BucketStorageAdapter> open_bucket(const std::string& path) {
  return storage::filesystem_bucket_open(path).value();
}

// Builds the digest set that an install must be given along with its history. A null history
// yields an empty set, which matches installing "no history".
VerifiedInterval interval_of(const RetainedHistoryRef& history) {
  VerifiedInterval interval;
  if (history) {
    for (const auto& revision : history->revisions()) interval.insert(revision->digest);
  }
  return interval;
}

// Google Test constructs a new fixture for each test, so no cached state or decode count carries
// over from one test to the next.
class CacheTest : public ::testing::Test {
 protected:
  // Declared first because members are initialized in this order and destroyed in reverse: the
  // bucket needs the path, the cache needs the bucket, and the directory has to outlive both.
  quorvel::testing::TempDir dir;
  std::shared_ptr<storage::BucketStorageAdapter> bucket = open_bucket(dir.path());
  std::shared_ptr<RetainedHistoryCache> cache = std::make_shared<RetainedHistoryCache>(
      bucket, EngineProfile::WalExclusiveV1, std::nullopt);
  // g(0) <- a(1) <- b(2) <- c(3)
  std::vector<RetainedRevisionRef> chain = linear_chain(4);

  // The history must not be null, since its own observation supplies the cells. A failed ASSERT
  // here returns only from this helper, so a test body calling it would carry on with the failure
  // recorded.
  void install(const RetainedHistoryRef& history) {
    ASSERT_THAT(cache->install_verified_history(history->observation(), history,
                                                interval_of(history)),
                IsOk());
  }
  // Gives nullopt when the cache holds no verified state, as after an invalidation. That differs
  // from holding a verified observation that has no head.
  std::optional<CellObservation> verified() { return cache->verified_observation().value(); }
  // The hit flag is checked apart from the history because a null history is a valid cached answer
  // for cells without a head. On a miss the failure is recorded and the caller's comparison still
  // runs.
  RetainedHistoryRef cached_for(const CellObservation& observation) {
    auto lookup = cache->cached_history_for_observation(observation).value();
    EXPECT_TRUE(lookup.hit);
    return lookup.history;
  }
  bool hit(const CellObservation& observation) {
    return cache->cached_history_for_observation(observation).value().hit;
  }
};

TEST_F(CacheTest, IdentityIsTheAdapterObjectProfileAndKey) {
  const EncryptionKey key = testing::test_key(1);
  auto keyed = std::make_shared<RetainedHistoryCache>(bucket, EngineProfile::WalExclusiveV1, key);
  // A second store over the same directory holds the same content but is another object.
  auto same_directory = open_bucket(dir.path());

  EXPECT_TRUE(cache->cache_identity_matches(bucket, EngineProfile::WalExclusiveV1, std::nullopt));
  // Equal content is not enough: the same directory behind another adapter object counts as
  // another identity.
  EXPECT_FALSE(
      cache->cache_identity_matches(same_directory, EngineProfile::WalExclusiveV1, std::nullopt));
  EXPECT_FALSE(cache->cache_identity_matches(bucket, EngineProfile::RollbackV1, std::nullopt));
  EXPECT_FALSE(cache->cache_identity_matches(bucket, EngineProfile::WalExclusiveV1, key));
  EXPECT_TRUE(keyed->cache_identity_matches(bucket, EngineProfile::WalExclusiveV1, key));
  // The key's value takes part in the comparison, not just whether there is one: a cache with key
  // 1 rejects key 2 as well as no key.
  EXPECT_FALSE(keyed->cache_identity_matches(bucket, EngineProfile::WalExclusiveV1,
                                             testing::test_key(2)));
  EXPECT_FALSE(keyed->cache_identity_matches(bucket, EngineProfile::WalExclusiveV1, std::nullopt));
}

TEST_F(CacheTest, HitsOnlyOnByteIdenticalCells) {
  // A new cache misses even on empty cells, because nothing has been verified yet. After the
  // install of "no history" further down, the same lookup hits.
  EXPECT_FALSE(hit(CellObservation{}));
  RetainedHistoryRef history = history_of(chain, 2, 0, false);
  install(history);
  EXPECT_EQ(cached_for(cells(chain[2]->digest)), history);
  // Same head revision, other bytes: a new epoch, or a floor the cached cells lack.
  EXPECT_FALSE(hit(cells(chain[2]->digest, std::nullopt, 1)));
  // The floor names g, the oldest revision the cached history holds anyway, yet the lookup misses:
  // the cells are compared, not the range of revisions they lead to.
  EXPECT_FALSE(hit(cells(chain[2]->digest, chain[0]->digest)));
  EXPECT_FALSE(hit(CellObservation{}));

  // An observation without head caches "no history".
  ASSERT_THAT(cache->install_verified_history(CellObservation{}, nullptr, {}), IsOk());
  EXPECT_EQ(cached_for(CellObservation{}), nullptr);
  // The cache holds a single observation, so installing the empty one displaced the history of b
  // and its three authenticated revisions.
  EXPECT_FALSE(hit(cells(chain[2]->digest)));
  EXPECT_EQ(cache->authenticated_revision_count().value(), 0u);
}

TEST_F(CacheTest, InstallRefusesHistoriesThatDisagreeWithTheirCells) {
  RetainedHistoryRef history = history_of(chain, 2, 0, false);
  install(history);
  const CellObservation other_cells = cells(chain[3]->digest);

  // Cells that name a head need a history; a null one is accepted only for cells without a head.
  // The next call checks the opposite mismatch.
  EXPECT_THAT(cache->install_verified_history(other_cells, nullptr, {}),
              FailsWith(ErrorKind::InternalFailure,
                        "verified history disagrees with its cell observation"));
  EXPECT_THAT(cache->install_verified_history(CellObservation{}, history, interval_of(history)),
              FailsWith(ErrorKind::InternalFailure,
                        "verified history disagrees with its cell observation"));
  // Leaves only a and b in the interval, while the newer history runs from c down to g. An
  // interval has to cover the revisions of the history it is installed with.
  VerifiedInterval short_interval = interval_of(history);
  short_interval.erase(chain[0]->digest);
  RetainedHistoryRef newer = history_of(chain, 3, 0, false);
  EXPECT_THAT(cache->install_verified_history(newer->observation(), newer, short_interval),
              FailsWith(ErrorKind::InternalFailure, "verified history cache interval is inconsistent"));

  // Nothing changed.
  EXPECT_EQ(cached_for(history->observation()), history);
  // Still g, a and b: a refused install must not leave part of the newer history behind.
  EXPECT_EQ(cache->authenticated_revision_count().value(), 3u);
}

TEST_F(CacheTest, AuthenticatedRevisionsFollowTheInstalledHistory) {
  install(history_of(chain, 2, 0, false));
  EXPECT_EQ(cache->cached_retained_revision(chain[1]->digest).value(), chain[1]);
  // A revision outside the installed history is a successful lookup with a null result, not an
  // error.
  EXPECT_EQ(cache->cached_retained_revision(chain[3]->digest).value(), nullptr);

  // The new history holds only c and b, so a and g lose their authenticated status although they
  // were verified earlier.
  install(history_of(chain, 3, 2, true));
  EXPECT_EQ(cache->cached_retained_revision(chain[3]->digest).value(), chain[3]);
  EXPECT_EQ(cache->cached_retained_revision(chain[1]->digest).value(), nullptr);
  EXPECT_EQ(cache->authenticated_revision_count().value(), 2u);
}

TEST_F(CacheTest, RecipesAreDecodedOncePerRevisionAndShared) {
  // No history is installed yet: decoding needs only the revision itself, and the result is kept
  // regardless.
  QV_ASSERT_OK_AND_ASSIGN(DecodedRecipes first, cache->decoded_recipes_for(*chain[1]));
  QV_ASSERT_OK_AND_ASSIGN(DecodedRecipes second, cache->decoded_recipes_for(*chain[1]));
  // Compares the handles, so both calls must return the same list object and not merely equal
  // content.
  EXPECT_EQ(first, second);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].transaction_id(), "tx-1");
  EXPECT_EQ(cache->decode_count().value(), 1u);

  // Installing a history keeps the lists of its revisions and drops the others.
  QV_ASSERT_OK_AND_ASSIGN(DecodedRecipes outside, cache->decoded_recipes_for(*chain[3]));
  // The history covers g to b. The list of a is therefore kept and still answers without decoding,
  // while the list of c is dropped and its next request raises the count from 2 to 3.
  install(history_of(chain, 2, 0, false));
  EXPECT_EQ(cache->decoded_recipes_for(*chain[1]).value(), first);
  EXPECT_EQ(cache->decode_count().value(), 2u);
  // The test still holds the old list, so its address cannot be reused and a different handle
  // proves a new decode.
  EXPECT_NE(cache->decoded_recipes_for(*chain[3]).value(), outside);
  EXPECT_EQ(cache->decode_count().value(), 3u);

  // Invalidation forgets everything but the identity; the count never decreases.
  ASSERT_THAT(cache->invalidate_retained_history_cache(), IsOk());
  EXPECT_EQ(verified(), std::nullopt);
  EXPECT_EQ(cache->authenticated_revision_count().value(), 0u);
  EXPECT_NE(cache->decoded_recipes_for(*chain[1]).value(), first);
  EXPECT_EQ(cache->decode_count().value(), 4u);
}

TEST_F(CacheTest, RecipeDecodingFailuresAreConvertedAndNotStored) {
  // Sealed with key 3. The caches below try it with no key, with key 4 and finally with key 3.
  auto sealed = retained(make_revision(std::nullopt, {"tx-sealed"}, 0, testing::test_key(3)));
  EXPECT_THAT(cache->decoded_recipes_for(*sealed),
              FailsWith(ErrorKind::KeyRequired, "piece encryption key is required"));
  auto keyed = std::make_shared<RetainedHistoryCache>(bucket, EngineProfile::WalExclusiveV1,
                                                      testing::test_key(4));
  EXPECT_THAT(keyed->decoded_recipes_for(*sealed),
              FailsWith(ErrorKind::WrongKeyOrCorrupt, "revision encryption key identity disagrees"));
  // The mismatch also fails the other way round: a cache that has a key refuses a plaintext
  // revision instead of ignoring the key.
  EXPECT_THAT(keyed->decoded_recipes_for(*chain[0]),
              FailsWith(ErrorKind::WrongKeyOrCorrupt,
                        "configured encryption key disagrees with plaintext revision"));
  // Failed attempts are not counted, so the count reflects successful decodes only.
  EXPECT_EQ(cache->decode_count().value(), 0u);
  EXPECT_EQ(keyed->decode_count().value(), 0u);

  auto opener = std::make_shared<RetainedHistoryCache>(bucket, EngineProfile::WalExclusiveV1,
                                                       testing::test_key(3));
  QV_ASSERT_OK_AND_ASSIGN(DecodedRecipes opened, opener->decoded_recipes_for(*sealed));
  EXPECT_EQ((*opened)[0].transaction_id(), "tx-sealed");
}

TEST_F(CacheTest, PoisonedLockFailsEveryOperation) {
  install(history_of(chain, 2, 0, false));
  // Poisoning comes after the install, which needs a working lock itself. The lookup below asks
  // for cells that would otherwise hit, so the error shows that poison is reported rather than
  // turned into a miss.
  cache->mutex_for_testing().mark_poisoned();
  const auto poisoned = FailsWith(ErrorKind::Unavailable, "retained-history cache lock is poisoned");
  const CellObservation observation = cells(chain[2]->digest);
  EXPECT_THAT(cache->cached_history_for_observation(observation), poisoned);
  EXPECT_THAT(cache->install_verified_history(CellObservation{}, nullptr, {}), poisoned);
  EXPECT_THAT(cache->cached_retained_revision(chain[0]->digest), poisoned);
  EXPECT_THAT(cache->current_history(), poisoned);
  EXPECT_THAT(cache->decoded_recipes_for(*chain[0]), poisoned);
  // Invalidation does not repair the lock: it fails too, and the calls after it still report the
  // poison.
  EXPECT_THAT(cache->invalidate_retained_history_cache(), poisoned);
  EXPECT_THAT(cache->prepare_retained_extension(observation, observation, chain[3]), poisoned);
  EXPECT_THAT(cache->decode_count(), poisoned);
}

TEST_F(CacheTest, ThrowingWhileHoldingTheLockPoisonsIt) {
  {
    auto guard = cache->mutex_for_testing().lock();
    ASSERT_TRUE(guard);
    try {
      // Moving the guard into the try block makes stack unwinding destroy it, so the lock is
      // released while the exception is in flight. Left in the outer scope, it would be released
      // normally after the catch and nothing would be poisoned.
      auto held = std::move(*guard);
      throw std::runtime_error("panic inside the cache");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_THAT(cache->current_history(),
              FailsWith(ErrorKind::Unavailable, "retained-history cache lock is poisoned"));
}

// --- extension by a publication --------------------------------------------

class ExtensionTest : public CacheTest {
 protected:
  // The cache verified b(2) <- a(1) <- g(0) on cells naming b.
  void SetUp() override { install(history_of(chain, 2, 0, false)); }
  // Equal to the cells SetUp installs, so a publication prepared from them starts at the state the
  // cache verified.
  const CellObservation before = cells(chain[2]->digest);
  // The head after publishing c on top of b, with a new epoch and still no floor.
  const CellObservation replacement = cells(chain[3]->digest, std::nullopt, 1);
};

// Follows the normal path: prepare builds the longer history aside, and install then makes it the
// cached one.
TEST_F(ExtensionTest, ExtendsTheCachedHistoryByTheChild) {
  QV_ASSERT_OK_AND_ASSIGN(auto extension,
                          cache->prepare_retained_extension(before, replacement, chain[3]));
  ASSERT_TRUE(extension.has_value());
  EXPECT_EQ(digests(extension->history->revisions()),
            digests(testing::newest_first(chain, 3, 0)));
  EXPECT_EQ(extension->history->transaction_ids(),
            (TransactionIdSet{"tx-0", "tx-1", "tx-2", "tx-3"}));
  // Nothing is installed before the head swap.
  EXPECT_FALSE(hit(replacement));

  ASSERT_THAT(cache->install_retained_extension(extension), IsOk());
  EXPECT_EQ(cached_for(replacement), extension->history);
  // The extension replaces the old entry instead of joining it, so the cells from before the swap
  // now miss.
  EXPECT_FALSE(hit(before));
  EXPECT_EQ(cache->cached_retained_revision(chain[3]->digest).value(), chain[3]);
}

TEST_F(ExtensionTest, GenesisPublicationOnAnEmptyBucket) {
  // Replaces the history from SetUp with a verified "no history", the state a first publication
  // has to start from.
  ASSERT_THAT(cache->install_verified_history(CellObservation{}, nullptr, {}), IsOk());
  const CellObservation first = cells(chain[0]->digest);
  QV_ASSERT_OK_AND_ASSIGN(auto extension,
                          cache->prepare_retained_extension(CellObservation{}, first, chain[0]));
  ASSERT_TRUE(extension.has_value());
  ASSERT_THAT(cache->install_retained_extension(extension), IsOk());
  EXPECT_EQ(digests(cached_for(first)->revisions()), digests({chain[0]}));

  // Back to verified empty cells, because the extension just installed moved the cache on to g.
  // Revision a names g as its parent, so it cannot be a first publication.
  ASSERT_THAT(cache->install_verified_history(CellObservation{}, nullptr, {}), IsOk());
  EXPECT_THAT(cache->prepare_retained_extension(CellObservation{}, cells(chain[1]->digest),
                                                chain[1]),
              FailsWith(ErrorKind::Integrity, "genesis publication has an invalid parent"));
}

TEST_F(ExtensionTest, RefusesPublicationsThatDoNotExtendTheCells) {
  // Has no parent although the cells already name b as head.
  auto orphan = retained(make_revision(std::nullopt, {"tx-orphan"}));
  // Its parent is the head, as required, but "tx-1" already belongs to a. One repeated ID among
  // new ones is enough to refuse the revision.
  auto reuses_id = retained(make_revision(chain[2]->digest, {"tx-new", "tx-1"}));
  // Another record under the digest of a revision the cache authenticated (a), whose
  // parent is the head, so that only the record comparison tells it apart.
  auto impostor_as_a =
      make_retained_revision(chain[1]->digest, make_revision(chain[2]->digest, {"tx-x"}));
  const CellObservation with_floor = cells(chain[3]->digest, chain[0]->digest, 1);

  struct Case {
    const char* name;
    CellObservation replacement;
    RetainedRevisionRef published;
    const char* message;
  };
  // Each row starts from the cells the cache verified, so the fault lies in the publication and
  // the result is an Integrity error. The cleaning row names the right revision and still fails,
  // which shows that the head's state is checked along with its digest.
  const std::vector<Case> cases = {
      {"floor changed", with_floor, chain[3], "publication changed the retention floor"},
      {"child without parent", cells(orphan->digest), orphan,
       "child publication has no retained parent"},
      {"replacement without head", CellObservation{}, chain[3],
       "publication replacement has no head"},
      {"replacement names another revision", cells(chain[1]->digest), chain[3],
       "publication replacement does not name the prepared revision"},
      {"replacement in cleaning tenure",
       cells(chain[3]->digest, std::nullopt, 1, values::HeadState::Cleaning), chain[3],
       "publication replacement does not name the prepared revision"},
      {"record disagrees with the authenticated one", cells(impostor_as_a->digest), impostor_as_a,
       "authenticated revision cache disagrees with itself"},
      {"repeated transaction", cells(reuses_id->digest), reuses_id,
       "published revision repeats a transaction ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(cache->prepare_retained_extension(before, c.replacement, c.published),
                FailsWith(ErrorKind::Integrity, c.message));
    // The cache is as it was.
    EXPECT_EQ(digests(cached_for(before)->revisions()), digests(testing::newest_first(chain, 2, 0)));
  }
}

// Unlike the refusals above, a cache that does not match the publication's starting point is no
// error: preparing succeeds with an empty optional and clears the cached history.
TEST_F(ExtensionTest, DisagreeingCacheIsClearedAndYieldsNoExtension) {
  QV_ASSERT_OK_AND_ASSIGN(DecodedRecipes decoded, cache->decoded_recipes_for(*chain[1]));
  // A child of a, and so a sibling of b: its parent is retained but is not the current head.
  auto sibling = retained(make_revision(chain[1]->digest, {"tx-sibling"}, 2));

  struct Case {
    const char* name;
    CellObservation before;
    RetainedRevisionRef published;
  };
  const std::vector<Case> cases = {
      {"cells moved since the cache verified them", cells(chain[2]->digest, std::nullopt, 7),
       chain[3]},
      {"parent is not the head", before, sibling},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case clears the cache, so the history is installed again for the next one. The list of
    // a stays the same object throughout because a belongs to that history.
    install(history_of(chain, 2, 0, false));
    QV_ASSERT_OK_AND_ASSIGN(auto extension,
                            cache->prepare_retained_extension(c.before, cells(c.published->digest),
                                                              c.published));
    EXPECT_FALSE(extension.has_value());
    EXPECT_EQ(verified(), std::nullopt);
    EXPECT_EQ(cache->authenticated_revision_count().value(), 0u);
    // Decoded recipes survive the clearing.
    EXPECT_EQ(cache->decoded_recipes_for(*chain[1]).value(), decoded);
  }

  // An empty cache gives no extension, and installing none changes nothing.
  QV_ASSERT_OK_AND_ASSIGN(auto none, cache->prepare_retained_extension(before, replacement, chain[3]));
  EXPECT_FALSE(none.has_value());
  EXPECT_THAT(cache->install_retained_extension(none), IsOk());
  EXPECT_EQ(verified(), std::nullopt);
}

TEST_F(ExtensionTest, InstallKeepsANewerStateOfTheCache) {
  QV_ASSERT_OK_AND_ASSIGN(auto extension,
                          cache->prepare_retained_extension(before, replacement, chain[3]));
  // Another writer verified newer cells meanwhile.
  RetainedHistoryRef newer = history_of(chain, 3, 1, true, 5);
  install(newer);
  ASSERT_THAT(cache->install_retained_extension(extension), IsOk());
  // Installing the older extension succeeds without effect. The published c is already part of the
  // newer history, and overwriting that would bring back cells that are out of date.
  EXPECT_EQ(cached_for(newer->observation()), newer);
  EXPECT_FALSE(hit(replacement));
}

TEST_F(ExtensionTest, InstallInvalidatesACacheThatDisagreesWithThePublishedRecord) {
  QV_ASSERT_OK_AND_ASSIGN(auto extension,
                          cache->prepare_retained_extension(before, replacement, chain[3]));
  ASSERT_TRUE(extension.has_value());
  QV_ASSERT_OK_AND_ASSIGN(DecodedRecipes decoded, cache->decoded_recipes_for(*chain[1]));
  // The same cells re-verified with another record under the published digest.
  auto impostor = make_retained_revision(chain[3]->digest, make_revision(std::nullopt, {"tx-i"}));
  std::vector<RetainedRevisionRef> revisions = {impostor};
  // Built on the same cells the extension was prepared from, so the conflict lies in the record
  // held under the digest of c and not in the cells.
  QV_ASSERT_OK_AND_ASSIGN(auto odd,
                          retained_history_value(before, revisions, ids_of(revisions)));
  install(odd);

  // The call still reports success; the conflict shows only in the emptied cache, which then has
  // to be filled by a new verified install.
  ASSERT_THAT(cache->install_retained_extension(extension), IsOk());
  EXPECT_EQ(verified(), std::nullopt);
  EXPECT_EQ(cache->authenticated_revision_count().value(), 0u);
  EXPECT_NE(cache->decoded_recipes_for(*chain[1]).value(), decoded);
}

}  // namespace
}  // namespace quorvel::exchange
