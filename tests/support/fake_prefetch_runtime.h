// A scripted stand-in for a sparse capture's prefetch runtime: it records every call
// in order, answers each with a result the test sets, and hands out the demand batch
// the test queued. Used on one thread, as the capture uses its runtime.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "branch/branch_access.h"
#include "capture/sparse_binding.h"

namespace quorvel::testing {

class FakePrefetchRuntime final : public capture::PrefetchRuntime {
 public:
  base::Result<> pause() override { return record("pause", pause_result); }
  base::Result<> resume() override { return record("resume", resume_result); }
  base::Result<> begin_statement(capture::PrefetchStatement statement) override {
    statements.push_back(std::move(statement));
    return record("begin_statement", begin_result);
  }
  base::Result<std::optional<branch::PrefetchBinding>> cache_view() override {
    calls.push_back("cache_view");
    return view;
  }
  base::Result<std::optional<branch::SharedPrefetchBatch>> take_demand_batch() override {
    calls.push_back("take_demand_batch");
    return std::exchange(demand_batch, std::optional<branch::SharedPrefetchBatch>());
  }
  base::Result<> apply_demand_installation(std::optional<branch::PrefetchInstallOutcome> outcome,
                                           bool resume) override {
    calls.push_back(resume ? "apply_demand_installation resume" : "apply_demand_installation");
    demand_outcomes.push_back(std::move(outcome));
    return {};
  }
  void fail_installation() override { calls.push_back("fail_installation"); }
  base::Result<capture::PrefetchStatus> status() override {
    calls.push_back("status");
    return status_answer;
  }
  base::Result<> close() override { return record("close", close_result); }

  // Answers; the demand batch is handed out once.
  base::Result<> pause_result;
  base::Result<> resume_result;
  base::Result<> begin_result;
  base::Result<> close_result;
  base::Result<std::optional<branch::PrefetchBinding>> view = std::optional<branch::PrefetchBinding>();
  base::Result<std::optional<branch::SharedPrefetchBatch>> demand_batch = std::optional<branch::SharedPrefetchBatch>();
  base::Result<capture::PrefetchStatus> status_answer = capture::PrefetchStatus{};

  // What it was given.
  std::vector<std::string> calls;
  std::vector<capture::PrefetchStatement> statements;
  std::vector<std::optional<branch::PrefetchInstallOutcome>> demand_outcomes;

 private:
  base::Result<> record(const char* call, const base::Result<>& answer) {
    calls.emplace_back(call);
    return answer;
  }
};

}  // namespace quorvel::testing
