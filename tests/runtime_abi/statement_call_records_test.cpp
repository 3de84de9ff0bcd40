/*
 * Checks how raw argument slices and arrays of statement-call records become owned C++ values, and
 * which error each malformed input gives. The text helpers are tried directly with pointer and
 * length pairs. The record tests build arrays with call_of, break chosen fields, and run them
 * through decode_statement_calls and, in several tests, decode_managed_statements too. Most of the
 * bad input lies about its size or points nowhere, so the order of the checks matters as much as
 * their outcome: a pointer may be followed only once its length has been accepted. The last tests
 * cover client IDs and digests, whose helpers report a ValidationError instead of the general
 * error.
 */
#include "runtime_abi/statement_call_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "runtime_abi_test_support.h"
#include "sqlite/sqlite_statement.h"
#include "support/result_matchers.h"

namespace quorvel::runtime_abi {
namespace {

using base::ErrorKind;
using ::quorvel::testing::FailsWith;
using ::quorvel::testing::IsOk;
using test::bytes_of;
using test::call_of;



// Encodes bindings into the byte form a record points to. If encoding fails, the test is marked as
// failed but goes on with empty bytes, so later expectations may fail as well; look at this one
// first.
base::Bytes encoded(const values::SqlBindings& bindings) {
  auto bytes = values::encode_sql_bindings(bindings);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(base::Bytes{});
}

// ---------------------------------------------------------------------------
// Text arguments

TEST(TextArgumentTest, Rules) {
  // The length is kept apart from the pointer because the helper takes no terminator into account:
  // bytes after the length are ignored and a zero byte inside it is data.
  struct Case {
    const std::uint8_t* data;
    std::uint64_t length;
    const char* message;  // nullptr: passes
    std::string expected;
  };
  // The passing cases show that a zero length wins over any pointer, and that length counts bytes,
  // not characters: the accented word has five letters but a length of 6. The text with a zero
  // byte inside needs a std::string built with an explicit length, or the expected value would end
  // after its first letter.
  const std::vector<Case> cases = {
      {nullptr, 0, nullptr, ""},
      {bytes_of("garbage"), 0, nullptr, ""},
      {bytes_of("h\xc3\xa9llo"), 6, nullptr, "h\xc3\xa9llo"},
      {bytes_of("a\0b"), 3, nullptr, std::string("a\0b", 3)},
      {nullptr, 1, "name data is null for a nonempty slice", ""},
      {bytes_of("\xff"), 1, "name is not UTF-8", ""},
      {bytes_of("\xc3"), 1, "name is not UTF-8", ""},          // truncated sequence
      {bytes_of("\xc0\xaf"), 2, "name is not UTF-8", ""},      // overlong
      {bytes_of("\xed\xa0\x80"), 3, "name is not UTF-8", ""},  // surrogate
  };
  for (const Case& c : cases) {
    // The last argument is the label that opens each error message, which is why the expected
    // messages begin with "name".
    auto result = copy_text_argument(c.data, c.length, "name");
    if (c.message == nullptr) {
      ASSERT_THAT(result, IsOk());
      EXPECT_EQ(*result, c.expected);
    } else {
      EXPECT_THAT(result, FailsWith(ErrorKind::ContractViolation, c.message)) << c.length;
    }
  }
}

// A length beyond a text's limit fails with the limit's error before a byte is read
// or copied: the text below is three bytes whatever the length says. The null rule
// still comes first; the longest texts allowed pass.
TEST(TextArgumentTest, LengthsBeyondTheLimitFailBeforeTheBytesAreRead) {
  using Check = std::function<base::Result<std::string>(const std::uint8_t*, std::uint64_t)>;
  // All three wrappers share one signature so that a single table can drive them. They are
  // declared as Check, not auto, because the table stores references to them and a lambda would
  // first have to be converted into a temporary.
  const Check sql = [](const std::uint8_t* d, std::uint64_t n) { return sql_text_argument(d, n, "name"); };
  const Check path = [](const std::uint8_t* d, std::uint64_t n) { return path_text_argument(d, n, "name"); };
  // Unwraps the ClientId to its text so the result fits the common signature; an error from
  // client_id_argument is passed on unchanged.
  const Check client = [](const std::uint8_t* d, std::uint64_t n) -> base::Result<std::string> {
    QV_ASSIGN_OR_RETURN(const values::ClientId id, client_id_argument(d, n, "name"));
    return id.str();
  };
  const std::uint8_t* abc = bytes_of("abc");
  // An ID that is too long gives the ordinary token error with its own field name in front, not
  // the caller's label. Only the null and UTF-8 errors of client_id_argument use the label.
  const std::string token = "client_id: client_id is not a portable non-empty token";
  struct Case {
    const char* name;
    // Refers to one of the three wrappers above, which must outlive the table.
    const Check& check;
    const std::uint8_t* data;
    std::uint64_t length;
    std::string message;
  };
  // For each helper one length lies a single byte past the limit, and others are so large that
  // adding to them or narrowing them could wrap round to a small number. The null cases use the
  // largest length to show that the null error is chosen even when the limit is broken too.
  const std::vector<Case> cases = {
      {"sql just over", sql, abc, sqlite::kMaxSqlBytes + 1, "SQL statement is too large"},
      {"sql of 2^63", sql, abc, std::uint64_t{1} << 63, "SQL statement is too large"},
      {"sql of 2^64 - 1", sql, abc, UINT64_MAX, "SQL statement is too large"},
      {"sql null first", sql, nullptr, UINT64_MAX, "name data is null for a nonempty slice"},
      {"path just over", path, abc, platform::kMaxPathBytes + 1, "name is too long"},
      {"path of 256 MiB", path, abc, std::uint64_t{1} << 28, "name is too long"},
      {"path null first", path, nullptr, UINT64_MAX, "name data is null for a nonempty slice"},
      {"client_id just over", client, abc, values::kMaxClientIdBytes + 1, token},
      {"client_id of 2^64 - 1", client, abc, UINT64_MAX, token},
      {"client_id null first", client, nullptr, UINT64_MAX, "name data is null for a nonempty slice"},
      {"client_id empty", client, abc, 0, token},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(c.check(c.data, c.length), FailsWith(ErrorKind::ContractViolation, c.message)) << c.name;
  }
  // The limits are inclusive: a path of exactly kMaxPathBytes and an ID of exactly
  // kMaxClientIdBytes are accepted, while one byte more is refused in the table above.
  const std::string longest_path(platform::kMaxPathBytes, 'p');
  EXPECT_THAT(path(bytes_of(longest_path.c_str()), longest_path.size()), IsOk());
  const std::string longest_id(values::kMaxClientIdBytes, 'c');
  EXPECT_THAT(client(bytes_of(longest_id.c_str()), longest_id.size()), IsOk());
  // Two bytes are well inside the limit, so the bytes are now looked at, and the encoding error
  // comes before the token rule gets a say.
  EXPECT_THAT(client(bytes_of("a\xff"), 2), FailsWith(ErrorKind::ContractViolation, "name is not UTF-8"));
  // With a fourth argument, a slice of length 0 yields that default instead of the token error
  // that an empty ID gives without one.
  QV_ASSERT_OK_AND_ASSIGN(const values::ClientId fallback, client_id_argument(nullptr, 0, "name", "key-rotation"));
  EXPECT_EQ(fallback.str(), "key-rotation");
}

// ---------------------------------------------------------------------------
// decode_statement_calls

TEST(DecodeStatementCallsTest, ZeroCountIsEmptyWithoutReadingThePointer) {
  QV_ASSERT_OK_AND_ASSIGN(const auto batch, decode_statement_calls(nullptr, 0));
  EXPECT_TRUE(batch.empty());
  // Not null, so a null check alone would let it through, yet no record lives at this address. The
  // test passes only if a count of 0 returns before the pointer is followed.
  const auto* garbage = reinterpret_cast<const StatementCallV1*>(std::uintptr_t{8});
  QV_ASSERT_OK_AND_ASSIGN(const auto batch2, decode_statement_calls(garbage, 0));
  EXPECT_TRUE(batch2.empty());
}

// Mixes the forms a record's bindings can take: positional, named, absent, and encoded but empty.
TEST(DecodeStatementCallsTest, DecodesSqlAndBindingsInOrder) {
  const base::Bytes positional =
      encoded(values::SqlBindings::positional({values::SqlValue::integer(7),
                                               values::SqlValue::text("x")}));
  const base::Bytes named =
      encoded(values::SqlBindings::named({{":a", values::SqlValue::null()}}));
  const base::Bytes empty_positional = encoded(values::SqlBindings::positional());
  // The records hold plain pointers and lengths, so the encoded buffers are named locals that stay
  // alive until decoding is done.
  StatementCallV1 calls[4] = {call_of("INSERT INTO t VALUES (?, ?)", &positional),
                              call_of("SELECT :a", &named), call_of(""),
                              call_of("SELECT 1", &empty_positional)};
  // A bindings length of 0 means no bindings whatever the pointer says.
  calls[2].bindings = reinterpret_cast<const std::uint8_t*>(std::uintptr_t{1});

  QV_ASSERT_OK_AND_ASSIGN(const auto batch, decode_statement_calls(calls, 4));
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(batch[0].sql, "INSERT INTO t VALUES (?, ?)");
  // The decoded bindings are optional, so this comparison also fails when they are missing.
  EXPECT_EQ(batch[0].bindings,
            values::SqlBindings::positional({values::SqlValue::integer(7),
                                             values::SqlValue::text("x")}));
  EXPECT_EQ(batch[1].sql, "SELECT :a");
  EXPECT_EQ(batch[1].bindings, values::SqlBindings::named({{":a", values::SqlValue::null()}}));
  EXPECT_EQ(batch[2].sql, "");  // empty SQL is left to the statement runner
  EXPECT_FALSE(batch[2].bindings.has_value());
  EXPECT_EQ(batch[3].sql, "SELECT 1");
  // Encoded empty bindings are bindings, unlike a bindings length of 0.
  EXPECT_EQ(batch[3].bindings, values::SqlBindings::positional());
}

TEST(DecodeStatementCallsTest, SequenceRules) {
  const StatementCallV1 one = call_of("SELECT 1");
  // One record is enough to make a null pointer an error; with a count of 0 the same pointer is
  // accepted.
  EXPECT_THAT(decode_statement_calls(nullptr, 1),
              FailsWith(ErrorKind::ContractViolation,
                        "statement-call data is null for a nonempty sequence"));
  // Refused before anything is read: the pointer names a single record.
  EXPECT_THAT(decode_statement_calls(&one, kMaxStatementCallCount + 1),
              FailsWith(ErrorKind::ContractViolation,
                        "statement-call sequence exceeds the platform range"));
  // The largest possible count must be caught by the same range check, without wrapping round in
  // any size computed from it.
  EXPECT_THAT(decode_statement_calls(&one, UINT64_MAX),
              FailsWith(ErrorKind::ContractViolation,
                        "statement-call sequence exceeds the platform range"));
  // The largest count in range still cannot be reserved: more elements than a vector
  // can hold, so the reservation fails before any memory is taken.
  ASSERT_GT(kMaxStatementCallCount, std::vector<StatementCall>().max_size());
  // The message differs from the range error above, which shows that the maximum itself passes the
  // range check and is stopped at the reservation.
  EXPECT_THAT(decode_statement_calls(&one, kMaxStatementCallCount),
              FailsWith(ErrorKind::ContractViolation, "statement-call sequence is too large"));
}

// The count is only the caller's word: a count far beyond the records there reserves
// nothing for it, and decoding stops at the first broken record with its error. A
// record's SQL length beyond the SQL limit fails before its bytes are read.
TEST(DecodeStatementCallsTest, HugeCountsAndLengthsFailWithoutReservingOrReadingForThem) {
  // All three counts pass the range check, and the last is the most elements a vector could hold
  // in theory, so the vector's own length check does not stop it either.
  const std::uint64_t counts[] = {std::uint64_t{UINT32_MAX}, std::uint64_t{1} << 40,
                                  std::vector<StatementCall>().max_size()};
  for (const std::uint64_t count : counts) {
    StatementCallV1 calls[3] = {call_of("SELECT 1"), call_of("SELECT 2"), call_of("SELECT 3")};
    // Index 2 is the last real record. Breaking it makes decoding end inside the array although
    // the count claims far more.
    calls[2].struct_size = 0;
    EXPECT_THAT(decode_statement_calls(calls, count),
                FailsWith(ErrorKind::ContractViolation, "statement call 2 has the wrong structure size"))
        << count;
  }
  const std::uint64_t lengths[] = {sqlite::kMaxSqlBytes + 1, UINT64_MAX};
  for (const std::uint64_t length : lengths) {
    StatementCallV1 calls[2] = {call_of("SELECT 1"), call_of("SELECT 2")};
    // Only the length is changed; the pointer still leads to the eight bytes of "SELECT 2". The
    // error names no record, unlike the null and UTF-8 errors for SQL.
    calls[1].sql_len = length;
    EXPECT_THAT(decode_statement_calls(calls, 2),
                FailsWith(ErrorKind::ContractViolation, "SQL statement is too large"))
        << length;
  }
}

// Fixes the order in which one record is checked: structure size, ABI version, SQL, then bindings.
// Cases that break two fields at once prove the order, since only the earlier rule's error may
// come out. Errors found inside the encoded bindings come from the bindings decoder and carry no
// index.
TEST(DecodeStatementCallsTest, RecordRulesNameTheIndex) {
  struct Case {
    const char* name;
    std::size_t index;  // which record of three is broken
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*mutate)(StatementCallV1&);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"size", 1, [](StatementCallV1& r) { r.struct_size = 32; },
       "statement call 1 has the wrong structure size"},
      {"size before version", 0,
       [](StatementCallV1& r) {
         // Sizes on both sides are refused, 32 in the case above and 48 here, so a larger record
         // is not taken as a compatible extension. The size has to be settled first because it
         // tells which layout the other fields have.
         r.struct_size = 48;
         r.abi_version = 0;
       },
       "statement call 0 has the wrong structure size"},
      {"version", 2, [](StatementCallV1& r) { r.abi_version = 2; },
       "statement call 2 has an unsupported ABI version"},
      {"version before sql", 1,
       [](StatementCallV1& r) {
         // The null SQL pointer would be an error of its own, but fields after the version have no
         // agreed meaning until the version matches.
         r.abi_version = 2;
         r.sql = nullptr;
       },
       "statement call 1 has an unsupported ABI version"},
      {"sql null", 0, [](StatementCallV1& r) { r.sql = nullptr; },
       "statement call 0 SQL data is null for a nonempty slice"},
      {"sql utf8", 0, [](StatementCallV1& r) { r.sql = bytes_of("SELECT \xff"); r.sql_len = 8; },
       "statement call 0 SQL is not UTF-8"},
      {"sql before bindings", 2,
       [](StatementCallV1& r) {
         // Both slices are broken here. The SQL is judged first, so the null bindings are not
         // reported.
         r.sql = bytes_of("\xff");
         r.sql_len = 1;
         r.bindings = nullptr;
         r.bindings_len = 5;
       },
       "statement call 2 SQL is not UTF-8"},
      {"bindings null", 0,
       [](StatementCallV1& r) {
         // The length must be set along with the pointer: these records start without bindings,
         // and at length 0 a null pointer is fine.
         r.bindings = nullptr;
         r.bindings_len = 5;
       },
       "statement call 0 bindings data is null for a nonempty slice"},
      {"bindings null later", 2,
       [](StatementCallV1& r) {
         r.bindings = nullptr;
         r.bindings_len = 1;
       },
       "statement call 2 bindings data is null for a nonempty slice"},
      {"bindings magic", 1,
       [](StatementCallV1& r) {
         // Nine bytes, enough for the magic to be compared and found wrong, so the error is not
         // the one for truncation.
         r.bindings = bytes_of("XXXX\x01\0\0\0\0");
         r.bindings_len = 9;
       },
       "encoded SQLite bindings have invalid magic"},
      {"bindings truncated", 1,
       [](StatementCallV1& r) {
         // Too short to judge the magic, so the bindings are reported as truncated.
         r.bindings = bytes_of("TR");
         r.bindings_len = 2;
       },
       "encoded SQLite bindings are truncated"},
  };
  for (const Case& c : cases) {
    // Built afresh for each case, so that one case's damage does not leak into the next.
    StatementCallV1 calls[3] = {call_of("SELECT 1"), call_of("SELECT 2"), call_of("SELECT 3")};
    c.mutate(calls[c.index]);
    EXPECT_THAT(decode_statement_calls(calls, 3),
                FailsWith(ErrorKind::ContractViolation, c.message))
        << c.name;
    // Both decoders must apply the same rules in the same order, down to the wording.
    EXPECT_THAT(decode_managed_statements(calls, 3),
                FailsWith(ErrorKind::ContractViolation, c.message))
        << c.name;
  }
}

