// The rows exports: counts, column names and values of a registered query result
// (held as owned values, and as an SQLite result's decoded "TRR2" kept whole),
// every value kind as a QuorvelValueV1, the bounds of the indexes, what the outputs
// hold after each failure, the release, and reads racing a release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "application_abi_test_support.h"
#include "open_rows_test_support.h"
#include "sdk/database_ops.h"
#include "sdk/decode_rows.h"
#include "sdk/sdk_rows.h"
#include "values/sql_codec.h"

namespace quorvel::application_abi::open_rows_test {
namespace {

using test::invalid_argument_texts;
using values::SqlValue;

// The remedy shared by the readers' handle refusals, for a zero handle and for an unknown or
// released one. Release has a remedy text of its own.
constexpr std::string_view kLiveRows = "Pass a live rows handle and retry.";
// One text covers a bad row and a bad column alike, so a caller cannot tell from it which index
// was wrong.
const ErrorTexts kValueBounds =
    invalid_argument_texts("row or column index is out of bounds", "Pass existing row and column indexes and retry.");

// Three named columns (the second without a name) and rows of every kind, one row
// shorter and one longer than the names.
sdk::SdkRows sample_rows() {
  // Both storages start from these rows, so the indexes and values expected by the tests below
  // depend on their order and lengths. A change here has to be carried into per_row, the
  // out-of-bounds table and the expect_value calls.
  sdk::SdkRows rows;
  rows.columns = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"id", "", "payload"});
  // The rows hold 3, 3, 3, 1 and 4 values under three names. Cell (3, 1) has a name but no value,
  // and cell (4, 3) has a value but no name; the bounds test refuses both.
  rows.rows = {
      {SqlValue::null(), SqlValue::boolean(true), SqlValue::integer(-42)},
      {SqlValue::real(2.5), SqlValue::text("h\xc3\xa9llo"), SqlValue::blob({0, 1, 2, 0xff})},
      {SqlValue::text(""), SqlValue::blob({}), SqlValue::boolean(false)},
      {SqlValue::integer(7)},
      {SqlValue::integer(1), SqlValue::integer(2), SqlValue::integer(3), SqlValue::integer(4)},
  };
  return rows;
}

// The same rows as an SQLite query's result holds them: encoded as "TRR2" and
// decoded, the values read from the kept encoding.
sdk::SdkRows decoded_sample_rows() {
  // Encodes the owned sample instead of listing the values again, so the two storages cannot drift
  // apart and one set of expectations serves both.
  const sdk::SdkRows owned = sample_rows();
  values::SqlRows encoded_rows;
  encoded_rows.columns = *owned.columns;
  encoded_rows.rows = owned.rows.to_value_rows();
  auto encoded = values::encode_sql_rows(encoded_rows);
  EXPECT_TRUE(encoded.has_value());
  // The failed expectation above has already marked the test; returning an empty result avoids
  // reading an expected that holds no value.
  if (!encoded) return {};
  auto decoded = sdk::decode_sql_rows(std::move(*encoded));
  EXPECT_TRUE(decoded.has_value());
  if (!decoded) return {};
  return sdk::build_sdk_rows(std::move(*decoded));
}

// Each storage of a result, for the tests that read every value.
struct SampleStorage {
  // Labels the storage in the trace of a failure, as the same checks run for both.
  const char* label;
  // A function rather than a ready result, because register_rows takes the rows by move and each
  // test needs a fresh set.
  sdk::SdkRows (*make)();
};
const SampleStorage kSampleStorages[] = {{"owned values", &sample_rows}, {"decoded TRR2", &decoded_sample_rows}};

std::uint64_t register_rows(sdk::SdkRows rows) {
  // The registry takes the result over and the caller gets a handle to release. A failed insert
  // yields 0, which the readers refuse, so the test goes on to fail instead of reading through a
  // stray handle.
  auto handle = rows_registry_insert(std::move(rows));
  EXPECT_TRUE(handle.has_value());
  return handle.value_or(0);
}

