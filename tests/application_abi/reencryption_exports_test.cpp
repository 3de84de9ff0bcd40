// quorvel_admin_reencrypt_v1: the order of its checks with their exact failures,
// the report of a re-encryption with the copied rows readable under the new key,
// either handle order, and two re-encryptions between the same two Remotes in
// opposite directions at once (the ascending lock order keeps them from waiting on
// each other).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "application_abi_test_support.h"
#include "open_rows_test_support.h"

namespace quorvel::application_abi::open_rows_test {
namespace {

using test::invalid_argument_texts;

using test::kLiveHandle;

// Fills the whole target key with one repeated byte, so a test can open the copied data later by
// filling its own encryption key with the same byte.
QuorvelReencryptOptionsV1 options_with_target_key(std::uint8_t byte) {
  QuorvelReencryptOptionsV1 options;
  quorvel_reencrypt_options_init_v1(&options);
  std::memset(options.target_key, byte, sizeof options.target_key);
  return options;
}

// Compares all 152 bytes: a cleared report has its struct_size set and zeros everywhere else.
bool is_cleared_report(const QuorvelKeyRotationReportV1& report) {
  QuorvelKeyRotationReportV1 cleared{};
  cleared.struct_size = 152;
  return std::memcmp(&report, &cleared, sizeof report) == 0;
}

// Passes the right report size even for a null report, because sizeof does not evaluate its
// operand. A null output can therefore be tested apart from a wrong output size.
std::uint32_t reencrypt(std::uint64_t source, std::uint64_t target, const QuorvelReencryptOptionsV1* options,
                        QuorvelKeyRotationReportV1* report, QuorvelErrorV1* error) {
  return quorvel_admin_reencrypt_v1(source, target, options, report, sizeof *report, error);
}

// Most cases carry a second mistake that a later check would refuse, so the exact message tells
// which check ran first. Each refusal must also leave the report cleared.
TEST(ReencryptExport, RefusalsInTheOrderOfTheChecks) {
  RegisteredRemote first;
  RegisteredRemote second;
  const QuorvelReencryptOptionsV1 good = options_with_target_key(9);
  QuorvelReencryptOptionsV1 wrong_size = good;
  wrong_size.struct_size = 96;
  QuorvelReencryptOptionsV1 unknown_flags = good;
  unknown_flags.flags = 4;
  // Nonzero, so it passes the check for a zero handle and fails only when the handle is looked up.
  const std::uint64_t unknown = std::numeric_limits<std::uint64_t>::max() - 5;

  // The call takes the report and error from the loop, so every case starts with a freshly filled
  // report.
  struct Case {
    const char* name;
    std::function<std::uint32_t(QuorvelKeyRotationReportV1*, QuorvelErrorV1*)> call;
    ErrorTexts expected;
  };
  const std::vector<Case> cases = {
      {"distinct handles before the options",
       [&](QuorvelKeyRotationReportV1* r, QuorvelErrorV1* e) {
         // The options are null as well, yet the equal handles are what is reported.
         return reencrypt(first.handle, first.handle, nullptr, r, e);
       },
       invalid_argument_texts("source and target Remote handles must be distinct",
                              "Open a distinct target Remote and retry.")},
      {"null options before the handles",
       [&](QuorvelKeyRotationReportV1* r, QuorvelErrorV1* e) { return reencrypt(unknown, 0, nullptr, r, e); },
       invalid_argument_texts("reencryption options are null", "Pass initialized reencryption options and retry.")},
      {"options size",
       [&](QuorvelKeyRotationReportV1* r, QuorvelErrorV1* e) { return reencrypt(unknown, 0, &wrong_size, r, e); },
       invalid_argument_texts("reencryption options has the wrong structure size",
                              "Initialize the structure with the matching Application ABI function.")},
      {"source looked up first",
       [&](QuorvelKeyRotationReportV1* r, QuorvelErrorV1* e) { return reencrypt(0, unknown, &good, r, e); },
       invalid_argument_texts("remote handle must be nonzero", std::string(kLiveHandle))},
      {"then the target",
       [&](QuorvelKeyRotationReportV1* r, QuorvelErrorV1* e) { return reencrypt(first.handle, unknown, &good, r, e); },
       invalid_argument_texts("remote handle is invalid or released", std::string(kLiveHandle))},
      {"flags once both are usable",
       [&](QuorvelKeyRotationReportV1* r, QuorvelErrorV1* e) {
         // Both handles are open and distinct here, so the unknown flag is the only thing left to
         // refuse.
         return reencrypt(first.handle, second.handle, &unknown_flags, r, e);
       },
       invalid_argument_texts("reencryption options contain unknown flags",
                              "Set only documented option flags and retry.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuorvelKeyRotationReportV1 report;
    // The 0xaa fill proves that the refused call itself wrote the cleared report, not that the
    // memory happened to be zero.
    std::memset(&report, 0xaa, sizeof report);
    EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return c.call(&report, e); }), c.expected);
    EXPECT_TRUE(is_cleared_report(report));
  }

