// Binding a prepared sync plan to its publication (every recorded identity
// component, the key among them) and reading its pieces through the publication's
// reader with the content check.
#include "branch/prepared_sync_plan_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "branch_record_test_support.h"
#include "support/result_matchers.h"

namespace quorvel::branch {
namespace {

using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing::digest_of;
using testing::make_commit;
using values::AfterImage;
using values::Digest;

// Checks that a prepared plan binds only to the publication it was built for, and that pieces read
// through the binding are the ones the plan names. The fixture builds two plans from one frozen
// prefix, one without a key and one with kPlanKey, over a shared in-memory reader. Tests pass
// these plans to the binding with matching or altered inputs, then read through the bound
// publication. The reader does no checking itself, so a refusal of wrong bytes has to come from
// the code under test.
constexpr std::array<std::uint8_t, 32> kPlanKey = {7, 7, 7};
constexpr std::array<std::uint8_t, 32> kOtherPlanKey = {8, 8, 8};
// The same text covers each mismatched component, so a failing case is told apart by its trace
// label and not by the message.
constexpr const char* kMismatch = "prepared sync plan disagrees with its publication identity";

// The pages are just 64 bytes long: these reads check the digest, not the length of a full piece.
base::Bytes small_page(char fill) { return base::Bytes(64, static_cast<std::uint8_t>(fill)); }
Digest digest_of_page(char fill) { return values::digest_of_bytes(small_page(fill)); }

values::ClientId plan_client(std::string text = "client-1") {
  return values::parse_client_id(std::move(text)).value();
}

// Answers from a map; counts its calls; an entry of "error" fails.
class MapReader final : public PublicationPieceReader {
 public:
  // Bytes are stored under whatever digest the test picks, so a test can file the wrong content
  // under a digest on purpose.
  std::map<Digest, base::Bytes> pieces;
  // While this is set, each read fails with it, even for a digest that is in the map.
  std::optional<base::RuntimeError> error;
  // Mutable because read_piece is const and still has to count.
  mutable std::atomic<int> calls{0};

  // The call is counted before anything else, so failed and absent reads count too. A digest that
  // is not in the map is a successful empty answer, not an error.
  base::Result<std::optional<base::Bytes>> read_piece(const Digest& digest) const override {
    ++calls;
    if (error) return base::fail(*error);
    auto found = pieces.find(digest);
    if (found == pieces.end()) return std::nullopt;
    return found->second;
  }
};

// A frozen prefix of two commits over pages A, B, C: page 1 becomes B, then page 2
// becomes C.
std::shared_ptr<const FrozenPrefix> prefix_with(std::optional<Digest> base,
                                                Digest second_after_image) {
  // This is the image after both commits. Its entries 1 and 2 must be the digests the commits
  // wrote, so second_after_image is used here and in the second commit. Page 'a' appears in no
  // commit.
  std::vector<Digest> image = {digest_of_page('a'), digest_of_page('b'), second_after_image};
  SyncPrefixSelection selection{
      {make_commit(1, "t1", 3, 3, {AfterImage{1, digest_of_page('b')}}),
       make_commit(2, "t2", 3, 3, {AfterImage{2, second_after_image}})},
      std::move(image),
      std::move(base)};
  return std::make_shared<const FrozenPrefix>(new_frozen_prefix(std::move(selection)).value());
}

// Both plans share prefix, client, profile and reader and differ only in the key, so a case that
// swaps one plan for the other tests the key alone.
class PreparedSyncPlanChecksTest : public ::testing::Test {
 protected:
  PreparedSyncPlanChecksTest()
      : prefix_(prefix_with(digest_of('b'), digest_of_page('c'))),
        reader_(std::make_shared<MapReader>()) {
    plain_plan_ = build_publication_pieces(prefix_, plan_client(), values::EngineProfile::RollbackV1,
                                           std::nullopt, reader_)
                      .value();
    keyed_plan_ = build_publication_pieces(prefix_, plan_client(), values::EngineProfile::RollbackV1,
                                           values::EncryptionKeyView(kPlanKey), reader_)
                      .value();
  }