bool is_null_value(const QuorvelValueV1& value) {
  // Left unset here because the init call fills it. The comparison covers the whole record byte by
  // byte, so a reserved field or a leftover 0xaa byte counts as a difference.
  QuorvelValueV1 null;
  quorvel_value_init_v1(&null);
  return std::memcmp(&value, &null, sizeof null) == 0;
}

// A value record as the test expects it: the kind's field and the bytes (text and
// blob compared by content; an empty one must have a null pointer).
struct ExpectedValue {
  // The fields after the kind default to zero or empty, so a test writes just the active one and
  // the rest are checked as zero. In braces the order is kind, boolean, integer, real, bytes:
  // {QUORVEL_VALUE_INTEGER_V1, 0, -42} is the integer -42.
  std::uint32_t kind;
  std::uint32_t boolean_value = 0;
  std::int64_t integer_value = 0;
  double real_value = 0;
  std::string bytes;
};

void expect_value(std::uint64_t rows, std::uint64_t row, std::uint64_t column, const ExpectedValue& expected) {
  SCOPED_TRACE(::testing::Message() << "row " << row << " column " << column);
  QuorvelValueV1 value;
  // The filler makes a field that the export fails to write stand out: an untouched 32-bit field
  // would read 0xaaaaaaaa, not zero.
  std::memset(&value, 0xaa, sizeof value);
  QuorvelErrorV1 error{};
  // A fatal failure here leaves this helper but not the calling test, which goes on to its next
  // value.
  ASSERT_EQ(quorvel_rows_value_v1(rows, row, column, &value, sizeof value, &error), 0u);
  EXPECT_TRUE(test::is_reset(error));
  EXPECT_EQ(value.struct_size, 48u);
  EXPECT_EQ(value.kind, expected.kind);
  EXPECT_EQ(value.boolean_value, expected.boolean_value);
  EXPECT_EQ(value.reserved, 0u);
  EXPECT_EQ(value.integer_value, expected.integer_value);
  EXPECT_EQ(value.real_value, expected.real_value);
  EXPECT_EQ(value.length, expected.bytes.size());
  // Nulls, booleans and numbers pass through this branch as well, since their expected bytes are
  // empty: they too must have a null pointer and length 0.
  if (expected.bytes.empty()) {
    EXPECT_EQ(value.data, nullptr);
  } else {
    ASSERT_NE(value.data, nullptr);
    // Built from pointer and length, so zero bytes inside a blob are compared and no terminator is
    // needed.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.data), value.length), expected.bytes);
  }
}

TEST(RowsExports, CountsAndColumnNames) {
  for (const SampleStorage& storage : kSampleStorages) {
    SCOPED_TRACE(storage.label);
    const std::uint64_t rows = register_rows(storage.make());
    // A start value that is no expected count, so the first check cannot pass on an output left
    // unwritten.
    std::uint64_t count = 77;
    ASSERT_EQ(quorvel_rows_row_count_v1(rows, &count, nullptr), 0u);
    EXPECT_EQ(count, 5u);
    ASSERT_EQ(quorvel_rows_column_name_count_v1(rows, &count, nullptr), 0u);
    EXPECT_EQ(count, 3u);
    // The column count belongs to a row and follows its stored values, not the three names: 1 for
    // the short row and 4 for the long one.
    const std::vector<std::uint64_t> per_row{3, 3, 3, 1, 4};
    for (std::uint64_t row = 0; row < per_row.size(); ++row) {
      ASSERT_EQ(quorvel_rows_column_count_v1(rows, row, &count, nullptr), 0u);
      EXPECT_EQ(count, per_row[row]) << row;
    }
    QuorvelSlice name{};
    ASSERT_EQ(quorvel_rows_column_name_v1(rows, 0, &name, nullptr), 0u);
    EXPECT_EQ(slice_text(name), "id");
    // Preset to a one-byte slice so that the null pointer and zero length below must come from the
    // call. A column without a name succeeds with an empty slice; it is not an error.
    name = QuorvelSlice{reinterpret_cast<const std::uint8_t*>("x"), 1};
    ASSERT_EQ(quorvel_rows_column_name_v1(rows, 1, &name, nullptr), 0u);
    EXPECT_EQ(name.data, nullptr);
    EXPECT_EQ(name.length, 0u);
    ASSERT_EQ(quorvel_rows_column_name_v1(rows, 2, &name, nullptr), 0u);
    EXPECT_EQ(slice_text(name), "payload");
    EXPECT_EQ(quorvel_rows_release_v1(rows, nullptr), 0u);
  }
}

