/*
 * Checks the accessor functions over an attachment's capture in three situations: no capture
 * profile (OwnerBranchCapture), a registered WAL VFS and a registered rollback VFS. The tests that
 * reach into a registered VFS materialize the attachment first, because std::get needs that
 * alternative to be in place. They then use the VFS context directly to plant a failure or a
 * pending page, call the accessor, and compare its result with the live capture state. Attachments
 * that were materialized are closed before their test ends.
 */
#include <gtest/gtest.h>

#include "attachment_test_fixture.h"
#include "owner/attachment.h"
#include "support/fake_prefetch_runtime.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using test::AttachmentFixture;
using test::no_bindings;
using values::EngineProfile;

// Serves by its identity alone: the tests compare shared_ptr values and use counts. A page read
// would succeed with a default-constructed SparsePage instead of failing.
class NullReader : public capture::SparseRemoteReader {
 public:
  base::Result<capture::SparsePage> read_pinned_page(branch::BranchAccess&, const branch::BasePiece&,
                                                     std::uint64_t, const values::Digest&) override {
    return capture::SparsePage{};
  }
};

TEST(AttachmentAccessorsTest, OperationsWithoutCaptureProfile) {
  AttachmentCapture capture = OwnerBranchCapture{};
  EXPECT_FALSE(attachment_bracket_active(capture));
  // Wake and flush count as successful when there is nothing to prefetch, whereas the capture
  // error calls below refuse the same capture with an error.
  EXPECT_THAT(attachment_prefetch_wake(capture), IsOk());
  EXPECT_THAT(attachment_prefetch_flush(capture), IsOk());
  EXPECT_EQ(attachment_vfs_name(capture).value(), std::nullopt);
  const char* kNoProfile = "analytical reader has no capture profile";
  EXPECT_THAT(attachment_take_capture_error(capture), FailsWith(ErrorKind::InternalFailure, kNoProfile));
  EXPECT_THAT(attachment_clear_capture_error(capture), FailsWith(ErrorKind::InternalFailure, kNoProfile));
  EXPECT_THAT(attachment_drop_failed_statement(capture, {"SELECT 1", {}}),
              FailsWith(ErrorKind::InternalFailure, kNoProfile));
  // The reader comes back to the caller instead of being dropped.
  auto reader = std::make_shared<NullReader>();
  // The returned pointer tells the outcome: the caller's own reader means it was not installed,
  // while null, as in the sparse tests below, means the capture took it.
  auto handed_back = attachment_install_sparse_remote(capture, reader);
  ASSERT_THAT(handed_back, IsOk());
  EXPECT_EQ(*handed_back, reader);
}

TEST(AttachmentAccessorsTest, PrefetchAmbiguityGuard) {
  CapturedAttachment attachment;
  // A default-constructed attachment is enough, since the flag set on the next line is what turns
  // success into failure.
  EXPECT_THAT(check_prefetch_installation_unambiguous(attachment), IsOk());
  attachment.prefetch_install_ambiguous = true;
  EXPECT_THAT(check_prefetch_installation_unambiguous(attachment),
              FailsWith(ErrorKind::StorageUnavailable, "ambiguous local prefetch installation requires close and reopen"));
}

