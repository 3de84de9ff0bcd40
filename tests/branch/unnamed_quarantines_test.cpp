// The list of quarantined transactions no result has named: its codec and refusals,
// and naming, which removes them durably and writes nothing when none is listed.
#include "branch/unnamed_quarantines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commit_test_fixture.h"
#include "support/wire_matchers.h"

namespace quorvel::branch::test {
namespace {

using quorvel::testing::RefusedWith;

TEST(UnnamedQuarantinesCodecTest, AListReadsBackAndMalformedOnesAreRefused) {
  const std::vector<std::string> ids{txid("a").str(), txid("b").str()};
  // The exact bytes are pinned, with format first, no whitespace and the IDs in input order, so a
  // change that still reads back its own output fails here if it alters the stored form.
  EXPECT_EQ(text(unnamed_quarantines_encode(ids)),
            R"({"format":1,"transaction_ids":[")" + ids[0] + R"(",")" + ids[1] + R"("]})");
  EXPECT_THAT(unnamed_quarantines_decode(unnamed_quarantines_encode(ids)), ::testing::Optional(ids));

  // Each case breaks one rule and keeps the others, so its message shows which check refused it.
  // The last one repeats a well-formed ID, which passes the ID check and fails only as a
  // duplicate.
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {R"({"format":2,"transaction_ids":[]})", "unnamed quarantines format is unsupported"},
      {R"({"format":1,"transaction_ids":"x"})", "unnamed quarantines must be an array"},
      {R"({"format":1,"transaction_ids":[""]})", "unnamed quarantine transaction ID is invalid"},
      {R"({"format":1,"transaction_ids":[")" + ids[0] + R"(",")" + ids[0] + R"("]})",
       "unnamed quarantines repeat a transaction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_THAT(unnamed_quarantines_decode(base::as_bytes(c.bytes)), RefusedWith(c.message));
  }
}

class UnnamedQuarantinesTest : public CommitFixture {};

TEST_F(UnnamedQuarantinesTest, NamingRemovesTheNamedDurablyAndWritesNothingForOthers) {
  const std::string a = txid("a").str();
  const std::string b = txid("b").str();
  const std::string c = txid("c").str();
  // The list is committed before the branch opens, so the next expectation shows that opening
  // loads it from storage in its stored order.
  raw_commit("listed", {*unnamed_quarantines_write({a, b, c})});
  open_branch();
  EXPECT_EQ(branch().unnamed_quarantines, (std::vector{a, b, c}));

  // One listed ID is enough for true: b is removed, the unlisted x is ignored, and a and c keep
  // their order.
  EXPECT_THAT(branch_name_quarantines(branch(), {b, txid("x").str()}), ::testing::Optional(true));
  EXPECT_EQ(branch().unnamed_quarantines, (std::vector{a, c}));
  // Reopening rebuilds the state from storage, so a removal made only in memory would bring b back
  // here.
  open_branch();
  EXPECT_EQ(branch().unnamed_quarantines, (std::vector{a, c}));

  const auto requests = commit_requests();
  // b is already gone, so the answer is false and the commit requests must equal those taken just
  // before.
  EXPECT_THAT(branch_name_quarantines(branch(), {b}), ::testing::Optional(false));
  EXPECT_EQ(commit_requests(), requests);

  // The last names erase the list.
  EXPECT_THAT(branch_name_quarantines(branch(), {c, a}), ::testing::Optional(true));
  // Naming c and a in reverse order empties the list, which leaves no file rather than one with an
  // empty array; the reopen below reads that absence as an empty list.
  EXPECT_FALSE(raw_read("branch/quarantine-unnamed.json").has_value());
  open_branch();
  EXPECT_TRUE(branch().unnamed_quarantines.empty());
}

}  // namespace
}  // namespace quorvel::branch::test
