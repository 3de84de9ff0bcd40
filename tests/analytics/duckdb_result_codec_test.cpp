/*
 * Pins the "DQR1" byte layout and the errors of encode_duckdb_result and decode_duckdb_result.
 * Expected bytes are built by hand with a small big-endian builder rather than by the encoder, so
 * a mistake made alike in writer and reader still shows, which a round trip alone would miss. An
 * encoding is the magic, a u32 column count, the columns, a u64 row count and then the values,
 * each led by a presence byte. Tables of malformed results and damaged bytes then fix the error
 * kind and message for each refusal. The last test fails the encoder's allocations one after
 * another until a run gets through.
 */
#include "analytics/duckdb_result_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "support/allocation_faults.h"
#include "support/result_matchers.h"

namespace quorvel::analytics {
namespace {

using base::Bytes;
using base::ErrorKind;
using testing::FailsWith;
using testing::IsOk;
using Kind = AnalyticalResultKind;

// Writes encodings field by field, big-endian.
class Encoding {
 public:
  // Adds no length of its own, so a caller that needs a prefix writes it first; the damaged cases
  // use this to give a length that disagrees with the text after it.
  Encoding& raw(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  Encoding& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Encoding& u32(std::uint32_t v) {
    base::put_u32_be(bytes_, v);
    return *this;
  }
  // A 128-bit integer takes two calls, high half first: 1 is u64(0).u64(1), and -1 is two words of
  // all ones.
  Encoding& u64(std::uint64_t v) {
    base::put_u64_be(bytes_, v);
    return *this;
  }
  Encoding& header(std::uint32_t columns) { return raw("DQR1").u32(columns); }
  // A column is its kind byte, a u32 name length and the name, so it takes at least 5 bytes, even
  // with an empty name.
  Encoding& column(Kind kind, std::string_view name) {
    return u8(static_cast<std::uint8_t>(kind)).u32(static_cast<std::uint32_t>(name.size())).raw(name);
  }
  // Returns a copy, which lets a chain that starts from a temporary Encoding end here without
  // leaving a reference to it.
  Bytes bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Each value becomes a row of its own under a single column "c": two booleans give two rows, and
// an empty list gives the column with no rows.
AnalyticalResult one_column(Kind kind, std::vector<AnalyticalValue> values) {
  AnalyticalResult result;
  result.columns.push_back(AnalyticalColumn{"c", kind});
  for (AnalyticalValue& value : values) result.rows.push_back({std::move(value)});
  return result;
}

// What a round trip should give back: the columns and rows without the metrics, which the encoding
// does not carry.
DecodedDuckDbResult decoded_form(const AnalyticalResult& result) {
  return DecodedDuckDbResult{result.columns, result.rows};
}

TEST(DuckDbResultCodecTest, TheExampleIsThirtyNineBytesAndReadsBack) {
  AnalyticalResult result;
  result.columns.push_back(AnalyticalColumn{"a", Kind::Signed});
  result.rows.push_back({AnalyticalValue::signed_integer(1)});
  result.metrics.scans = 3;  // metrics do not travel
  // Header 4 + 4, column 1 + 4 + 1, row count 8, presence byte 1 and integer 16 add up to 39
  // bytes.
  const Bytes expected = Encoding()
                             .header(1)
                             .column(Kind::Signed, "a")
                             .u64(1)
                             .u8(1)
                             .u64(0)
                             .u64(1)
                             .bytes();
  ASSERT_EQ(expected.size(), 39u);
  QV_ASSERT_OK_AND_ASSIGN(Bytes bytes, encode_duckdb_result(result));
  EXPECT_EQ(bytes, expected);
  QV_ASSERT_OK_AND_ASSIGN(DecodedDuckDbResult decoded, decode_duckdb_result(bytes));
  ASSERT_EQ(decoded.columns.size(), 1u);
  EXPECT_EQ(decoded.columns[0], (AnalyticalColumn{"a", Kind::Signed}));
  ASSERT_EQ(decoded.rows.size(), 1u);
  EXPECT_TRUE(decoded.rows[0][0] == AnalyticalValue::signed_integer(1));
}

TEST(DuckDbResultCodecTest, EachKindHasItsPayload) {
  struct Case {
    const char* name;
    AnalyticalResult result;
    Bytes rows;  // the encoding after the row count
  };
  // The bit is set in the unsigned type and then cast, which gives -2^127; its high half is 1 <<
  // 63 and its low half 0.
  const Int128 min_signed = static_cast<Int128>(UInt128{1} << 127);
  // Crosses the 64-bit boundary with different halves, high 1 and low 5, so swapped or dropped
  // halves would show.
  const UInt128 two_pow_64_plus_5 = (UInt128{1} << 64) + 5;
  const std::vector<Case> cases = {
      {"NULL costs one byte", one_column(Kind::Text, {AnalyticalValue::null()}), Encoding().u8(0).bytes()},
      {"booleans", one_column(Kind::Boolean, {AnalyticalValue::boolean(true), AnalyticalValue::boolean(false)}),
       Encoding().u8(1).u8(1).u8(1).u8(0).bytes()},
      {"signed -1", one_column(Kind::Signed, {AnalyticalValue::signed_integer(-1)}),
       Encoding().u8(1).u64(UINT64_MAX).u64(UINT64_MAX).bytes()},
      {"signed minimum", one_column(Kind::Signed, {AnalyticalValue::signed_integer(min_signed)}),
       Encoding().u8(1).u64(std::uint64_t{1} << 63).u64(0).bytes()},
      {"unsigned above 2^64", one_column(Kind::Unsigned, {AnalyticalValue::unsigned_integer(two_pow_64_plus_5)}),
       Encoding().u8(1).u64(1).u64(5).bytes()},
      {"double", one_column(Kind::Double, {AnalyticalValue::real(-2.5)}),
       Encoding().u8(1).u64(std::bit_cast<std::uint64_t>(-2.5)).bytes()},
      {"text", one_column(Kind::Text, {AnalyticalValue::text("h\xc3\xa9")}),
       Encoding().u8(1).u64(3).raw("h\xc3\xa9").bytes()},
      {"empty blob", one_column(Kind::Blob, {AnalyticalValue::blob({})}), Encoding().u8(1).u64(0).bytes()},
      {"blob", one_column(Kind::Blob, {AnalyticalValue::blob({0x00, 0xff})}),
       Encoding().u8(1).u64(2).u8(0x00).u8(0xff).bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The part before the values follows from the case itself, so the table spells out only the
    // presence bytes and payloads. For the booleans the row count is 2, followed by 1 1 1 0.
    Bytes expected = Encoding().header(1).column(c.result.columns[0].kind, "c").u64(c.result.rows.size()).bytes();
    expected.insert(expected.end(), c.rows.begin(), c.rows.end());
    QV_ASSERT_OK_AND_ASSIGN(Bytes bytes, encode_duckdb_result(c.result));
    EXPECT_EQ(bytes, expected);
    QV_ASSERT_OK_AND_ASSIGN(DecodedDuckDbResult decoded, decode_duckdb_result(bytes));
    EXPECT_TRUE(decoded == decoded_form(c.result));
  }
}

TEST(DuckDbResultCodecTest, ZeroRowsAndZeroColumnsEncodeTheirHeadersOnly) {
  AnalyticalResult zero_rows;
  // The second name is empty on purpose: it is still written, as a length of 0 with no bytes after
  // it.
  zero_rows.columns = {{"x", Kind::Boolean}, {"", Kind::Blob}};
  QV_ASSERT_OK_AND_ASSIGN(Bytes bytes, encode_duckdb_result(zero_rows));
  EXPECT_EQ(bytes, Encoding().header(2).column(Kind::Boolean, "x").column(Kind::Blob, "").u64(0).bytes());
  EXPECT_THAT(decode_duckdb_result(bytes), ::testing::Optional(decoded_form(zero_rows)));

  QV_ASSERT_OK_AND_ASSIGN(Bytes empty, encode_duckdb_result(AnalyticalResult{}));
  // The smallest encoding: 4 bytes of magic, 4 of column count and 8 of row count, 16 in all.
  EXPECT_EQ(empty, Encoding().header(0).u64(0).bytes());
  EXPECT_THAT(decode_duckdb_result(empty), ::testing::Optional(DecodedDuckDbResult{}));
}

TEST(DuckDbResultCodecTest, DoublesAndMixedRowsRoundTripBitForBit) {
  AnalyticalResult result;
  result.columns = {{"b", Kind::Boolean}, {"d", Kind::Double}, {"t", Kind::Text}, {"u", Kind::Unsigned}};
  result.rows = {
      {AnalyticalValue::boolean(true), AnalyticalValue::real(std::nan("")), AnalyticalValue::text(""),
       AnalyticalValue::unsigned_integer(~UInt128{0})},
      {AnalyticalValue::null(), AnalyticalValue::real(-0.0), AnalyticalValue::null(), AnalyticalValue::null()},
  };
  QV_ASSERT_OK_AND_ASSIGN(Bytes bytes, encode_duckdb_result(result));
  QV_ASSERT_OK_AND_ASSIGN(DecodedDuckDbResult decoded, decode_duckdb_result(bytes));
  // Row 0 holds a NaN, which is unequal to itself under ordinary floating-point comparison, so
  // this holds only if values compare doubles by their bits. The -0.0 check below relies on the
  // same rule.
  EXPECT_TRUE(decoded == decoded_form(result));
  EXPECT_FALSE(decoded.rows[1][1] == AnalyticalValue::real(0.0)) << "-0.0 keeps its sign bit";
}

TEST(DuckDbResultCodecTest, WriterRefusesWhatItsReaderWouldRefuse) {
  struct Case {
    const char* name;
    AnalyticalResult result;
    const char* message;
  };
  AnalyticalResult no_columns_with_rows;
  // Both rows are empty and so match the zero columns in width; a width check alone would let them
  // through, hence the separate message.
  no_columns_with_rows.rows = {{}, {}};
  AnalyticalResult short_row = one_column(Kind::Signed, {AnalyticalValue::signed_integer(1)});
  // The first row is good and the second empty, so the width has to be checked beyond the first
  // row.
  short_row.rows.push_back({});
  AnalyticalResult long_row = one_column(Kind::Signed, {});
  // The values are NULL, which carry no kind to clash with the column, so only the extra width can
  // cause the refusal.
  long_row.rows.push_back({AnalyticalValue::null(), AnalyticalValue::null()});
  const std::vector<Case> cases = {
      {"rows without columns", no_columns_with_rows, "DuckDB result has rows but no columns"},
      {"short row", short_row, "DuckDB result row does not match its column count"},
      {"long row", long_row, "DuckDB result row does not match its column count"},
      {"value of another kind", one_column(Kind::Signed, {AnalyticalValue::unsigned_integer(1)}),
       "DuckDB result value does not match its column type"},
      {"text in a blob column", one_column(Kind::Blob, {AnalyticalValue::text("x")}),
       "DuckDB result value does not match its column type"},
      {"text that is not UTF-8", one_column(Kind::Text, {AnalyticalValue::text("\xc3")}),
       "DuckDB result text is not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(encode_duckdb_result(c.result), FailsWith(ErrorKind::ExecutionEngine, c.message));
  }
  // Has no rows, so the name must be checked even when there is no value to encode.
  AnalyticalResult bad_name;
  bad_name.columns.push_back(AnalyticalColumn{"\xff", Kind::Text});
  EXPECT_THAT(encode_duckdb_result(bad_name),
              FailsWith(ErrorKind::ExecutionEngine, "DuckDB column name is not UTF-8"));
}

TEST(DuckDbResultCodecTest, ReaderRefusesDamagedEncodingsWithTheirOwnMessages) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  constexpr const char* kTruncated = "encoded DuckDB result is truncated";
  // The plain lambda return type makes this an Encoding by value, though the chain yields a
  // reference to a temporary. Returning that reference would dangle; the copy also gives each case
  // its own builder to extend.
  auto one_signed = [] { return Encoding().header(1).column(Kind::Signed, "a"); };
  auto one_text = [] { return Encoding().header(1).column(Kind::Text, "t"); };
  auto one_boolean = [] { return Encoding().header(1).column(Kind::Boolean, "b"); };
  // Column types 0 and 7 lie just outside the six kinds used here. Counts and lengths near the
  // type's maximum must be refused as truncated; a check that added a length of 2^64-1 to a
  // position would wrap to one less than that position and seem to fit. With zero columns and a
  // row count of 1, the message depends on what follows: nothing is truncated, one spare byte is
  // trailing.
  const std::vector<Case> cases = {
      {"empty", {}, kTruncated},
      {"short magic", Encoding().raw("DQR").bytes(), kTruncated},
      {"wrong magic", Encoding().raw("DQR2").u32(0).u64(0).bytes(), "encoded DuckDB result has invalid magic"},
      {"short column count", Encoding().raw("DQR1").u8(0).u8(0).u8(0).bytes(), kTruncated},
      {"columns beyond the bytes", Encoding().header(2).column(Kind::Text, "").bytes(), kTruncated},
      {"hostile column count", Encoding().header(0xFFFFFFFFu).u64(0).bytes(), kTruncated},
      {"column type 0", Encoding().header(1).u8(0).u32(0).u64(0).bytes(), "encoded DuckDB column type is invalid"},
      {"column type 7", Encoding().header(1).u8(7).u32(0).u64(0).bytes(), "encoded DuckDB column type is invalid"},
      {"name beyond the bytes", Encoding().header(1).u8(5).u32(9).raw("abcd").bytes(), kTruncated},
      {"name not UTF-8", Encoding().header(1).u8(5).u32(1).raw("\xff").u64(0).bytes(),
       "encoded DuckDB column name is not UTF-8"},
      {"short row count", one_signed().u32(0).bytes(), kTruncated},
      {"row count beyond the bytes", one_signed().u64(2).u8(0).bytes(), kTruncated},
      {"hostile row count", one_signed().u64(UINT64_MAX).u8(0).bytes(), kTruncated},
      {"rows without columns", Encoding().header(0).u64(1).bytes(), kTruncated},
      {"missing value", one_signed().u64(1).bytes(), kTruncated},
      {"presence byte 2", one_signed().u64(1).u8(2).bytes(), "encoded DuckDB null marker is invalid"},
      {"boolean 2", one_boolean().u64(1).u8(1).u8(2).bytes(), "encoded DuckDB boolean is invalid"},
      {"missing boolean", one_boolean().u64(1).u8(1).bytes(), kTruncated},
      {"short integer", one_signed().u64(1).u8(1).u64(0).u32(0).bytes(), kTruncated},
      {"short double", Encoding().header(1).column(Kind::Double, "d").u64(1).u8(1).u32(0).bytes(), kTruncated},
      {"short text length", one_text().u64(1).u8(1).u32(0).bytes(), kTruncated},
      {"text length 2^64-1", one_text().u64(1).u8(1).u64(UINT64_MAX).raw("abc").bytes(), kTruncated},
      {"text beyond the bytes", one_text().u64(1).u8(1).u64(4).raw("abc").bytes(), kTruncated},
      {"text not UTF-8", one_text().u64(1).u8(1).u64(2).raw("\xc3\x28").bytes(), "encoded DuckDB text is not UTF-8"},
      {"blob length 2^64-1",
       Encoding().header(1).column(Kind::Blob, "b").u64(1).u8(1).u64(UINT64_MAX).bytes(), kTruncated},
      {"one byte after the rows", one_signed().u64(1).u8(0).u8(0).bytes(),
       "encoded DuckDB result has trailing bytes"},
      {"rows without columns, with bytes", Encoding().header(0).u64(1).u8(0).bytes(),
       "encoded DuckDB result has trailing bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Damaged input is a ContractViolation, while the writer's refusals above are ExecutionEngine
    // errors; the two kinds must stay apart.
    EXPECT_THAT(decode_duckdb_result(c.bytes), FailsWith(ErrorKind::ContractViolation, c.message));
  }
}

// A buffer that cannot be had for want of memory is not a result too large: the
// failed allocation goes on as std::bad_alloc, for the export's guard to report as
// out of memory, and the same result encodes once memory is there.
TEST(DuckDbResultCodecTest, AFailedAllocationIsOutOfMemoryNotTooLarge) {
  if (!::quorvel::testing::allocation_faults_available()) {
    GTEST_SKIP() << "the failing-allocation sweep needs the test allocator, which sanitizer builds replace";
  }
  AnalyticalResult result;
  result.columns.push_back(AnalyticalColumn{"a column with a long name", Kind::Text});
  result.rows.push_back({AnalyticalValue::text("a text longer than a short string")});
  int failed = 0;
  // Fails allocation 1, then 2 and so on, with no fixed limit, and stops at the first n the
  // encoder never reaches. If encoding took 3 allocations, n = 1 to 3 would fail and n = 4 would
  // end the sweep with failed at 3.
  for (std::uint64_t n = 1;; ++n) {
    bool threw = false;
    bool fired = false;
    // Declared outside the block so that the outcome outlives the fault; it stays empty when the
    // encoder throws.
    std::optional<base::Result<Bytes>> encoded;
    {
      ::quorvel::testing::FailingAllocation fault(n);
      try {
        encoded.emplace(encode_duckdb_result(result));
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      // Read and disarmed before the checks below, which build messages and may allocate
      // themselves; a fault still armed could hit them instead of the encoder.
      fired = fault.fired();
      fault.disarm();
    }
    // The fault was never reached, so this run had all its memory and must succeed.
    if (!fired) {
      ASSERT_TRUE(encoded.has_value());
      EXPECT_THAT(*encoded, IsOk());
      break;
    }
    ++failed;
    // Once the fault has fired, the exception must come out; an error result or a success here
    // means the failed allocation was swallowed, and the message says which.
    EXPECT_TRUE(threw) << "allocation " << n << ": "
                       << (encoded && !*encoded ? encoded->error().message : std::string("succeeded"));
  }
  // Without this the test would pass with no failure ever injected, since the first run would
  // simply succeed and leave the loop.
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace quorvel::analytics
