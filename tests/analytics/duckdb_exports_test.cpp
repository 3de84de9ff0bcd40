// The DuckDB exports of the Runtime ABI, end to end with the real DuckDB library:
// a host opens a handle on a session, runs analytical SQL over the session's
// tables, decodes "DQR1", and closes and releases the handle; session close closes
// the session's handles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "analytics/duckdb_session_fixture.h"

namespace quorvel::analytics::test {
namespace {

TEST_F(DuckDbSessionTest, HostRunsAnalyticalSqlOverItsTablesAndDecodesTheResult) {
  execute("CREATE TABLE sales (id INTEGER PRIMARY KEY, region TEXT, amount REAL)");
  execute("INSERT INTO sales (region, amount) VALUES ('north', 10.5), ('south', 2), ('north', 4.5), ('east', NULL)");
  const std::uint64_t handle = open_handle();
  const QueryOutcome outcome =
      run_query(handle, "SELECT region, sum(amount) AS total, count(*) AS n FROM sales GROUP BY region ORDER BY region");
  ASSERT_THAT(outcome.call, Succeeds());
  EXPECT_EQ(outcome.result.columns,
            (std::vector<AnalyticalColumn>{{"region", AnalyticalResultKind::Text},
                                           {"total", AnalyticalResultKind::Double},
                                           {"n", AnalyticalResultKind::Signed}}));
  EXPECT_EQ(outcome.result.rows,
            (std::vector<AnalyticalRow>{
                {AnalyticalValue::text("east"), AnalyticalValue::null(), AnalyticalValue::signed_integer(1)},
                {AnalyticalValue::text("north"), AnalyticalValue::real(15.0), AnalyticalValue::signed_integer(2)},
                {AnalyticalValue::text("south"), AnalyticalValue::real(2.0), AnalyticalValue::signed_integer(1)}}));
  EXPECT_EQ(outcome.metrics.struct_size, 64u);
  EXPECT_EQ(outcome.metrics.abi_version, 1u);
  EXPECT_EQ(outcome.metrics.reserved, 0u);
  EXPECT_EQ(outcome.metrics.scans, 1u);
  // Counts the rows taken from the source table, not those returned: all four stored rows are
  // fetched although the grouped result has three.
  EXPECT_EQ(outcome.metrics.rows_fetched, 4u);
  // The next three counters have only a lower bound, which leaves room for a scan split over
  // several readers or batches; scans and rows_fetched do not depend on such a split and are
  // compared exactly.
  EXPECT_GE(outcome.metrics.readers_used, 1u);
  EXPECT_GE(outcome.metrics.batches_fetched, 1u);
  EXPECT_GE(outcome.metrics.peak_concurrent_callbacks, 1u);
}

// Pins the encoding itself. The other tests look at decoded results, so an encoder and decoder
// that changed together could still agree there; comparing raw bytes catches any change to the
// format that hosts read.
TEST_F(DuckDbSessionTest, SelectOfOneBigintIsTheThirtyNineBytesOfDqr1) {
  const std::uint64_t handle = open_handle();
  const QueryOutcome outcome = run_query(handle, "SELECT 1::BIGINT AS a");
  ASSERT_THAT(outcome.call, Succeeds());
  const std::vector<std::uint8_t> expected = {'D', 'Q', 'R', '1', 0, 0, 0, 1, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 0,
                                              0,   0,   1,   1,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   0, 0, 0, 0, 1};
  EXPECT_EQ(outcome.bytes, expected);
  // No table was read.
  EXPECT_EQ(outcome.metrics.scans, 0u);
  EXPECT_EQ(outcome.metrics.rows_fetched, 0u);
}

// Walks one handle through its three states. While open it answers everything but refuses release;
// once closed it refuses queries and accessors but still takes close and release; once released it
// refuses every call with a different message. Release must therefore follow close.
TEST_F(DuckDbSessionTest, AccessorsAnswerUntilCloseAndReleaseNeedsClose) {
  const std::uint64_t handle = open_handle(7);
  std::uint32_t readers = 0;
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_duckdb_reader_count_v1(handle, &readers, e); }),
              Succeeds());
  // Must be the count passed to open_handle above.
  EXPECT_EQ(readers, 7u);
  RuntimeBuffer version{};
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_duckdb_library_version_v1(handle, &version, e); }),
              Succeeds());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(version.data), version.length), "v1.5.6");
  // A successful call leaves the buffer with the caller, who gives it back by its token. The text
  // was copied into a std::string first, because data must not be read after this.
  quorvel_runtime_buffer_release_v1(version.token, nullptr);

  // The refusal must not change the handle's state, which the query on the next line confirms.
  EXPECT_THAT(release_duckdb(handle),
              FailsWithCode(kContractViolationCode, "DuckDB analytical handle must be closed before release"));
  EXPECT_THAT(run_query(handle, "SELECT 1").call, Succeeds());  // still usable
  EXPECT_THAT(close_duckdb(handle), Succeeds());
  // Closing twice is allowed, so a host may close without tracking whether it already did.
  EXPECT_THAT(close_duckdb(handle), Succeeds());
  const char* kClosed = "DuckDB analytical handle is closed";
  EXPECT_THAT(run_query(handle, "SELECT 1").call, FailsWithCode(kContractViolationCode, kClosed));
  // Preset to a value the call would not write, so the 0 found afterwards shows that a failing
  // call clears its output rather than leaving it untouched.
  readers = 99;
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_duckdb_reader_count_v1(handle, &readers, e); }),
              FailsWithCode(kContractViolationCode, kClosed));
  EXPECT_EQ(readers, 0u);
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_duckdb_library_version_v1(handle, &version, e); }),
              FailsWithCode(kContractViolationCode, kClosed));
  EXPECT_THAT(release_duckdb(handle), Succeeds());
  // The handle is gone by now, so the fixture's list must not keep it: as the next checks show,
  // another close or release would fail.
  handles_.clear();
  const char* kReleased = "DuckDB analytical handle is invalid or released";
  EXPECT_THAT(release_duckdb(handle), FailsWithCode(kContractViolationCode, kReleased));
  EXPECT_THAT(close_duckdb(handle), FailsWithCode(kContractViolationCode, kReleased));
  EXPECT_THAT(run_query(handle, "SELECT 1").call, FailsWithCode(kContractViolationCode, kReleased));
  // Zero gets a message of its own and is not reported as a released handle.
  EXPECT_THAT(close_duckdb(0), FailsWithCode(kContractViolationCode, "DuckDB analytical handle must be nonzero"));
}

