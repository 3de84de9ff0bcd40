/*
 * Checks how loose page entries become one install batch, and when two batch keys count as the
 * same generation. Good entries are followed through verify_install_batch to their place in the
 * batch, and bad lists must fail with the kind and message of the first fault met. The key
 * comparison is tested on its own, without any pages.
 */
#include "prefetch/install_verification.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "prefetch/install_test_pages.h"
#include "support/result_matchers.h"

namespace quorvel::prefetch {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using testing::test_base;
using testing::test_key;
using testing::test_page;
using testing::test_page_digest;

// Digest and bytes agree by construction, so an entry is acceptable as long as its base matches
// the key's; the bad entries below start from this and spoil one part or more.
InstallPageEntry entry(std::uint64_t index, std::uint8_t seed, std::string_view base = "base-a") {
  return InstallPageEntry{test_base(base), test_page_digest(seed), index, test_page(seed)};
}

TEST(InstallVerificationTest, BuildsABatchOrderedByPageIndexWithoutCopyingPages) {
  std::vector<InstallPageEntry> entries;
  entries.push_back(entry(9, 1));
  entries.push_back(entry(2, 2));
  entries.push_back(entry(5, 3));
  // The addresses are noted before the entries are moved away, so that they can be compared with
  // the buffers found in the batch.
  std::vector<const std::uint8_t*> buffers;
  for (const InstallPageEntry& e : entries) buffers.push_back(e.bytes.data());

  QV_ASSERT_OK_AND_ASSIGN(InstallBatchRef batch,
                          verify_install_batch(test_key("base-a", 7, 3, 11), std::move(entries)));
  EXPECT_EQ(batch->key(), test_key("base-a", 7, 3, 11));
  EXPECT_EQ(batch->page_count(), 3u);
  std::vector<std::uint64_t> indexes;
  for (const auto& [index, page] : batch->pages()) indexes.push_back(index);
  EXPECT_EQ(indexes, (std::vector<std::uint64_t>{2, 5, 9}));
  ASSERT_NE(batch->find(2), nullptr);
  EXPECT_EQ(batch->find(2)->bytes, test_page(2));
  EXPECT_EQ(batch->find(2)->digest, test_page_digest(2));
  EXPECT_EQ(batch->find(3), nullptr);
  // The page buffers moved into the batch.
  EXPECT_EQ(batch->find(9)->bytes.data(), buffers[0]);
  // The addresses are in order of insertion (9, 2, 5), so page 2 belongs to the second one.
  EXPECT_EQ(batch->find(2)->bytes.data(), buffers[1]);
  EXPECT_EQ(batch->find(5)->bytes.data(), buffers[2]);
}

TEST(InstallVerificationTest, RefusesTheFirstBadEntry) {
  constexpr const char* kBase = "prefetch install piece belongs to another base revision";
  constexpr const char* kIdentity = "prefetch install piece failed its immutable identity";
  constexpr const char* kRepeat = "prefetch install batch repeats a page index";
  auto short_page = [] {
    InstallPageEntry e = entry(1, 4);
    e.bytes = test_page(4, kPrefetchPageSize - 1);
    e.digest = values::digest_of_bytes(e.bytes);  // the digest of the short bytes themselves
    return e;
  };
  // The digest still belongs to the page before the extra byte, so both size and digest are wrong
  // here.
  auto long_page = [] {
    InstallPageEntry e = entry(1, 4);
    e.bytes.push_back(0);
    return e;
  };
  auto wrong_digest = [] {
    InstallPageEntry e = entry(1, 4);
    e.digest = test_page_digest(5);
    return e;
  };
  // The length stays right and only the last byte differs, so the digest has to cover the page to
  // its very end.
  auto flipped_byte = [] {
    InstallPageEntry e = entry(1, 4);
    e.bytes[kPrefetchPageSize - 1] ^= 1;
    return e;
  };
  // This entry has two faults, and the message tells which check runs first: the base must be
  // reported, not the missing byte.
  auto other_base_and_short = [] {
    InstallPageEntry e = entry(1, 4, "base-b");
    e.bytes.pop_back();
    return e;
  };
  struct Case {
    const char* name;
    std::vector<InstallPageEntry> entries;
    ErrorKind kind;
    const char* message;
  };
  std::vector<Case> cases;
  // This list stays empty; the later cases get their entries through cases.back() right after
  // being added.
  cases.push_back({"no entries", {}, ErrorKind::ContractViolation,
                   "prefetch install batch cannot be empty"});
  cases.push_back({"other base", {}, ErrorKind::ContractViolation, kBase});
  cases.back().entries.push_back(entry(0, 1));
  cases.back().entries.push_back(entry(1, 2, "base-b"));
  cases.push_back({"65,535 bytes", {}, ErrorKind::Integrity, kIdentity});
  cases.back().entries.push_back(short_page());
  cases.push_back({"65,537 bytes", {}, ErrorKind::Integrity, kIdentity});
  cases.back().entries.push_back(long_page());
  cases.push_back({"digest of another page", {}, ErrorKind::Integrity, kIdentity});
  cases.back().entries.push_back(wrong_digest());
  cases.push_back({"one byte changed", {}, ErrorKind::Integrity, kIdentity});
  cases.back().entries.push_back(flipped_byte());
  cases.push_back({"base checked before bytes", {}, ErrorKind::ContractViolation, kBase});
  cases.back().entries.push_back(other_base_and_short());
  // Even an identical repeat is refused here, whereas the demand buffer accepts one and keeps the
  // page once.
  cases.push_back({"identical repeat", {}, ErrorKind::ContractViolation, kRepeat});
  cases.back().entries.push_back(entry(3, 1));
  cases.back().entries.push_back(entry(3, 1));
  cases.push_back({"repeat with other contents", {}, ErrorKind::ContractViolation, kRepeat});
  cases.back().entries.push_back(entry(3, 1));
  cases.back().entries.push_back(entry(3, 2));
  // The second entry has a wrong digest, while the third has a foreign base and also repeats index
  // 0. Expecting the digest failure shows that an entry is checked in full before the next one; a
  // pass over all bases first would report the third entry instead.
  cases.push_back({"earliest failure wins", {}, ErrorKind::Integrity, kIdentity});
  cases.back().entries.push_back(entry(0, 1));
  cases.back().entries.push_back(wrong_digest());
  cases.back().entries.push_back(entry(0, 1, "base-b"));

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The default key names base-a, which is what makes the base-b entries foreign. The entries
    // are moved out, so a case can be run only once.
    EXPECT_THAT(verify_install_batch(test_key(), std::move(c.entries)), FailsWith(c.kind, c.message));
  }
}

// Sequences 1 and 2 still count as one generation, while a change of base, token or cache
// generation is enough on its own to separate two keys.
TEST(InstallVerificationTest, GenerationsCompareWithoutTheInstallationSequence) {
  EXPECT_TRUE(same_install_generation(test_key("base-a", 7, 3, 1), test_key("base-a", 7, 3, 2)));
  EXPECT_FALSE(same_install_generation(test_key("base-a", 7, 3), test_key("base-b", 7, 3)));
  EXPECT_FALSE(same_install_generation(test_key("base-a", 7, 3), test_key("base-a", 8, 3)));
  EXPECT_FALSE(same_install_generation(test_key("base-a", 7, 3), test_key("base-a", 7, 4)));
}

}  // namespace
}  // namespace quorvel::prefetch