TEST(RowsExports, EveryValueKindAndItsInactiveFieldsZero) {
  for (const SampleStorage& storage : kSampleStorages) {
    SCOPED_TRACE(storage.label);
    const std::uint64_t rows = register_rows(storage.make());
    expect_value(rows, 0, 0, {QUORVEL_VALUE_NULL_V1});
    // Only the boolean field carries the 1; the integer field must stay zero. The false value two
    // lines on differs from a null by its kind alone.
    expect_value(rows, 0, 1, {QUORVEL_VALUE_BOOLEAN_V1, 1});
    expect_value(rows, 2, 2, {QUORVEL_VALUE_BOOLEAN_V1, 0});
    expect_value(rows, 0, 2, {QUORVEL_VALUE_INTEGER_V1, 0, -42});
    expect_value(rows, 1, 0, {QUORVEL_VALUE_REAL_V1, 0, 0, 2.5});
    expect_value(rows, 1, 1, {QUORVEL_VALUE_TEXT_V1, 0, 0, 0, "h\xc3\xa9llo"});
    // The length is given because the first byte is zero; built from the literal alone, the string
    // would be empty.
    expect_value(rows, 1, 2, {QUORVEL_VALUE_BLOB_V1, 0, 0, 0, std::string("\x00\x01\x02\xff", 4)});
    // An empty text and an empty blob have the same null pointer and zero length as a null value,
    // so the kind is all that tells them apart.
    expect_value(rows, 2, 0, {QUORVEL_VALUE_TEXT_V1});
    expect_value(rows, 2, 1, {QUORVEL_VALUE_BLOB_V1});
    // Column 2 is the last one that can be read in the four-value row, as there are three names.
    expect_value(rows, 4, 2, {QUORVEL_VALUE_INTEGER_V1, 0, 3});
    EXPECT_EQ(quorvel_rows_release_v1(rows, nullptr), 0u);
  }
}

TEST(RowsExports, ValueOutsideTheRowOrTheNamesLeavesTheNullValue) {
  for (const SampleStorage& storage : kSampleStorages) {
    SCOPED_TRACE(storage.label);
    const std::uint64_t rows = register_rows(storage.make());
    // In order: the first row past the five, a column the short row lacks, a stored value beyond
    // the names, and the largest index, which would wrap to 0 if a bounds check added one to it.
    const struct {
      std::uint64_t row;
      std::uint64_t column;
    } outside[] = {{5, 0}, {3, 1}, {4, 3}, {0, std::numeric_limits<std::uint64_t>::max()}};
    for (const auto& index : outside) {
      SCOPED_TRACE(::testing::Message() << index.row << ", " << index.column);
      QuorvelValueV1 value;
      // Refilled for each pair, so the null value found after the failure was written by that very
      // call.
      std::memset(&value, 0xaa, sizeof value);
      EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) {
                  return quorvel_rows_value_v1(rows, index.row, index.column, &value, sizeof value, e);
                }),
                kValueBounds);
      EXPECT_TRUE(is_null_value(value));
    }

    // A wrong size fails before the output is touched; a null output fails first.
    QuorvelValueV1 value;
    std::memset(&value, 0xaa, sizeof value);
    QuorvelValueV1 untouched;
    // A copy of the filled record, to show that the call with the wrong size wrote nothing. 40 is
    // smaller than the 48 bytes of the record, so even clearing the output would trust a layout
    // the caller does not have.
    std::memcpy(&untouched, &value, sizeof value);
    EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return quorvel_rows_value_v1(rows, 0, 0, &value, 40, e); }),
              invalid_argument_texts("SQL value output has the wrong structure size",
                                     "Use the matching Application ABI header and retry."));
    EXPECT_EQ(std::memcmp(&value, &untouched, sizeof value), 0);
    // The handle is 0 here too, and still the null output is what gets reported.
    EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return quorvel_rows_value_v1(0, 0, 0, nullptr, 48, e); }),
              invalid_argument_texts("SQL value output is null", "Pass a writable output structure and retry."));
    // A dead handle, with a valid output, leaves the null value too.
    EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return quorvel_rows_value_v1(0, 0, 0, &value, 48, e); }),
              invalid_argument_texts("rows handle must be nonzero", std::string(kLiveRows)));
    // The record still held the 0xaa filler after the size refusal, so the null value seen now was
    // written by the call with the zero handle.
    EXPECT_TRUE(is_null_value(value));
    EXPECT_EQ(quorvel_rows_release_v1(rows, nullptr), 0u);
  }
}