TEST_F(DuckDbSessionTest, OpenChecksItsArgumentsInOrder) {
  std::uint64_t handle = 5;
  // Both pointers are null here, and the output pointer is the one reported, so it is checked
  // first.
  EXPECT_THAT(open_duckdb(session_, nullptr, nullptr),
              FailsWithCode(kContractViolationCode, "DuckDB analytical handle output is null"));
  EXPECT_THAT(open_duckdb(session_, nullptr, &handle), FailsWithCode(kContractViolationCode, "DuckDB options are null"));
  // The output was 5 before the call: it is zeroed even when the options cannot be read.
  EXPECT_EQ(handle, 0u);
  struct Case {
    // A plain function pointer is enough because the lambdas below capture nothing; each one
    // spoils an otherwise valid record.
    void (*damage)(DuckDbOptionsV1&);
    const char* message;
  };
  // Cases that break two fields fix the order of the checks. Flags 2 with a null source reports
  // the flags, a null source of length 5 with 0 readers reports the source, and an empty source
  // with 65 readers also reports the source. Reader counts 0 and 65 are the nearest values outside
  // the allowed 1 to 64.
  const std::vector<Case> cases = {
      {[](DuckDbOptionsV1& o) { o.struct_size = 24; }, "DuckDB options have the wrong structure size"},
      {[](DuckDbOptionsV1& o) { o.abi_version = 2; }, "DuckDB options have an unsupported ABI version"},
      {[](DuckDbOptionsV1& o) { o.flags = 2; }, "DuckDB options contain unknown flags"},
      {[](DuckDbOptionsV1& o) { o.flags = 2, o.source = nullptr; }, "DuckDB options contain unknown flags"},
      {[](DuckDbOptionsV1& o) { o.source = nullptr, o.source_len = 5, o.reader_count = 0; },
       "DuckDB source data is null for a nonempty slice"},
      {[](DuckDbOptionsV1& o) { o.source_len = 0, o.reader_count = 65; }, "DuckDB source must not be empty"},
      {[](DuckDbOptionsV1& o) { o.reader_count = 0; }, "DuckDB reader count must be between 1 and 64"},
      {[](DuckDbOptionsV1& o) { o.reader_count = 65; }, "DuckDB reader count must be between 1 and 64"},
  };
  for (const Case& c : cases) {
    // Built anew for each case so that damage from one does not carry over into the next; handle
    // is likewise set back to 5 to show that each failure zeroes it.
    DuckDbOptions options;
    c.damage(options.record);
    handle = 5;
    EXPECT_THAT(open_duckdb(session_, &options.record, &handle), FailsWithCode(kContractViolationCode, c.message));
    EXPECT_EQ(handle, 0u);
  }
}

