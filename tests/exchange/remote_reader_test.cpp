/*
 * Checks how a RemoteReader is built, how it fetches one revision record and how it assembles a
 * revision's page list from its record, manifest and chunks. A fixture publishes a small history
 * into a bucket, the read functions take a reader and a digest, and wrappers around the bucket and
 * the batch reader count what was fetched. A reader carries state between calls, a
 * retained-history cache and a short list of recent snapshots, so the expected counts depend on
 * the order of the reads before them. Refusals are checked by error kind and message, which
 * separates causes that share a kind.
 */
#include "exchange/remote_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exchange/exchange_test_support.h"
#include "exchange/history_resolution.h"
#include "support/result_matchers.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::fixture_key;
using quorvel::testing::IsOk;
using quorvel::testing::RemoteFixture;
using testing::counted_reader;
using testing::fixture_must;
using testing::make_fixture;
using values::EngineProfile;

// The same error is expected for a damaged revision, manifest or chunk, so it does not tell which
// of the objects was hit.
constexpr const char* kDigestMismatch = "content-addressed object digest disagrees with its name";

TEST(RemoteReaderConstructionTest, ReadConcurrencyBounds) {
  auto fixture = make_fixture({.revisions = 1});
  // The values just outside the range on either side; the loop below takes its two ends, 1 and
  // 256. The reader's factory has to refuse with the same error as the check alone.
  for (std::uint64_t n : {0ull, 257ull}) {
    SCOPED_TRACE(n);
    EXPECT_THAT(check_read_concurrency(n),
                FailsWith(ErrorKind::ContractViolation,
                          "immutable read concurrency must be between 1 and 256"));
    EXPECT_THAT(RemoteReader::create(fixture->bucket(), EngineProfile::WalExclusiveV1, std::nullopt, n),
                FailsWith(ErrorKind::ContractViolation,
                          "immutable read concurrency must be between 1 and 256"));
  }
  for (std::uint64_t n : {1ull, 256ull}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(check_read_concurrency(n).value(), n);
    QV_ASSERT_OK_AND_ASSIGN(
        RemoteReader reader,
        RemoteReader::create(fixture->bucket(), EngineProfile::WalExclusiveV1, std::nullopt, n));
    // Reads a real snapshot at each end of the range, so an accepted concurrency is also shown to
    // work and not merely to pass the check.
    EXPECT_THAT(resolve_revision_snapshot(reader, fixture->head_revision().digest), IsOk());
  }
}

