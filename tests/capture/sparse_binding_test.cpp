// The capture's remote-read rule: what passes through untouched, the refusals of a
// malformed remote-read-required error and of a page the pinned base cannot supply,
// the original failure without a reader, and the installation of a page read from the
// remote unless prefetch served it. The reader is a fake; reads of a real remote are
// tested with the SparseRemote.
#include "capture/sparse_binding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "branch/piece_manifest.h"
#include "capture_test_fixture.h"
#include "support/result_matchers.h"

namespace quorvel::capture {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;

base::Bytes page(std::uint8_t seed) { return base::Bytes(branch::kPieceSize, seed); }
values::Digest page_digest(std::uint8_t seed) { return values::digest_of_bytes(page(seed)); }

// Serves pages by index and records every call.
class FakeReader final : public SparseRemoteReader {
 public:
  base::Result<SparsePage> read_pinned_page(branch::BranchAccess&, const branch::BasePiece& base,
                                            std::uint64_t page_index,
                                            const values::Digest& digest) override {
    calls.push_back({base.base_revision, base.page_count, page_index, digest});
    if (failure) return base::fail(*failure);
    return SparsePage{pages.at(page_index), served_by_prefetch};
  }
  struct Call {
    values::Digest revision;
    std::uint64_t page_count;
    std::uint64_t index;
    values::Digest digest;
  };
  std::map<std::uint64_t, base::Bytes> pages;
  bool served_by_prefetch = false;
  std::optional<base::RuntimeError> failure;
  std::vector<Call> calls;
};

class SparseBindingTest : public ::testing::Test {
 protected:
  // A branch pinned to a base of pages 1, 2 and 3 that holds none of them.
  void SetUp() override {
    access_ = fixture_.open_access();
    branch::LocalBranch& held = *access_.held_branch();
    std::vector<values::Digest> digests = {page_digest(1), page_digest(2), page_digest(3)};
    held.base_revision = revision_;
    held.base_piece_digests = digests;
    held.manifest = branch::piece_manifest_from_digests(std::move(digests));
    reader_->pages = {{0, page(1)}, {1, page(2)}, {2, page(3)}};
    binding_.reader = reader_;
  }

  base::Result<base::Bytes> branch_read(std::uint64_t index) {
    return branch::branch_front_read_piece(access_, index, page_digest(static_cast<std::uint8_t>(index + 1)));
  }
  base::Result<base::Bytes> resolve(SparseBinding* binding, std::uint64_t index) {
    return sparse_resolve_remote_read_required(access_, binding, index, branch_read(index));
  }