TEST(RowsExports, ReaderRefusalsWithTheirLabelsAndClearedOutputs) {
  const std::uint64_t rows = register_rows(sample_rows());
  // Nonzero, so it passes the check for a zero handle and is refused by the lookup, which has a
  // different message.
  const std::uint64_t unknown = std::numeric_limits<std::uint64_t>::max() - 3;
  using Reader = std::function<std::uint32_t(std::uint64_t, std::uint64_t, bool, QuorvelErrorV1*)>;
  // The outputs are shared by the callbacks below, which capture them by reference; the loop
  // presets both before each reader that is to clear them.
  std::uint64_t count = 0;
  QuorvelSlice name{};
  struct Case {
    const char* name;
    Reader call;  // (handle, index, with output, error)
    std::string null_message;
    std::string null_remediation;
    ErrorTexts out_of_bounds;  // category 0: the reader takes no index
  };
  // Each entry adapts one export to the common signature, so a single loop can check four readers.
  // The two count readers without an index ignore that argument and leave the bounds texts empty,
  // which skips their bounds check.
  const std::vector<Case> cases = {
      {"row count",
       [&](std::uint64_t h, std::uint64_t, bool out, QuorvelErrorV1* e) {
         return quorvel_rows_row_count_v1(h, out ? &count : nullptr, e);
       },
       "row count output is null",
       "Pass a writable count output and retry.",
       {}},
      {"column name count",
       [&](std::uint64_t h, std::uint64_t, bool out, QuorvelErrorV1* e) {
         return quorvel_rows_column_name_count_v1(h, out ? &count : nullptr, e);
       },
       "column name count output is null",
       "Pass a writable count output and retry.",
       {}},
      {"column name",
       [&](std::uint64_t h, std::uint64_t i, bool out, QuorvelErrorV1* e) {
         return quorvel_rows_column_name_v1(h, i, out ? &name : nullptr, e);
       },
       "column name output is null", "Pass a writable slice output and retry.",
       invalid_argument_texts("column index is out of bounds", "Pass an existing column index and retry.")},
      {"column count",
       [&](std::uint64_t h, std::uint64_t i, bool out, QuorvelErrorV1* e) {
         return quorvel_rows_column_count_v1(h, i, out ? &count : nullptr, e);
       },
       "column count output is null", "Pass a writable count output and retry.",
       invalid_argument_texts("row index is out of bounds", "Pass an existing row index and retry.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The output is checked before the handle.
    EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return c.call(0, 0, false, e); }),
              invalid_argument_texts(c.null_message, c.null_remediation));
    // Both outputs get a nonzero preset, whichever one the reader uses, so the zero seen
    // afterwards shows that a refused handle still clears the output.
    count = 77;
    name = QuorvelSlice{reinterpret_cast<const std::uint8_t*>("x"), 1};
    EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return c.call(0, 0, true, e); }),
              invalid_argument_texts("rows handle must be nonzero", std::string(kLiveRows)));
    // Column name is the one reader here that fills a slice; the other three write to count.
    if (std::string_view(c.name) == "column name") {
      EXPECT_EQ(name.data, nullptr);
      EXPECT_EQ(name.length, 0u);
    } else {
      EXPECT_EQ(count, 0u);
    }
    EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return c.call(unknown, 0, true, e); }),
              invalid_argument_texts("rows handle is invalid or released", std::string(kLiveRows)));
    // Index 5 is past both the three names and the five rows, so one value serves both readers
    // that take an index.
    if (c.out_of_bounds.category != 0) {
      EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return c.call(rows, 5, true, e); }), c.out_of_bounds);
    }
  }
  EXPECT_EQ(quorvel_rows_release_v1(rows, nullptr), 0u);
}