TEST(RemoteReaderConstructionTest, SharedCacheMustBelongToTheSameIdentity) {
  auto fixture = make_fixture({.revisions = 1});
  auto bucket = fixture->bucket();
  auto pool = std::make_shared<transfer::TransferPool>(2);
  // The adapter object, the engine profile and the key together form the cache's identity, and a
  // reader that wants to share the cache has to repeat all three.
  auto cache = std::make_shared<RetainedHistoryCache>(bucket, EngineProfile::WalExclusiveV1, std::nullopt);

  QV_ASSERT_OK_AND_ASSIGN(
      RemoteReader reader,
      RemoteReader::with_cache(bucket, EngineProfile::WalExclusiveV1, std::nullopt, pool, cache));
  EXPECT_EQ(reader.history_cache_handle(), cache);

  // Another adapter object over the very same store is another remote.
  auto wrapper = std::make_shared<quorvel::testing::ForwardingBucket>(bucket);
  // Each case changes one part of the identity and keeps the other two, so a refusal can only come
  // from that part.
  struct Case {
    const char* name;
    std::shared_ptr<storage::BucketStorageAdapter> bucket;
    EngineProfile profile;
    std::optional<EncryptionKey> key;
  };
  const std::vector<Case> cases = {
      {"other adapter object", wrapper, EngineProfile::WalExclusiveV1, std::nullopt},
      {"other engine profile", bucket, EngineProfile::RollbackV1, std::nullopt},
      {"key where the cache has none", bucket, EngineProfile::WalExclusiveV1, fixture_key(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(RemoteReader::with_cache(c.bucket, c.profile, c.key, pool, cache),
                FailsWith(ErrorKind::ContractViolation,
                          "retained-history cache belongs to another remote identity"));
  }
  // Readers built without a cache get a fresh one of their own identity.
  RemoteReader own = RemoteReader::with_batch_reader(bucket, EngineProfile::RollbackV1, std::nullopt, pool);
  EXPECT_NE(own.history_cache_handle(), cache);
  EXPECT_TRUE(own.history_cache().cache_identity_matches(bucket, EngineProfile::RollbackV1, std::nullopt));
}

TEST(ReadRevisionTest, AuthenticatesTheStoredRecord) {
  auto fixture = make_fixture({.revisions = 2, .key = fixture_key(7)});
  auto counted = counted_reader(*fixture);
  QV_ASSERT_OK_AND_ASSIGN(RetainedRevisionRef revision,
                          read_revision(counted.reader, fixture->revision(0).digest));
  // The record must come back under the digest that was asked for and equal what was published,
  // although the history is sealed under a key.
  EXPECT_EQ(revision->digest, fixture->revision(0).digest);
  EXPECT_EQ(revision->revision, fixture->revision(0).record);
  EXPECT_EQ(counted.bucket->counts().gets_of("revisions"), 1u);
  // Not cached by a plain read: a second read fetches again.
  ASSERT_THAT(read_revision(counted.reader, fixture->revision(0).digest), IsOk());
  EXPECT_EQ(counted.bucket->counts().gets_of("revisions"), 2u);

  // Once a verified history holds it, no bucket access at all.
  ASSERT_THAT(resolve_retained_history(counted.reader), IsOk());
  // Resolving the history read objects of its own. Clearing the counters leaves only the next read
  // to be measured, and that one must cost nothing.
  counted.reset_counts();
  QV_ASSERT_OK_AND_ASSIGN(RetainedRevisionRef cached,
                          read_revision(counted.reader, fixture->revision(0).digest));
  // Compares the contents, not the pointers: the cached record may be another object than the one
  // fetched earlier.
  EXPECT_EQ(*cached, *revision);
  EXPECT_EQ(counted.bucket->counts().object_gets(), 0u);
}

TEST(ReadRevisionTest, RefusesDamagedAndForeignRevisions) {
  struct Case {
    const char* name;
    quorvel::testing::RemoteFixtureOptions options;
    std::optional<EncryptionKey> reader_key;
    EngineProfile reader_profile;
    bool flip_byte;
    bool remove;
    ErrorKind kind;
    std::string message;
  };
  const EngineProfile wal = EngineProfile::WalExclusiveV1;
  // In the profile case both the profile and the key disagree, so its error also fixes the order
  // of the checks. The three key cases stay apart: another key, no key for a sealed revision, and
  // a key for a plaintext one each have their own message.
  const std::vector<Case> cases = {
      {"flipped byte", {.revisions = 1}, std::nullopt, wal, true, false, ErrorKind::Integrity,
       kDigestMismatch},
      {"other engine profile, checked before the key", {.revisions = 1, .key = fixture_key(1)},
       fixture_key(2), EngineProfile::RollbackV1, false, false, ErrorKind::ContractViolation,
       "remote revision uses a different SQLite engine profile"},
      {"sealed, read with another key", {.revisions = 1, .key = fixture_key(1)}, fixture_key(2),
       wal, false, false, ErrorKind::WrongKeyOrCorrupt, "revision encryption key identity disagrees"},
      {"sealed, read without key", {.revisions = 1, .key = fixture_key(1)}, std::nullopt, wal,
       false, false, ErrorKind::KeyRequired, "piece encryption key is required"},
      {"plaintext, read with a key", {.revisions = 1}, fixture_key(1), wal, false, false,
       ErrorKind::WrongKeyOrCorrupt, "configured encryption key disagrees with plaintext revision"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new fixture and a new reader, so neither damage nor a record held by an
    // earlier reader can influence the next one.
    auto fixture = make_fixture(c.options);
    const auto& revision = fixture->revision(0);
    if (c.flip_byte) fixture_must(fixture->flip_byte(fixture->revision_key(0), 10));
    RemoteReader reader = RemoteReader::with_batch_reader(
        fixture->bucket(), c.reader_profile, c.reader_key, std::make_shared<transfer::TransferPool>(1));
    EXPECT_THAT(read_revision(reader, revision.digest), FailsWith(c.kind, c.message));
  }
}

TEST(ReadRevisionTest, MissingRevisionIsTheAdaptersMissingError) {
  auto fixture = make_fixture({.revisions = 1});
  fixture_must(fixture->delete_object(fixture->revision_key(0)));
  auto counted = counted_reader(*fixture);
  auto result = read_revision(counted.reader, fixture->revision(0).digest);
  ASSERT_FALSE(result);
  // Asks the bucket directly for the same key and compares the whole error, which shows that the
  // reader hands the adapter's error on unchanged.
  auto direct = fixture->bucket()->get(fixture->revision_key(0));
  ASSERT_FALSE(direct);
  EXPECT_EQ(result.error(), direct.error());
  EXPECT_EQ(result.error().kind, ErrorKind::Missing);
}

TEST(RevisionSnapshotTest, CostsOneRevisionOneManifestAndOneChunkBatch) {
  // Five pages at two per chunk make three chunks (2 + 2 + 1), enough to show that they are
  // requested together and not one by one.
  auto fixture = make_fixture({.revisions = 2, .pages = 5, .pieces_per_chunk = 2});
  auto counted = counted_reader(*fixture);
  const auto& head = fixture->head_revision();
  QV_ASSERT_OK_AND_ASSIGN(RevisionSnapshotRef snapshot, resolve_revision_snapshot(counted.reader, head.digest));
  EXPECT_EQ(*snapshot->piece_digests, head.piece_digests);
  EXPECT_EQ(snapshot->revision->revision, head.record);

  const auto counts = counted.bucket->counts();
  // The head has a parent, yet only one record is fetched: resolving a single revision does not
  // walk its ancestry. No piece is read either, since a snapshot holds page digests and not page
  // contents.
  EXPECT_EQ(counts.gets_of("revisions"), 1u);
  EXPECT_EQ(counts.gets_of("manifests"), 1u);
  EXPECT_EQ(counts.gets_of("pieces"), 0u);
  // Fatal, because the names of the first batch are indexed below.
  ASSERT_EQ(counted.batches->batches(), 1u);
  std::vector<std::string> chunk_names;
  for (const auto& key : fixture->chunk_keys(head.index)) chunk_names.push_back(key.str());
  EXPECT_EQ(counted.batches->names()[0], chunk_names);
}

TEST(RevisionSnapshotTest, RepeatedChunkIsReadOnceAndExpandedTwice) {
  // Three pages at two per chunk give two chunks. Listing the first one again raises the page list
  // to 3 + 2 = 5 digests, while its bytes are needed only once.
  auto fixture = make_fixture({.revisions = 1, .pages = 3, .pieces_per_chunk = 2});
  const std::size_t index = fixture_must(fixture->publish({.repeat_first_chunk = true}));
  auto counted = counted_reader(*fixture);
  QV_ASSERT_OK_AND_ASSIGN(RevisionSnapshotRef snapshot,
                          resolve_revision_snapshot(counted.reader, fixture->revision(index).digest));
  EXPECT_EQ(*snapshot->piece_digests, fixture->revision(index).piece_digests);
  ASSERT_EQ(counted.batches->batches(), 1u);
  const std::vector<std::string> names = counted.batches->names()[0];
  EXPECT_EQ(names.size(), fixture->revision(index).chunk_digests.size());
  EXPECT_EQ(names.front(), "chunks/" + fixture->revision(index).chunk_digests.front().str());
}

TEST(RevisionSnapshotTest, KeepsTheTwoMostRecentlyUsedSnapshots) {
  auto fixture = make_fixture({.revisions = 3});
  auto counted = counted_reader(*fixture);
  // A snapshot served from the list fetches no manifest, so the number of manifest reads counts
  // the misses.
  auto resolve = [&](std::size_t index) {
    auto snapshot = resolve_revision_snapshot(counted.reader, fixture->revision(index).digest);
    EXPECT_THAT(snapshot, IsOk());
  };
  resolve(0);
  resolve(1);
  // Without this hit, 0 would be the oldest entry and resolving 2 would evict it instead of 1, and
  // the count of 3 below would become 4.
  resolve(0);  // from the list; 0 becomes the most recent
  EXPECT_EQ(counted.bucket->counts().gets_of("manifests"), 2u);
  resolve(2);  // evicts 1
  resolve(0);
  EXPECT_EQ(counted.bucket->counts().gets_of("manifests"), 3u);
  // From here each call asks for the snapshot evicted just before it, or never reloaded since, so
  // all three miss and the count goes from 3 to 6.
  resolve(1);  // evicts 2
  resolve(2);  // evicts 0
  resolve(0);
  EXPECT_EQ(counted.bucket->counts().gets_of("manifests"), 6u);
}

TEST(RevisionSnapshotTest, RefusesDamagedObjectsAndKeepsItsListOnFailure) {
  auto fixture = make_fixture({.revisions = 3, .pages = 4, .pieces_per_chunk = 2});
  // Revisions 0 and 2 fill the two places of the list first, so storing anything for this one
  // would push one of them out.
  const std::size_t victim = 1;
  struct Case {
    const char* name;
    // Runs only when called, after the reader is warmed up and the original bytes are saved.
    std::function<void()> damage;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"flipped manifest", [&] { fixture_must(fixture->flip_byte(fixture->manifest_key(victim), 3)); },
       ErrorKind::Integrity, kDigestMismatch},
      {"flipped chunk", [&] { fixture_must(fixture->flip_byte(fixture->chunk_keys(victim).back(), 5)); },
       ErrorKind::Integrity, kDigestMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counted = counted_reader(*fixture);
    ASSERT_THAT(resolve_revision_snapshot(counted.reader, fixture->revision(0).digest), IsOk());
    ASSERT_THAT(resolve_revision_snapshot(counted.reader, fixture->revision(2).digest), IsOk());
    // Taken before the damage, because the cases share one fixture and the bytes must be put back
    // afterwards.
    const base::Bytes manifest = fixture_must(fixture->read_object(fixture->manifest_key(victim)));
    const auto chunks = fixture->chunk_keys(victim);
    std::vector<base::Bytes> chunk_bytes;
    for (const auto& key : chunks) chunk_bytes.push_back(fixture_must(fixture->read_object(key)));

    c.damage();
    EXPECT_THAT(resolve_revision_snapshot(counted.reader, fixture->revision(victim).digest),
                FailsWith(c.kind, c.message));
    // Both earlier snapshots are still served from the list.
    counted.reset_counts();
    ASSERT_THAT(resolve_revision_snapshot(counted.reader, fixture->revision(0).digest), IsOk());
    ASSERT_THAT(resolve_revision_snapshot(counted.reader, fixture->revision(2).digest), IsOk());
    // No fetch at all means that the failed resolve evicted neither of the two snapshots.
    EXPECT_EQ(counted.bucket->counts().object_gets(), 0u);

    // A manifest left damaged would make the chunk case fail at the manifest with the very same
    // error, and it would pass without ever reaching the chunk.
    fixture_must(fixture->write_object(fixture->manifest_key(victim), manifest));
    for (std::size_t i = 0; i < chunks.size(); ++i) fixture_must(fixture->write_object(chunks[i], chunk_bytes[i]));
  }
}

TEST(RevisionSnapshotTest, BatchReaderThatOmitsAResultIsAnInternalFailure) {
  auto fixture = make_fixture({.revisions = 1});
  // The bucket itself is undamaged, so the short result can only come from the batch reader. It
  // must be reported as an internal failure and not as damage to the stored data.
  RemoteReader reader = RemoteReader::with_batch_reader(
      fixture->bucket(), EngineProfile::WalExclusiveV1, std::nullopt,
      std::make_shared<testing::DroppingBatchReader>(std::make_shared<transfer::TransferPool>(2)));
  EXPECT_THAT(resolve_revision_snapshot(reader, fixture->revision(0).digest),
              FailsWith(ErrorKind::InternalFailure, "immutable batch reader omitted a prepared result"));
}

}  // namespace
}  // namespace quorvel::exchange
