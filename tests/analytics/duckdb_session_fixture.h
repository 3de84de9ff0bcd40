// A runtime session with DuckDB analytical handles over it, everything through the
// Runtime ABI exports as a host would call them, with the real DuckDB library that
// QUORVEL_DUCKDB_LIBRARY names. Queries come back decoded from their "DQR1" bytes.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <type_traits>
#include <variant>
#include <string>
#include <vector>

#include "analytics/duckdb_result_codec.h"
#include "quorvel/runtime_abi.h"
#include "session/session_test_fixture.h"
#include "support/temp_dir.h"
#include "values/sql_codec.h"

namespace quorvel::analytics {

// Readable values in test failures.
inline void PrintTo(const AnalyticalValue& value, std::ostream* out) {
  std::visit(
      [out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AnalyticalNull>) {
          *out << "NULL";
        } else if constexpr (std::is_same_v<T, Int128> || std::is_same_v<T, UInt128>) {
          const bool negative = v < 0;
          UInt128 magnitude = negative ? UInt128(0) - static_cast<UInt128>(v) : static_cast<UInt128>(v);
          std::string digits;
          do {
            digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
            magnitude /= 10;
          } while (magnitude != 0);
          *out << (negative ? "-" : "") << digits;
        } else if constexpr (std::is_same_v<T, std::string>) {
          *out << '"' << v << '"';
        } else if constexpr (std::is_same_v<T, base::Bytes>) {
          *out << "blob of " << v.size() << " bytes";
        } else {
          *out << v;
        }
      },
      value.value);
}

}  // namespace quorvel::analytics

namespace quorvel::analytics::test {

using session::test::call_export;
using session::test::CallOutcome;
using session::test::FailsWithCode;
using session::test::Succeeds;

inline constexpr std::uint32_t kInternalFailureCode = 1;
inline constexpr std::uint32_t kStorageUnavailableCode = 4;
inline constexpr std::uint32_t kContractViolationCode = 18;
inline constexpr std::uint32_t kExecutionEngineCode = 21;
inline constexpr std::uint32_t kReadOnlyFlag = 1;

inline std::string duckdb_library_path() {
  const char* path = std::getenv("QUORVEL_DUCKDB_LIBRARY");
  return path != nullptr ? path : "libduckdb.so";
}

// DuckDbOptionsV1 naming the test library; the path text must outlive the record.
struct DuckDbOptions {
  explicit DuckDbOptions(std::uint32_t reader_count = 4, std::uint32_t flags = kReadOnlyFlag)
      : path(duckdb_library_path()) {
    quorvel_runtime_duckdb_options_init_v1(&record);
    record.source = reinterpret_cast<const std::uint8_t*>(path.data());
    record.source_len = path.size();
    record.reader_count = reader_count;
    record.flags = flags;
  }
  DuckDbOptions(const DuckDbOptions&) = delete;
  DuckDbOptions& operator=(const DuckDbOptions&) = delete;