// Covers failures that come after the options have passed their checks. Whichever step fails, the
// output handle must end up 0, so that a host never holds a handle to a half-opened database.
TEST_F(DuckDbSessionTest, LibraryAndSessionFailuresLeaveNoHandle) {
  DuckDbOptions options;
  std::uint64_t handle = 5;
  // The session is looked at only after the library is loaded and the database opened.
  EXPECT_THAT(open_duckdb(987654321, &options.record, &handle),
              FailsWithCode(kContractViolationCode, "session handle is invalid or released"));
  EXPECT_EQ(handle, 0u);

  const std::string missing = dir_.path() + "/no-such-duckdb.so";
  // The record only points at the string's bytes, so the string has to outlive the open call.
  options.record.source = reinterpret_cast<const std::uint8_t*>(missing.data());
  options.record.source_len = missing.size();
  const CallOutcome outcome = open_duckdb(session_, &options.record, &handle);
  EXPECT_EQ(outcome.code, kExecutionEngineCode);
  // Only the start is compared, since the rest is the reason given by the system.
  EXPECT_THAT(outcome.message, ::testing::StartsWith("could not resolve DuckDB shared library " + missing + ": "));
  EXPECT_EQ(handle, 0u);

  // A library path with a NUL byte inside is the loader's refusal, an engine error,
  // however the name before the NUL reads.
  for (const std::string& with_nul : {missing + std::string(1, '\0') + "x", std::string("libduckdb.so\0x", 14)}) {
    options.record.source = reinterpret_cast<const std::uint8_t*>(with_nul.data());
    // The full length is passed, including the NUL and what follows it. The bare name is 12
    // characters, so with the NUL and the x it makes 14; treating it as a C string would silently
    // shorten it to a loadable name.
    options.record.source_len = with_nul.size();
    handle = 5;
    EXPECT_THAT(open_duckdb(session_, &options.record, &handle),
                FailsWithCode(kExecutionEngineCode, "DuckDB shared-library path contains an interior NUL byte"));
    EXPECT_EQ(handle, 0u);
  }
}