TEST(AttachmentAccessorsTest, CheckpointMetricIsZeroWhilePendingAndNeedsWalCapture) {
  AttachmentFixture wal_fixture(EngineProfile::WalExclusiveV1);
  CapturedAttachment wal = wal_fixture.attachment();
  // Before materialization the metric is a successful 0, not an error, and the rollback attachment
  // below gives the same answer while it is pending.
  EXPECT_EQ(attachment_wal_checkpoint_metric(wal).value(), 0u);
  ASSERT_THAT(materialize_attachment(wal), IsOk());
  ASSERT_THAT(attachment_execute_captured(wal, "CREATE TABLE t(x)", no_bindings()), IsOk());
  // The committed CREATE TABLE has gone through the WAL by now, so the metric has to be above
  // zero.
  EXPECT_GT(attachment_wal_checkpoint_metric(wal).value(), 0u);
  ASSERT_THAT(attachment_close(wal), IsOk());

  AttachmentFixture rollback_fixture(EngineProfile::RollbackV1);
  CapturedAttachment rollback = rollback_fixture.attachment();
  EXPECT_EQ(attachment_wal_checkpoint_metric(rollback).value(), 0u);
  ASSERT_THAT(materialize_attachment(rollback), IsOk());
  // Once materialized, the profile decides: the call that gave 0 two lines earlier now fails,
  // because a rollback capture has no WAL to measure.
  EXPECT_THAT(attachment_wal_checkpoint_metric(rollback),
              FailsWith(ErrorKind::InternalFailure, "checkpoint runtime requires WAL capture"));
  ASSERT_THAT(attachment_close(rollback), IsOk());
}

TEST(AttachmentAccessorsTest, CaptureErrorIsNoneAfterClearAndVfsNameIsTheGeneratedOne) {
  AttachmentFixture fixture(EngineProfile::RollbackV1);
  CapturedAttachment attachment = fixture.attachment();
  ASSERT_THAT(materialize_attachment(attachment), IsOk());
  auto& context = std::get<capture::RegisteredRollbackVfs>(attachment.capture).context();
  // The failure is planted straight in the VFS context, so no real storage error is needed.
  context.record_failure(base::make_error(ErrorKind::StorageUnavailable, "disk gone"), true);
  ASSERT_THAT(attachment_clear_capture_error(attachment.capture), IsOk());
  // Two layers are checked here: the call itself succeeds, and the optional inside is empty
  // because the clear discarded the failure.
  EXPECT_EQ(attachment_take_capture_error(attachment.capture).value(), std::nullopt);
  // The clear removed the first failure, so a second one is recorded to follow the take path on
  // its own.
  context.record_failure(base::make_error(ErrorKind::StorageUnavailable, "disk gone"), true);
  auto taken = attachment_take_capture_error(attachment.capture);
  ASSERT_THAT(taken, IsOk());
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ((*taken)->message, "disk gone");
  // Taking the error also removes it from the context; otherwise a fault already reported would
  // still be standing for later work.
  EXPECT_FALSE(context.capture_fault());
  auto name = attachment_vfs_name(attachment.capture);
  ASSERT_THAT(name, IsOk());
  // Only the prefix is compared, which leaves the rest of the generated name open.
  EXPECT_TRUE(name->value().starts_with("quorvel_runtime-rollback-"));
  ASSERT_THAT(attachment_close(attachment), IsOk());
}

TEST(AttachmentAccessorsTest, SecondSparseReaderReplacesTheFirstAndResetsPrefetchState) {
  AttachmentFixture fixture(EngineProfile::WalExclusiveV1);
  CapturedAttachment attachment = fixture.attachment();
  ASSERT_THAT(materialize_attachment(attachment), IsOk());
  auto first = std::make_shared<NullReader>();
  auto second = std::make_shared<NullReader>();
  EXPECT_EQ(attachment_install_sparse_remote(attachment.capture, first).value(), nullptr);
  // This is a reference into the live capture, so the later checks see the replacement without
  // fetching it again.
  auto& wal = std::get<capture::RegisteredWalVfs>(attachment.capture).context().capture();
  ASSERT_TRUE(wal.sparse.has_value());
  EXPECT_EQ(wal.sparse->reader, first);
  // A plain install brings a reader but no prefetch runtime, hence not_applicable and not idle.
  EXPECT_EQ(wal.sparse->deferral, capture::PrefetchDeferral::not_applicable);
  // Page 7 is planted so that the empty set after the second install proves a reset and not merely
  // a set that was never filled.
  wal.sparse->pending_pages.insert(7);
  // Null again means the new reader was taken; the displaced reader is not handed back through
  // this result.
  EXPECT_EQ(attachment_install_sparse_remote(attachment.capture, second).value(), nullptr);
  EXPECT_EQ(wal.sparse->reader, second);
  EXPECT_TRUE(wal.sparse->pending_pages.empty());
  // Only the local variable still owns the first reader, so the capture has dropped its reference
  // and kept no hidden copy.
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_THAT(attachment_prefetch_wake(attachment.capture), IsOk());
  EXPECT_THAT(attachment_prefetch_flush(attachment.capture), IsOk());
  ASSERT_THAT(attachment_close(attachment), IsOk());
}

