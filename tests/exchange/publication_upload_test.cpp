// The upload stream of a publication and the failures of its upload: the stream's
// order and contents, the same with encoder threads as without, the first failing
// piece in list order ending the stream, and a failed upload leaving the head alone.
#include "exchange/publication_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/publication.h"
#include "exchange/publication_test_support.h"
#include "support/allocation_faults.h"
#include "support/child_process.h"
#include "values/piece_codec.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using testing::BucketDirectory;
using testing::context_for;
using testing::publication_page;
using testing::Publisher;
using testing::RecordingBucket;
using testing::write_executor;

// What one stream yielded until it stopped. An empty `error` means it reached its normal end;
// otherwise `objects` holds what came out before the failure, so tests can check how far it got.
struct Drained {
  std::vector<transfer::UploadObject> objects;
  std::optional<base::RuntimeError> error;
};

// Pulls until the source stops. `next()` has three outcomes: an error, an empty optional for the
// end, or an object, so the error has to be ruled out before the optional is looked at.
Drained drain(transfer::UploadSource& source) {
  Drained drained;
  for (;;) {
    auto next = source.next();
    if (!next) {
      drained.error = next.error();
      return drained;
    }
    if (!*next) return drained;
    drained.objects.push_back(std::move(**next));
  }
}

std::vector<std::string> names_of(const std::vector<transfer::UploadObject>& objects) {
  std::vector<std::string> names;
  for (const auto& object : objects) names.push_back(object.name.str());
  return names;
}

class PublicationUploadTest : public ::testing::Test {
 protected:
  // 40 pages, each written once by one of two commits.
  void SetUp() override {
    std::map<std::uint64_t, std::uint32_t> first, second;
    // Page n gets seed n + 100, so page 13 has seed 113. The seed's bytes open each page, so the
    // 40 pages differ and give 40 digests. The second commit grows the database from 20 to 40
    // pages.
    for (std::uint64_t page = 0; page < 40; ++page) (page < 20 ? first : second).emplace(page, page + 100);
    publisher_.commit("t1", first, 20);
    publisher_.commit("t2", second, 40);
    // Preparing also copies the branch's pieces into the publisher's reader, the copies that later
    // tests remove or corrupt.
    prepared_ = publisher_.prepare();
    ASSERT_TRUE(prepared_.has_value());
    reader_.emplace(*RemoteReader::create(directory_.open(), values::EngineProfile::RollbackV1,
                                          std::nullopt, 1));
  }

  // Builds a new stream over the same prepared sync on each call, so runs with different thread
  // counts can be compared object by object.
  Drained stream(std::size_t threads) {
    PublicationUploadStream stream(*prepared_, EncodedProof{proof_digest(), proof_bytes()},
                                   UploadMode::Normal, *reader_, PieceEncoding{threads});
    return drain(stream);
  }

  static base::Bytes proof_bytes() { return base::to_bytes("proof"); }
  static values::Digest proof_digest() { return values::digest_of_bytes(proof_bytes()); }

  // Members are destroyed in reverse order, so the reader and the prepared sync go before the
  // publisher and directory they were made from.
  BucketDirectory directory_;
  Publisher publisher_;
  std::optional<branch::PreparedSync> prepared_;
  std::optional<RemoteReader> reader_;
};

TEST_F(PublicationUploadTest, StreamsPiecesChunksProofManifestAndRevisionOnceEach) {
  const branch::PublicationPlan& plan = prepared_->plan().publication;
  ASSERT_EQ(plan.new_pieces.size(), 40u);
  Drained one = stream(1);
  ASSERT_FALSE(one.error.has_value()) << base::to_string(*one.error);
  // The expected names come from the plan, in the order the stream must keep: pieces, touched
  // chunks, proof, manifest, and the revision last.
  std::vector<std::string> expected;
  for (const auto& digest : plan.new_pieces) expected.push_back("pieces/" + digest.str());
  for (const auto& chunk : plan.touched_chunks) expected.push_back("chunks/" + chunk.digest.str());
  expected.push_back("proofs/" + proof_digest().str());
  expected.push_back("manifests/" + plan.manifest_digest.str());
  expected.push_back("revisions/" + plan.revision_digest.str());
  EXPECT_EQ(names_of(one.objects), expected);
  // Each piece object opens to its page.
  for (std::size_t i = 0; i < plan.new_pieces.size(); ++i) {
    // Pieces lead the stream, so object i belongs to new piece i. Its name is the digest of the
    // plain page, not of the encoded bytes, hence the opening before hashing; the publisher has no
    // key, so none is passed.
    auto page = values::open_piece(plan.new_pieces[i].text(), one.objects[i].bytes, std::nullopt);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(values::digest_of_bytes(*page), plan.new_pieces[i]);
  }
  EXPECT_EQ(one.objects.back().bytes, plan.revision_bytes);

  // Encoder threads change nothing of what comes out, or in which order.
  for (std::size_t threads : {2u, 4u, 16u, 64u}) {
    Drained many = stream(threads);
    ASSERT_FALSE(many.error.has_value());
    ASSERT_EQ(names_of(many.objects), expected);
    for (std::size_t i = 0; i < many.objects.size(); ++i) {
      EXPECT_EQ(many.objects[i].bytes, one.objects[i].bytes);
    }
  }
}

