// Revision authentication by a reader that builds recipes on demand: the same
// verdicts, in the same order, as the building reader, for records small and large
// (a large one is hashed on a thread of its own while it is read).
#include "exchange/object_authentication.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "values/revision.h"

namespace quorvel::exchange {
namespace {

values::Digest repeated(char c) { return values::parse_digest_str(std::string(64, c)).value(); }

// A plain revision of `count` recipes of one statement with `params` bytes each.
base::Bytes record_of(int count, std::size_t params) {
  std::vector<values::Recipe> recipes;
  for (int i = 0; i < count; ++i) {
    recipes.push_back(values::new_recipe("tx-" + std::to_string(i),
                                         {values::RecipeStatement{"INSERT INTO t VALUES (" + std::to_string(i) + ")",
                                                                  base::Bytes(params, static_cast<std::uint8_t>(i))}})
                          .value());
  }
  const values::Manifest manifest{values::chunk_digest_list(std::vector<values::Digest>{repeated('a')}).chunk_digests};
  const values::Revision revision =
      values::build_revision(std::nullopt, manifest, "client-1", values::EngineProfile::WalExclusiveV1, 1,
                             std::move(recipes), {}, std::nullopt)
          .value();
  return values::encode_revision(revision).value();
}

TEST(ObjectAuthenticationTest, OnDemandReadingKeepsTheBuildingVerdictsInOrder) {
  const base::Bytes small = record_of(3, 100);
  const base::Bytes large = record_of(2500, 2000);
  ASSERT_GT(large.size(), std::size_t{4} << 20);
  auto broken = [](base::Bytes bytes) {
    // The last recipe's params are no longer canonical base64.
    const std::string text(bytes.begin(), bytes.end());
    const std::size_t at = text.rfind("\"params\":\"") + 10;
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), '=');
    return bytes;
  };
  struct Case {
    const char* name;
    base::Bytes bytes;
    bool right_digest;
    values::EngineProfile profile;
  };
  const std::vector<Case> cases = {
      {"small", small, true, values::EngineProfile::WalExclusiveV1},
      {"large", large, true, values::EngineProfile::WalExclusiveV1},
      {"large, wrong name", large, false, values::EngineProfile::WalExclusiveV1},
      {"large, broken recipe", broken(large), true, values::EngineProfile::WalExclusiveV1},
      {"large, broken recipe and wrong name", broken(large), false, values::EngineProfile::WalExclusiveV1},
      {"small, broken recipe and wrong name", broken(small), false, values::EngineProfile::WalExclusiveV1},
      {"large, other engine profile", large, true, values::EngineProfile::RollbackV1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const values::Digest name = c.right_digest ? values::digest_of_bytes(c.bytes) : repeated('f');
    const auto built = authenticate_revision(name, base::ByteView(c.bytes), c.profile, std::nullopt);
    base::Bytes taken = c.bytes;
    const auto on_demand =
        authenticate_revision(name, std::move(taken), RecipeReading::OnDemand, c.profile, std::nullopt);
    ASSERT_EQ(built.has_value(), on_demand.has_value());
    if (!built) {
      EXPECT_EQ(on_demand.error(), built.error()) << built.error().message;
      continue;
    }
    EXPECT_EQ((*on_demand)->digest, name);
    EXPECT_EQ((*on_demand)->revision, (*built)->revision);
  }
}

}  // namespace
}  // namespace quorvel::exchange
