#include "branch/outbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "branch/branch_record_test_support.h"
#include "values/domain.h"

namespace quorvel::branch {
namespace {

using testing::make_commit;
using testing::txn;

values::LocalCommit commit(std::uint64_t sequence, const std::string& id) {
  return make_commit(sequence, id, 1, 1, {{0, values::digest_of_bytes(base::Bytes(1, 7))}});
}

// The ID index follows every change of the commits: a transaction ID is pending
// exactly while a commit carrying it is in the outbox.
TEST(OutboxTest, TheIdIndexFollowsEveryChange) {
  Outbox outbox;
  EXPECT_FALSE(outbox.contains(txn("a")));
  outbox.push_back(commit(0, "a"));
  outbox.push_back(commit(1, "b"));
  outbox.push_back(commit(2, "c"));
  EXPECT_TRUE(outbox.contains(txn("a")));
  EXPECT_TRUE(outbox.contains(txn("c")));

  outbox.erase_front(2);  // the acknowledged prefix leaves
  EXPECT_FALSE(outbox.contains(txn("a")));
  EXPECT_FALSE(outbox.contains(txn("b")));
  EXPECT_TRUE(outbox.contains(txn("c")));
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox.front().transaction_id(), txn("c"));

  outbox.erase_front(5);  // more than held: everything leaves
  EXPECT_TRUE(outbox.empty());
  EXPECT_FALSE(outbox.contains(txn("c")));

  outbox = std::vector<values::LocalCommit>{commit(3, "d"), commit(4, "e")};
  EXPECT_TRUE(outbox.contains(txn("d")));
  EXPECT_FALSE(outbox.contains(txn("c")));
  EXPECT_EQ(outbox, (std::vector<values::LocalCommit>{commit(3, "d"), commit(4, "e")}));

  outbox.clear();
  EXPECT_FALSE(outbox.contains(txn("d")));
  EXPECT_FALSE(outbox.contains(txn("e")));
}

}  // namespace
}  // namespace quorvel::branch
