// Calls into the real DuckDB library through the resolved function table: these
// tests would crash or read garbage if a declared signature, enum size or struct
// layout (a by-value duckdb_result, duckdb_string_t, duckdb_date or
// duckdb_timestamp) did not match the library's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "analytics/duckdb_library.h"
#include "analytics/duckdb_result_codec.h"
#include "support/recording_dynamic_loader.h"
#include "support/result_matchers.h"

namespace quorvel::analytics {
namespace {

// An in-memory database with one connection, opened and closed through the table.
class DuckDbApiCallsTest : public ::testing::Test {
 protected:
  // Finds and activates the library, then opens a database and a connection for each test. The
  // fatal assertions stop SetUp at the first failed step, and GoogleTest then skips the test body,
  // so the bodies may rely on library_ and connection_ being set.
  void SetUp() override {
    std::string path = testing::test_duckdb_library_path();
    ASSERT_FALSE(path.empty());
    QV_ASSERT_OK_AND_ASSIGN(library_, activate_duckdb_library(path));
    const DuckDbApi& api = library_->api();
    duckdb_config config = nullptr;
    ASSERT_EQ(api.duckdb_create_config(&config), DuckDBSuccess);
    ASSERT_EQ(api.duckdb_set_config(config, "threads", "1"), DuckDBSuccess);
    char* error = nullptr;
    // A null path opens an in-memory database. The state is kept in a variable and asserted only
    // further down, so that the config and any error text are released before a failed assertion
    // leaves the function.
    duckdb_state opened = api.duckdb_open_ext(nullptr, &database_, config, &error);
    api.duckdb_destroy_config(&config);
    EXPECT_EQ(config, nullptr);
    if (error != nullptr) api.duckdb_free(error);
    ASSERT_EQ(opened, DuckDBSuccess);
    ASSERT_EQ(api.duckdb_connect(database_, &connection_), DuckDBSuccess);
  }

  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, and library_ is still null if
    // the library was not found or activated. The connection is closed before its database, and
    // both calls must reset the handle to null.
    if (!library_) return;
    library_->api().duckdb_disconnect(&connection_);
    library_->api().duckdb_close(&database_);
    EXPECT_EQ(connection_, nullptr);
    EXPECT_EQ(database_, nullptr);
  }

  const DuckDbApi& api() const { return library_->api(); }

  // Runs `sql` and hands the materialised result to `read`, then destroys it.
  template <class Read>
  void query(const char* sql, Read read) {
    duckdb_result result{};
    ASSERT_EQ(api().duckdb_query(connection_, sql, &result), DuckDBSuccess) << api().duckdb_result_error(&result);
    // A failed ASSERT inside the callback returns from the callback only, so the result is still
    // destroyed below.
    read(result);
    api().duckdb_destroy_result(&result);
    EXPECT_EQ(result.internal_data, nullptr);
  }

  // The one chunk of a small result; the next fetch must find the rows exhausted.
  duckdb_data_chunk single_chunk(duckdb_result& result) {
    // Each fetch hands over a new chunk, so the caller must destroy the one returned here. The
    // result goes in by value, which makes this call depend on the declared struct layout.
    duckdb_data_chunk chunk = api().duckdb_fetch_chunk(result);
    EXPECT_NE(chunk, nullptr);
    duckdb_data_chunk after = api().duckdb_fetch_chunk(result);
    EXPECT_EQ(after, nullptr);
    return chunk;
  }