TEST(RowsExports, EmptyResultKeepsItsColumnNames) {
  sdk::SdkRows empty;
  // The names are held apart from the rows, which is why a result without rows can still report
  // them.
  empty.columns = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a", "b"});
  const std::uint64_t rows = register_rows(std::move(empty));
  std::uint64_t count = 77;
  ASSERT_EQ(quorvel_rows_row_count_v1(rows, &count, nullptr), 0u);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(quorvel_rows_column_name_count_v1(rows, &count, nullptr), 0u);
  EXPECT_EQ(count, 2u);
  QuorvelSlice name{};
  ASSERT_EQ(quorvel_rows_column_name_v1(rows, 1, &name, nullptr), 0u);
  EXPECT_EQ(slice_text(name), "b");
  // Without rows even index 0 is out of bounds, so the column count cannot be asked per row here;
  // the name count above is what a caller can use.
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return quorvel_rows_column_count_v1(rows, 0, &count, e); }),
            invalid_argument_texts("row index is out of bounds", "Pass an existing row index and retry."));
  EXPECT_EQ(quorvel_rows_release_v1(rows, nullptr), 0u);
}

TEST(RowsExports, ReleaseRemovesTheHandleOnceAndZeroIsNeverLive) {
  const std::uint64_t rows = register_rows(sample_rows());
  // Release tells its caller to release once, where the readers ask for a live handle, so this
  // text differs from theirs in the remedy alone.
  const ErrorTexts dead =
      invalid_argument_texts("rows handle is invalid or released", "Release each live rows handle exactly once.");
  // Zero gets the same text as a released handle here, unlike the readers, which say that the
  // handle must be nonzero.
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return quorvel_rows_release_v1(0, e); }), dead);
  // Empty texts stand for success: the first release of a live handle reports nothing, and the
  // second one below fails as dead.
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return quorvel_rows_release_v1(rows, e); }), ErrorTexts{});
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return quorvel_rows_release_v1(rows, e); }), dead);
  std::uint64_t count = 0;
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return quorvel_rows_row_count_v1(rows, &count, e); }),
            invalid_argument_texts("rows handle is invalid or released", std::string(kLiveRows)));
}

TEST(RowsExports, QueryResultOfADatabaseReadsBackThroughTheExports) {
  ::quorvel::testing::TempDir dir;
  const QuorvelOpenOptionsV1 options = manual_open_options();
  const std::string path = dir.file("db");
  std::uint64_t handle = 0;
  ASSERT_EQ(quorvel_open_v1(bytes_of(path), path.size(), 0, &options, &handle, nullptr), 0u);
  auto database = database_of(handle);
  ASSERT_NE(database, nullptr);
  // The last column has no declared type and receives a NULL, which together with the others gives
  // one cell each of integer, real, text, blob and null.
  execute(*database, "CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n)");
  execute(*database, "INSERT INTO t VALUES (5, 0.25, 'five', x'0500', NULL)");
  // The alias changes the name of the fifth column, so the name read back below must come from the
  // query and not from the table.
  auto result = sdk::database_query(*database, "SELECT i, r, s, b, n AS missing FROM t", sdk::SdkBindings{},
                                    sdk::QueryEngine::Sqlite);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const std::uint64_t rows = register_rows(std::move(*result));
  // Drops the test's own pointer before the close, so that it is not what keeps the Database there
  // for the reads that follow.
  database.reset();
  close_database(handle);  // the result outlives its Database

  QuorvelSlice name{};
  ASSERT_EQ(quorvel_rows_column_name_v1(rows, 4, &name, nullptr), 0u);
  EXPECT_EQ(slice_text(name), "missing");
  expect_value(rows, 0, 0, {QUORVEL_VALUE_INTEGER_V1, 0, 5});
  expect_value(rows, 0, 1, {QUORVEL_VALUE_REAL_V1, 0, 0, 0.25});
  expect_value(rows, 0, 2, {QUORVEL_VALUE_TEXT_V1, 0, 0, 0, "five"});
  // The blob ends in a zero byte, so the expected string is given its length of 2.
  expect_value(rows, 0, 3, {QUORVEL_VALUE_BLOB_V1, 0, 0, 0, std::string("\x05\x00", 2)});
  expect_value(rows, 0, 4, {QUORVEL_VALUE_NULL_V1});
  EXPECT_EQ(quorvel_rows_release_v1(rows, nullptr), 0u);
}

