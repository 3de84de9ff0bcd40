// Byte layouts (canonical JSON: keys in ascending byte order, no whitespace):
//
//   observation     {"extended":<i32>,"in_transaction":0|1,"phase":"prepare"|"bind"|"step",
//                    "primary":<i32>,"readonly":null|0|1,"step_entered":0|1}
//   observed        {"observation":<observation>,"tag":"observed"}
//   non_replayable  {"observation":<observation>,"reason":"<text>","tag":"non_replayable"}
//   physical commit {"tag":"physical_commit"}
#include "values/predicate_records.h"

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "values/field_readers.h"

namespace quorvel::values {
namespace {

constexpr std::string_view kTagObserved = "observed";
constexpr std::string_view kTagNonReplayable = "non_replayable";
constexpr std::string_view kTagPhysicalCommit = "physical_commit";

// These lists are the exact key sets the reader demands. A field that a writer gains must be added
// here too, or decoding refuses the records it writes.
constexpr std::array<std::string_view, 6> kObservationKeys = {
    "extended", "in_transaction", "phase", "primary", "readonly", "step_entered"};
constexpr std::array<std::string_view, 2> kObservedKeys = {"observation", "tag"};
constexpr std::array<std::string_view, 3> kNonReplayableKeys = {"observation", "reason", "tag"};

WireValue flag_to_wire(bool flag) { return WireValue(std::int64_t{flag ? 1 : 0}); }

// A writer for both variants that carry an observation. It checks nothing, so codes that disagree
// with each other are written as they stand and are refused only on decoding.
WireValue observation_to_wire(const ExecutionObservation& observation) {
  WireValue::Object object;
  object.emplace("extended", WireValue(observation.extended));
  object.emplace("in_transaction", flag_to_wire(observation.in_transaction));
  object.emplace("phase", WireValue(execution_phase_text(observation.phase)));
  object.emplace("primary", WireValue(observation.primary));
  // An absent readonly becomes an explicit null instead of a missing key, because the reader
  // requires all six keys to be present.
  object.emplace("readonly",
                 observation.readonly ? flag_to_wire(*observation.readonly) : WireValue());
  object.emplace("step_entered", flag_to_wire(observation.step_entered));
  return WireValue(std::move(object));
}

// Takes the enclosing predicate object, not the observation itself, and looks up "observation" in
// it. Only the form of each field is judged here; whether the fields fit together is left to
// checked_outcome_is_replayable, which the caller runs on the finished predicate.
WireResult<ExecutionObservation> read_observation(const WireValue::Object& predicate) {
  QV_ASSIGN_OR_RETURN(const WireValue* value, take_wire_field(predicate, "observation"));
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                      expect_wire_object(*value, kObservationKeys, "execution observation"));

  ExecutionObservation observation;
  QV_ASSIGN_OR_RETURN(const WireValue* phase_value, take_wire_field(*object, "phase"));
  QV_ASSIGN_OR_RETURN(std::string phase_text, read_wire_string(*phase_value, "execution phase"));
  // The phase must be a text that execution_phase_from_text knows; an unknown one ends the read
  // instead of falling back to some default phase.
  std::optional<ExecutionPhase> phase = execution_phase_from_text(phase_text);
  if (!phase) return wire_fail(invalid_record_error("unknown execution phase"));
  observation.phase = *phase;

  QV_ASSIGN_OR_RETURN(observation.primary, read_result_code(*object, "primary"));
  QV_ASSIGN_OR_RETURN(observation.extended, read_result_code(*object, "extended"));
  QV_ASSIGN_OR_RETURN(observation.step_entered, read_state_flag(*object, "step_entered"));
  QV_ASSIGN_OR_RETURN(observation.in_transaction, read_state_flag(*object, "in_transaction"));

  QV_ASSIGN_OR_RETURN(const WireValue* readonly, take_wire_field(*object, "readonly"));
  // Three states are kept apart: null reads as no value, 0 as false and 1 as true. Any other
  // integer, such as 2, and any other type is refused.
  if (readonly->is_null()) {
    observation.readonly = std::nullopt;
  } else {
    const std::int64_t* number = readonly->as_integer();
    if (number == nullptr || (*number != 0 && *number != 1)) {
      return wire_fail(invalid_record_error("readonly must be null or boolean"));
    }
    observation.readonly = *number == 1;
  }
  return observation;
}

}  // namespace

