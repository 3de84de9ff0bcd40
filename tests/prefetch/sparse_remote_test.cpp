// Sparse remote reads over a real published remote: a local branch pinned to a
// remote revision that holds none of its pieces, and a SparseRemote that reads its
// pages from the pinned revision, checked against the authenticated remote manifest.
// Damaged, foreign and unreachable remotes fail with their own errors and nothing
// unverified is served; the demand-path seam is bound, invalidated, re-bound and read
// through as a coordinator would be. (The capture's rule around these reads, its
// refusals and the installation of pages, is tested with the capture.)
#include "prefetch/sparse_remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "branch/local_branch.h"
#include "branch/piece_manifest.h"
#include "exchange/exchange_test_support.h"
#include "platform/env.h"
#include "storage/filesystem_local_storage.h"
#include "support/no_sync_fs.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace quorvel::prefetch {
namespace {

using base::ErrorKind;
using exchange::testing::FailingBucket;
using exchange::testing::make_fixture;
using quorvel::testing::FailsWith;
using quorvel::testing::fixture_key;
using quorvel::testing::fixture_must;
using quorvel::testing::IsOk;
using quorvel::testing::RemoteFixture;
using quorvel::testing::RemoteFixtureOptions;

constexpr std::uint64_t kBudget = 64ull * branch::kPieceSize;

// A demand path that records what the SparseRemote asks of it and serves pages from
// a map; pages it does not hold are not covered.
class FakeDemandPath final : public SparseDemandPath {
 public:
  base::Result<> bind_pinned_generation(const exchange::RetainedRevisionSnapshot& snapshot,
                                        const branch::DigestSet& residency,
                                        std::uint64_t install_allowance) override {
    ++binds;
    bound_revision = snapshot.revision;
    bound_residency = residency;
    allowance = install_allowance;
    return {};
  }
  base::Result<> invalidate_pinned_generation() override {
    ++invalidations;
    return {};
  }
  void discard_buffered_pages() override { ++discards; }
  base::Result<std::optional<base::Bytes>> demand_page(std::uint64_t page_index,
                                                       const values::Digest&) override {
    ++demands;
    auto hit = served.find(page_index);
    if (hit == served.end()) return std::optional<base::Bytes>();
    return std::optional<base::Bytes>(hit->second);
  }
  base::Result<> statement_end(std::optional<branch::ResidentPieces> residency) override {
    statement_ends.push_back(std::move(residency));
    return {};
  }
  bool install_due() const override { return due; }

  std::map<std::uint64_t, base::Bytes> served;
  bool due = false;
  int binds = 0, invalidations = 0, discards = 0, demands = 0;
  std::optional<values::Digest> bound_revision;
  branch::DigestSet bound_residency;
  std::uint64_t allowance = 0;
  std::vector<std::optional<branch::ResidentPieces>> statement_ends;
};

class SparseRemoteTest : public ::testing::Test {
 protected:
  // A remote of `options` and a local branch pinned to its head that holds no piece.
  void SetUp() override { start({.revisions = 2, .pages = 3}); }

  void start(RemoteFixtureOptions options) {
    fixture_ = make_fixture(std::move(options));
    pin_branch(fixture_->head_revision().digest, fixture_->head_revision().piece_digests);
  }

  void pin_branch(const values::Digest& revision, std::vector<values::Digest> digests) {
    access_ = branch::BranchAccess();
    dir_ = std::make_unique<quorvel::testing::TempDir>();
    auto fs = std::make_shared<quorvel::testing::NoSyncFileSystem>(platform::posix_file_system());
    auto store = fixture_must(storage::FilesystemLocalStorage::open(dir_->path(), 1 << 20, fs));
    branch::BranchOpenOptions open{values::parse_client_id("client-1").value(), kBudget, 0, 8,
                                   std::nullopt, fixture_->options().engine_profile};
    branch::LocalBranch local = fixture_must(branch::branch_create_fresh(std::move(store), open));
    local.base_revision = revision;
    local.base_piece_digests = digests;
    local.manifest = branch::piece_manifest_from_digests(std::move(digests));
    access_ = branch::BranchAccess::held(std::move(local));
  }

