/*
 * Holds the JSON form of statement predicates to fixed bytes on writing and to set refusals on
 * reading. Values go through encode_statement_predicate and are compared as text; hand-built JSON
 * goes through parse and decode_statement_predicate and must give back the value or a given
 * message. The refusal tests walk through the decoder's stages in order: tag, key set, observation
 * fields, reason, and last the rule that relates the fields to each other. Several inputs carry
 * two faults at once, so that a change in the order of checks shows as a different message.
 */
#include "values/predicate_records.h"
#include "support/wire_matchers.h"
#include "values_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::values {
namespace {

using quorvel::testing::RefusedWith;
using values_test::parse;
using values_test::text_of;

// A canonical observation object; every field can be replaced by its JSON text.
struct ObservationText {
  // The defaults must satisfy the validity rule for an observed predicate, because tests change a
  // field or two and blame the result on that change. The codes belong together: 2067 is 8 * 256 +
  // 19, so its low byte equals the primary code 19.
  std::string extended = "2067";
  std::string in_transaction = "1";
  // The inner quotes are part of the value, since str() adds none. This lets a test put a number
  // or null in place of the string.
  std::string phase = "\"step\"";
  std::string primary = "19";
  std::string readonly = "0";
  std::string step_entered = "1";

  // Writes the keys in alphabetical order and without spaces, because accepted texts are compared
  // byte for byte with what the encoder writes.
  std::string str() const {
    return "{\"extended\":" + extended + ",\"in_transaction\":" + in_transaction +
           ",\"phase\":" + phase + ",\"primary\":" + primary + ",\"readonly\":" + readonly +
           ",\"step_entered\":" + step_entered + "}";
  }
};

std::string observed_json(const ObservationText& o) {
  return "{\"observation\":" + o.str() + ",\"tag\":\"observed\"}";
}
// The reason is raw JSON as well: a caller passes "\"busy\"" for a string and "1" for a value of
// the wrong type.
std::string non_replayable(const ObservationText& o, const std::string& reason) {
  return "{\"observation\":" + o.str() + ",\"reason\":" + reason + ",\"tag\":\"non_replayable\"}";
}

// The value that ObservationText's defaults describe. The fifth initializer is readonly, the one
// that may also be std::nullopt.
ExecutionObservation constraint_failure() {
  return ExecutionObservation{ExecutionPhase::Step, 19, 2067, true, false, true};
}

TEST(PredicateRecordTest, EachVariantHasFixedBytesAndRoundTrips) {
  // An unknown readonly must be written as null, which is distinct from the 0 that stands for
  // false.
  const ExecutionObservation prepare_failure{
      ExecutionPhase::Prepare, 1, 1, false, std::nullopt, false};
  struct Case {
    StatementPredicate predicate;
    std::string text;
  };
  // The expected texts are spelled out instead of being built with ObservationText, so a mistake
  // in that helper cannot hide a change in the encoded bytes.
  const std::vector<Case> cases = {
      {StatementPredicate{StatementPredicate::PhysicalCommit{}}, "{\"tag\":\"physical_commit\"}"},
      {StatementPredicate{StatementPredicate::Observed{constraint_failure()}},
       "{\"observation\":{\"extended\":2067,\"in_transaction\":1,\"phase\":\"step\",\"primary\":19,"
       "\"readonly\":0,\"step_entered\":1},\"tag\":\"observed\"}"},
      {StatementPredicate{StatementPredicate::NonReplayable{prepare_failure, "no such table"}},
       "{\"observation\":{\"extended\":1,\"in_transaction\":0,\"phase\":\"prepare\",\"primary\":1,"
       "\"readonly\":null,\"step_entered\":0},\"reason\":\"no such table\","
       "\"tag\":\"non_replayable\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const WireValue written = encode_statement_predicate(c.predicate);
    EXPECT_EQ(text_of(written), c.text);
    // Decodes the expected text, not `written`, so the encoder and the decoder are each held to
    // the fixed bytes and cannot pass by sharing a wrong form.
    auto back = decode_statement_predicate(parse(c.text));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, c.predicate);
    EXPECT_EQ(text_of(encode_statement_predicate(*back)), c.text);
  }
}

// Covers readonly true with both result codes 0, a combination that the decoder accepts for an
// observed predicate.
TEST(PredicateRecordTest, ReadonlyTrueIsWrittenAsOne) {
  ExecutionObservation o = constraint_failure();
  o.readonly = true;
  o.primary = 0;
  o.extended = 0;
  const StatementPredicate p{StatementPredicate::Observed{o}};
  const WireValue written = encode_statement_predicate(p);
  // Looks into the encoded tree: the flag has to be the integer 1, not a JSON boolean.
  EXPECT_EQ(*written.as_object()->at("observation").as_object()->at("readonly").as_integer(), 1);
  EXPECT_EQ(decode_statement_predicate(written).value(), p);
}

TEST(PredicateRecordTest, TagAndShapeRefusals) {
  const ObservationText o;
  struct Case {
    std::string text;
    const char* message;
  };
  // An unknown tag is refused whatever other keys there are; a known tag fixes the exact key set,
  // so both an extra and a missing reason are shape errors. The key set is checked before the
  // values: a null observation passes that stage and gets the observation's own message.
  const std::vector<Case> cases = {
      {"[]", "predicate must be an object"},
      {"\"observed\"", "predicate must be an object"},
      {"{}", "missing tag"},
      {"{\"observation\":" + o.str() + "}", "missing tag"},
      {"{\"tag\":1}", "predicate tag must be a string"},
      {"{\"tag\":\"Observed\"}", "unknown statement predicate"},
      {"{\"tag\":\"commit\"}", "unknown statement predicate"},
      {"{\"observation\":" + o.str() + ",\"tag\":\"physical_commit\"}",
       "physical commit has an invalid object shape"},
      {"{\"observation\":" + o.str() + ",\"reason\":\"x\",\"tag\":\"observed\"}",
       "statement predicate has an invalid object shape"},
      {"{\"observation\":" + o.str() + ",\"tag\":\"non_replayable\"}",
       "statement predicate has an invalid object shape"},
      {"{\"tag\":\"observed\"}", "statement predicate has an invalid object shape"},
      {"{\"observation\":null,\"tag\":\"observed\"}", "execution observation must be an object"},
      {"{\"observation\":{\"phase\":\"step\"},\"tag\":\"observed\"}",
       "execution observation has an invalid object shape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(decode_statement_predicate(parse(c.text)), RefusedWith(c.message));
  }
}

TEST(PredicateRecordTest, FieldRefusalsInCheckingOrder) {
  struct Case {
    const char* name;
    ObservationText o;
    const char* message;
  };
  // Applies one change to a fresh default observation and returns it, so no case inherits a change
  // from another.
  auto with = [](auto change) {
    ObservationText o;
    change(o);
    return o;
  };
  // The two range cases lie one step outside 32 bits: 2147483648 is INT32_MAX + 1 and -2147483649
  // is INT32_MIN - 1. They are still integers, so they must get the range message and not the type
  // message.
  const std::vector<Case> cases = {
      // phase, then primary, then extended, then the flags, then readonly.
      {"phase not a string", with([](ObservationText& o) {
         o.phase = "2";
         // A second fault, in a field read later. If primary were read before phase, the integer
         // message would come out instead.
         o.primary = "\"19\"";
       }),
       "execution phase must be a string"},
      {"phase capitalised", with([](ObservationText& o) {
         o.phase = "\"Step\"";
         o.primary = "\"x\"";
       }),
       "unknown execution phase"},
      {"primary text", with([](ObservationText& o) {
         o.primary = "\"19\"";
         o.extended = "null";
       }),
       "error code must be an integer"},
      {"primary above i32", with([](ObservationText& o) { o.primary = "2147483648"; }),
       "error code out of range"},
      {"extended below i32", with([](ObservationText& o) { o.extended = "-2147483649"; }),
       "error code out of range"},
      {"extended null", with([](ObservationText& o) { o.extended = "null"; }),
       "error code must be an integer"},
      {"step_entered 2", with([](ObservationText& o) {
         o.step_entered = "2";
         // Also wrong, but the message expected is the one for step_entered, which shows that the
         // flags are read before readonly.
         o.readonly = "7";
       }),
       "execution state must be boolean"},
      {"step_entered -1", with([](ObservationText& o) { o.step_entered = "-1"; }),
       "execution state must be boolean"},
      {"in_transaction null", with([](ObservationText& o) { o.in_transaction = "null"; }),
       "execution state must be boolean"},
      {"readonly 2", with([](ObservationText& o) { o.readonly = "2"; }),
       "readonly must be null or boolean"},
      {"readonly -1", with([](ObservationText& o) { o.readonly = "-1"; }),
       "readonly must be null or boolean"},
      {"readonly text", with([](ObservationText& o) { o.readonly = "\"0\""; }),
       "readonly must be null or boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(decode_statement_predicate(parse(observed_json(c.o))), RefusedWith(c.message));
  }
  // The reason is read after every observation field.
  EXPECT_THAT(decode_statement_predicate(
                  parse(non_replayable(with([](ObservationText& o) { o.readonly = "3"; }), "1"))),
              RefusedWith("readonly must be null or boolean"));
  // With a sound observation the reader reaches the numeric reason and refuses it; in the check
  // above the same reason stayed hidden behind readonly 3.
  EXPECT_THAT(decode_statement_predicate(parse(non_replayable(ObservationText{}, "1"))),
              RefusedWith("refusal reason must be a string"));
}

TEST(PredicateRecordTest, ValidityRuleIsAppliedLast) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  auto with = [](auto change) {
    ObservationText o;
    change(o);
    return o;
  };
  // A failure before any step was entered, so readonly is still unknown. It is valid as
  // non_replayable as long as the reason is not empty.
  const ObservationText prepare = with([](ObservationText& o) {
    o.phase = "\"prepare\"";
    o.step_entered = "0";
    o.readonly = "null";
    o.in_transaction = "0";
    o.primary = "0";
    o.extended = "0";
  });
  // Each text passes the shape and field checks, so a refusal comes from the relation between
  // fields. 2068 is 8 * 256 + 20, and its low byte 20 does not match primary 19. A null readonly
  // is accepted for non_replayable at prepare but refused at step.
  const std::vector<Case> cases = {
      {"observed constraint 2067", observed_json(ObservationText{}), true},
      {"observed low byte differs", observed_json(with([](ObservationText& o) { o.extended = "2068"; })),
       false},
      {"observed readonly 8", observed_json(with([](ObservationText& o) {
         o.primary = "8";
         o.extended = "8";
       })),
       true},
      {"observed busy", observed_json(with([](ObservationText& o) {
         o.primary = "5";
         o.extended = "5";
       })),
       false},
      {"observed outside transaction",
       observed_json(with([](ObservationText& o) { o.in_transaction = "0"; })), false},
      {"observed at bind", observed_json(with([](ObservationText& o) { o.phase = "\"bind\""; })), false},
      {"observed readonly unknown", observed_json(with([](ObservationText& o) { o.readonly = "null"; })),
       false},
      {"non_replayable empty reason", non_replayable(prepare, "\"\""), false},
      {"non_replayable at prepare", non_replayable(prepare, "\"no such table\""), true},
      {"non_replayable step without readonly",
       non_replayable(with([](ObservationText& o) { o.readonly = "null"; }), "\"busy\""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decode_statement_predicate(parse(c.text));
    if (c.accepted) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(text_of(encode_statement_predicate(*result)), c.text);
    } else {
      // The message is the same whichever relation is broken, so the trace name is what tells a
      // failing case apart.
      EXPECT_THAT(result, RefusedWith("invalid execution predicate"));
    }
  }
}

TEST(PredicateRecordTest, FieldHelpersNameTheMissingKey) {
  // `object` below refers into this value, which therefore has to stay alive for as long as the
  // helpers read from it.
  const WireValue value = parse("{\"a\":1}");
  const auto& object = *value.as_object();
  EXPECT_THAT(read_result_code(object, "primary"), RefusedWith("missing primary"));
  EXPECT_THAT(read_result_code(object, "extended"), RefusedWith("missing extended"));
  EXPECT_THAT(read_state_flag(object, "step_entered"), RefusedWith("missing step_entered"));
  EXPECT_THAT(read_state_flag(object, "in_transaction"), RefusedWith("missing in_transaction"));
  // The integer 1 is valid both as a result code and as a flag, so one key serves both helpers.
  EXPECT_EQ(read_result_code(object, "a").value(), 1);
  EXPECT_EQ(read_state_flag(object, "a").value(), true);
  // Both ends of the 32-bit range are accepted; the field refusal test covers the first value
  // beyond each.
  const WireValue bounds = parse("{\"max\":2147483647,\"min\":-2147483648}");
  EXPECT_EQ(read_result_code(*bounds.as_object(), "min").value(), INT32_MIN);
  EXPECT_EQ(read_result_code(*bounds.as_object(), "max").value(), INT32_MAX);
}

}  // namespace
}  // namespace quorvel::values