  QuorvelKeyRotationReportV1 report;
  EXPECT_EQ(
      failure_of([&](QuorvelErrorV1* e) { return reencrypt(first.handle, second.handle, &good, nullptr, e); }),
      invalid_argument_texts("key-rotation report output is null", "Pass a writable output structure and retry."));
  // One byte short of the 152 the report takes; the size must match exactly.
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) {
              return quorvel_admin_reencrypt_v1(first.handle, second.handle, &good, &report, 151, e);
            }),
            invalid_argument_texts("key-rotation report output has the wrong structure size",
                                   "Use the matching Application ABI header and retry."));
}

// Every call also has unknown flags, which must never be what is reported. When both Remotes are
// unusable the source is named, whether it is closed or released.
TEST(ReencryptExport, ReleasedAndClosedRemotesNamedByTheirRole) {
  const QuorvelReencryptOptionsV1 bad_flags = [] {
    QuorvelReencryptOptionsV1 options = options_with_target_key(9);
    options.flags = 4;
    return options;
  }();
  const ErrorTexts source_closed{1, "remote_closed", "source remote is closed", "Open a new Remote and retry."};
  const ErrorTexts target_closed{1, "remote_closed", "target remote is closed", "Open a new Remote and retry."};
  QuorvelKeyRotationReportV1 report;

  RegisteredRemote open;
  RegisteredRemote closed;
  closed.close();
  // The state of both entries is checked before the options' flags.
  EXPECT_EQ(
      failure_of([&](QuorvelErrorV1* e) { return reencrypt(open.handle, closed.handle, &bad_flags, &report, e); }),
      target_closed);
  EXPECT_EQ(
      failure_of([&](QuorvelErrorV1* e) { return reencrypt(closed.handle, open.handle, &bad_flags, &report, e); }),
      source_closed);
  // With two closed Remotes the answer names the source, so the target's state is looked at
  // second.
  RegisteredRemote also_closed;
  also_closed.close();
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) {
              return reencrypt(also_closed.handle, closed.handle, &bad_flags, &report, e);
            }),
            source_closed);

  // The expected text names the role, unlike the text for an unknown handle, which speaks only of
  // a remote handle.
  RegisteredRemote released;
  released.mark_released();
  EXPECT_EQ(
      failure_of([&](QuorvelErrorV1* e) { return reencrypt(released.handle, closed.handle, &bad_flags, &report, e); }),
      invalid_argument_texts("source remote is released", std::string(kLiveHandle)));
  EXPECT_EQ(
      failure_of([&](QuorvelErrorV1* e) { return reencrypt(open.handle, released.handle, &bad_flags, &report, e); }),
      invalid_argument_texts("target remote is released", std::string(kLiveHandle)));
}

