// The capture's remote-read rule: what passes through untouched, the refusals of a
// malformed remote-read-required error and of a page the pinned base cannot supply,
// the original failure without a reader, and the installation of pages read from the
// remote: those read the plain way in batches (one group write per batch, counted on
// the branch's operation clock), those prefetch served by the owner's drain, or inside
// the read when they fill the demand buffer. The reader and the prefetch runtime are
// fakes; reads of a real remote are tested with the SparseRemote.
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
#include "support/fake_prefetch_runtime.h"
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
    return SparsePage{pages.at(page_index), served_by_prefetch, install_due};
  }
  struct Call {
    values::Digest revision;
    std::uint64_t page_count;
    std::uint64_t index;
    values::Digest digest;
  };
  std::map<std::uint64_t, base::Bytes> pages;
  bool served_by_prefetch = false;
  bool install_due = false;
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
  // Held for the batch: read again, it is served without another remote read; the
  // end of the foreground work installs it, and the branch answers it itself.
  EXPECT_EQ(resolve(&binding_, 1).value(), page(2));
  EXPECT_EQ(reader_->calls.size(), 1u);
  std::optional<SparseBinding> flushed = std::move(binding_);
  ASSERT_THAT(sparse_prefetch_flush(flushed, access_), quorvel::testing::IsOk());
  binding_ = std::move(*flushed);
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

// Group writes the branch made: each advances its operation clock by one.
std::uint64_t group_writes(branch::BranchAccess& access) { return access.held_branch()->next_operation; }

// A base of kFetchedPageBatchPages + 2 distinct pages, none of them local.
class SparseBatchTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kPages = kFetchedPageBatchPages + 2;
  static base::Bytes numbered(std::uint64_t index) {
    base::Bytes bytes(branch::kPieceSize, 0x5a);
    for (std::size_t i = 0; i < sizeof index; ++i) bytes[i] = static_cast<std::uint8_t>(index >> (8 * i));
    return bytes;
  }
  void SetUp() override {
    access_ = fixture_.open_access();
    branch::LocalBranch& held = *access_.held_branch();
    std::vector<values::Digest> digests;
    for (std::uint64_t i = 0; i < kPages; ++i) {
      digests.push_back(values::digest_of_bytes(numbered(i)));
      reader_->pages.emplace(i, numbered(i));
    }
    held.base_revision = revision_;
    held.base_piece_digests = digests;
    held.manifest = branch::piece_manifest_from_digests(std::move(digests));
    binding_.emplace();
    binding_->reader = reader_;
  }
  base::Result<base::Bytes> resolve(std::uint64_t index) {
    auto read = branch::branch_front_read_piece(access_, index, values::digest_of_bytes(numbered(index)));
    return sparse_resolve_remote_read_required(access_, &*binding_, index, std::move(read));
  }
  bool resident(std::uint64_t index) {
    return branch::branch_front_read_piece(access_, index, values::digest_of_bytes(numbered(index))).has_value();
  }

  test::CaptureBranchFixture fixture_{values::EngineProfile::WalExclusiveV1};
  branch::BranchAccess access_;
  values::Digest revision_ = values::digest_of_bytes(base::as_bytes(std::string_view("batch base")));
  std::shared_ptr<FakeReader> reader_ = std::make_shared<FakeReader>();
  std::optional<SparseBinding> binding_;
};

TEST_F(SparseBatchTest, ColdReadsAreInstalledOneGroupWritePerBatchNotPerPage) {
  const std::uint64_t before = group_writes(access_);
  for (std::uint64_t i = 0; i < kFetchedPageBatchPages - 1; ++i) ASSERT_EQ(resolve(i).value(), numbered(i));
  EXPECT_EQ(group_writes(access_), before);
  EXPECT_FALSE(resident(0));
  // The page that fills the batch installs all of it, in one group write.
  ASSERT_EQ(resolve(kFetchedPageBatchPages - 1).value(), numbered(kFetchedPageBatchPages - 1));
  EXPECT_EQ(group_writes(access_), before + 1);
  for (std::uint64_t i = 0; i < kFetchedPageBatchPages; ++i) EXPECT_TRUE(resident(i)) << i;
  // The rest wait for the end of the foreground work: one more group write.
  ASSERT_EQ(resolve(kPages - 2).value(), numbered(kPages - 2));
  ASSERT_EQ(resolve(kPages - 1).value(), numbered(kPages - 1));
  EXPECT_EQ(group_writes(access_), before + 1);
  ASSERT_THAT(sparse_prefetch_flush(binding_, access_), quorvel::testing::IsOk());
  EXPECT_EQ(group_writes(access_), before + 2);
  EXPECT_TRUE(resident(kPages - 1));
  EXPECT_EQ(reader_->calls.size(), kPages);
  // Nothing held: a flush writes nothing.
  ASSERT_THAT(sparse_prefetch_flush(binding_, access_), quorvel::testing::IsOk());
  EXPECT_EQ(group_writes(access_), before + 2);
}