// The managed statements decoded in place are the statement calls: same SQL, the
// same bindings, and the empty positional bindings for a call without any.
TEST(DecodeStatementCallsTest, ManagedStatementsAreTheDecodedCalls) {
  const base::Bytes positional =
      encoded(values::SqlBindings::positional({values::SqlValue::integer(7), values::SqlValue::blob({1, 2})}));
  const base::Bytes named = encoded(values::SqlBindings::named({{":b", values::SqlValue::real(0.5)}}));
  std::vector<StatementCallV1> calls;
  // More records than the initial room, so the batch grows while decoding.
  for (int i = 0; i < 100; ++i) {
    // Repeats three kinds of call: i = 0 has positional bindings, i = 1 named ones, i = 2 none,
    // and i = 3 starts again. Growth of the batch thus moves statements of each kind.
    calls.push_back(i % 3 == 0 ? call_of("INSERT INTO t VALUES (?, ?)", &positional)
                    : i % 3 == 1 ? call_of("SELECT :b", &named)
                                 : call_of(""));
  }
  QV_ASSERT_OK_AND_ASSIGN(const auto decoded, decode_statement_calls(calls.data(), calls.size()));
  QV_ASSERT_OK_AND_ASSIGN(const auto managed, decode_managed_statements(calls.data(), calls.size()));
  ASSERT_EQ(managed.size(), decoded.size());
  for (std::size_t i = 0; i < managed.size(); ++i) {
    EXPECT_EQ(managed[i].sql, decoded[i].sql) << i;
    // The call form keeps "no bindings" as an empty optional, while the managed form has no such
    // state. Filling in empty positional bindings makes the two comparable.
    EXPECT_EQ(managed[i].bindings, decoded[i].bindings.value_or(values::SqlBindings::positional())) << i;
  }
  QV_ASSERT_OK_AND_ASSIGN(const auto none, decode_managed_statements(nullptr, 0));
  EXPECT_TRUE(none.empty());
  EXPECT_THAT(decode_managed_statements(nullptr, 1),
              FailsWith(ErrorKind::ContractViolation, "statement-call data is null for a nonempty sequence"));
}