  std::shared_ptr<DuckDbLibrary> library_;
  duckdb_database database_ = nullptr;
  duckdb_connection connection_ = nullptr;
};

TEST_F(DuckDbApiCallsTest, SelectOneBigintEncodesToTheThirtyNineByteExample) {
  AnalyticalResult encoded_from_query;
  query("SELECT 1::BIGINT AS a", [&](duckdb_result& result) {
    ASSERT_EQ(api().duckdb_column_count(&result), 1u);
    QV_ASSERT_OK_AND_ASSIGN(std::string name,
                            read_duckdb_text(api().duckdb_column_name(&result, 0), "DuckDB result column name"));
    ASSERT_EQ(api().duckdb_column_type(&result, 0), DUCKDB_TYPE_BIGINT);
    encoded_from_query.columns.push_back(AnalyticalColumn{name, AnalyticalResultKind::Signed});
    duckdb_data_chunk chunk = single_chunk(result);
    ASSERT_EQ(api().duckdb_data_chunk_get_column_count(chunk), 1u);
    ASSERT_EQ(api().duckdb_data_chunk_get_size(chunk), 1u);
    duckdb_vector vector = api().duckdb_data_chunk_get_vector(chunk, 0);
    // DuckDB may give a null validity mask for a vector without NULLs. The library's helper
    // accepts that and reports the row as valid, so the mask is not dereferenced here.
    EXPECT_TRUE(api().duckdb_validity_row_is_valid(api().duckdb_vector_get_validity(vector), 0));
    const auto* data = static_cast<const std::int64_t*>(api().duckdb_vector_get_data(vector));
    // The integer is copied out now because the vector's memory belongs to the chunk, which is
    // destroyed next.
    encoded_from_query.rows.push_back({AnalyticalValue::signed_integer(data[0])});
    api().duckdb_destroy_data_chunk(&chunk);
    EXPECT_EQ(chunk, nullptr);
  });
  QV_ASSERT_OK_AND_ASSIGN(base::Bytes bytes, encode_duckdb_result(encoded_from_query));
  const base::Bytes expected = {0x44, 0x51, 0x52, 0x31, 0, 0, 0, 1, 0x02, 0, 0, 0, 1, 0x61, 0, 0, 0, 0, 0, 0,
                                0,    1,    0x01, 0,    0, 0, 0, 0, 0,    0, 0, 0, 0, 0,    0, 0, 0, 0, 1};
  // Checks the length of the literal table first, so that a slip in typing it is not mistaken for
  // an encoder failure.
  ASSERT_EQ(expected.size(), 39u);
  EXPECT_EQ(bytes, expected);
}

// The first string is exactly 12 bytes, the longest that fits inside the struct, and the second is
// 33 bytes, so it is held by pointer. ORDER BY k fixes which row is which.
TEST_F(DuckDbApiCallsTest, StringsAreReadFromTheSixteenByteStructInlinedOrByPointer) {
  query("SELECT s FROM (VALUES (1, 'twelve bytes'), (2, 'a string longer than twelve bytes'), (3, NULL)) "
        "AS t(k, s) ORDER BY k",
        [&](duckdb_result& result) {
          ASSERT_EQ(api().duckdb_column_type(&result, 0), DUCKDB_TYPE_VARCHAR);
          duckdb_data_chunk chunk = single_chunk(result);
          ASSERT_EQ(api().duckdb_data_chunk_get_size(chunk), 3u);
          duckdb_vector vector = api().duckdb_data_chunk_get_vector(chunk, 0);
          auto* strings = static_cast<duckdb_string_t*>(api().duckdb_vector_get_data(vector));
          std::vector<std::string> texts;
          // Stops before row 2, which is NULL and so has no string to read.
          for (int row = 0; row < 2; ++row) {
            std::uint32_t length = api().duckdb_string_t_length(strings[row]);
            // Passes the address of the element in the vector, not of a local copy: the bytes of
            // an inlined string lie inside the struct itself, so the returned pointer is good only
            // as long as that struct.
            texts.emplace_back(api().duckdb_string_t_data(&strings[row]), length);
          }
          EXPECT_THAT(texts, ::testing::ElementsAre("twelve bytes", "a string longer than twelve bytes"));
          EXPECT_EQ(strings[0].value.inlined.length, 12u);
          EXPECT_EQ(std::string(strings[1].value.pointer.ptr, strings[1].value.pointer.length),
                    "a string longer than twelve bytes");
          std::uint64_t* validity = api().duckdb_vector_get_validity(vector);
          ASSERT_NE(validity, nullptr);
          EXPECT_FALSE(api().duckdb_validity_row_is_valid(validity, 2));
          // Rows 0 and 1 are valid and row 2 is NULL, giving binary 011, or 3. The mask 0x7 drops
          // the bits past the three rows.
          EXPECT_EQ(*validity & 0x7u, 0x3u) << "row r is bit r of the first word";
          api().duckdb_destroy_data_chunk(&chunk);
        });
}

// The value is upper * 2^64 + lower. For -1 that is -2^64 + (2^64 - 1), so lower has all bits set
// and upper is -1; 18446744073709551616 is 2^64 itself, so upper is 1 and lower is 0.
TEST_F(DuckDbApiCallsTest, HugeintsAreLowWordFirstTwosComplement) {
  query("SELECT (-1)::HUGEINT AS h, 18446744073709551616::UHUGEINT AS u", [&](duckdb_result& result) {
    ASSERT_EQ(api().duckdb_column_type(&result, 0), DUCKDB_TYPE_HUGEINT);
    ASSERT_EQ(api().duckdb_column_type(&result, 1), DUCKDB_TYPE_UHUGEINT);
    duckdb_data_chunk chunk = single_chunk(result);
    const auto* h = static_cast<const duckdb_hugeint*>(
        api().duckdb_vector_get_data(api().duckdb_data_chunk_get_vector(chunk, 0)));
    const auto* u = static_cast<const duckdb_uhugeint*>(
        api().duckdb_vector_get_data(api().duckdb_data_chunk_get_vector(chunk, 1)));
    EXPECT_EQ(h->lower, UINT64_MAX);
    EXPECT_EQ(h->upper, -1);
    EXPECT_EQ(u->lower, 0u);
    EXPECT_EQ(u->upper, 1u);
    api().duckdb_destroy_data_chunk(&chunk);
  });
}

TEST_F(DuckDbApiCallsTest, DatesAndTimestampsPassByValueBothWays) {
  struct Case {
    const char* label;
    duckdb_value value;
    const char* text;
  };
  // Both numbers count from 1970-01-01: 19724 days reach 2024-01-02, and 19724 * 86400 s plus
  // 11045 s for 03:04:05 make 1704164645 s, written in microseconds.
  const Case cases[] = {
      {"DuckDB DATE result", api().duckdb_create_date(duckdb_date{19724}), "2024-01-02"},
      {"DuckDB TIMESTAMP result", api().duckdb_create_timestamp(duckdb_timestamp{1704164645000000}),
       "2024-01-02 03:04:05"},
  };
  // Iterates by copy because destroying the value sets c.value to null through its address, and
  // the array is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_NE(c.value, nullptr);
    char* text = api().duckdb_get_varchar(c.value);
    QV_ASSERT_OK_AND_ASSIGN(std::string copied, read_duckdb_text(text, c.label));
    // duckdb_get_varchar returns an allocation that the caller frees with duckdb_free, so the text
    // is copied into a std::string first.
    api().duckdb_free(text);
    EXPECT_EQ(copied, c.text);
    api().duckdb_destroy_value(&c.value);
    EXPECT_EQ(c.value, nullptr);
  }
  duckdb_value text = api().duckdb_create_varchar_length("2024-01-02 03:04:05", 19);
  EXPECT_EQ(api().duckdb_get_date(text).days, 19724);
  // Reading the value as a date has changed it in place from VARCHAR to DATE, which drops the time
  // of day. The timestamp check therefore starts from a fresh text value.
  EXPECT_EQ(api().duckdb_get_type_id(api().duckdb_get_value_type(text)), DUCKDB_TYPE_DATE);
  api().duckdb_destroy_value(&text);
  text = api().duckdb_create_varchar_length("2024-01-02 03:04:05", 19);
  EXPECT_EQ(api().duckdb_get_timestamp(text).micros, 1704164645000000);
  api().duckdb_destroy_value(&text);
}