TEST_F(SparseBatchTest, PagesHeldForABaseTheBranchLeftAreNeverInstalled) {
  ASSERT_EQ(resolve(0).value(), numbered(0));
  ASSERT_EQ(resolve(1).value(), numbered(1));
  // A new base (a pull or a sync moved it) with the same page list.
  const std::uint64_t before = group_writes(access_);
  access_.held_branch()->base_revision = values::digest_of_bytes(base::as_bytes(std::string_view("next base")));
  ASSERT_THAT(sparse_prefetch_flush(binding_, access_), quorvel::testing::IsOk());
  EXPECT_EQ(group_writes(access_), before);
  EXPECT_FALSE(resident(0));
  // Reading under the new base drops what the older one left and fetches afresh.
  ASSERT_EQ(resolve(0).value(), numbered(0));
  EXPECT_EQ(reader_->calls.size(), 3u);
  EXPECT_EQ(binding_->fetched.size(), 1u);
}

TEST_F(SparseBatchTest, AFailedBatchInstallationIsReturnedAndLeavesTheBranchAsItWas) {
  ASSERT_EQ(resolve(0).value(), numbered(0));
  branch::LocalBranch& held = *access_.held_branch();
  const std::uint64_t before = group_writes(access_);
  const branch::DigestSet resident_before = held.resident_pieces;
  // The branch's base no longer names the held bytes at that index (its manifest was
  // damaged): the installation refuses before writing anything.
  held.base_piece_digests[0] = values::digest_of_bytes(numbered(99));
  EXPECT_THAT(sparse_prefetch_flush(binding_, access_),
              FailsWith(ErrorKind::Integrity, "faulted piece digest disagrees with the base manifest"));
  EXPECT_EQ(group_writes(access_), before);
  EXPECT_EQ(held.resident_pieces, resident_before);
  EXPECT_TRUE(binding_->fetched.empty());
}

// A binding over a scripted prefetch runtime whose demand buffer is full after a read.
TEST_F(SparseBatchTest, AFullDemandBufferIsInstalledInsideTheReadThatFilledIt) {
  auto runtime = std::make_shared<quorvel::testing::FakePrefetchRuntime>();
  binding_->runtime = runtime;
  binding_->deferral = PrefetchDeferral::idle;
  reader_->served_by_prefetch = true;
  reader_->install_due = true;
  const branch::PrefetchBinding view{revision_.str(), 7, 3, 0};
  auto batch = std::make_shared<branch::PrefetchBatch>();
  batch->binding = view;
  for (std::uint64_t i = 0; i < 3; ++i) batch->pieces.emplace(i, numbered(i));
  runtime->view = std::optional<branch::PrefetchBinding>(view);
  runtime->demand_batch = std::optional<branch::SharedPrefetchBatch>(batch);

  const std::uint64_t before = group_writes(access_);
  ASSERT_EQ(resolve(2).value(), numbered(2));
  EXPECT_EQ(runtime->calls,
            (std::vector<std::string>{"take_demand_batch", "cache_view", "apply_demand_installation"}));
  EXPECT_EQ(group_writes(access_), before + 1);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(resident(i)) << i;
  ASSERT_EQ(runtime->demand_outcomes.size(), 1u);
  ASSERT_TRUE(runtime->demand_outcomes[0].has_value());
  const auto* applied = std::get_if<branch::PrefetchApplied>(&*runtime->demand_outcomes[0]);
  ASSERT_NE(applied, nullptr);
  EXPECT_EQ(applied->installed, (std::vector<std::uint64_t>{0, 1, 2}));
  // Installed already: a flush does not wait for the drain job.
  EXPECT_TRUE(binding_->pending_pages.empty());
  EXPECT_FALSE(binding_->installation_ambiguous);
}

TEST_F(SparseBatchTest, AFailedInstallationInsideAReadMarksTheBindingAmbiguous) {
  auto runtime = std::make_shared<quorvel::testing::FakePrefetchRuntime>();
  binding_->runtime = runtime;
  reader_->served_by_prefetch = true;
  reader_->install_due = true;
  auto batch = std::make_shared<branch::PrefetchBatch>();
  batch->pieces.emplace(0, numbered(0));
  runtime->demand_batch = std::optional<branch::SharedPrefetchBatch>(batch);
  runtime->view = base::fail(ErrorKind::ContractViolation, "prefetch coordinator is closed");

  EXPECT_THAT(resolve(0), FailsWith(ErrorKind::ContractViolation, "prefetch coordinator is closed"));
  EXPECT_EQ(runtime->calls, (std::vector<std::string>{"take_demand_batch", "cache_view", "fail_installation"}));
  EXPECT_TRUE(binding_->installation_ambiguous);
  EXPECT_FALSE(resident(0));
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