TEST(DecodeStatementCallsTest, IndexIsDecimal) {
  // Twelve records give the last one a two-digit index. In octal it would read 13 and in
  // hexadecimal b, so only decimal output matches.
  std::vector<StatementCallV1> calls(12, call_of("SELECT 1"));
  calls[11].struct_size = 0;
  EXPECT_THAT(decode_statement_calls(calls.data(), calls.size()),
              FailsWith(ErrorKind::ContractViolation,
                        "statement call 11 has the wrong structure size"));
}

TEST(DecodeStatementCallsTest, RecordsBeyondTheFailureAreNotRead) {
  // The second record is broken; the third is never reached, so a count that runs
  // past the array would fault if decoding did not stop at the first failure.
  StatementCallV1 calls[2] = {call_of("SELECT 1"), call_of("SELECT 2")};
  calls[1].abi_version = 9;
  // The claimed count is one more than the array holds.
  EXPECT_THAT(decode_statement_calls(calls, 3),
              FailsWith(ErrorKind::ContractViolation,
                        "statement call 1 has an unsupported ABI version"));
}

// ---------------------------------------------------------------------------
// Client IDs and digests given as text

TEST(ClientIdTokenTest, CopiedAndCopyingFormsAgree) {
  // One ID at the longest accepted length and one a single character longer, made of digits to
  // show that an ID may start with a digit and need no letters.
  const std::string max_id(128, '7');
  const std::string long_id(129, '7');
  struct Case {
    std::string text;
    bool ok;
  };
  // Punctuation is accepted after the first character, as in "Z9-.:_", but not as the first: "_a"
  // and ".a" fail. A space is refused.
  const std::vector<Case> cases = {
      {"a", true},   {"Z9-.:_", true}, {max_id, true},  {"", false},
      {"_a", false}, {".a", false},    {long_id, false}, {"a b", false},
  };
  // One error serves for all failures of this helper, so a caller cannot tell a null slice from a
  // malformed ID.
  const values::ValidationError error{"client_id", "client_id is not a portable non-empty token"};
  for (const Case& c : cases) {
    auto copied = check_client_id_token(c.text);
    // This overload takes the raw slice and must agree with the string overload in value and in
    // error.
    auto copying = check_client_id_token(bytes_of(c.text.c_str()), c.text.size());
    if (c.ok) {
      ASSERT_TRUE(copied.has_value()) << c.text;
      ASSERT_TRUE(copying.has_value()) << c.text;
      EXPECT_EQ(copied->str(), c.text);
      EXPECT_EQ(copying->str(), c.text);
    } else {
      ASSERT_FALSE(copied.has_value()) << c.text;
      ASSERT_FALSE(copying.has_value()) << c.text;
      EXPECT_EQ(copied.error(), error);
      EXPECT_EQ(copying.error(), error);
    }
  }
  // A null pointer with a length gives the token error here, whereas client_id_argument reports
  // null data under the caller's label.
  auto null_nonempty = check_client_id_token(nullptr, 3);
  ASSERT_FALSE(null_nonempty.has_value());
  EXPECT_EQ(null_nonempty.error(), error);
  auto null_empty = check_client_id_token(nullptr, 0);
  ASSERT_FALSE(null_empty.has_value());
  EXPECT_EQ(null_empty.error(), error);
}

TEST(DigestArgumentTest, OnlyLowercaseSha256TextPasses) {
  // The sixteen hexadecimal digits four times over, 64 characters in all, so each allowed digit is
  // tried.
  const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = lower;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const values::ValidationError error{"digest", "digest must be a lowercase SHA-256 digest"};

  auto ok = parse_digest_argument(bytes_of(lower.c_str()), lower.size());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->str(), lower);

  // Covers a wrong case, one character too few (63), one too many (65), and the right length with
  // a letter outside the hexadecimal range.
  const std::vector<std::string> bad = {upper, lower.substr(0, 63), lower + "0", "",
                                        std::string(63, 'a') + "g"};
  for (const std::string& text : bad) {
    auto result = parse_digest_argument(bytes_of(text.c_str()), text.size());
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), error);
  }
  // The length is the right one, so only a check of the pointer itself can refuse this before the
  // bytes are read.
  auto null_digest = parse_digest_argument(nullptr, 64);
  ASSERT_FALSE(null_digest.has_value());
  EXPECT_EQ(null_digest.error(), error);
}

}  // namespace
}  // namespace quorvel::runtime_abi
