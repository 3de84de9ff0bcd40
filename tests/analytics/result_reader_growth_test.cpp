// Reading a DuckDB result into rows: the rows grow geometrically (the bytes asked
// for are proportional to the rows, not to their square), and under a row limit
// the reading stops one row past it instead of building the whole result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "analytics/duckdb_library.h"
#include "analytics/result_reader.h"
#include "support/allocation_counter.h"
#include "support/recording_dynamic_loader.h"
#include "support/result_matchers.h"

namespace quorvel::analytics {
namespace {

class ResultReaderGrowthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = testing::test_duckdb_library_path();
    ASSERT_FALSE(path.empty());
    QV_ASSERT_OK_AND_ASSIGN(library_, activate_duckdb_library(path));
    const DuckDbApi& api = library_->api();
    duckdb_config config = nullptr;
    ASSERT_EQ(api.duckdb_create_config(&config), DuckDBSuccess);
    ASSERT_EQ(api.duckdb_set_config(config, "threads", "1"), DuckDBSuccess);
    char* error = nullptr;
    const duckdb_state opened = api.duckdb_open_ext(nullptr, &database_, config, &error);
    api.duckdb_destroy_config(&config);
    if (error != nullptr) api.duckdb_free(error);
    ASSERT_EQ(opened, DuckDBSuccess);
    ASSERT_EQ(api.duckdb_connect(database_, &connection_), DuckDBSuccess);
  }

  void TearDown() override {
    if (!library_) return;
    library_->api().duckdb_disconnect(&connection_);
    library_->api().duckdb_close(&database_);
  }

  // Reads the rows of `range(rows)`; `bytes` gets what the reading asked for in
  // allocations of 64 KiB or more.
  AnalyticalResult read_range(std::uint64_t rows, std::uint64_t* bytes = nullptr) {
    const DuckDbApi& api = library_->api();
    duckdb_result result{};
    const std::string sql = "SELECT range FROM range(" + std::to_string(rows) + ")";
    EXPECT_EQ(api.duckdb_query(connection_, sql.c_str(), &result), DuckDBSuccess);
    base::Result<AnalyticalResult> read = [&] {
      const ::quorvel::testing::LargeAllocationCount count(64 * 1024);
      base::Result<AnalyticalResult> out = read_analytical_result(*library_, result);
      if (bytes != nullptr) *bytes = count.bytes();
      return out;
    }();
    api.duckdb_destroy_result(&result);
    EXPECT_TRUE(read.has_value());
    return read ? std::move(*read) : AnalyticalResult{};
  }

  std::shared_ptr<DuckDbLibrary> library_;
  duckdb_database database_ = nullptr;
  duckdb_connection connection_ = nullptr;
};

TEST_F(ResultReaderGrowthTest, TheBytesAskedForGrowWithTheRowsNotWithTheirSquare) {
  if (!::quorvel::testing::allocation_counting_available()) GTEST_SKIP() << "no allocation counting in this build";
  std::uint64_t small = 0;
  std::uint64_t large = 0;
  EXPECT_EQ(read_range(100'000, &small).rows.size(), 100'000u);
  EXPECT_EQ(read_range(400'000, &large).rows.size(), 400'000u);
  ASSERT_GT(small, 0u);
  // Geometric growth asks for about four times as much for four times the rows;
  // growing by each chunk asked for about sixteen times as much.
  EXPECT_LT(large, 6 * small) << "100,000 rows asked for " << small << " bytes, 400,000 for " << large;
}

TEST_F(ResultReaderGrowthTest, UnderARowLimitReadingStopsOneRowPastIt) {
  {
    const ScopedResultRowLimit limit(10);
    const AnalyticalResult result = read_range(100'000);
    EXPECT_EQ(result.rows.size(), 11u);
    ASSERT_EQ(result.columns.size(), 1u);
  }
  {
    // A limit the result keeps within: every row, the limit itself included.
    const ScopedResultRowLimit limit(5000);
    EXPECT_EQ(read_range(5000).rows.size(), 5000u);
  }
  // Without a limit every row is read.
  EXPECT_EQ(read_range(100'000).rows.size(), 100'000u);
}

}  // namespace
}  // namespace quorvel::analytics
