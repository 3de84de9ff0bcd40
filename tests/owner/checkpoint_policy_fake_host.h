// A scripted connection owner state for the checkpoint policy tests: every answer
// of the `CheckpointHost` is a field a test sets, and the calls are logged in order.
// Touched by one thread at a time (a test, or the owner thread of a test owner).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "owner/checkpoint_policy.h"

namespace quorvel::owner::checkpoint_fakes {

using base::ErrorKind;
using base::Result;

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kSoft = kDefaultCheckpointSoftLimit;
inline constexpr std::uint64_t kForced = kDefaultForcedCheckpointThreshold;

// A fresh policy with the default limits, soft first and forced second.
inline CheckpointPolicy default_policy() { return CheckpointPolicy(CheckpointThresholds{kSoft, kForced}); }

// Only the calls that stand for work are logged: materialize, wake, flush, detach, checkpoint and
// inspect. Plain questions such as the metric or autocommit leave no entry, so an expected log
// stays the same however often they are asked.
class FakeHost : public CheckpointHost {
 public:
  // Resetting this to empty makes the host answer with a null policy.
  std::optional<CheckpointPolicy> policy = default_policy();
  Result<std::uint64_t> metric = std::uint64_t{0};
  std::uint64_t metric_after_checkpoint = 0;
  bool attached = true;
  Result<bool> autocommit = true;
  bool bracket = false;
  CheckpointCapture kind = CheckpointCapture::kWal;
  Result<CheckpointStepResult> step = CheckpointStepResult{{5, 5}, 2};
  Result<bool> read_only = false;
  // The submission of soft jobs; by default records the generation and succeeds.
  std::function<Result<>(std::uint64_t)> submit;
  // Filled only while `submit` is unset; a test that sets its own function has to keep its own
  // record.
  std::vector<std::uint64_t> submitted;
  std::optional<std::string> fault;
  bool ambiguous = false;
  bool exact = false;
  Result<> materialized = {};
  Result<> wake = {};
  Result<> flush = {};
  Result<> detached = {};
  std::vector<std::string> calls;
  // Runs inside the checkpoint step, before the outcome is read. A hook can therefore still change
  // `step` or `metric_after_checkpoint` for the step in progress.
  std::function<void()> during_checkpoint;

  CheckpointPolicy* checkpoint_policy() override { return policy ? &*policy : nullptr; }
  Result<std::uint64_t> wal_checkpoint_metric() override { return metric; }
  bool sqlite_attached() override { return attached; }
  Result<bool> sqlite_in_autocommit() override { return autocommit; }
  bool capture_bracket_active() override { return bracket; }
  CheckpointCapture capture_kind() override { return kind; }
  Result<CheckpointStepResult> run_checkpoint_step() override {
    calls.push_back("checkpoint");
    if (during_checkpoint) during_checkpoint();
    // Only a successful step moves the metric. With `metric` at 10 and `metric_after_checkpoint`
    // at 0, success leaves 0 and a failure leaves 10.
    if (step) metric = metric_after_checkpoint;
    return step;
  }
  // The SQL text goes into the log entry, for example `inspect SELECT 1`; the bindings are
  // ignored.
  Result<bool> statement_read_only(std::string_view sql, const values::SqlBindings&) override {
    calls.push_back("inspect " + std::string(sql));
    return read_only;
  }
  Result<> submit_soft_checkpoint_job(std::uint64_t generation) override {
    if (submit) return submit(generation);
    submitted.push_back(generation);
    return {};
  }
  // Returned by reference, so what the policy code writes lands in the field the test reads.
  std::optional<std::string>& connection_context_fault() override { return fault; }
  bool prefetch_install_ambiguous() override { return ambiguous; }
  bool exact_revision() override { return exact; }
  Result<> materialize() override {
    calls.push_back("materialize");
    return materialized;
  }
  Result<> prefetch_wake() override {
    calls.push_back("wake");
    return wake;
  }
  Result<> prefetch_flush() override {
    calls.push_back("flush");
    return flush;
  }
  Result<> detach() override {
    calls.push_back("detach");
    return detached;
  }

  // Both shortcuts dereference `policy` unchecked, so they may be used only while it is set.
  CheckpointCounters& counters() { return policy->counters; }
  CheckpointPolicyState& state() { return policy->state; }
};

}  // namespace quorvel::owner::checkpoint_fakes
