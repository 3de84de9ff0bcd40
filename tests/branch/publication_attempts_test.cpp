// The frozen prefix's publication attempt record on a real filesystem local store:
// what freezing, each reported upload and each end of a call write, what a reopen
// reads back, and a branch frozen before the record existed.
#include "branch/publication_attempts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "branch/sync_prefix.h"
#include "commit_test_fixture.h"
#include "support/wire_matchers.h"

namespace quorvel::branch::test {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using quorvel::testing::RefusedWith;

constexpr const char* kNoLongerFrozen = "prepared sync job is no longer frozen locally";

class PublicationAttemptsTest : public CommitFixture {
 protected:
  const values::Digest& freeze_two() {
    EXPECT_THAT(commit("a", pages_of({{0, 1}}), 1), IsOk());
    EXPECT_THAT(commit("b", pages_of({{0, 2}}), 1), IsOk());
    auto frozen = branch_freeze_sync_prefix(branch(), std::nullopt);
    EXPECT_TRUE(frozen.has_value() && *frozen != nullptr);
    return branch().frozen_prefix->identifier;
  }
  std::optional<PublicationAttempts> stored() {
    auto bytes = raw_read("branch/sync/attempts.json");
    if (!bytes) return std::nullopt;
    auto decoded = publication_attempts_decode(*bytes);
    EXPECT_TRUE(decoded.has_value());
    return decoded ? std::optional(*decoded) : std::nullopt;
  }
  bool known_unpublished() {
    auto frozen = branch_frozen_publication(branch());
    EXPECT_TRUE(frozen.has_value() && frozen->has_value());
    return frozen && *frozen && (*frozen)->known_unpublished;
  }
};

TEST_F(PublicationAttemptsTest, AFrozenPrefixIsUnsentUntilAnUploadAndSettledByALostCall) {
  const values::Digest prefix = freeze_two();
  EXPECT_EQ(stored(), (PublicationAttempts{prefix, 0, PublicationAttemptState::Unsent}));
  EXPECT_TRUE(known_unpublished());

  // The upload is durable before it starts: a process killed now leaves it in doubt.
  ASSERT_THAT(branch_record_publication_upload(branch(), prefix), IsOk());
  EXPECT_EQ(stored(), (PublicationAttempts{prefix, 1, PublicationAttemptState::InDoubt}));
  open_branch();
  EXPECT_FALSE(known_unpublished());

  // A call that ended in an error settles nothing; a lost one settles every attempt.
  ASSERT_THAT(branch_record_publication_upload(branch(), prefix), IsOk());
  EXPECT_THAT(branch_record_publication_end(branch(), prefix, false), ::testing::Optional(false));
  EXPECT_FALSE(known_unpublished());
  ASSERT_THAT(branch_record_publication_upload(branch(), prefix), IsOk());
  EXPECT_THAT(branch_record_publication_end(branch(), prefix, true), ::testing::Optional(true));
  EXPECT_EQ(stored(), (PublicationAttempts{prefix, 3, PublicationAttemptState::NotPublished}));
  open_branch();
  EXPECT_TRUE(known_unpublished());
}

TEST_F(PublicationAttemptsTest, ALostCallBesideARunningUploadSettlesNothing) {
  const values::Digest prefix = freeze_two();
  ASSERT_THAT(branch_record_publication_upload(branch(), prefix), IsOk());
  ASSERT_THAT(branch_record_publication_upload(branch(), prefix), IsOk());
  EXPECT_THAT(branch_record_publication_end(branch(), prefix, true), ::testing::Optional(false));
  EXPECT_FALSE(known_unpublished());
  EXPECT_THAT(branch_record_publication_end(branch(), prefix, true), ::testing::Optional(true));
  EXPECT_TRUE(known_unpublished());
}

TEST_F(PublicationAttemptsTest, AnUploadOfAPrefixNoLongerFrozenIsRefusedAndWritesNothing) {
  const values::Digest prefix = freeze_two();
  const auto requests = commit_requests();
  EXPECT_THAT(branch_record_publication_upload(branch(), digest_of("another prefix")),
              FailsWith(ErrorKind::ContractViolation, kNoLongerFrozen));
  EXPECT_EQ(commit_requests(), requests);
  EXPECT_EQ(stored(), (PublicationAttempts{prefix, 0, PublicationAttemptState::Unsent}));
}

TEST_F(PublicationAttemptsTest, APrefixFrozenWithoutARecordStaysInDoubt) {
  // A branch written by a version without the record: the prefix alone.
  const values::Digest prefix = freeze_two();
  raw_commit("legacy", {storage::LocalOperation::erase(name("branch/sync/attempts.json"))});
  open_branch();
  ASSERT_NE(branch().frozen_prefix, nullptr);
  EXPECT_FALSE(known_unpublished());
  const auto requests = commit_requests();
  ASSERT_THAT(branch_record_publication_upload(branch(), prefix), IsOk());
  EXPECT_THAT(branch_record_publication_end(branch(), prefix, true), ::testing::Optional(false));
  EXPECT_EQ(commit_requests(), requests);
  EXPECT_FALSE(known_unpublished());

  // A record of some other prefix (left beside a dropped one) is not this one's.
  raw_commit("stale", {publication_attempts_put(PublicationAttempts{digest_of("other"), 1,
                                                                    PublicationAttemptState::NotPublished})
                           .value()});
  open_branch();
  EXPECT_FALSE(known_unpublished());
}

TEST_F(PublicationAttemptsTest, MalformedRecordsAreRefused) {
  const std::string digest = digest_of("p").str();
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {R"({"attempts":0,"format":2,"prefix":")" + digest + R"(","state":"unsent"})",
       "publication attempts format is unsupported"},
      {R"({"attempts":0,"format":1,"prefix":")" + digest + R"(","state":"sent"})",
       "publication attempt state is invalid"},
      {R"({"attempts":2,"format":1,"prefix":")" + digest + R"(","state":"unsent"})",
       "unsent publication attempts count uploads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_THAT(publication_attempts_decode(base::as_bytes(c.bytes)), RefusedWith(c.message));
  }
  const PublicationAttempts record{digest_of("p"), 4, PublicationAttemptState::InDoubt};
  EXPECT_THAT(publication_attempts_decode(publication_attempts_encode(record)), ::testing::Optional(record));
}

}  // namespace
}  // namespace quorvel::branch::test