  // A reader over `target` (the fixture's store when null) with the fixture's key
  // unless `key` says otherwise.
  exchange::RemoteReader reader(std::shared_ptr<storage::BucketStorageAdapter> target = nullptr,
                                std::optional<std::optional<exchange::EncryptionKey>> key = std::nullopt) {
    return std::move(exchange::testing::counted_reader(*fixture_, std::move(target), key).reader);
  }

  // Page `index` of the branch's pinned base, read through `remote` as the capture
  // reads it.
  base::Result<SparsePage> read(SparseRemote& remote, std::uint64_t index) {
    QV_ASSIGN_OR_RETURN(branch::BasePiece base, branch::branch_front_base_piece(access_, index));
    return remote.read_pinned_page(access_, base, index, base.digest.value());
  }
  base::Result<base::Bytes> read_bytes(SparseRemote& remote, std::uint64_t index) {
    QV_ASSIGN_OR_RETURN(SparsePage page, read(remote, index));
    EXPECT_FALSE(page.served_by_prefetch);
    return std::move(page.bytes);
  }

  std::unique_ptr<RemoteFixture> fixture_;
  std::unique_ptr<quorvel::testing::TempDir> dir_;
  branch::BranchAccess access_;
};

// ---------------------------------------------------------------------------
// The plain path over a real remote.

TEST_F(SparseRemoteTest, PagesAreReadFromThePinnedRemoteRevision) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    RemoteFixtureOptions options{.revisions = 3, .pages = 4, .changed_pages = 2};
    if (sealed) options.key = fixture_key(7);
    start(options);
    auto counted = exchange::testing::counted_reader(*fixture_);
    auto bucket = counted.bucket;
    SparseRemote remote(std::move(counted.reader));
    const auto& head = fixture_->head_revision();
    for (std::uint64_t index = 0; index < 4; ++index) {
      EXPECT_EQ(read_bytes(remote, index).value(), head.pages[index]);
    }
    // The pinned manifest was read once; every page was one piece get.
    EXPECT_EQ(bucket->counts().gets_of("manifests"), 1u);
    EXPECT_EQ(bucket->counts().gets_of("pieces"), 4u);
    ASSERT_TRUE(remote.pinned_snapshot().has_value());
    EXPECT_EQ(remote.pinned_snapshot()->revision, head.digest);
    EXPECT_FALSE(remote.bound());
    // The branch's page list was compared with the remote's once, not once per page.
    EXPECT_EQ(remote.base_comparisons(), 1u);
    EXPECT_EQ(remote.authenticated_revision(), head.digest);
  }
}

TEST_F(SparseRemoteTest, OnceAuthenticatedEachReadIsCheckedByItsOwnDigest) {
  SparseRemote remote(reader());
  ASSERT_TRUE(read(remote, 0).has_value());
  // The branch's base list changes under the same revision: pages whose digest still
  // agrees read on, the page that no longer agrees is refused.
  const values::Digest foreign = values::digest_of_bytes(base::as_bytes(std::string_view("foreign")));
  access_.held_branch()->base_piece_digests[2] = foreign;
  EXPECT_EQ(read_bytes(remote, 1).value(), fixture_->head_revision().pages[1]);
  EXPECT_THAT(read(remote, 2),
              FailsWith(ErrorKind::Integrity,
                        "local base manifest disagrees with its authenticated remote revision"));
  const auto& head = fixture_->head_revision();
  std::vector<values::Digest> longer = head.piece_digests;
  longer.push_back(foreign);
  EXPECT_THAT(sparse_read_pinned_page(remote, head.digest, longer, longer.size(), 3, foreign),
              FailsWith(ErrorKind::Integrity,
                        "local base manifest disagrees with its authenticated remote revision"));
  EXPECT_EQ(remote.base_comparisons(), 1u);
}