  test::CaptureBranchFixture fixture_{values::EngineProfile::WalExclusiveV1};
  branch::BranchAccess access_;
  values::Digest revision_ = values::digest_of_bytes(base::as_bytes(std::string_view("base")));
  std::shared_ptr<FakeReader> reader_ = std::make_shared<FakeReader>();
  SparseBinding binding_;
};

TEST_F(SparseBindingTest, SuccessesAndOtherFailuresPassThroughUntouched) {
  branch::BranchAccess released;
  for (branch::BranchAccess* access : {&access_, &released}) {
    for (SparseBinding* binding : {static_cast<SparseBinding*>(nullptr), &binding_}) {
      EXPECT_EQ(sparse_resolve_remote_read_required(*access, binding, 3, page(9)).value(), page(9));
      EXPECT_THAT(sparse_resolve_remote_read_required(*access, binding, 3,
                                                      base::fail(ErrorKind::Missing, "piece index 3")),
                  FailsWith(ErrorKind::Missing, "piece index 3"));
    }
  }
  EXPECT_TRUE(reader_->calls.empty());
}

TEST_F(SparseBindingTest, MalformedRemoteReadRequiredErrorsAreRefused) {
  const std::string digest = page_digest(2).str();
  struct Case {
    std::string name;
    base::ErrorDetail detail;
    std::uint64_t page_index;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no detail", base::NoDetail{}, 1, ErrorKind::InternalFailure,
       "remote-read-required error omitted its page identity"},
      {"another detail", base::IdentifierDetail{"x"}, 1, ErrorKind::InternalFailure,
       "remote-read-required error omitted its page identity"},
      {"invalid digest", base::RemoteReadDetail{1, "not-a-digest"}, 1, ErrorKind::InternalFailure,
       "remote-read-required error contains an invalid digest"},
      {"uppercase digest", base::RemoteReadDetail{1, std::string(64, 'A')}, 1,
       ErrorKind::InternalFailure, "remote-read-required error contains an invalid digest"},
      // The digest is checked before the index.
      {"invalid digest and index", base::RemoteReadDetail{2, "zz"}, 1, ErrorKind::InternalFailure,
       "remote-read-required error contains an invalid digest"},
      {"index changed", base::RemoteReadDetail{2, digest}, 1, ErrorKind::InternalFailure,
       "remote-read-required page index changed"},
      // Page 3 is the base's page count: outside the base, not an index error.
      {"at the base's end", base::RemoteReadDetail{3, digest}, 3, ErrorKind::Integrity,
       "missing local after-image is not recoverable from the pinned remote base"},
      {"not the base's piece", base::RemoteReadDetail{1, page_digest(1).str()}, 1,
       ErrorKind::Integrity,
       "missing local after-image is not recoverable from the pinned remote base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = base::fail(ErrorKind::RemoteReadRequired, "remote piece required", c.detail);
    EXPECT_THAT(sparse_resolve_remote_read_required(access_, &binding_, c.page_index, read),
                FailsWith(c.kind, c.message));
  }
  EXPECT_TRUE(reader_->calls.empty());
}

TEST_F(SparseBindingTest, WithoutAReaderTheOriginalFailureComesBackAfterTheBaseCheck) {
  auto read = branch_read(1);
  ASSERT_FALSE(read);
  ASSERT_EQ(read.error().kind, ErrorKind::RemoteReadRequired);
  const base::RuntimeError original = read.error();
  SparseBinding empty;
  for (SparseBinding* binding : {static_cast<SparseBinding*>(nullptr), &empty}) {
    auto answer = sparse_resolve_remote_read_required(access_, binding, 1, read);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), original);
  }
  // The base check runs first: without a base, and with the branch gone.
  access_.held_branch()->base_revision.reset();
  EXPECT_THAT(sparse_resolve_remote_read_required(access_, nullptr, 1, read),
              FailsWith(ErrorKind::Integrity, "missing local page has no pinned remote base"));
  branch::BranchAccess released;
  EXPECT_THAT(sparse_resolve_remote_read_required(released, &binding_, 1, read),
              FailsWith(ErrorKind::InternalFailure, "capture has released its local branch"));
  EXPECT_TRUE(reader_->calls.empty());
}

TEST_F(SparseBindingTest, RemotePagesAreInstalledUnlessPrefetchServedThem) {
  QV_ASSERT_OK_AND_ASSIGN(base::Bytes first, resolve(&binding_, 1));
  EXPECT_EQ(first, page(2));
  ASSERT_EQ(reader_->calls.size(), 1u);
  EXPECT_EQ(reader_->calls[0].revision, revision_);
  EXPECT_EQ(reader_->calls[0].page_count, 3u);
  EXPECT_EQ(reader_->calls[0].index, 1u);
  EXPECT_EQ(reader_->calls[0].digest, page_digest(2));
  // Installed: the branch answers the page itself now.
  EXPECT_EQ(branch_read(1).value(), page(2));

  reader_->served_by_prefetch = true;
  EXPECT_EQ(resolve(&binding_, 2).value(), page(3));
  EXPECT_EQ(branch_read(2).error().kind, ErrorKind::RemoteReadRequired);
  // Without prefetch bookkeeping nothing waits for the owner's drain; with it the
  // page is pending until the drain installs it.
  EXPECT_TRUE(binding_.pending_pages.empty());
  binding_.deferral = PrefetchDeferral::idle;
  EXPECT_EQ(resolve(&binding_, 2).value(), page(3));
  EXPECT_EQ(binding_.pending_pages, (std::set<std::uint64_t>{2}));

  // A failed remote read installs nothing and comes back unchanged.
  reader_->served_by_prefetch = false;
  reader_->failure = base::make_error(ErrorKind::Unavailable, "bucket is unreachable");
  EXPECT_THAT(resolve(&binding_, 0), FailsWith(ErrorKind::Unavailable, "bucket is unreachable"));
  EXPECT_EQ(branch_read(0).error().kind, ErrorKind::RemoteReadRequired);
}

TEST_F(SparseBindingTest, AReaderWithoutItsOwnBindingChecksTheBranch) {
  EXPECT_THAT(reader_->bind_branch(access_), quorvel::testing::IsOk());
  EXPECT_THAT(reader_->finish_statement(access_, true), quorvel::testing::IsOk());
  branch::BranchAccess released;
  EXPECT_THAT(reader_->bind_branch(released),
              FailsWith(ErrorKind::InternalFailure, "capture has released its local branch"));
  branch::branch_close(*access_.held_branch());
  EXPECT_THAT(reader_->bind_branch(access_),
              FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
}

}  // namespace
}  // namespace quorvel::capture