TEST_F(DuckDbSessionTest, QueryChecksItsOutputsAndArguments) {
  const std::uint64_t handle = open_handle();
  // Starts with nonzero fields so that the zeros checked after a failed call must have been
  // written by that call.
  RuntimeBuffer rows{7, nullptr, 7};
  DuckDbQueryMetricsV1 metrics;
  // Filled with junk for the same reason: a correct header or a zero counter seen later cannot be
  // left over from initialisation.
  std::memset(&metrics, 0xAB, sizeof(metrics));
  const auto* sql = reinterpret_cast<const std::uint8_t*>("SELECT 1");
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_duckdb_query_v1(handle, sql, 8, nullptr, &metrics, 64, e); }),
              FailsWithCode(kContractViolationCode, "DuckDB row output is null"));
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_duckdb_query_v1(handle, sql, 8, &rows, nullptr, 64, e); }),
              FailsWithCode(kContractViolationCode, "DuckDB metrics output is null"));
  // The row output is cleared even though the call was refused for its other output.
  EXPECT_EQ(rows.token, 0u);
  EXPECT_EQ(rows.length, 0u);
  rows = RuntimeBuffer{7, nullptr, 7};
  // The caller states how large its metrics structure is; 56 instead of 64 is refused, and the row
  // output is still cleared.
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_duckdb_query_v1(handle, sql, 8, &rows, &metrics, 56, e); }),
              FailsWithCode(kContractViolationCode, "DuckDB metrics output has the wrong structure size"));
  EXPECT_EQ(rows.token, 0u);
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_duckdb_query_v1(handle, nullptr, 3, &rows, &metrics, 64, e); }),
              FailsWithCode(kContractViolationCode, "DuckDB SQL data is null for a nonempty slice"));
  // The metrics header is filled in and the counters zeroed although the SQL was refused, so a
  // host can read the structure after this failure.
  EXPECT_EQ(metrics.struct_size, 64u);
  EXPECT_EQ(metrics.scans, 0u);
  // Ten bytes in all, with 0xFF between the quotes; that byte cannot occur in UTF-8, so the text
  // is refused before DuckDB sees it.
  const auto* bad_utf8 = reinterpret_cast<const std::uint8_t*>("SELECT '\xff'");
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_duckdb_query_v1(handle, bad_utf8, 10, &rows, &metrics, 64, e); }),
              FailsWithCode(kContractViolationCode, "DuckDB SQL is not UTF-8"));
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_duckdb_query_bound_v1(handle, sql, 8, nullptr, 4, &rows, &metrics, 64, e);
              }),
              FailsWithCode(kContractViolationCode, "DuckDB bindings data is null for a nonempty slice"));
  // A zero-length bindings buffer with a null pointer is a query without bindings.
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_duckdb_query_bound_v1(handle, sql, 8, nullptr, 0, &rows, &metrics, 64, e);
              }),
              Succeeds());
  // The query succeeded and handed over a buffer, which has to be released before rows is reused
  // as an output below.
  quorvel_runtime_buffer_release_v1(rows.token, nullptr);
  const std::uint8_t not_trb1[] = {'X', 'R', 'B', '1', 'S', 0, 0, 0, 0};
  const CallOutcome bad_bindings = call_export([&](ErrorV1* e) {
    return quorvel_runtime_duckdb_query_bound_v1(handle, sql, 8, not_trb1, sizeof(not_trb1), &rows, &metrics, 64, e);
  });
  EXPECT_EQ(bad_bindings.code, kContractViolationCode);
  // rows went in still describing the buffer released above, so a host that ignored the error
  // would otherwise be left with a stale token.
  EXPECT_EQ(rows.token, 0u);
  // Failed queries leave zeroed counters behind their header.
  const QueryOutcome failed = run_query(handle, "SELECT * FROM no_such_table");
  // A missing table is an engine error, unlike the malformed arguments above, which are contract
  // violations. The message is matched as a substring because DuckDB may put its own words around
  // it.
  EXPECT_EQ(failed.call.code, kExecutionEngineCode);
  EXPECT_THAT(failed.call.message, ::testing::HasSubstr("quorvel main schema has no table or view named no_such_table"));
  EXPECT_EQ(failed.rows_after.token, 0u);
  EXPECT_EQ(failed.metrics.struct_size, 64u);
  EXPECT_EQ(failed.metrics.rows_fetched, 0u);
}

// Closing the session closes both handles but does not release them: each keeps answering that it
// is closed, and the host still has to release it. The first handle has already run a scan and the
// second has not, so both situations are covered.
TEST_F(DuckDbSessionTest, SessionCloseClosesItsHandles) {
  execute("CREATE TABLE t (x INTEGER)");
  const std::uint64_t first = open_handle();
  const std::uint64_t second = open_handle(2);
  EXPECT_THAT(run_query(first, "SELECT count(*) FROM t").call, Succeeds());
  EXPECT_THAT(session::test::close_session(session_), Succeeds());
  for (const std::uint64_t handle : {first, second}) {
    EXPECT_THAT(run_query(handle, "SELECT 1").call,
                FailsWithCode(kContractViolationCode, "DuckDB analytical handle is closed"));
    // An extra close on a handle that the session already closed succeeds, so host clean-up code
    // need not know which side closed first.
    EXPECT_THAT(close_duckdb(handle), Succeeds());
    EXPECT_THAT(release_duckdb(handle), Succeeds());
  }
  handles_.clear();
  // A closed session takes no new handle.
  DuckDbOptions options;
  std::uint64_t handle = 5;
  // The session is closed but not yet released, hence a message different from the one for an
  // unknown session number.
  EXPECT_THAT(open_duckdb(session_, &options.record, &handle),
              FailsWithCode(kContractViolationCode, "session handle is closed"));
  EXPECT_EQ(handle, 0u);
  EXPECT_THAT(session::test::release_session(session_), Succeeds());
  // The session has been released here, so the fixture must not go on using its old number.
  session_ = 0;
}

}  // namespace
}  // namespace quorvel::analytics::test
