// A checkpoint host over a CapturedAttachment for the attachment tests: the policy
// lives here, soft job submissions are recorded instead of queued, and the WAL
// metric can be made to fail from a given read on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "owner/attachment.h"
#include "owner/checkpoint_policy.h"
#include "sqlite/transaction_statements.h"

namespace quorvel::owner::test {

// Registers itself on the attachment while it lives, so it has to be destroyed first. Use one host
// per attachment at a time, because the destructor clears the pointer whichever host it names.
// Most answers are read from the attachment at the time of the call.
class FakeCheckpointHost final : public CheckpointHost {
 public:
  FakeCheckpointHost(CapturedAttachment& attachment, CheckpointThresholds thresholds)
      : attachment_(attachment), policy_(thresholds) {
    attachment_.checkpoint_host = this;
  }
  ~FakeCheckpointHost() override { attachment_.checkpoint_host = nullptr; }

  CheckpointPolicy* checkpoint_policy() override { return &policy_; }
  // The read is counted before the comparison, so numbering starts at 1: with fail_metric_from at
  // 2, the first read gives the real metric and the second and later ones fail.
  base::Result<std::uint64_t> wal_checkpoint_metric() override {
    ++metric_reads;
    if (fail_metric_from && metric_reads >= *fail_metric_from)
      return base::fail(base::ErrorKind::StorageUnavailable, "metric unavailable");
    return attachment_wal_checkpoint_metric(attachment_);
  }
  bool sqlite_attached() override { return attachment_.sqlite.has_value(); }
  // Autocommit is the opposite of being in a transaction. The connection is dereferenced
  // unchecked, so call this only while sqlite_attached() is true.
  base::Result<bool> sqlite_in_autocommit() override {
    QV_ASSIGN_OR_RETURN(const bool open, sqlite::sqlite_connection_in_transaction(*attachment_.sqlite));
    return !open;
  }
  bool capture_bracket_active() override { return attachment_bracket_active(attachment_.capture); }
  CheckpointCapture capture_kind() override {
    switch (attachment_capture_kind(attachment_.capture)) {
      case AttachmentCaptureKind::wal: return CheckpointCapture::kWal;
      case AttachmentCaptureKind::rollback: return CheckpointCapture::kRollback;
      default: return CheckpointCapture::kNone;
    }
  }
  // Fails on purpose, so that a test which unexpectedly reaches a checkpoint step sees an error
  // and not a made-up result.
  base::Result<CheckpointStepResult> run_checkpoint_step() override {
    return base::fail(base::ErrorKind::InternalFailure, "checkpoint step not expected");
  }
  base::Result<bool> statement_read_only(std::string_view, const values::SqlBindings&) override {
    return base::fail(base::ErrorKind::InternalFailure, "statement inspection not expected");
  }
  // Reports success but runs nothing; tests read the recorded generations in submission order.
  base::Result<> submit_soft_checkpoint_job(std::uint64_t generation) override {
    submitted.push_back(generation);
    return {};
  }
  // Hands out a mutable reference, so a fault set by the caller can be read back from the public
  // field.
  std::optional<std::string>& connection_context_fault() override { return fault; }
  bool prefetch_install_ambiguous() override { return attachment_.prefetch_install_ambiguous; }
  bool exact_revision() override { return attachment_.exact_revision; }
  base::Result<> materialize() override { return materialize_attachment(attachment_); }
  base::Result<> prefetch_wake() override { return attachment_prefetch_wake(attachment_.capture); }
  base::Result<> prefetch_flush() override { return attachment_prefetch_flush(attachment_.capture); }
  // Detaching settles and does not fully close, which leaves the attachment able to take a
  // replacement connection.
  base::Result<> detach() override { return attachment_settle_bracket(attachment_); }

  CheckpointPolicy& policy() { return policy_; }

  std::uint64_t metric_reads = 0;
  // Left empty, metric reads are never made to fail.
  std::optional<std::uint64_t> fail_metric_from;
  std::vector<std::uint64_t> submitted;
  std::optional<std::string> fault;

 private:
  // Not owned; the attachment must outlive the host.
  CapturedAttachment& attachment_;
  CheckpointPolicy policy_;
};

}  // namespace quorvel::owner::test