// Picks the layout by the variant held. Validity is not tested: an observed outcome with primary
// code 5 is encoded here without complaint, yet decode_statement_predicate refuses it.
WireValue encode_statement_predicate(const StatementPredicate& predicate) {
  WireValue::Object object;
  if (const auto* observed = std::get_if<StatementPredicate::Observed>(&predicate.value)) {
    object.emplace("observation", observation_to_wire(observed->observation));
    object.emplace("tag", WireValue(kTagObserved));
  } else if (const auto* refused =
                 std::get_if<StatementPredicate::NonReplayable>(&predicate.value)) {
    object.emplace("observation", observation_to_wire(refused->observation));
    object.emplace("reason", WireValue(refused->reason));
    object.emplace("tag", WireValue(kTagNonReplayable));
  } else {
    object.emplace("tag", WireValue(kTagPhysicalCommit));
  }
  return WireValue(std::move(object));
}

// Works in three stages: the tag selects the variant and its key set, then the fields are read,
// and last the whole predicate is put to the validity rule. The first stage that fails decides the
// error.
WireResult<StatementPredicate> decode_statement_predicate(const WireValue& value) {
  const WireValue::Object* object = value.as_object();
  if (object == nullptr) return wire_fail(invalid_record_error("predicate must be an object"));
  // The tag is read before the key set is checked, since only the tag tells which key set applies.
  // An object without a tag therefore fails here, whatever else it holds.
  QV_ASSIGN_OR_RETURN(const WireValue* tag_value, take_wire_field(*object, "tag"));
  QV_ASSIGN_OR_RETURN(std::string tag, read_wire_string(*tag_value, "predicate tag"));

  bool non_replayable = false;
  if (tag == kTagPhysicalCommit) {
    QV_TRY(expect_wire_object(value, {"tag"}, "physical commit"));
    // A physical commit has no observation to read, and the validity rule accepts it
    // unconditionally, so returning early skips no check.
    return StatementPredicate{StatementPredicate::PhysicalCommit{}};
  } else if (tag == kTagObserved) {
    QV_TRY(expect_wire_object(value, kObservedKeys, "statement predicate"));
  } else if (tag == kTagNonReplayable) {
    non_replayable = true;
    QV_TRY(expect_wire_object(value, kNonReplayableKeys, "statement predicate"));
  } else {
    return wire_fail(invalid_record_error("unknown statement predicate"));
  }

  // Both remaining variants carry an observation, so it is read once for the two. A bad
  // observation is reported before a bad reason.
  QV_ASSIGN_OR_RETURN(ExecutionObservation observation, read_observation(*object));
  StatementPredicate predicate;
  if (non_replayable) {
    QV_ASSIGN_OR_RETURN(const WireValue* reason_value, take_wire_field(*object, "reason"));
    QV_ASSIGN_OR_RETURN(std::string reason, read_wire_string(*reason_value, "refusal reason"));
    predicate.value = StatementPredicate::NonReplayable{observation, std::move(reason)};
  } else {
    predicate.value = StatementPredicate::Observed{observation};
  }
  // Catches records whose fields are each well formed but do not fit together, for example an
  // observed outcome in phase "prepare", or a non_replayable one with an empty reason.
  if (!checked_outcome_is_replayable(predicate)) {
    return wire_fail(invalid_record_error("invalid execution predicate"));
  }
  return predicate;
}

// Negative codes inside the 32-bit range pass here; the validity rule refuses them later when they
// belong to a predicate.
WireResult<std::int32_t> read_result_code(const WireValue::Object& object, std::string_view key) {
  QV_ASSIGN_OR_RETURN(const WireValue* value, take_wire_field(object, key));
  const std::int64_t* number = value->as_integer();
  if (number == nullptr) return wire_fail(invalid_record_error("error code must be an integer"));
  // The range is tested on the 64-bit number, before the cast. 2147483648 is refused here, while
  // casting it first would turn it into a negative code.
  if (*number < std::numeric_limits<std::int32_t>::min() ||
      *number > std::numeric_limits<std::int32_t>::max()) {
    return wire_fail(invalid_record_error("error code out of range"));
  }
  return static_cast<std::int32_t>(*number);
}

WireResult<bool> read_state_flag(const WireValue::Object& object, std::string_view key) {
  QV_ASSIGN_OR_RETURN(const WireValue* value, take_wire_field(object, key));
  const std::int64_t* number = value->as_integer();
  // The null test must come first, as a value that is not an integer gives no number to
  // dereference. An integer such as 2 is refused, not taken as true.
  if (number == nullptr || (*number != 0 && *number != 1)) {
    return wire_fail(invalid_record_error("execution state must be boolean"));
  }
  return *number == 1;
}

}  // namespace quorvel::values
