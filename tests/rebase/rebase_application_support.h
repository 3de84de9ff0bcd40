// Helpers of the rebase-application tests: the apply and recover exports with
// their outputs, and a decoder of the rebase details ("TRQ1", "TRQ2") the apply
// export hands out in its result record.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/runtime_abi.h"
#include "rebase_test_support.h"
#include "session/session_statement_support.h"
#include "session/session_sync_support.h"

namespace quorvel::rebase::test {

// Calls the runtime's rebase exports for tests and turns their raw outputs into plain structs that
// can be compared. An application's result record carries a byte buffer, which DetailsReader walks
// front to back into RebaseDetails. That buffer is decoded before it is released, and the decoded
// lists are then checked against the record's counts. Export failures come back in the outcome's
// call for the caller to assert, while malformed details fail the running test directly.
struct QuarantineDetail {
  std::uint64_t sequence = 0;
  std::optional<std::uint32_t> code;
  std::string name;
  std::string message;
  std::string transaction_id;
  std::vector<std::string> statements;
};

struct RebaseDetails {
  std::string magic;
  std::vector<std::string> published;
  std::vector<std::string> replayed;
  std::vector<QuarantineDetail> quarantined;
  // Filled, for example, by a resync onto an unchanged head: these transactions stay in the outbox
  // without being replayed.
  std::vector<std::string> kept;
};

// Reads the big-endian rebase details; a malformed buffer fails the test.
class DetailsReader {
 public:
  // Borrows the bytes, so the buffer must stay alive until read() returns; read() consumes them
  // and works once per reader.
  DetailsReader(const std::uint8_t* data, std::uint64_t length) : data_(data), length_(length) {}

  RebaseDetails read() {
    RebaseDetails details;
    details.magic = bytes(4);
    const bool checked = details.magic == "TRQ2";
    EXPECT_TRUE(checked || details.magic == "TRQ1") << details.magic;
    details.published = texts();
    details.replayed = texts();
    const std::uint64_t quarantined = u64();
    for (std::uint64_t i = 0; i < quarantined && ok_; ++i) {
      QuarantineDetail entry;
      entry.sequence = u64();
      const std::uint8_t present = u8();
      // The code's four bytes are there even when the presence byte is 0, so they are read
      // regardless to keep the following fields aligned.
      const std::uint32_t code = u32();
      if (present != 0) entry.code = code;
      entry.name = text();
      entry.message = text();
      entry.transaction_id = text();
      const std::uint64_t statements = u64();
      for (std::uint64_t s = 0; s < statements && ok_; ++s) {
        entry.statements.push_back(text());
        (void)text();  // parameters
      }
      // Only TRQ2 carries this extra text per entry; skipping it under TRQ1 would swallow the next
      // entry's bytes.
      if (checked) (void)text();  // the recipe list
      details.quarantined.push_back(std::move(entry));
    }
    details.kept = texts();
    EXPECT_TRUE(ok_) << "rebase details are truncated";
    EXPECT_EQ(at_, length_) << "rebase details have trailing bytes";
    return details;
  }

 private:
  bool take(std::uint64_t n) {
    // Comparing with the remainder, not at_ + n, keeps a huge corrupt length from wrapping around.
    // The first shortage latches ok_, so later reads yield zeros or empty strings and the counted
    // loops stop.
    if (!ok_ || length_ - at_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::uint64_t number(int width) {
    if (!take(width)) return 0;
    std::uint64_t value = 0;
    // Most significant byte first: 00 00 08 13 gives 0x0813, which is 2067.
    for (int i = 0; i < width; ++i) value = (value << 8) | data_[at_++];
    return value;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(number(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
  std::uint64_t u64() { return number(8); }
  std::string bytes(std::uint64_t n) {
    if (!take(n)) return {};
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }
  std::string text() { return bytes(u64()); }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    const std::uint64_t count = u64();
    for (std::uint64_t i = 0; i < count && ok_; ++i) out.push_back(text());
    return out;
  }

  const std::uint8_t* data_;
  std::uint64_t length_;
  std::uint64_t at_ = 0;
  bool ok_ = true;
};

struct ApplyOutcome {
  CallOutcome call;
  RebaseResultV1 record{};
  RebaseDetails details;
};

// Applies the prepared rebase under `token`; on success decodes and releases the
// details buffer, and checks that the four counts equal the four list lengths.
inline ApplyOutcome apply_rebase_export(std::uint64_t session, std::uint64_t token) {
  ApplyOutcome result;
  result.call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_apply_rebase_v1(session, token, &result.record, sizeof result.record, error);
  });
  // After a failure the details stay empty, but the record is still returned so that tests can
  // inspect what the export wrote there.
  if (result.call.returned != 0) return result;
  const RuntimeBuffer& buffer = result.record.details;
  EXPECT_NE(buffer.token, 0u);
  result.details = DetailsReader(buffer.data, buffer.length).read();
  // The strings were copied out above; the returned record still holds this released token and
  // pointer, so callers use the decoded details instead.
  session::test::release_buffer(buffer);
  EXPECT_EQ(result.record.published_count, result.details.published.size());
  EXPECT_EQ(result.record.replayed_count, result.details.replayed.size());
  EXPECT_EQ(result.record.quarantined_count, result.details.quarantined.size());
  EXPECT_EQ(result.record.kept_count, result.details.kept.size());
  return result;
}

// Success with token 0 means nothing was recovered, so callers check the token as well as the
// call.
inline TokenOutcome recover_export(std::uint64_t session) {
  TokenOutcome result;
  result.token = 99;  // the export clears it
  result.call = call_export(
      [&](ErrorV1* error) { return quorvel_runtime_session_recover_prepared_rebase_v1(session, &result.token, error); });
  return result;
}

// The first column of `sql` on `session`, as integers.
inline std::vector<std::int64_t> integers(std::uint64_t session, const std::string& sql) {
  std::vector<std::int64_t> values;
  // std::get throws if a first column holds anything but an integer, such as NULL.
  for (const auto& row : session::test::execute_ok(session, sql).rows)
    values.push_back(std::get<std::int64_t>(row.at(0).value));
  return values;
}

}  // namespace quorvel::rebase::test
