// Helpers of the exchange-export tests: each export called with a fresh error
// record (the outcome captured as the session tests capture theirs), opening
// exchanges over a filesystem root or an in-memory host bucket, and the records the
// exports write.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "quorvel/runtime_abi.h"
#include "session/session_sync_support.h"
#include "session/session_test_fixture.h"
#include "support/remote_memory_bucket.h"

namespace quorvel::exchange_abi::test {

using session::test::call_export;
using session::test::CallOutcome;
using session::test::FailsWithCode;
using session::test::Succeeds;

// Written as numbers, so a test fails if an export starts to report a different code for the same
// failure.
inline constexpr std::uint32_t kInternalFailure = 1;
inline constexpr std::uint32_t kUnavailable = 7;
inline constexpr std::uint32_t kSyncDeferred = 14;
inline constexpr std::uint32_t kContractViolation = 18;

inline ExchangeOptionsV1 default_options() {
  // Left uninitialised on purpose of the call below it, which fills in the whole record.
  ExchangeOptionsV1 options;
  quorvel_runtime_exchange_options_init_v1(&options);
  return options;
}

// Changes the two retention fields and leaves the others as the init export set them.
inline ExchangeOptionsV1 retention_options(std::uint64_t target, std::uint64_t high_watermark) {
  ExchangeOptionsV1 options = default_options();
  options.retention_target = target;
  options.retention_high_watermark = high_watermark;
  return options;
}

struct OpenOutcome {
  CallOutcome call;
  std::uint64_t handle = 0;
};

inline OpenOutcome open_filesystem(const std::string& root,
                                   const ExchangeOptionsV1& options = default_options()) {
  OpenOutcome result;
  result.handle = 99;  // the export clears it
  // The root travels as a pointer and a length, so the length, not a terminator, marks its end.
  result.call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_exchange_open_filesystem_v1(
        &options, reinterpret_cast<const std::uint8_t*>(root.data()), root.size(), &result.handle,
        error);
  });
  return result;
}

// The bucket is borrowed: later calls on the handle reach it through its callbacks, so the caller
// must keep it alive until the exchange is closed and released.
inline OpenOutcome open_host(testing::MemoryBucket& bucket,
                             const ExchangeOptionsV1& options = default_options()) {
  const BucketAdapterV1 record = bucket.record();
  OpenOutcome result;
  result.handle = 99;
  result.call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_exchange_open_with_bucket_v1(&options, &record, &result.handle, error);
  });
  return result;
}

inline CallOutcome close_exchange(std::uint64_t handle) {
  return call_export([&](ErrorV1* error) { return quorvel_runtime_exchange_close_v1(handle, error); });
}
inline CallOutcome release_exchange(std::uint64_t handle) {
  return call_export([&](ErrorV1* error) { return quorvel_runtime_exchange_release_v1(handle, error); });
}
// Close comes before release. EXPECT is used for both, so the release is still attempted when the
// close fails.
inline void close_and_release(std::uint64_t handle) {
  EXPECT_THAT(close_exchange(handle), Succeeds());
  EXPECT_THAT(release_exchange(handle), Succeeds());
}

struct StatusOutcome {
  CallOutcome call;
  // Zeroed at the start, so tests can read it after a failed call without touching indeterminate
  // bytes.
  ExchangeStatusV1 status{};
};
inline StatusOutcome exchange_status(std::uint64_t handle) {
  StatusOutcome result;
  result.call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_exchange_status_v1(handle, &result.status, sizeof result.status, error);
  });
  return result;
}

inline BucketCounterSnapshotV1 bucket_counters(std::uint64_t handle) {
  BucketCounterSnapshotV1 counters{};
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value; after
  // a failure the caller still gets a record.
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_exchange_bucket_counters_v1(handle, &counters, sizeof counters, error);
              }),
              Succeeds());
  return counters;
}

struct ExecuteOutcome {
  CallOutcome call;
  SyncOutcomeV1 outcome{};
};
// The outcome is returned even when the call fails, so a test can check that a refused call left
// it in its reset state.
inline ExecuteOutcome execute(std::uint64_t handle, std::uint64_t prepared_token) {
  ExecuteOutcome result;
  result.call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_exchange_execute_v1(handle, prepared_token, &result.outcome,
                                               sizeof result.outcome, error);
  });
  return result;
}
// A null uploads pointer is passed on as it is and is a valid argument.
inline ExecuteOutcome execute_with_uploads(std::uint64_t handle, std::uint64_t prepared_token,
                                           const UploadOptionsV1* uploads) {
  ExecuteOutcome result;
  result.call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_exchange_execute_with_uploads_v1(handle, prepared_token, uploads,
                                                            &result.outcome, sizeof result.outcome,
                                                            error);
  });
  return result;
}

struct ReportOutcome {
  CallOutcome call;
  CollectionReportV1 report{};
};
// Both numbers go through unchecked. The export itself refuses a keep_last of zero and a
// recover_abandoned other than zero or one.
inline ReportOutcome collect(std::uint64_t handle, std::uint64_t keep_last,
                             std::uint32_t recover_abandoned = 0) {
  ReportOutcome result;
  result.call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_exchange_collect_v1(handle, keep_last, recover_abandoned, &result.report,
                                               sizeof result.report, error);
  });
  return result;
}
inline ReportOutcome maintain_report(std::uint64_t handle) {
  ReportOutcome result;
  result.call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_exchange_maintain_report_v1(handle, &result.report, sizeof result.report,
                                                       error);
  });
  return result;
}

struct RevisionOutcome {
  CallOutcome call;
  std::uint8_t revision[32];
  std::uint32_t has_revision = 0;
};
inline RevisionOutcome current_revision(std::uint64_t handle) {
  RevisionOutcome result;
  // Neither 0xAB bytes nor 99 is a result the tests expect, so zeros read afterwards must have
  // been written by the export.
  std::memset(result.revision, 0xAB, sizeof result.revision);
  result.has_revision = 99;
  result.call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_exchange_current_revision_v1(handle, result.revision,
                                                        &result.has_revision, error);
  });
  return result;
}

// True when every byte of the record from `from` on is zero.
template <class Record>
bool zero_from(const Record& record, std::size_t from) {
  // Looks at raw bytes, so padding counts too. Callers pass 8 to skip struct_size and abi_version,
  // which are nonzero and checked separately; for a 216-byte outcome that leaves bytes 8 to 215. A
  // start at or past the end gives true.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
  for (std::size_t i = from; i < sizeof(Record); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace quorvel::exchange_abi::test
