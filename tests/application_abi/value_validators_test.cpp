// The SQL value and bindings records, the transaction mode and the query engine:
// each accepted record becomes the expected SDK value, each refused one fails
// with its exact message and remediation, the first fault winning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "application_abi/records.h"
#include "application_abi/validators.h"
#include "application_abi_test_support.h"

namespace quorvel::application_abi {
namespace {

using test::ErrorTexts;
using test::FailsWithError;
using test::invalid_argument_texts;

// The é takes two bytes, C3 A9, so the text is 1 + 2 + 3 = 6 bytes long. The array also holds the
// literal's closing zero, which the length of 6 used below leaves out.
const std::uint8_t kText[] = "h\xC3\xA9llo";
// The byte FF cannot occur anywhere in UTF-8. It stands second, so a check has to read past the
// valid "a" to find it.
const std::uint8_t kBadText[] = "a\xFF";
// The bytes include one that is not UTF-8 and a zero in the middle, so a blob passes only if it is
// neither checked as text nor cut at the zero.
const std::uint8_t kBlob[] = {0xFF, 0x00, 0x7F};

// Builds the refusal shared by integer, real, text and blob, where only the leading kind word
// differs. Null and boolean have wording of their own and spell it out in the table.
ErrorTexts inactive(const std::string& kind) {
  return invalid_argument_texts(kind + " SQL value has nonzero inactive fields", "Clear inactive fields and retry.");
}

// One row of the table. Exactly one of accepted and refused must be filled: the loop tests
// accepted first and otherwise dereferences refused without a check, so a row with neither would
// read an empty optional. The set function gets a freshly initialized null value and changes only
// what the row is about.
struct ValueCase {
  std::string name;
  std::function<void(QuorvelValueV1&)> set;
  std::optional<sdk::SdkValue> accepted;
  std::optional<ErrorTexts> refused;
};

TEST(ValueRecord, EveryKindAndItsInactiveFields) {
  // Boolean uses one text for two faults, a boolean_value other than 0 or 1 and a nonzero inactive
  // field.
  const ErrorTexts not_canonical = invalid_argument_texts("boolean SQL value is not canonical",
                                                          "Use boolean_value 0 or 1 and clear inactive fields.");
  // For null and integer values a stray data pointer is accepted as long as the length stays 0.
  // The negative zero row matters because -0.0 compares equal to 0.0: a plain comparison with zero
  // would let it through, yet the record must be refused.
  const std::vector<ValueCase> cases{
      {"null", [](QuorvelValueV1&) {}, sdk::SdkValue::null(), std::nullopt},
      {"null with a data pointer only", [](QuorvelValueV1& v) { v.data = kText; }, sdk::SdkValue::null(),
       std::nullopt},
      {"wrong size", [](QuorvelValueV1& v) { v.struct_size = 40; }, std::nullopt,
       invalid_argument_texts("SQL value has the wrong structure size",
                              "Initialize the structure with the matching Application ABI function.")},
      {"reserved", [](QuorvelValueV1& v) { v.reserved = 1; }, std::nullopt,
       invalid_argument_texts("SQL value reserved field must be zero",
                              "Initialize the value before setting its active field.")},
      {"kind 0", [](QuorvelValueV1& v) { v.kind = 0; }, std::nullopt,
       invalid_argument_texts("SQL value kind is invalid", "Use a documented SQL value kind and retry.")},
      {"kind 7", [](QuorvelValueV1& v) { v.kind = 7; }, std::nullopt,
       invalid_argument_texts("SQL value kind is invalid", "Use a documented SQL value kind and retry.")},
      {"null with an integer", [](QuorvelValueV1& v) { v.integer_value = 1; }, std::nullopt,
       invalid_argument_texts("null SQL value has nonzero inactive fields", "Initialize the value as null and retry.")},
      {"null with a negative zero real", [](QuorvelValueV1& v) { v.real_value = -0.0; }, std::nullopt,
       invalid_argument_texts("null SQL value has nonzero inactive fields", "Initialize the value as null and retry.")},
      {"true",
       [](QuorvelValueV1& v) {
         v.kind = QUORVEL_VALUE_BOOLEAN_V1;
         v.boolean_value = 1;
       },
       sdk::SdkValue::boolean(true), std::nullopt},
      {"false", [](QuorvelValueV1& v) { v.kind = QUORVEL_VALUE_BOOLEAN_V1; }, sdk::SdkValue::boolean(false),
       std::nullopt},
      {"boolean 2",
       [](QuorvelValueV1& v) {
         v.kind = QUORVEL_VALUE_BOOLEAN_V1;
         v.boolean_value = 2;
       },
       std::nullopt, not_canonical},
      {"boolean with a length",
       [](QuorvelValueV1& v) {
         v.kind = QUORVEL_VALUE_BOOLEAN_V1;
         // The boolean_value is still an acceptable 0 here, so the length alone causes the
         // refusal.
         v.length = 1;
       },
       std::nullopt, not_canonical},
      {"integer with a data pointer and length 0",
       [](QuorvelValueV1& v) {
         v.kind = QUORVEL_VALUE_INTEGER_V1;
         v.integer_value = -5;
         // The pointer is set but the length is left at 0, so the slice is empty and the integer
         // is still accepted.
         v.data = kText;
       },
       sdk::SdkValue::integer(-5), std::nullopt},
      {"integer with a real",
       [](QuorvelValueV1& v) {
         v.kind = QUORVEL_VALUE_INTEGER_V1;
         v.real_value = 1.5;
       },
       std::nullopt, inactive("integer")},
      {"real",
       [](QuorvelValueV1& v) {
         v.kind = QUORVEL_VALUE_REAL_V1;
         v.real_value = 2.25;
       },
       sdk::SdkValue::real(2.25), std::nullopt},
      {"real with a boolean",
       [](QuorvelValueV1& v) {
         v.kind = QUORVEL_VALUE_REAL_V1;
         v.boolean_value = 1;
       },
       std::nullopt, inactive("real")},
      {"text",
       [](QuorvelValueV1& v) {
         v.kind = QUORVEL_VALUE_TEXT_V1;
         v.data = kText;
         // The length counts bytes, not characters: five characters, six bytes.
         v.length = 6;
       },
       sdk::SdkValue::text("h\xC3\xA9llo"), std::nullopt},
      {"empty text with a data pointer",
       [](QuorvelValueV1& v) {
         v.kind = QUORVEL_VALUE_TEXT_V1;
         // With the length left at 0 the result is an empty text, not null, and none of the bytes
         // behind the pointer may show up in it.
         v.data = kText;
       },
       sdk::SdkValue::text(""), std::nullopt},
      {"text not UTF-8",
       [](QuorvelValueV1& v) {
         v.kind = QUORVEL_VALUE_TEXT_V1;
         v.data = kBadText;
         // The length must be 2 to take in the bad byte; with 1 the slice would be just "a", which
         // is valid.
         v.length = 2;
       },
       std::nullopt, invalid_argument_texts("text SQL value is not valid UTF-8", "Pass valid UTF-8 and retry.")},
      {"text without data",
       [](QuorvelValueV1& v) {
         v.kind = QUORVEL_VALUE_TEXT_V1;
         // The data pointer keeps its initial null, so a nonzero length promises bytes that are
         // not there.
         v.length = 2;
       },
       std::nullopt,
       invalid_argument_texts("text SQL value data is null for a nonempty slice", "Pass readable bytes and retry.")},
      {"text with an integer",
       [](QuorvelValueV1& v) {
         v.kind = QUORVEL_VALUE_TEXT_V1;
         v.integer_value = 3;
       },
       std::nullopt, inactive("text")},
      {"blob that is not UTF-8",
       [](QuorvelValueV1& v) {
         v.kind = QUORVEL_VALUE_BLOB_V1;
         v.data = kBlob;
         v.length = 3;
       },
       sdk::SdkValue::blob(base::Bytes{0xFF, 0x00, 0x7F}), std::nullopt},
      {"blob without data",
       [](QuorvelValueV1& v) {
         v.kind = QUORVEL_VALUE_BLOB_V1;
         v.length = 1;
       },
       std::nullopt,
       invalid_argument_texts("blob SQL value data is null for a nonempty slice", "Pass readable bytes and retry.")},
      {"blob with a real",
       [](QuorvelValueV1& v) {
         v.kind = QUORVEL_VALUE_BLOB_V1;
         v.real_value = 1.0;
       },
       std::nullopt, inactive("blob")},
  };
  for (const ValueCase& c : cases) {
    QuorvelValueV1 value;
    // Each row starts from a newly initialized record, so nothing set by an earlier row carries
    // over and the row's own change is the only fault.
    quorvel_value_init_v1(&value);
    c.set(value);
    auto checked = check_value_record(value);
    if (c.accepted) {
      // This has to be an assertion that ends the test, since the next line dereferences the
      // result. The refused branch needs no such guard and lets later rows run.
      ASSERT_TRUE(checked.has_value()) << c.name << ": " << test::texts_of(checked.error());
      EXPECT_EQ(*checked, *c.accepted) << c.name;
    } else {
      EXPECT_THAT(checked, FailsWithError(*c.refused)) << c.name;
    }
  }
}

// Leaves the name fields as initialized, which a positional binding requires. The value is copied,
// but a data pointer inside it still refers to the caller's bytes.
QuorvelBindingV1 positional(QuorvelValueV1 value) {
  QuorvelBindingV1 binding = initial_binding();
  binding.value = value;
  return binding;
}

// Takes the length apart from the pointer so that mismatched pairs can be built, such as a null
// name with length 3. The name is borrowed and must outlive the binding.
QuorvelBindingV1 named(const char* name, std::uint64_t length, QuorvelValueV1 value) {
  QuorvelBindingV1 binding = positional(value);
  binding.name = reinterpret_cast<const std::uint8_t*>(name);
  binding.name_length = length;
  return binding;
}

QuorvelValueV1 integer(std::int64_t number) {
  QuorvelValueV1 value = initial_value();
  value.kind = QUORVEL_VALUE_INTEGER_V1;
  value.integer_value = number;
  return value;
}

// Wraps the items in a record and checks it. The record points into the vector, so both need to
// live only until the call returns its result.
sdk::SdkResult<sdk::SdkBindings> check(std::uint32_t kind, const std::vector<QuorvelBindingV1>& items) {
  QuorvelBindingsV1 bindings;
  quorvel_bindings_init_v1(&bindings);
  bindings.kind = kind;
  // data() of an empty vector may or may not be null, so null is set explicitly to make the empty
  // case the same every time.
  bindings.items = items.empty() ? nullptr : items.data();
  bindings.count = items.size();
  return check_bindings_record(&bindings);
}

TEST(BindingsRecord, PositionalValuesKeepTheirOrderAndNamedOnesTheirNames) {
  // A null record is no error: it means no bindings and gives the same result as an empty
  // positional list.
  EXPECT_EQ(check_bindings_record(nullptr).value(), sdk::SdkBindings::positional());
  EXPECT_EQ(check(QUORVEL_BINDINGS_POSITIONAL_V1, {}).value(), sdk::SdkBindings::positional());
  EXPECT_EQ(check(QUORVEL_BINDINGS_POSITIONAL_V1, {positional(integer(2)), positional(initial_value())}).value(),
            sdk::SdkBindings::positional({sdk::SdkValue::integer(2), sdk::SdkValue::null()}));
  // The items go in as :b, :a and the expected bindings are listed as :a, :b, so equality must not
  // depend on the order in which names were passed.
  EXPECT_EQ(check(QUORVEL_BINDINGS_NAMED_V1, {named(":b", 2, integer(2)), named(":a", 2, integer(1))}).value(),
            sdk::SdkBindings::named({{":a", sdk::SdkValue::integer(1)}, {":b", sdk::SdkValue::integer(2)}}));
}

TEST(BindingsRecord, RefusalsStopAtTheFirstFaultyItem) {
  QuorvelBindingV1 small = positional(integer(1));
  small.struct_size = 48;
  QuorvelBindingV1 reserved_named = named("a", 1, integer(1));
  reserved_named.reserved = 1;
  QuorvelValueV1 bad_value = integer(1);
  // A length of 1 is an inactive field for an integer, so this value is refused with the integer
  // text wherever it is used.
  bad_value.length = 1;
  const ErrorTexts positional_name = invalid_argument_texts("positional binding has a name or nonzero reserved field",
                                                            "Clear the binding name and reserved field, then retry.");
  struct Case {
    std::string name;
    std::uint32_t kind;
    std::vector<QuorvelBindingV1> items;
    ErrorTexts refused;
  };
  // Some rows fix the order of checks. Kind 3 is refused even with no items to look at. In the
  // last row the second item both repeats the name "a" and carries a bad value, and the value's
  // error must win over the duplicate's.
  const std::vector<Case> cases{
      {"kind 3 without items", 3, {},
       invalid_argument_texts("bindings kind is invalid", "Use positional or named bindings and retry.")},
      {"item of the wrong size", QUORVEL_BINDINGS_POSITIONAL_V1, {small},
       invalid_argument_texts("binding has the wrong structure size",
                              "Initialize the structure with the matching Application ABI function.")},
      {"second positional item named", QUORVEL_BINDINGS_POSITIONAL_V1,
       {positional(integer(1)), named("a", 1, integer(2))}, positional_name},
      {"positional value refused", QUORVEL_BINDINGS_POSITIONAL_V1, {positional(bad_value)}, inactive("integer")},
      {"named reserved", QUORVEL_BINDINGS_NAMED_V1, {reserved_named},
       invalid_argument_texts("named binding reserved field must be zero",
                              "Initialize the binding before setting documented fields.")},
      {"named without a name", QUORVEL_BINDINGS_NAMED_V1, {named(nullptr, 0, integer(1))},
       invalid_argument_texts("named binding name is empty", "Pass a nonempty binding name and retry.")},
      {"name not UTF-8", QUORVEL_BINDINGS_NAMED_V1, {named("\xFF", 1, integer(1))},
       invalid_argument_texts("binding name is not valid UTF-8", "Pass valid UTF-8 and retry.")},
      {"name without data", QUORVEL_BINDINGS_NAMED_V1, {named(nullptr, 3, integer(1))},
       invalid_argument_texts("binding name data is null for a nonempty slice", "Pass readable bytes and retry.")},
      {"duplicated name", QUORVEL_BINDINGS_NAMED_V1, {named("a", 1, integer(1)), named("a", 1, integer(2))},
       invalid_argument_texts("named binding a is duplicated", "Pass each binding name once and retry.")},
      {"value checked before the duplicate", QUORVEL_BINDINGS_NAMED_V1,
       {named("a", 1, integer(1)), named("a", 1, bad_value)}, inactive("integer")},
  };
  for (const Case& c : cases) EXPECT_THAT(check(c.kind, c.items), FailsWithError(c.refused)) << c.name;

  // Built by hand because check() takes the count from the vector and so can never pair null items
  // with a count of 2.
  QuorvelBindingsV1 bindings = initial_bindings();
  bindings.count = 2;
  EXPECT_THAT(check_bindings_record(&bindings),
              FailsWithError(invalid_argument_texts("binding items are null for a nonempty collection",
                                                    "Pass readable binding items and retry.")));
  // Starting afresh drops the count of 2, which leaves the structure size as the only fault.
  bindings = initial_bindings();
  bindings.struct_size = 16;
  EXPECT_THAT(check_bindings_record(&bindings),
              FailsWithError(invalid_argument_texts("bindings has the wrong structure size",
                                                    "Initialize the structure with the matching Application ABI function.")));
}

TEST(NumberedArguments, TransactionModesOneToThreeAndTwoQueryEngines) {
  EXPECT_EQ(check_transaction_mode(1).value(), sdk::TransactionMode::Deferred);
  EXPECT_EQ(check_transaction_mode(2).value(), sdk::TransactionMode::Immediate);
  EXPECT_EQ(check_transaction_mode(3).value(), sdk::TransactionMode::Exclusive);
  // These are the neighbours just outside the accepted range of 1 to 3.
  for (const std::uint32_t mode : {0u, 4u}) {
    EXPECT_THAT(check_transaction_mode(mode),
                FailsWithError(invalid_argument_texts("transaction mode is invalid",
                                                      "Use deferred, immediate, or exclusive transaction mode.")));
  }
  EXPECT_EQ(check_query_engine(QUORVEL_QUERY_SQLITE_V1).value(), sdk::QueryEngine::Sqlite);
  EXPECT_EQ(check_query_engine(QUORVEL_QUERY_DUCKDB_V1).value(), sdk::QueryEngine::DuckDb);
  EXPECT_THAT(check_query_engine(2),
              FailsWithError(invalid_argument_texts("query engine is unknown",
                                                    "Select QUORVEL_QUERY_SQLITE_V1 or QUORVEL_QUERY_DUCKDB_V1 and retry.")));
}

}  // namespace
}  // namespace quorvel::application_abi
