// Byte layouts written here (canonical JSON, keys in ascending byte order):
//
//   statement          {"params":"<base64>","sql":"<text>"}
//   checked statement  {"outcome":<predicate>,"params":"<base64>","sql":"<text>"}
//   plain recipe       {"statements":[<statement>,...],"transaction_id":"<text>"}
//   checked recipe     {"context":"<text>"|null,"format":2,"settings":["<pragma>",...],
//                       "statements":[<checked statement>,...],"transaction_id":"<text>"}
//                      "settings" only when there is at least one setting
//   observation        {"extended":<i32>,"in_transaction":0|1,"phase":"<phase>",
//                       "primary":<i32>,"readonly":null|0|1,"step_entered":0|1}
//   observed           {"observation":<observation>,"tag":"observed"}
//   non_replayable     {"observation":<observation>,"reason":"<text>","tag":"non_replayable"}
//   physical commit    {"tag":"physical_commit"}
#include "values/recipe_json_writer.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "values/base64.h"
#include "values/canonical_json.h"
#include "values/recipe_records.h"

namespace quorvel::values {
namespace {

// Appends text that needs no escaping: the fixed punctuation and keys below.
void raw(std::string_view text, base::Bytes& out) { out.insert(out.end(), text.begin(), text.end()); }

void write_flag(bool flag, base::Bytes& out) { out.push_back(flag ? '1' : '0'); }

void write_observation(const ExecutionObservation& o, base::Bytes& out) {
  raw("{\"extended\":", out);
  canonical_json_write_integer(o.extended, out);
  raw(",\"in_transaction\":", out);
  write_flag(o.in_transaction, out);
  raw(",\"phase\":", out);
  canonical_json_write_string(execution_phase_text(o.phase), out);
  raw(",\"primary\":", out);
  canonical_json_write_integer(o.primary, out);
  raw(",\"readonly\":", out);
  if (o.readonly) {
    write_flag(*o.readonly, out);
  } else {
    raw("null", out);
  }
  raw(",\"step_entered\":", out);
  write_flag(o.step_entered, out);
  out.push_back('}');
}

}  // namespace

void write_statement_predicate_json(const StatementPredicate& predicate, base::Bytes& out) {
  if (const auto* observed = std::get_if<StatementPredicate::Observed>(&predicate.value)) {
    raw("{\"observation\":", out);
    write_observation(observed->observation, out);
    raw(",\"tag\":\"observed\"}", out);
  } else if (const auto* refused =
                 std::get_if<StatementPredicate::NonReplayable>(&predicate.value)) {
    raw("{\"observation\":", out);
    write_observation(refused->observation, out);
    raw(",\"reason\":", out);
    canonical_json_write_string(refused->reason, out);
    raw(",\"tag\":\"non_replayable\"}", out);
  } else {
    raw("{\"tag\":\"physical_commit\"}", out);
  }
}

void write_statement_json(const RecipeStatement& statement, const StatementPredicate* outcome,
                          base::Bytes& out) {
  out.push_back('{');
  if (outcome != nullptr) {
    raw("\"outcome\":", out);
    write_statement_predicate_json(*outcome, out);
    out.push_back(',');
  }
  // The base64 alphabet and "=" need no escaping: the text goes in as it is.
  raw("\"params\":\"", out);
  statement.params.append_base64(out);
  raw("\",\"sql\":", out);
  canonical_json_write_string(statement.sql, out);
  out.push_back('}');
}

void write_recipe_json(const Recipe& recipe, base::Bytes& out) {
  const auto& statements = recipe.statements();
  const auto& outcomes = recipe.outcomes();
  out.push_back('{');
  if (outcomes) {
    raw("\"context\":", out);
    if (recipe.context()) {
      canonical_json_write_string(*recipe.context(), out);
    } else {
      raw("null", out);
    }
    raw(",\"format\":", out);
    canonical_json_write_integer(kCheckedRecipeFormat, out);
    if (!recipe.settings().empty()) {
      raw(",\"settings\":[", out);
      bool first = true;
      for (const std::string& setting : recipe.settings()) {
        if (!first) out.push_back(',');
        first = false;
        canonical_json_write_string(setting, out);
      }
      out.push_back(']');
    }
    out.push_back(',');
  }
  raw("\"statements\":[", out);
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (i != 0) out.push_back(',');
    const StatementPredicate* outcome = nullptr;
    if (outcomes) {
      // A checked Recipe holds one outcome per statement by construction; anything
      // else is memory corruption, not an input error.
      if (i >= outcomes->size()) std::abort();
      outcome = &(*outcomes)[i];
    }
    write_statement_json(statements[i], outcome, out);
  }
  raw("],\"transaction_id\":", out);
  canonical_json_write_string(recipe.transaction_id(), out);
  out.push_back('}');
}

std::size_t recipe_json_size_hint(const Recipe& recipe) {
  // Fixed text per statement (keys, punctuation, a predicate object) plus the
  // variable parts; escapes may make the real text a little longer.
  constexpr std::size_t kPerStatement = 200;
  std::size_t size = 128 + recipe.transaction_id().size();
  if (recipe.context()) size += recipe.context()->size();
  for (const std::string& setting : recipe.settings()) size += setting.size() + 3;
  for (const RecipeStatement& statement : recipe.statements()) {
    size += kPerStatement + statement.sql.size() + (statement.params.size() + 2) / 3 * 4;
  }
  return size;
}

}  // namespace quorvel::values