  std::string path;
  DuckDbOptionsV1 record{};
};

// One query's outcome: the call, the decoded rows and the metrics record.
struct QueryOutcome {
  CallOutcome call;
  std::vector<std::uint8_t> bytes;  // the "DQR1" buffer, copied before its release
  DecodedDuckDbResult result;
  DuckDbQueryMetricsV1 metrics{};
  RuntimeBuffer rows_after{};  // the rows output as the call left it
};

inline QueryOutcome run_query(std::uint64_t handle, const std::string& sql,
                              const values::SqlBindings* bindings = nullptr) {
  QueryOutcome outcome;
  base::Bytes encoded;
  if (bindings != nullptr) {
    auto encoding = values::encode_sql_bindings(*bindings);
    EXPECT_TRUE(encoding.has_value());
    if (encoding) encoded = std::move(*encoding);
  }
  RuntimeBuffer rows{};
  outcome.call = call_export([&](ErrorV1* error) {
    const auto* text = reinterpret_cast<const std::uint8_t*>(sql.data());
    if (bindings == nullptr) {
      return quorvel_runtime_duckdb_query_v1(handle, text, sql.size(), &rows, &outcome.metrics, 64, error);
    }
    return quorvel_runtime_duckdb_query_bound_v1(handle, text, sql.size(), encoded.data(), encoded.size(), &rows,
                                                 &outcome.metrics, 64, error);
  });
  outcome.rows_after = rows;
  if (rows.length != 0) outcome.bytes.assign(rows.data, rows.data + rows.length);
  if (rows.token != 0) {
    EXPECT_THAT(call_export([&](ErrorV1* error) { return quorvel_runtime_buffer_release_v1(rows.token, error); }),
                Succeeds());
  }
  if (outcome.call.returned == 0) {
    auto decoded = decode_duckdb_result(outcome.bytes);
    EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().message);
    if (decoded) outcome.result = std::move(*decoded);
  }
  return outcome;
}

// The one value of a one-row, one-column result.
inline AnalyticalValue single_value(const QueryOutcome& outcome) {
  EXPECT_THAT(outcome.call, Succeeds());
  EXPECT_EQ(outcome.result.rows.size(), 1u);
  if (outcome.result.rows.size() != 1 || outcome.result.rows[0].size() != 1) return AnalyticalValue::null();
  return outcome.result.rows[0][0];
}

inline CallOutcome open_duckdb(std::uint64_t session, const DuckDbOptionsV1* options, std::uint64_t* handle) {
  return call_export(
      [&](ErrorV1* error) { return quorvel_runtime_session_open_duckdb_v1(session, options, handle, error); });
}
inline CallOutcome close_duckdb(std::uint64_t handle) {
  return call_export([&](ErrorV1* error) { return quorvel_runtime_duckdb_close_v1(handle, error); });
}
inline CallOutcome release_duckdb(std::uint64_t handle) {
  return call_export([&](ErrorV1* error) { return quorvel_runtime_duckdb_release_v1(handle, error); });
}

// A WAL session on a fresh directory; TearDown closes and releases every handle the
// test opened through open_handle, then the session (unless the test did: set the
// member to 0).
class DuckDbSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = session::test::open_session(dir_.path(), session::test::kWalProfile); }
  void TearDown() override {
    for (const std::uint64_t handle : handles_) {
      EXPECT_THAT(close_duckdb(handle), Succeeds());
      EXPECT_THAT(release_duckdb(handle), Succeeds());
    }
    if (session_ == 0) return;
    EXPECT_THAT(session::test::close_session(session_), Succeeds());
    EXPECT_THAT(session::test::release_session(session_), Succeeds());
  }

  // Runs SQL on the session's default connection.
  void execute(const std::string& sql) {
    RuntimeBuffer rows{};
    const CallOutcome outcome = call_export([&](ErrorV1* error) {
      return quorvel_runtime_session_execute_v1(session_, reinterpret_cast<const std::uint8_t*>(sql.data()),
                                                sql.size(), nullptr, 0, &rows, error);
    });
    ASSERT_THAT(outcome, Succeeds()) << sql;
    if (rows.token != 0) quorvel_runtime_buffer_release_v1(rows.token, nullptr);
  }

  // Opens a handle that TearDown closes and releases.
  std::uint64_t open_handle(std::uint32_t reader_count = 4, std::uint32_t flags = kReadOnlyFlag) {
    DuckDbOptions options(reader_count, flags);
    std::uint64_t handle = 0;
    EXPECT_THAT(open_duckdb(session_, &options.record, &handle), Succeeds());
    if (handle != 0) handles_.push_back(handle);
    return handle;
  }

  quorvel::testing::TempDir dir_;
  std::uint64_t session_ = 0;
  std::vector<std::uint64_t> handles_;
};

}  // namespace quorvel::analytics::test