// Whatever changed the base (a re-bind, a move to another revision), the whole page
// list is compared again before a page is served: checking the one digest a read
// names would pass a disagreeing list whose other pages differ.
TEST_F(SparseRemoteTest, AChangedBaseIsAuthenticatedAgain) {
  struct Case {
    std::string name;
    bool demand;
    bool same_revision;  // re-bound to the head itself, or moved to the older revision
    bool agreeing;       // the new base's list is its revision's own
  };
  std::vector<Case> cases;
  for (bool demand : {false, true}) {
    for (bool same_revision : {false, true}) {
      for (bool agreeing : {true, false}) {
        cases.push_back({std::string(demand ? "demand path" : "plain") +
                             (same_revision ? ", same revision" : ", older revision") +
                             (agreeing ? ", its own list" : ", a disagreeing list"),
                         demand, same_revision, agreeing});
      }
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({.revisions = 2, .pages = 3});
    auto demand = std::make_shared<FakeDemandPath>();
    std::shared_ptr<SparseRemote> remote;
    if (c.demand) {
      QV_ASSERT_OK_AND_ASSIGN(branch::SparseReadContext context,
                              branch::branch_front_sparse_read_context(access_));
      QV_ASSERT_OK_AND_ASSIGN(remote, sparse_remote_with_demand_path(reader(), demand, context));
    } else {
      remote = std::make_shared<SparseRemote>(reader());
      ASSERT_TRUE(read(*remote, 0).has_value());
    }
    ASSERT_EQ(remote->base_comparisons(), 1u);
    ASSERT_EQ(remote->authenticated_revision(), fixture_->head_revision().digest);

    const auto& target = c.same_revision ? fixture_->head_revision() : fixture_->revision(0);
    const auto& other = c.same_revision ? fixture_->revision(0) : fixture_->head_revision();
    ASSERT_NE(target.piece_digests, other.piece_digests);
    pin_branch(target.digest, c.agreeing ? target.piece_digests : other.piece_digests);
    const auto disagrees = FailsWith(ErrorKind::Integrity,
                                     "local base manifest disagrees with its authenticated remote revision");
    if (c.demand && !c.agreeing) {
      EXPECT_THAT(remote->bind_branch(access_), disagrees);
    } else {
      EXPECT_THAT(remote->bind_branch(access_), IsOk());
    }
    EXPECT_EQ(remote->bound(), c.demand && c.agreeing);
    if (c.agreeing) {
      EXPECT_EQ(read_bytes(*remote, 0).value(), target.pages[0]);
      EXPECT_EQ(remote->authenticated_revision(), target.digest);
    } else {
      EXPECT_THAT(read(*remote, 0), disagrees);
      EXPECT_EQ(remote->authenticated_revision(), std::nullopt);
    }
    // One more comparison at the bind (demand path) or the first read (plain), and
    // one more read after a failed bind.
    EXPECT_EQ(remote->base_comparisons(), c.demand && !c.agreeing ? 3u : 2u);
  }
}

TEST_F(SparseRemoteTest, AnOlderPinnedRevisionIsReadAfresh) {
  SparseRemote remote(reader());
  EXPECT_EQ(read_bytes(remote, 0).value(), fixture_->head_revision().pages[0]);
  // The branch moves to the older revision: its snapshot replaces the cached one.
  const auto& older = fixture_->revision(0);
  pin_branch(older.digest, older.piece_digests);
  for (std::uint64_t index = 0; index < 3; ++index) {
    EXPECT_EQ(read_bytes(remote, index).value(), older.pages[index]);
  }
  EXPECT_EQ(remote.pinned_snapshot()->revision, older.digest);
}

TEST_F(SparseRemoteTest, DamagedRemoteObjectsServeNothing) {
  struct Case {
    std::string name;
    std::function<void(RemoteFixture&)> damage;
    ErrorKind kind;
    std::string message;
  };
  auto piece_of_page_1 = [](RemoteFixture& f) {
    return values::bucket_object_key(values::BucketObjectKind::Piece,
                                     f.head_revision().piece_digests[1]);
  };
  const std::vector<Case> cases = {
      {"flipped piece byte",
       [&](RemoteFixture& f) { fixture_must(f.flip_byte(piece_of_page_1(f), 40)); },
       ErrorKind::WrongKeyOrCorrupt, "piece plaintext digest is incorrect"},
      {"deleted piece", [&](RemoteFixture& f) { fixture_must(f.delete_object(piece_of_page_1(f))); },
       ErrorKind::Integrity, "retained revision piece is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({.revisions = 2, .pages = 3});
    c.damage(*fixture_);
    SparseRemote remote(reader());
    EXPECT_THAT(read(remote, 1), FailsWith(c.kind, c.message));
    // The other pages still read.
    EXPECT_EQ(read_bytes(remote, 0).value(), fixture_->head_revision().pages[0]);
  }
}

TEST_F(SparseRemoteTest, ARemoteManifestThatIsNotTheLocalBaseServesNothing) {
  // The branch claims the head revision but holds the older revision's page list.
  pin_branch(fixture_->head_revision().digest, fixture_->revision(0).piece_digests);
  SparseRemote remote(reader());
  EXPECT_THAT(read(remote, 0),
              FailsWith(ErrorKind::Integrity,
                        "local base manifest disagrees with its authenticated remote revision"));
  // A page count that is not the snapshot's is refused the same way.
  const auto& head = fixture_->head_revision();
  EXPECT_THAT(sparse_read_pinned_page(remote, head.digest, head.piece_digests, 2, 0,
                                      head.piece_digests[0]),
              FailsWith(ErrorKind::Integrity,
                        "local base manifest disagrees with its authenticated remote revision"));
  // The snapshot read for the attempt stays cached.
  ASSERT_TRUE(remote.pinned_snapshot().has_value());
  EXPECT_EQ(remote.pinned_snapshot()->revision, head.digest);
}

TEST_F(SparseRemoteTest, AnotherKeyOpensNothing) {
  start({.revisions = 2, .pages = 3, .key = fixture_key(3)});
  SparseRemote remote(reader(nullptr, std::optional<exchange::EncryptionKey>(fixture_key(4))));
  EXPECT_THAT(read(remote, 2),
              FailsWith(ErrorKind::WrongKeyOrCorrupt, "revision encryption key identity disagrees"));
}

TEST_F(SparseRemoteTest, AnUnavailableBucketPassesThrough) {
  auto failing = std::make_shared<FailingBucket>(fixture_->bucket());
  const values::Digest digest = fixture_->head_revision().piece_digests[2];
  failing->failures.emplace("get:pieces/" + digest.str(),
                            base::make_error(ErrorKind::Unavailable, "bucket is unreachable"));
  SparseRemote remote(reader(failing));
  EXPECT_THAT(read(remote, 2), FailsWith(ErrorKind::Unavailable, "bucket is unreachable"));
  failing->failures.clear();
  EXPECT_EQ(read_bytes(remote, 2).value(), fixture_->head_revision().pages[2]);
}

// ---------------------------------------------------------------------------
// Binding and the demand-path seam.

TEST_F(SparseRemoteTest, WithoutADemandPathBindingAndStatementsDoNothing) {
  SparseRemote remote(reader());
  ASSERT_THAT(remote.bind_branch(access_), IsOk());
  EXPECT_FALSE(remote.bound());
  EXPECT_FALSE(remote.pinned_snapshot().has_value());
  EXPECT_THAT(remote.finish_statement(access_, true), IsOk());
}

TEST_F(SparseRemoteTest, ADemandPathIsBoundToTheAuthenticatedBase) {
  auto demand = std::make_shared<FakeDemandPath>();
  QV_ASSERT_OK_AND_ASSIGN(branch::SparseReadContext context,
                          branch::branch_front_sparse_read_context(access_));
  QV_ASSERT_OK_AND_ASSIGN(auto remote, sparse_remote_with_demand_path(reader(), demand, context));
  EXPECT_TRUE(remote->bound());
  EXPECT_EQ(demand->binds, 1);
  EXPECT_EQ(demand->bound_revision, fixture_->head_revision().digest);
  EXPECT_TRUE(demand->bound_residency.empty());
  EXPECT_EQ(demand->allowance, kBudget);

  // A page the demand path covers is served by prefetch; one it does not cover is
  // read the plain way.
  const auto& head = fixture_->head_revision();
  demand->served.emplace(0, head.pages[0]);
  QV_ASSERT_OK_AND_ASSIGN(SparsePage served, read(*remote, 0));
  EXPECT_TRUE(served.served_by_prefetch);
  EXPECT_FALSE(served.install_due);
  EXPECT_EQ(served.bytes, head.pages[0]);
  EXPECT_EQ(read_bytes(*remote, 1).value(), head.pages[1]);
  EXPECT_EQ(demand->demands, 2);
  // A page that fills the demand path's buffer tells the capture to install it now.
  demand->due = true;
  QV_ASSERT_OK_AND_ASSIGN(SparsePage filling, read(*remote, 0));
  EXPECT_TRUE(filling.served_by_prefetch);
  EXPECT_TRUE(filling.install_due);
  demand->due = false;

  // Statement ends: the new residency only after a write while bound.
  ASSERT_THAT(branch::branch_front_install_remote_piece(access_, 1, head.pages[1]),
              ::testing::Optional(true));
  ASSERT_THAT(remote->finish_statement(access_, false), IsOk());
  ASSERT_THAT(remote->finish_statement(access_, true), IsOk());
  ASSERT_EQ(demand->statement_ends.size(), 2u);
  EXPECT_EQ(demand->statement_ends[0], std::nullopt);
  ASSERT_TRUE(demand->statement_ends[1].has_value());
  EXPECT_EQ(demand->statement_ends[1]->resident, branch::DigestSet{head.piece_digests[1]});

  // A re-bind discards the buffered pages and binds again with the new residency.
  ASSERT_THAT(remote->bind_branch(access_), IsOk());
  EXPECT_EQ(demand->discards, 1);
  EXPECT_EQ(demand->binds, 2);
  EXPECT_EQ(demand->bound_residency, branch::DigestSet{head.piece_digests[1]});
  EXPECT_TRUE(remote->bound());
}

TEST_F(SparseRemoteTest, ARetiredOrUnreachableBaseLeavesTheRemoteUnbound) {
  struct Case {
    ErrorKind kind;
    bool binds_quietly;
  };
  for (const Case& c : {Case{ErrorKind::Unavailable, true}, Case{ErrorKind::HistoryRetired, true},
                        Case{ErrorKind::Integrity, false}}) {
    SCOPED_TRACE(base::error_kind_name(c.kind));
    auto failing = std::make_shared<FailingBucket>(fixture_->bucket());
    failing->failures.emplace("get:revisions/" + fixture_->head_revision().digest.str(),
                              base::make_error(c.kind, "revision read failed"));
    auto demand = std::make_shared<FakeDemandPath>();
    SparseRemote remote(reader(failing), demand);
    if (c.binds_quietly) {
      ASSERT_THAT(remote.bind_branch(access_), IsOk());
      EXPECT_EQ(demand->invalidations, 1);
    } else {
      EXPECT_THAT(remote.bind_branch(access_), FailsWith(c.kind, "revision read failed"));
      EXPECT_EQ(demand->invalidations, 0);
    }
    EXPECT_FALSE(remote.bound());
    EXPECT_EQ(demand->binds, 0);
    // Reads then take the plain path and report the remote's state themselves.
    EXPECT_THAT(read(remote, 0), FailsWith(c.kind, "revision read failed"));
    failing->failures.clear();
    EXPECT_EQ(read_bytes(remote, 0).value(), fixture_->head_revision().pages[0]);
    EXPECT_EQ(demand->demands, 0);
  }
}

TEST_F(SparseRemoteTest, ABindRefusesAManifestThatIsNotTheLocalBase) {
  pin_branch(fixture_->head_revision().digest, fixture_->revision(0).piece_digests);
  auto demand = std::make_shared<FakeDemandPath>();
  SparseRemote remote(reader(), demand);
  EXPECT_THAT(remote.bind_branch(access_),
              FailsWith(ErrorKind::Integrity,
                        "local base manifest disagrees with its authenticated remote revision"));
  EXPECT_FALSE(remote.bound());
  EXPECT_EQ(demand->binds, 0);
}

TEST_F(SparseRemoteTest, BindingNeedsTheCapturesBranch) {
  auto demand = std::make_shared<FakeDemandPath>();
  QV_ASSERT_OK_AND_ASSIGN(branch::SparseReadContext context,
                          branch::branch_front_sparse_read_context(access_));
  QV_ASSERT_OK_AND_ASSIGN(auto remote, sparse_remote_with_demand_path(reader(), demand, context));
  branch::BranchAccess released;
  EXPECT_THAT(remote->bind_branch(released),
              FailsWith(ErrorKind::InternalFailure, "capture has released its local branch"));
  branch::branch_close(*access_.held_branch());
  EXPECT_THAT(remote->bind_branch(access_),
              FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
  // A failed re-bind changes nothing.
  EXPECT_TRUE(remote->bound());
  EXPECT_EQ(demand->discards, 0);
}

}  // namespace
}  // namespace quorvel::prefetch