TEST(AttachmentAccessorsTest, RollbackCaptureTakesASparseReaderToo) {
  AttachmentFixture fixture(EngineProfile::RollbackV1);
  CapturedAttachment attachment = fixture.attachment();
  ASSERT_THAT(materialize_attachment(attachment), IsOk());
  auto reader = std::make_shared<NullReader>();
  EXPECT_EQ(attachment_install_sparse_remote(attachment.capture, reader).value(), nullptr);
  auto& rollback = std::get<capture::RegisteredRollbackVfs>(attachment.capture).context().capture();
  ASSERT_TRUE(rollback.sparse_binding().has_value());
  EXPECT_EQ(rollback.sparse_binding()->reader, reader);
  // With a plain install the binding holds the reader while its runtime stays null; a runtime
  // comes from the prefetch install in the next test.
  EXPECT_EQ(rollback.sparse_binding()->runtime, nullptr);
  ASSERT_THAT(attachment_close(attachment), IsOk());
}


TEST(AttachmentAccessorsTest, PrefetchInstallationBindsARuntimeThatTheHooksAndCloseReach) {
  AttachmentFixture fixture(EngineProfile::WalExclusiveV1);
  CapturedAttachment attachment = fixture.attachment();
  ASSERT_THAT(materialize_attachment(attachment), IsOk());
  auto runtime = std::make_shared<quorvel::testing::FakePrefetchRuntime>();
  std::uint64_t identity = 0;
  // The installer callback builds the whole SparseState, taking the reader from the request. It
  // captures locals by reference, so runtime and identity must outlive every call to it.
  SparseInstallPrefetch install = [&](SparseInstallRequest request) -> base::Result<SparseState> {
    identity = request.identity;
    SparseState state;
    state.reader = request.reader;
    // The runtime is shared with the test, which can therefore still read the recorded calls after
    // the attachment has closed.
    state.runtime = runtime;
    state.deferral = capture::PrefetchDeferral::idle;
    return state;
  };
  auto reader = std::make_shared<NullReader>();
  EXPECT_EQ(attachment_install_sparse_prefetch(attachment.capture, reader, PrefetchOptions{}, fixture.owner(),
                                               false, install)
                .value(),
            nullptr);
  // The variable started at 0, so a nonzero value shows both that the callback ran and that the
  // request carried an assigned identity.
  EXPECT_NE(identity, 0u);
  EXPECT_THAT(attachment_prefetch_wake(attachment.capture), IsOk());
  EXPECT_THAT(attachment_prefetch_flush(attachment.capture), IsOk());
  ASSERT_THAT(attachment_close(attachment), IsOk());
  // The full list is compared, so an extra, missing or reordered call fails the test. It covers
  // everything the runtime saw from installation through wake, flush and close.
  EXPECT_EQ(runtime->calls, (std::vector<std::string>{"pause", "resume", "close"}));

  // Without a capture the reader is handed back and nothing is bound.
  AttachmentCapture none = OwnerBranchCapture{};
  EXPECT_EQ(attachment_install_sparse_prefetch(none, reader, PrefetchOptions{}, fixture.owner(), false, install)
                .value(),
            reader);
}

}  // namespace
}  // namespace quorvel::owner
