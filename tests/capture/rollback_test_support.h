// Builders of hand-made rollback traffic (pages, database headers, journal headers)
// and a harness holding a rollback capture over a fresh rollback-profile branch.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "capture/rollback_capture.h"
#include "capture_test_fixture.h"
#include "capture_test_support.h"
#include "support/result_matchers.h"
#include "values/domain.h"

namespace quorvel::capture::test {

using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;

// A page filled with `fill`.
inline base::Bytes page_of(std::uint8_t fill) { return base::Bytes(kPage, fill); }

// Page 1 of a database: "SQLite format 3\0", change counter, size, version-valid-for.
inline base::Bytes header_page(std::uint32_t database_size, std::uint32_t change_counter = 7,
                               std::optional<std::uint32_t> version_valid_for = std::nullopt) {
  base::Bytes page(kPage, 0);
  const char magic[] = "SQLite format 3";
  std::copy(magic, magic + 16, page.begin());
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    page[at] = static_cast<std::uint8_t>(v >> 24);
    page[at + 1] = static_cast<std::uint8_t>(v >> 16);
    page[at + 2] = static_cast<std::uint8_t>(v >> 8);
    page[at + 3] = static_cast<std::uint8_t>(v);
  };
  put32(24, change_counter);
  put32(28, database_size);
  put32(92, version_valid_for.value_or(change_counter));
  return page;
}

// A journal header as SQLite writes it before the journal is synced: the magic
// still zero, nonce, initial size, sector size 4096, page size 65536 (512 bytes).
inline base::Bytes journal_header() {
  base::Bytes header(512, 0);
  const std::uint8_t fields[] = {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 1, 0, 0};
  std::copy(std::begin(fields), std::end(fields), header.begin() + 12);
  return header;
}

inline CaptureSignal signal(bool value) { return std::make_shared<std::atomic<bool>>(value); }

// A rollback capture over a fresh branch; transaction IDs "tx-1", "tx-2", ...
class RollbackHarness {
 public:
  RollbackHarness() { attach(); }

  void attach() {
    auto capture = rollback_capture_attach(fixture_.open_access());
    ASSERT_TRUE(capture.has_value()) << base::to_string(capture.error());
    capture_ = std::move(*capture);
    auto next = std::make_shared<int>(0);
    rollback_capture_set_transaction_id_source(
        *capture_, [next]() -> base::Result<std::string> {
          return "tx-" + std::to_string(++*next);
        });
  }

  // Closes the capture (closing its branch) and opens the branch again from storage.
  branch::BranchAccess reopen() {
    if (capture_) {
      (void)rollback_capture_close(*capture_);
      capture_.reset();
    }
    return fixture_.open_access();
  }

  RollbackCapture& capture() { return *capture_; }
  branch::LocalBranch& branch() { return *capture_->branch_access().held_branch(); }
  std::vector<values::LocalCommit> outbox() {
    return CaptureBranchFixture::outbox(capture_->branch_access());
  }
  CaptureBranchFixture& fixture() { return fixture_; }

  // Opens a bracket, records one statement and installs both signals (the commit
  // signal already set, as the commit hook does before SQLite's commit traffic).
  void begin_write(const std::string& sql = "INSERT INTO t VALUES (1)") {
    ASSERT_THAT(capture_->begin_transaction_bracket(), IsOk());
    ASSERT_THAT(capture_->record_statement(statement(sql)), IsOk());
    rollback_ = signal(false);
    commit_ = signal(true);
    capture_->set_rollback_signal(rollback_);
    capture_->set_commit_signal(commit_);
  }

  // SQLite's commit traffic up to the main-file sync: journal header, journal sync,
  // the pages, main sync.
  void write_and_sync(const std::map<std::uint64_t, base::Bytes>& pages) {
    ASSERT_THAT(rollback_journal_write(*capture_, 0, journal_header()), IsOk());
    ASSERT_THAT(rollback_journal_sync(*capture_), IsOk());
    for (const auto& [index, bytes] : pages) {
      ASSERT_THAT(rollback_main_write(*capture_, index * kPage, bytes), IsOk());
    }
    ASSERT_THAT(rollback_main_sync(*capture_), IsOk());
  }

  CaptureSignal rollback_signal() const { return rollback_; }
  CaptureSignal commit_signal() const { return commit_; }

 private:
  CaptureBranchFixture fixture_{values::EngineProfile::RollbackV1};
  std::unique_ptr<RollbackCapture> capture_;
  CaptureSignal rollback_;
  CaptureSignal commit_;
};

}  // namespace quorvel::capture::test