// A thread that has read a result keeps it for its next reads; a release by
// another thread in between makes the handle dead for it all the same.
TEST(RowsExports, AReadAfterAnotherThreadReleasedTheResultFindsTheHandleDead) {
  const std::uint64_t rows = register_rows(sample_rows());
  // A second live result shows that one handle's release does not disturb reads of another.
  const std::uint64_t other = register_rows(sample_rows());
  // This first read matters: it gives the reading thread something to keep, which the release by
  // the other thread must then make useless.
  expect_value(rows, 0, 2, ExpectedValue{.kind = QUORVEL_VALUE_INTEGER_V1, .integer_value = -42});
  std::thread releaser([&] { EXPECT_EQ(quorvel_rows_release_v1(rows, nullptr), 0u); });
  // The join puts the release before the next read, so a dead handle is the one right answer;
  // nothing is racing in this test.
  releaser.join();
  const ErrorTexts dead = invalid_argument_texts("rows handle is invalid or released", std::string(kLiveRows));
  QuorvelValueV1 value;
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return quorvel_rows_value_v1(rows, 0, 2, &value, sizeof value, e); }),
            dead);
  EXPECT_TRUE(is_null_value(value));
  std::uint64_t count = 0;
  // A different reader refuses the handle too, so the check is not special to reading values.
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return quorvel_rows_row_count_v1(rows, &count, e); }), dead);
  // A live result read between the same release and the next read is unaffected.
  expect_value(other, 3, 0, ExpectedValue{.kind = QUORVEL_VALUE_INTEGER_V1, .integer_value = 7});
  EXPECT_EQ(quorvel_rows_release_v1(other, nullptr), 0u);
}

TEST(RowsExports, ReadsRacingAReleaseSeeTheResultOrADeadHandle) {
  // Which side wins varies from run to run, so the race is repeated with a fresh handle and fresh
  // threads each time.
  for (int round = 0; round < 20; ++round) {
    const std::uint64_t rows = register_rows(sample_rows());
    // Holds the readers back until all three exist; otherwise the first could finish its 50 reads
    // before the release begins.
    std::atomic<bool> start{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        while (!start.load()) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
          // Left unset on purpose of neither branch: success and refusal both have to fill the
          // record, and both are checked.
          QuorvelValueV1 value;
          QuorvelErrorV1 error{};
          if (quorvel_rows_value_v1(rows, 1, 1, &value, sizeof value, &error) == 0) {
            // The text is read while this call's reference kept the result alive.
            EXPECT_EQ(value.kind, QUORVEL_VALUE_TEXT_V1);
            // Six bytes for five characters, as the accented letter takes two in UTF-8. Kind and
            // length sit in the caller's own record; the data pointer is not followed after the
            // call.
            EXPECT_EQ(value.length, 6u);
          } else {
            // A refused read must report the dead handle and nothing else, even when the release
            // lands in the middle of the call.
            EXPECT_EQ(test::take_error(error),
                      invalid_argument_texts("rows handle is invalid or released", std::string(kLiveRows)));
            EXPECT_TRUE(is_null_value(value));
          }
        }
      });
    }
    // Set right before the release so that the two overlap as closely as possible.
    start.store(true);
    EXPECT_EQ(quorvel_rows_release_v1(rows, nullptr), 0u);
    // The threads hold references to this round's handle and flag, so they must end before the
    // round does.
    for (auto& reader : readers) reader.join();
  }
}

}  // namespace
}  // namespace quorvel::application_abi::open_rows_test