  // Repeats the exact inputs that plain_plan_ was built with, so this binding is expected to
  // succeed.
  base::Result<BoundPublication> bind_plain() {
    return bind_prepared_sync_publication(prefix_->identifier, prefix_, plan_client(),
                                          values::EngineProfile::RollbackV1, std::nullopt,
                                          reader_, plain_plan_);
  }

  std::shared_ptr<const FrozenPrefix> prefix_;
  std::shared_ptr<MapReader> reader_;
  SharedPreparedSyncPlan plain_plan_;
  SharedPreparedSyncPlan keyed_plan_;
};

TEST_F(PreparedSyncPlanChecksTest, BindingKeepsWhatThePublicationNeeds) {
  QV_ASSERT_OK_AND_ASSIGN(
      BoundPublication bound,
      bind_prepared_sync_publication(prefix_->identifier, prefix_, plan_client(),
                                     values::EngineProfile::RollbackV1,
                                     values::EncryptionKeyView(kPlanKey), reader_, keyed_plan_));
  EXPECT_EQ(bound.identifier, prefix_->identifier);
  // These are pointer comparisons: the bound publication refers to the same prefix, reader and
  // plan objects, not to equal ones.
  EXPECT_EQ(bound.prefix, prefix_);
  EXPECT_EQ(bound.client_id, plan_client());
  EXPECT_EQ(bound.piece_reader, reader_);
  EXPECT_EQ(bound.plan, keyed_plan_);
  EXPECT_EQ(bound.engine_profile, values::EngineProfile::RollbackV1);
  EXPECT_EQ(bound.encryption_key, kPlanKey);
  EXPECT_THAT(bind_plain(), IsOk());
}

TEST_F(PreparedSyncPlanChecksTest, EveryIdentityComponentMustMatch) {
  // An equal prefix built separately binds: the comparison is by value.
  const auto same = prefix_with(digest_of('b'), digest_of_page('c'));
  // Differs from prefix_ in the content of page 2 alone, and other_base in having no base, so each
  // changes one part of the identity.
  const auto other_after_image = prefix_with(digest_of('b'), digest_of_page('d'));
  const auto other_base = prefix_with(std::nullopt, digest_of_page('c'));
  // A plan that records no base. Together with the "base" case it tests the optional part both
  // ways: missing in the prefix, and missing in the plan.
  const auto genesis_plan =
      build_publication_pieces(other_base, plan_client(), values::EngineProfile::RollbackV1,
                               std::nullopt, reader_)
          .value();

  // One row gives the full set of inputs for a binding. Failing rows depart from the plan in one
  // respect, so a component that was not compared would let its row bind.
  struct Case {
    const char* name;
    Digest identifier;
    std::shared_ptr<const FrozenPrefix> prefix;
    values::ClientId client_id;
    values::EngineProfile profile;
    std::optional<values::EncryptionKeyView> key;
    SharedPreparedSyncPlan plan;
    bool binds;
  };
  const auto rollback = values::EngineProfile::RollbackV1;
  // The views point into the constants above, which outlive the table.
  const values::EncryptionKeyView key(kPlanKey);
  const values::EncryptionKeyView other_key(kOtherPlanKey);
  const std::vector<Case> cases = {
      {"equal prefix", same->identifier, same, plan_client(), rollback, {}, plain_plan_, true},
      {"identifier", digest_of('0'), prefix_, plan_client(), rollback, {}, plain_plan_, false},
      // The prefix's own identifier differs too, but the parts are what is compared.
      {"one after-image", prefix_->identifier, other_after_image, plan_client(), rollback, {},
       plain_plan_, false},
      {"base", prefix_->identifier, other_base, plan_client(), rollback, {}, plain_plan_, false},
      {"base of a genesis plan", other_base->identifier, prefix_, plan_client(), rollback, {},
       genesis_plan, false},
      {"client", prefix_->identifier, prefix_, plan_client("client-2"), rollback, {}, plain_plan_,
       false},
      {"profile", prefix_->identifier, prefix_, plan_client(), values::EngineProfile::WalExclusiveV1,
       {}, plain_plan_, false},
      {"key for a plan without one", prefix_->identifier, prefix_, plan_client(), rollback, key,
       plain_plan_, false},
      {"no key for a keyed plan", prefix_->identifier, prefix_, plan_client(), rollback, {},
       keyed_plan_, false},
      {"another key", prefix_->identifier, prefix_, plan_client(), rollback, other_key, keyed_plan_,
       false},
      {"no plan", prefix_->identifier, prefix_, plan_client(), rollback, {}, nullptr, false},
      {"no prefix", prefix_->identifier, nullptr, plan_client(), rollback, {}, plain_plan_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bound = bind_prepared_sync_publication(c.identifier, c.prefix, c.client_id, c.profile,
                                                c.key, reader_, c.plan);
    if (c.binds) {
      EXPECT_THAT(bound, IsOk());
    } else {
      // A missing plan or prefix must also end in this ordinary error and not in a null access.
      EXPECT_THAT(bound, FailsWith(base::ErrorKind::ContractViolation, kMismatch));
    }
  }
  // The other inputs match the plan, so the missing reader is the sole reason to refuse. The
  // message differs from the one in the table, where a missing prefix counts as a mismatch.
  EXPECT_THAT(bind_prepared_sync_publication(prefix_->identifier, prefix_, plan_client(), rollback,
                                             std::nullopt, nullptr, plain_plan_),
              FailsWith(base::ErrorKind::ContractViolation,
                        "publication requires a frozen prefix and a piece reader"));
}

TEST_F(PreparedSyncPlanChecksTest, ReadsCheckMembershipAndContent) {
  QV_ASSERT_OK_AND_ASSIGN(BoundPublication bound, bind_plain());

  // Outside the plan: refused without asking the reader.
  EXPECT_THAT(read_prepared_sync_piece(bound, digest_of_page('z')),
              FailsWith(base::ErrorKind::ContractViolation,
                        "piece is outside the immutable sync snapshot"));
  // The count covers the fixture as well: building both plans and binding one did not read a
  // single piece.
  EXPECT_EQ(reader_->calls.load(), 0);

  // Absent stays absent.
  QV_ASSERT_OK_AND_ASSIGN(std::optional<base::Bytes> absent,
                          read_prepared_sync_piece(bound, digest_of_page('a')));
  // Page 'a' is in the image but in no commit, so the plan covers the whole image and not just the
  // changed pages. That the reader lacks it is passed on as an empty result.
  EXPECT_FALSE(absent.has_value());

  reader_->pieces[digest_of_page('b')] = small_page('b');
  QV_ASSERT_OK_AND_ASSIGN(std::optional<base::Bytes> bytes,
                          read_prepared_sync_piece(bound, digest_of_page('b')));
  EXPECT_EQ(bytes, small_page('b'));

  // The digest belongs to the plan and the reader answers without error, so hashing the returned
  // bytes is what exposes the wrong content.
  reader_->pieces[digest_of_page('c')] = small_page('x');
  EXPECT_THAT(read_prepared_sync_piece(bound, digest_of_page('c')),
              FailsWith(base::ErrorKind::Integrity,
                        "prepared piece bytes disagree with their digest"));

  // Page 'b' was read successfully above and is still in the map. The failure shows that the
  // reader is asked again, and that its error comes through with kind and message unchanged.
  reader_->error = base::make_error(base::ErrorKind::StorageUnavailable, "store went away");
  EXPECT_THAT(read_prepared_sync_piece(bound, digest_of_page('b')),
              FailsWith(base::ErrorKind::StorageUnavailable, "store went away"));
}

}  // namespace
}  // namespace quorvel::branch
