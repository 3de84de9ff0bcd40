/*
 * Drives the buffer that gathers demand-read pages of one generation until they are taken as a
 * single install batch. The tests go through the free functions that insert, look up and take,
 * then read back the page count, key and flags to see what each call left behind. Pages, digests
 * and keys come from small seeds, so a page and a digest agree when both use the same seed. Order
 * matters throughout: a call first settles the generation, then the page's own identity, then a
 * clash with a held page, and last the room left.
 */
#include "prefetch/demand_install_buffer.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "prefetch/install_test_pages.h"
#include "support/result_matchers.h"

namespace quorvel::prefetch {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using testing::test_key;
using testing::test_page;
using testing::test_page_digest;

// Both failures have the kind Integrity, so only the message tells them apart: here the bytes do
// not fit the digest passed with them, below a sound page meets another digest already held at its
// index.
constexpr const char* kFailedIdentity = "prefetch demand page failed its immutable identity";
constexpr const char* kChangedIdentity = "prefetch demand page identity changed in one generation";

// Digest and bytes share one seed, so the page always passes its own identity check; tests that
// need a mismatch call demand_buffer_insert directly.
base::Result<bool> insert(DemandInstallBuffer& buffer, std::uint64_t index, std::uint8_t seed,
                          const InstallBatchKey& key = test_key()) {
  return demand_buffer_insert(buffer, key, index, test_page_digest(seed), test_page(seed));
}

TEST(DemandInstallBufferTest, ServesBufferedPagesOnlyUnderTheirDigest) {
  DemandInstallBuffer buffer(4);
  ASSERT_EQ(insert(buffer, 3, 1), base::Result<bool>(true));
  EXPECT_EQ(buffer.key(), test_key());
  EXPECT_EQ(demand_buffer_lookup(buffer, test_key(), 3, test_page_digest(1)), test_page(1));
  // A held index asked for under another digest is a plain miss, and the page stays buffered.
  EXPECT_EQ(demand_buffer_lookup(buffer, test_key(), 3, test_page_digest(2)), std::nullopt);
  EXPECT_EQ(demand_buffer_lookup(buffer, test_key(), 4, test_page_digest(1)), std::nullopt);
  EXPECT_EQ(buffer.page_count(), 1u);
}

TEST(DemandInstallBufferTest, RefusesPagesThatAreNotTheirDigest) {
  DemandInstallBuffer buffer(4);
  EXPECT_THAT(demand_buffer_insert(buffer, test_key(), 0, test_page_digest(1), test_page(2)),
              FailsWith(ErrorKind::Integrity, kFailedIdentity));
  // The digest is taken from the short bytes themselves, so only the size can be the reason for
  // the refusal.
  base::Bytes short_page = test_page(1, kPrefetchPageSize - 1);
  const values::Digest short_digest = values::digest_of_bytes(short_page);
  EXPECT_THAT(demand_buffer_insert(buffer, test_key(), 0, short_digest, std::move(short_page)),
              FailsWith(ErrorKind::Integrity, kFailedIdentity));
  EXPECT_EQ(buffer.page_count(), 0u);
  // A refused first insertion must not leave its key behind in an empty buffer.
  EXPECT_EQ(buffer.key(), std::nullopt);
  EXPECT_EQ(demand_buffer_lookup(buffer, test_key(), 0, test_page_digest(1)), std::nullopt);
}

TEST(DemandInstallBufferTest, RepeatedPageIsKeptOnceAndMayNotChange) {
  DemandInstallBuffer buffer(4);
  EXPECT_EQ(insert(buffer, 3, 1), base::Result<bool>(true));
  EXPECT_EQ(insert(buffer, 3, 1), base::Result<bool>(true));
  EXPECT_EQ(buffer.page_count(), 1u);
  // The page of seed 2 is sound in itself, so it passes the first check and fails only against the
  // digest held at index 3.
  EXPECT_THAT(insert(buffer, 3, 2), FailsWith(ErrorKind::Integrity, kChangedIdentity));
  // Bytes that do not match the expected digest fail before the buffered page is looked at.
  EXPECT_THAT(demand_buffer_insert(buffer, test_key(), 3, test_page_digest(1), test_page(2)),
              FailsWith(ErrorKind::Integrity, kFailedIdentity));
  EXPECT_EQ(demand_buffer_lookup(buffer, test_key(), 3, test_page_digest(1)), test_page(1));
}

TEST(DemandInstallBufferTest, FullBufferAnswersFalseAfterTheIdentityChecks) {
  DemandInstallBuffer buffer(2);
  EXPECT_EQ(insert(buffer, 0, 1), base::Result<bool>(true));
  EXPECT_EQ(insert(buffer, 1, 2), base::Result<bool>(true));
  // Two pages fill the capacity of 2; a sound third page is answered with false, which is a
  // successful result and not an error.
  EXPECT_EQ(insert(buffer, 2, 3), base::Result<bool>(false));
  EXPECT_EQ(buffer.page_count(), 2u);
  // An identical repeat still answers true, a changed page is still refused, and a
  // bad page is refused rather than answered false.
  EXPECT_EQ(insert(buffer, 1, 2), base::Result<bool>(true));
  EXPECT_THAT(insert(buffer, 1, 3), FailsWith(ErrorKind::Integrity, kChangedIdentity));
  EXPECT_THAT(demand_buffer_insert(buffer, test_key(), 2, test_page_digest(3), test_page(4)),
              FailsWith(ErrorKind::Integrity, kFailedIdentity));

  DemandInstallBuffer none(0);
  // With no capacity at all, even the first page is turned away, and the key stays unset.
  EXPECT_EQ(insert(none, 0, 1), base::Result<bool>(false));
  EXPECT_EQ(none.key(), std::nullopt);
}

TEST(DemandInstallBufferTest, AnotherGenerationEmptiesTheBuffer) {
  struct Case {
    const char* name;
    InstallBatchKey key;
    bool empties;
  };
  // Each key differs from the default one (base-a, token 7, generation 3, sequence 0) in a single
  // field, so each row tests that field alone.
  const Case cases[] = {
      {"other cache generation", test_key("base-a", 7, 4), true},
      {"other installer token", test_key("base-a", 8, 3), true},
      {"other base", test_key("base-b", 7, 3), true},
      {"other installation sequence only", test_key("base-a", 7, 3, 9), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // By a lookup that finds nothing.
    DemandInstallBuffer looked(4);
    ASSERT_EQ(insert(looked, 0, 1), base::Result<bool>(true));
    looked.set_resume_deferred(1);
    // Index 5 was never inserted, so the lookup misses in every case; whether page 0 and the
    // deferred resume survive depends on the key alone.
    EXPECT_EQ(demand_buffer_lookup(looked, c.key, 5, test_page_digest(5)), std::nullopt);
    EXPECT_EQ(looked.page_count(), c.empties ? 0u : 1u);
    EXPECT_EQ(looked.key().has_value(), !c.empties);
    EXPECT_EQ(looked.resume_deferred(), c.empties ? 0u : 1u);

    // By an insertion, even one that is refused.
    DemandInstallBuffer inserted(4);
    ASSERT_EQ(insert(inserted, 0, 1), base::Result<bool>(true));
    // The digest of seed 1 does not fit the page of seed 2, yet page 0 is already gone when the
    // generation differs: the switch comes before the identity check.
    EXPECT_THAT(demand_buffer_insert(inserted, c.key, 1, test_page_digest(1), test_page(2)),
                FailsWith(ErrorKind::Integrity, kFailedIdentity));
    EXPECT_EQ(inserted.page_count(), c.empties ? 0u : 1u);
    EXPECT_EQ(insert(inserted, 1, 2, c.key), base::Result<bool>(true));
    // The reported key must equal the one just passed, also in the last case, where page 0 was
    // kept.
    EXPECT_EQ(inserted.key(), c.key);
  }
}

TEST(DemandInstallBufferTest, TakesAllPagesAsOneVerifiedBatch) {
  DemandInstallBuffer buffer(4);
  // Index 6 goes in before index 2, so finding 2 first in the batch shows that pages are ordered
  // by index and not by arrival.
  ASSERT_EQ(insert(buffer, 6, 1, test_key("base-a", 7, 3, 2)), base::Result<bool>(true));
  ASSERT_EQ(insert(buffer, 2, 2, test_key("base-a", 7, 3, 2)), base::Result<bool>(true));
  buffer.set_install_job_scheduled(true);
  buffer.set_resume_deferred(1);

  QV_ASSERT_OK_AND_ASSIGN(std::optional<InstallBatchRef> batch, take_demand_install_batch(buffer));
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ((*batch)->key(), test_key("base-a", 7, 3, 2));
  ASSERT_EQ((*batch)->page_count(), 2u);
  EXPECT_EQ((*batch)->pages().begin()->first, 2u);
  EXPECT_EQ((*batch)->find(6)->bytes, test_page(1));
  EXPECT_EQ((*batch)->find(2)->digest, test_page_digest(2));

  EXPECT_EQ(buffer.page_count(), 0u);
  EXPECT_EQ(buffer.key(), std::nullopt);
  EXPECT_FALSE(buffer.install_job_scheduled());
  // Taking the batch resets pages, key and the scheduled flag but keeps the deferred resume, which
  // has its own call that returns it and sets it to zero.
  EXPECT_EQ(buffer.take_resume_deferred(), 1u);
  EXPECT_EQ(buffer.resume_deferred(), 0u);

  // An empty buffer yields no batch and no error, and the scheduled flag must still be cleared.
  buffer.set_install_job_scheduled(true);
  QV_ASSERT_OK_AND_ASSIGN(std::optional<InstallBatchRef> nothing, take_demand_install_batch(buffer));
  EXPECT_EQ(nothing, std::nullopt);
  EXPECT_FALSE(buffer.install_job_scheduled());
}

TEST(DemandInstallBufferTest, ClearDropsKeyPagesAndDeferredResume) {
  DemandInstallBuffer buffer(4);
  ASSERT_EQ(insert(buffer, 0, 1), base::Result<bool>(true));
  buffer.set_resume_deferred(1);
  // Unlike taking a batch, clearing also discards the deferred resume.
  buffer.clear();
  EXPECT_EQ(buffer.page_count(), 0u);
  EXPECT_EQ(buffer.key(), std::nullopt);
  EXPECT_EQ(buffer.resume_deferred(), 0u);
  EXPECT_EQ(demand_buffer_lookup(buffer, test_key(), 0, test_page_digest(1)), std::nullopt);
}

}  // namespace
}  // namespace quorvel::prefetch
