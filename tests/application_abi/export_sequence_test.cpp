// The export sequence as a shim composes it from the frame: output checks, output
// clearing, input records, lookup, entry lock and state checks, then the work. A
// stand-in export shaped like the Remote collect export runs through the table of
// refusals, each row failing at its own step and no earlier one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "application_abi/export_frame.h"
#include "application_abi/registries.h"
#include "application_abi/validators.h"
#include "application_abi_test_support.h"
#include "export_table.h"

namespace quorvel::application_abi {
namespace {

using test::ErrorTexts;
using test::invalid_argument_texts;

// What the stand-in's work does with the locked entry: report keep_last as the
// first counter, or panic.
bool g_panic_in_work = false;

// Mirrors the shape of a real shim: the work is a lambda that returns an SdkResult, and
// guard_export turns it into the return value, 0 for success and 1 for a failure or an escaped
// exception, filling the error record if there is one.
std::uint32_t collect_like(std::uint64_t remote, const QuorvelRetentionPolicyV1* policy,
                           QuorvelCollectionReportV1* report_out, std::uint32_t report_size, QuorvelErrorV1* error) {
  return guard_export(error, [&]() -> sdk::SdkResult<void> {
    // This has to come before the clearing, which writes through report_out. A null pointer or a
    // record of 103 bytes instead of 104 leaves here, before a byte of the output is written.
    QV_TRY(check_output_record(report_out, report_size, sizeof(QuorvelCollectionReportV1), "collection report"));
    clear_output_record(report_out);
    // The null test guards the dereference in the next step. It follows the clearing, so a null
    // policy still leaves a cleared report.
    if (policy == nullptr) {
      return std::unexpected(invalid_argument("retention policy is null", "Pass an initialized retention policy and retry."));
    }
    // The policy is judged before the handle is looked up, so a bad policy passed with handle 0 is
    // reported as a bad policy.
    QV_ASSIGN_OR_RETURN(const sdk::ExchangeRetention retention, check_retention_policy_record(*policy));
    // locked stays in scope until the lambda ends, so the entry is held for all of the work below.
    QV_ASSIGN_OR_RETURN(auto locked, gate_remote(remote));
    // Thrown while locked is still alive. Unwinding therefore releases the lock during an
    // exception, which is what poisons the entry.
    if (g_panic_in_work) throw std::runtime_error("work panicked");
    report_out->head_epoch = retention.keep_last;
    return {};
  });
}

TEST(ExportSequence, EachRefusalAtItsOwnStepWithOutputsCleared) {
  const std::uint64_t live = remote_registry_insert(nullptr).value();
  const std::uint64_t closed = remote_registry_insert(nullptr).value();
  // The flag is set directly on the entry and the handle stays registered. Lookup and locking
  // succeed, so the state check is what refuses the call.
  lock_entry(remote_registry_lookup(closed).value()).value()->closed = true;
  const std::uint64_t released = remote_registry_insert(nullptr).value();
  auto released_holder = remote_registry_lookup(released).value();
  // Also set by hand with the handle still registered. The refusal is therefore "remote is
  // released" from the state check and not "remote handle is invalid or released" from the lookup.
  lock_entry(released_holder).value()->released = true;

  QuorvelRetentionPolicyV1 policy;
  quorvel_retention_policy_init_v1(&policy);
  QuorvelRetentionPolicyV1 bad_policy = policy;
  // Equality is the boundary case: collect_at must be greater than keep_last, so 10 and 10 is
  // refused.
  bad_policy.collect_at = bad_policy.keep_last;
  QuorvelCollectionReportV1 report;
  // Compares every byte with a freshly initialized report, so a single field left unset fails the
  // check.
  const auto report_cleared = [&] {
    QuorvelCollectionReportV1 cleared;
    quorvel_collection_report_init_v1(&cleared);
    EXPECT_EQ(std::memcmp(&report, &cleared, sizeof cleared), 0);
  };
  const auto call = [&](std::uint64_t remote, const QuorvelRetentionPolicyV1* p, QuorvelCollectionReportV1* out,
                        std::uint32_t size) {
    // The pointers are copied but the records behind them are not, so policy, bad_policy and
    // report must outlive the table.
    return [=, &report](QuorvelErrorV1* error) {
      // Refilled on every call, because expect_refusals calls each row twice and a report cleared
      // by the first run would hide a missing clear in the second.
      std::memset(&report, 0x5A, sizeof report);
      return collect_like(remote, p, out, size, error);
    };
  };
  const std::string live_handle = "Pass a live handle and retry.";
  // Each row repairs the fault of the row before and keeps later ones, which pins the order of the
  // steps. The first two rows have no report_cleared check because those calls stop before the
  // clearing.
  test::expect_refusals({
      {"collect", "null output, everything else wrong too", call(0, nullptr, nullptr, 104),
       invalid_argument_texts("collection report output is null", "Pass a writable output structure and retry.")},
      {"collect", "output of 103 bytes", call(0, nullptr, &report, 103),
       invalid_argument_texts("collection report output has the wrong structure size",
                              "Use the matching Application ABI header and retry.")},
      {"collect", "null policy and handle 0", call(0, nullptr, &report, 104),
       invalid_argument_texts("retention policy is null", "Pass an initialized retention policy and retry."),
       report_cleared},
      {"collect", "bad policy and handle 0", call(0, &bad_policy, &report, 104),
       invalid_argument_texts("retention keep_last must be positive and collect_at must be greater",
                              "Correct the retention bounds and retry."),
       report_cleared},
      {"collect", "handle 0", call(0, &policy, &report, 104),
       invalid_argument_texts("remote handle must be nonzero", live_handle), report_cleared},
      {"collect", "unknown handle", call(std::numeric_limits<std::uint64_t>::max() - 1, &policy, &report, 104),
       invalid_argument_texts("remote handle is invalid or released", live_handle), report_cleared},
      {"collect", "released entry", call(released, &policy, &report, 104),
       invalid_argument_texts("remote is released", live_handle), report_cleared},
      {"collect", "closed entry", call(closed, &policy, &report, 104),
       ErrorTexts{1, "remote_closed", "remote is closed", "Open a new Remote and retry."}, report_cleared},
  });

  QuorvelErrorV1 error;
  EXPECT_EQ(collect_like(live, &policy, &report, sizeof report, &error), 0u);
  EXPECT_TRUE(test::is_reset(error));
  EXPECT_EQ(report.struct_size, 104u);
  EXPECT_EQ(report.head_epoch, 10u);

  // A panic in the work poisons the entry the work held: the next call reports it.
  g_panic_in_work = true;
  // The two runs of this row fail differently: the first, with an error record, sees the panic,
  // and the second, with a null one, finds the lock already poisoned. The report is cleared both
  // times, since neither run reaches the assignment of head_epoch.
  test::expect_refusals({
      {"collect", "panic in the work", call(live, &policy, &report, 104),
       test::internal_failure_texts("panic crossed the quorvel Application ABI boundary"), report_cleared},
  });
  // Switched off first, so that the next failure can come only from the poisoned lock.
  g_panic_in_work = false;
  EXPECT_EQ(collect_like(live, &policy, &report, sizeof report, &error), 1u);
  EXPECT_EQ(test::take_error(error), test::internal_failure_texts("remote lock is poisoned"));
}

}  // namespace
}  // namespace quorvel::application_abi