TEST_F(PublicationUploadTest, TheFirstFailingPieceInListOrderEndsTheStream) {
  const std::vector<values::Digest>& pieces = prepared_->plan().publication.new_pieces;
  const values::Digest& missing = pieces[13];
  const values::Digest& corrupt = pieces[29];
  // Both faults are present in both runs. The corrupt piece at 29 comes later in the list, so the
  // missing one at 13 must be the error reported, even if another thread meets 29 first.
  publisher_.reader()->corrupt(corrupt);
  publisher_.reader()->remove(missing);
  for (std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    Drained drained = stream(threads);
    ASSERT_TRUE(drained.error.has_value());
    EXPECT_EQ(*drained.error, base::make_error(ErrorKind::Integrity,
                                               "immutable local piece is missing: " + missing.str()));
    // Pieces 0 to 12 still come out, and nothing after the gap does.
    EXPECT_EQ(drained.objects.size(), 13u);
  }
  // `put` files bytes under their own digest, so only the exact page fills the gap. The stream
  // then gets past 13 and stops at the corrupt piece.
  publisher_.reader()->put(publication_page(100 + 13));  // page 13's bytes back
  Drained drained = stream(4);
  ASSERT_TRUE(drained.error.has_value());
  EXPECT_EQ(*drained.error,
            base::make_error(ErrorKind::Integrity, "prepared piece bytes disagree with their digest"));
}

TEST_F(PublicationUploadTest, AFailedUploadLeavesTheHeadUntouched) {
  const branch::PublicationPlan& plan = prepared_->plan().publication;
  // One key fails among the pieces, the other only near the end, after the pieces and chunks in
  // the stream's order.
  for (const std::string& key : {"pieces/" + plan.new_pieces[7].str(),
                                 "manifests/" + plan.manifest_digest.str()}) {
    SCOPED_TRACE(key);
    // A new wrapper starts its swap count at zero, but both rounds share one directory, so objects
    // stored in the first are still there in the second.
    auto bucket = std::make_shared<RecordingBucket>(directory_.open());
    bucket->failing_puts.emplace(key, base::make_error(ErrorKind::Unavailable, "bucket is down"));
    auto context = context_for(publisher_, bucket);
    EXPECT_THAT(publish_frozen_prefix(context, *prepared_, *write_executor(4)),
                FailsWith(ErrorKind::Unavailable, "bucket is down"));
    // The wrapper counts a swap before forwarding it, so zero means none was even tried.
    EXPECT_EQ(bucket->swaps(), 0u);
    EXPECT_EQ(bucket->head_get().error().kind, ErrorKind::Missing);
  }
}

// A revision large enough to be checked on a thread of its own (its commit's recipe
// carries a long statement), whose hash there runs out of memory: the stream still
// sends every object, the revision checked on the drawing thread when its turn
// comes (in a child: an exception escaping the thread ends the process).
TEST(PublicationUploadRevisionCheckTest, ACheckThatRunsOutOfMemoryIsMadeWhenTheRevisionsTurnComes) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  Publisher publisher;
  // 3 << 19 is 1,572,864 characters, which alone takes the revision past the 1,048,576 bytes
  // asserted below. They sit behind `--`, so the SQL is still a plain insert.
  publisher.commit("t1", {{0, 1}, {1, 2}}, 2, "INSERT INTO t VALUES(1) -- " + std::string(std::size_t{3} << 19, 'x'));
  std::optional<branch::PreparedSync> prepared = publisher.prepare();
  ASSERT_TRUE(prepared.has_value());
  const branch::PublicationPlan& plan = prepared->plan().publication;
  ASSERT_GE(plan.revision_bytes.size(), std::size_t{1} << 20);
  BucketDirectory directory;
  RemoteReader reader = *RemoteReader::create(directory.open(), values::EngineProfile::RollbackV1, std::nullopt, 1);
  const base::Bytes proof = base::to_bytes("proof");
  // The child reports through the returned string, where empty means success.
  const std::string found = quorvel::testing::run_in_child([&]() -> std::string {
    Drained drained;
    {
      // Armed before the stream exists, so that an allocation on a thread the stream starts can
      // already fail.
      quorvel::testing::FailingAllocationOnOtherThreads fault(1);
      PublicationUploadStream stream(*prepared, EncodedProof{values::digest_of_bytes(proof), proof}, UploadMode::Normal,
                                     reader, PieceEncoding{1});
      drained = drain(stream);
      // Without this check the test could pass with no allocation having failed.
      if (!fault.fired()) return "the check's thread did not allocate";
    }
    if (drained.error) return base::to_string(*drained.error);
    if (drained.objects.empty() || !(drained.objects.back().bytes == plan.revision_bytes)) return "no revision sent";
    return {};
  });
  EXPECT_EQ(found, "");
}

}  // namespace
}  // namespace quorvel::exchange