// Runs the same copy twice, swapping which Remote is registered first, since the locks are taken
// in ascending handle order and the roles must not depend on it.
TEST(ReencryptExport, CopiesTheSourceIntoTheTargetUnderTheNewKeyInEitherHandleOrder) {
  for (const bool target_first : {false, true}) {
    SCOPED_TRACE(target_first ? "target has the lower handle" : "source has the lower handle");
    ::quorvel::testing::TempDir dir;
    std::unique_ptr<RegisteredRemote> source;
    std::unique_ptr<RegisteredRemote> target;
    // Registration order decides which handle is lower, so the target is created either before or
    // after the source. Exactly one of the two conditions holds in each round.
    if (target_first) target = std::make_unique<RegisteredRemote>();
    source = std::make_unique<RegisteredRemote>();
    if (!target_first) target = std::make_unique<RegisteredRemote>();
    const sdk::Revision revision = publish_rows(*source, dir.file("writer"));

    const QuorvelReencryptOptionsV1 options = options_with_target_key(9);
    QuorvelKeyRotationReportV1 report;
    QuorvelErrorV1 error{};
    ASSERT_EQ(reencrypt(source->handle, target->handle, &options, &report, &error), 0u) << test::take_error(error);
    EXPECT_TRUE(test::is_reset(error));
    EXPECT_EQ(report.struct_size, 152u);
    EXPECT_EQ(report.published, 1u);
    // With no source key identity to report, the flag is 0 and the identity's 32 bytes, checked
    // below, must be zero too.
    EXPECT_EQ(report.has_source_key_identity, 0u);
    EXPECT_EQ(report.reserved, 0u);
    EXPECT_EQ(std::memcmp(report.source_revision, revision.data(), 32), 0);
    EXPECT_EQ(sdk::Revision{}, [&] {
      sdk::Revision zeros{};
      std::memcpy(zeros.data(), report.source_key_identity, 32);
      return zeros;
    }());
    EXPECT_GT(report.piece_count, 0u);
    // A finished call must have given back its hold on both Remotes; a count left above zero would
    // mean one was leaked.
    EXPECT_EQ(source->borrowers(), 0u);
    EXPECT_EQ(target->borrowers(), 0u);

    // The target's revision opens under the new key with the source's rows.
    sdk::Revision target_revision{};
    // The report holds the revision as raw bytes, and this is the one the snapshot below is opened
    // at. It is a revision of the target, not the source revision compared above.
    std::memcpy(target_revision.data(), report.target_revision, 32);
    QuorvelOpenOptionsV1 open_options = manual_open_options();
    open_options.flags = QUORVEL_OPEN_ENCRYPTION_KEY_V1;
    // The same byte that options_with_target_key put into the target key, so opening succeeds only
    // if the copy can be read under that key.
    std::memset(open_options.encryption_key, 9, sizeof open_options.encryption_key);
    const std::string path = dir.file("check");
    std::uint64_t snapshot = 0;
    ASSERT_EQ(quorvel_open_revision_v1(bytes_of(path), path.size(), target_revision.data(), target->handle,
                                       &open_options, &snapshot, nullptr),
              0u);
    auto opened = snapshot_of(snapshot);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(snapshot_integers(*opened, "SELECT x FROM t ORDER BY x"), (std::vector<std::int64_t>{1, 2}));
    // Drops the test's own reference before the snapshot's handle is closed.
    opened.reset();
    close_snapshot(snapshot);
  }
}

// Two threads name the same pair of Remotes in swapped roles. If each locked its source first,
// each could hold one lock and wait for the other; a common order by handle rules that out.
TEST(ReencryptExport, OppositeDirectionsAtOnceBothReturn) {
  RegisteredRemote first;
  RegisteredRemote second;
  const QuorvelReencryptOptionsV1 options = options_with_target_key(9);
  // 7 is neither the success value 0 nor the failure value 1, so a result that was never written
  // cannot pass. Each thread writes only its own element, and the values are read after both
  // joins.
  std::uint32_t results[2] = {7, 7};
  std::thread forward([&] {
    QuorvelKeyRotationReportV1 report;
    QuorvelErrorV1 error{};
    results[0] = reencrypt(first.handle, second.handle, &options, &report, &error);
    (void)quorvel_error_release_v1(&error);
  });
  std::thread backward([&] {
    QuorvelKeyRotationReportV1 report;
    QuorvelErrorV1 error{};
    results[1] = reencrypt(second.handle, first.handle, &options, &report, &error);
    (void)quorvel_error_release_v1(&error);
  });
  // A deadlock would show here as a join that never returns, so the test would hang rather than
  // report a failed expectation.
  forward.join();
  backward.join();
  // Neither bucket has a revision to copy: both calls fail in the SDK, and return.
  EXPECT_EQ(results[0], 1u);
  EXPECT_EQ(results[1], 1u);
}

}  // namespace
}  // namespace quorvel::application_abi::open_rows_test