TEST_F(DuckDbApiCallsTest, PreparedStatementsReportTheirTypeAndTakeBindings) {
  duckdb_prepared_statement statement = nullptr;
  ASSERT_EQ(api().duckdb_prepare(connection_, "SELECT $a::BIGINT + $b::DOUBLE AS total", &statement), DuckDBSuccess)
      << api().duckdb_prepare_error(statement);
  EXPECT_EQ(api().duckdb_prepared_statement_type(statement), DUCKDB_STATEMENT_TYPE_SELECT);
  EXPECT_EQ(api().duckdb_nparams(statement), 2u);
  idx_t index = 0;
  // The name is given without its dollar sign. Parameter indexes start at 1, so b, the second one
  // in the statement, is 2.
  ASSERT_EQ(api().duckdb_bind_parameter_index(statement, &index, "b"), DuckDBSuccess);
  EXPECT_EQ(index, 2u);
  ASSERT_EQ(api().duckdb_bind_int64(statement, 1, 40), DuckDBSuccess);
  ASSERT_EQ(api().duckdb_bind_double(statement, index, 2.5), DuckDBSuccess);
  // The statement has two parameters, so index 3 is refused. The refusal leaves the earlier
  // bindings in place: the execution below still adds 40 and 2.5.
  EXPECT_EQ(api().duckdb_bind_int64(statement, 3, 2), DuckDBError);
  EXPECT_NE(api().duckdb_prepare_error(statement), nullptr);
  duckdb_result result{};
  ASSERT_EQ(api().duckdb_execute_prepared(statement, &result), DuckDBSuccess);
  duckdb_data_chunk chunk = single_chunk(result);
  ASSERT_EQ(api().duckdb_column_type(&result, 0), DUCKDB_TYPE_DOUBLE);
  const auto* total = static_cast<const double*>(
      api().duckdb_vector_get_data(api().duckdb_data_chunk_get_vector(chunk, 0)));
  // Adding BIGINT to DOUBLE gives DOUBLE, and 42.5 is exact in binary, so plain equality is
  // enough.
  EXPECT_EQ(total[0], 42.5);
  api().duckdb_destroy_data_chunk(&chunk);
  api().duckdb_destroy_result(&result);
  api().duckdb_destroy_prepare(&statement);
  EXPECT_EQ(statement, nullptr);
}

}  // namespace
}  // namespace quorvel::analytics
