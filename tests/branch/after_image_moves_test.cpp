// The page bytes of a transaction move from the after-images into the new pieces and
// from there into the group's puts, instead of being copied. These tests hold the
// moved path to the answers of the copying one: shared pieces keep their bytes and a
// page that disagrees with an earlier page of the same digest is still caught.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "branch/local_branch.h"
#include "branch/piece_store.h"
#include "local_branch_fixture.h"
#include "support/result_matchers.h"

namespace quorvel::branch {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using test::page;


TEST(AfterImageMovesTest, MovedPagesBecomeThePiecesAndThePuts) {
  std::map<std::uint64_t, base::Bytes> images{{5, page(9)}, {0, page(9)}, {2, page(4)}};
  QV_ASSERT_OK_AND_ASSIGN(auto digested, digest_after_images(std::move(images)));
  const values::Digest nine = values::digest_of_bytes(page(9));
  const values::Digest four = values::digest_of_bytes(page(4));
  ASSERT_EQ(digested.new_pieces.size(), 2u);
  EXPECT_EQ(digested.new_pieces.at(nine), page(9));
  EXPECT_EQ(digested.new_pieces.at(four), page(4));

  QV_ASSERT_OK_AND_ASSIGN(auto puts,
                          collect_commit_piece_puts({four, nine}, std::move(digested.new_pieces)));
  ASSERT_EQ(puts.size(), 2u);
  for (const auto& put : puts) {
    EXPECT_EQ(put.kind, storage::LocalOperationKind::Put);
    EXPECT_EQ(put.value, put.name.text().ends_with(four.text()) ? page(4) : page(9));
  }
}

// With digests supplied by the caller, two different pages under one digest: the
// first page's bytes have moved into the piece, and the second is compared with them.
TEST(AfterImageMovesTest, DifferentPagesUnderOneKnownDigestCollide) {
  const values::Digest claimed = values::digest_of_bytes(page(1));
  const values::Digest known[] = {claimed, claimed};
  std::map<std::uint64_t, base::Bytes> images{{0, page(1)}, {1, page(2)}};
  EXPECT_THAT(digest_after_images(std::move(images), known),
              FailsWith(ErrorKind::Integrity,
                        "content-addressed piece collision: " + std::string(claimed.text())));
}

}  // namespace
}  // namespace quorvel::branch
