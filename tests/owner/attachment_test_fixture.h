// A captured attachment over a real local branch of either engine profile, with
// the test thread acting as both the database owner and the connection owner; plus
// the reads the attachment tests make of the branch behind it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "../capture/capture_test_fixture.h"
#include "capture/rollback_capture.h"
#include "capture/wal_capture.h"
#include "capture/wal_index_coordinator.h"
#include "owner/attachment.h"
#include "owner_test_bindings.h"

namespace quorvel::owner::test {

// The refusal of every statement and sync step after an ambiguous local
// prefetch installation.
inline constexpr const char* kAmbiguous = "ambiguous local prefetch installation requires close and reopen";

class AttachmentFixture {
 public:
  explicit AttachmentFixture(values::EngineProfile profile) : branch_(profile) {}

  // The open parameters of a fresh database open on the fixture's directory.
  AttachmentOpenParameters parameters() {
    AttachmentOpenParameters parameters;
    parameters.database_name = branch_.path() + "/main.db";
    parameters.database_owner = make_database_owner(branch_.open_access());
    parameters.materialization_lock = lock_;
    parameters.initialization_observation = observation_;
    parameters.shared_wal_state = capture::SharedWalState::create();
    parameters.wal_index = capture::wal_index_coordinator_new();
    parameters.wal_profile = branch_.profile() == values::EngineProfile::WalExclusiveV1;
    parameters.wal_validation = true;
    parameters.wal_bootstrap = true;
    return parameters;
  }

  CapturedAttachment attachment(AttachmentOpenParameters parameters) {
    return make_pending_attachment(std::move(parameters), owner_);
  }
  CapturedAttachment attachment() { return attachment(parameters()); }

  // The branch behind the attachment: borrowed by its capture, or still with the
  // database owner before materialization.
  static branch::BranchAccess& branch_of(CapturedAttachment& attachment) {
    if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&attachment.capture))
      return wal->context().capture().branch;
    if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&attachment.capture))
      return rollback->context().capture().branch_access();
    return std::get<OwnerBranchCapture>(attachment.capture).owner->access;
  }
  static std::size_t outbox_length(CapturedAttachment& attachment) {
    return capture::test::CaptureBranchFixture::outbox(branch_of(attachment)).size();
  }

  capture::test::CaptureBranchFixture& branch() { return branch_; }
  const MaterializationLock& lock() const { return lock_; }
  const std::shared_ptr<InitializationObservation>& observation() const { return observation_; }
  const std::shared_ptr<OwnerShared>& owner() const { return owner_; }

 private:
  capture::test::CaptureBranchFixture branch_;
  MaterializationLock lock_ = make_materialization_lock();
  std::shared_ptr<InitializationObservation> observation_ = std::make_shared<InitializationObservation>();
  std::shared_ptr<OwnerShared> owner_ = std::make_shared<OwnerShared>();
};

inline std::string profile_name(const ::testing::TestParamInfo<values::EngineProfile>& info) {
  return info.param == values::EngineProfile::WalExclusiveV1 ? "Wal" : "Rollback";
}

}  // namespace quorvel::owner::test
