// The record of the base's known ancestors: its codec and refusals, how a new base's
// record follows from the branch's, and that a record of another revision tells
// nothing of the base.
#include "branch/base_ancestry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commit_test_fixture.h"
#include "support/wire_matchers.h"

namespace quorvel::branch::test {
namespace {

using quorvel::testing::RefusedWith;
using ::testing::IsEmpty;

// Builds the entries from the stem followed by 0, 1, 2 and so on. The tests below treat the list
// as oldest first, so index 0 is the entry that a full record gives up.
std::vector<values::Digest> digests(int count, const char* stem) {
  std::vector<values::Digest> out;
  for (int i = 0; i < count; ++i) out.push_back(digest_of(stem + std::to_string(i)));
  return out;
}

TEST(BaseAncestryCodecTest, ARecordReadsBackAndMalformedOnesAreRefused) {
  const BaseAncestry record{digest_of("r"), digests(3, "a")};
  // The encoding is compared byte for byte: keys in alphabetical order, no spaces, and the
  // ancestors in the order of the list.
  EXPECT_EQ(text(base_ancestry_encode(record)),
            R"({"ancestors":[")" + record.ancestors[0].str() + R"(",")" + record.ancestors[1].str() + R"(",")" +
                record.ancestors[2].str() + R"("],"format":1,"revision":")" + record.revision.str() + R"("})");
  EXPECT_THAT(base_ancestry_decode(base_ancestry_encode(record)), ::testing::Optional(record));

  const std::string revision = digest_of("r").str();
  std::string too_many = R"({"ancestors":[)";
  // The bound is inclusive, so the list gets kMaxBaseAncestors + 1 entries, one too many. They are
  // built from different names than the revision, so the count is what gets the record refused.
  for (std::size_t i = 0; i <= kMaxBaseAncestors; ++i) {
    too_many += (i == 0 ? "\"" : ",\"") + digest_of("x" + std::to_string(i)).str() + "\"";
  }
  too_many += R"(],"format":1,"revision":")" + revision + R"("})";
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {R"({"ancestors":[],"format":2,"revision":")" + revision + R"("})", "base ancestry format is unsupported"},
      {R"({"ancestors":{},"format":1,"revision":")" + revision + R"("})", "base ancestors must be an array"},
      {R"({"ancestors":[")" + revision + R"("],"format":1,"revision":")" + revision + R"("})",
       "base ancestry lists its own revision"},
      {too_many, "base ancestry lists too many revisions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_THAT(base_ancestry_decode(base::as_bytes(c.bytes)), RefusedWith(c.message));
  }
}

class BaseAncestryTest : public CommitFixture {};

TEST_F(BaseAncestryTest, ANewBaseKnowsTheOldBaseAndItsKnownAncestorsNewestKept) {
  const values::Digest first = digest_of("first");
  // With no base set yet there is no old revision to remember, so the first record has no
  // ancestors.
  EXPECT_EQ(base_ancestry_after(branch(), first), (BaseAncestry{first, {}}));

  branch().base_revision = first;
  EXPECT_THAT(branch_known_base_ancestors(branch()), IsEmpty());
  const values::Digest second = digest_of("second");
  EXPECT_EQ(base_ancestry_after(branch(), second), (BaseAncestry{second, {first}}));

  // A record of another revision tells nothing of this base.
  branch().base_ancestry = BaseAncestry{digest_of("elsewhere"), {digest_of("old")}};
  // The branch's base is "first" but the record speaks of "elsewhere", so its ancestor "old" is
  // ignored here and is not carried into the next record either.
  EXPECT_THAT(branch_known_base_ancestors(branch()), IsEmpty());
  EXPECT_EQ(base_ancestry_after(branch(), second), (BaseAncestry{second, {first}}));

  // A full record drops its oldest ancestor for the old base.
  std::vector<values::Digest> full = digests(static_cast<int>(kMaxBaseAncestors), "a");
  // The record now belongs to the current base and is full. Adding "first" behind a0, a1 and so on
  // would exceed the limit by one, so a0 goes: the next record begins with a1 and ends with
  // "first".
  branch().base_ancestry = BaseAncestry{first, full};
  EXPECT_EQ(branch_known_base_ancestors(branch()), full);
  const BaseAncestry next = base_ancestry_after(branch(), second);
  ASSERT_EQ(next.ancestors.size(), kMaxBaseAncestors);
  EXPECT_EQ(next.ancestors.front(), full[1]);
  EXPECT_EQ(next.ancestors.back(), first);
  // The same revision again adds nothing.
  EXPECT_THAT(base_ancestry_after(branch(), first).ancestors, ::testing::ElementsAreArray(full));
}

}  // namespace
}  // namespace quorvel::branch::test
