#include "analytics/query_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::analytics {
namespace {

struct AdmissionCase {
  std::string sql;
  bool admitted;
};

TEST(AdmissionTest, ReadsTheExplainTextLikeDuckDb) {
  const std::vector<AdmissionCase> cases = {
      AdmissionCase{"EXPLAIN SELECT 1", true},
      AdmissionCase{"explain select 1", true},
      AdmissionCase{"EXPLAIN ANALYZE SELECT 1", false},
      AdmissionCase{"eXpLaIn AnAlYzE SELECT 1", false},
      AdmissionCase{"EXPLAIN ANALYSE SELECT 1", false},
      AdmissionCase{"EXPLAIN (ANALYZE) SELECT 1", false},
      AdmissionCase{"EXPLAIN (FORMAT JSON, ANALYZE true) SELECT 1", false},
      AdmissionCase{"EXPLAIN (FORMAT JSON) SELECT 1", true},
      AdmissionCase{"EXPLAIN (FORMAT 'analyze') SELECT 1", true},
      AdmissionCase{"EXPLAIN (FORMAT \"analyze\") SELECT 1", true},
      AdmissionCase{"EXPLAIN (FORMAT 'it''s analyze') SELECT 1", true},
      AdmissionCase{"/* c */;; EXPLAIN ANALYZE SELECT 1", false},
      AdmissionCase{"-- note\nEXPLAIN/**/ANALYZE SELECT 1", false},
      AdmissionCase{"EXPLAIN -- x\n (ANALYZE) SELECT 1", false},
      AdmissionCase{"\u00a0\u3000EXPLAIN\u2003ANALYZE SELECT 1", false},
      // A line comment ends at a carriage return too, as in DuckDB's scanner.
      AdmissionCase{"-- note\rEXPLAIN ANALYZE SELECT 1", false},
      AdmissionCase{"-- note\rEXPLAIN SELECT 1", true},
      // Block comments nest: the EXPLAIN follows the outer comment's end.
      AdmissionCase{"/* a /* b */ c */ EXPLAIN ANALYZE SELECT 1", false},
      AdmissionCase{"/* a /* b */ c */ EXPLAIN SELECT 1", true},
      AdmissionCase{"EXPLAIN (/* x /* y */ analyze */ FORMAT JSON) SELECT 1", true},
      AdmissionCase{"EXPLAIN (/* x /* y */ z */ ANALYZE) SELECT 1", false},
      // Text that does not begin with the word explain is not trusted.
      AdmissionCase{"(EXPLAIN SELECT 1)", false},
      AdmissionCase{"", false},
      // E'' strings take backslash escapes; plain strings do not.
      AdmissionCase{"EXPLAIN (FORMAT E'a\\' analyze') SELECT 1", true},
      AdmissionCase{"EXPLAIN (FORMAT e'a\\'', ANALYZE) SELECT 1", false},
      AdmissionCase{"EXPLAIN (FORMAT 'a\\', ANALYZE) SELECT 1", false},
      AdmissionCase{"EXPLAIN (FORMAT E'unterminated\\') SELECT 1", false},
      // Dollar quotes, tagged or not; "$n" is a plain token; a lone "$" refuses.
      AdmissionCase{"EXPLAIN (FORMAT $$analyze$$) SELECT 1", true},
      AdmissionCase{"EXPLAIN (FORMAT $t$ x $$ analyze $t$) SELECT 1", true},
      AdmissionCase{"EXPLAIN (FORMAT $t$ analyze $u$) SELECT 1", false},
      AdmissionCase{"EXPLAIN (FORMAT $1, COSTS $2) SELECT 1", true},
      AdmissionCase{"EXPLAIN (FORMAT $ ) SELECT 1", false},
      AdmissionCase{"EXPLAIN (FORMAT a$b) SELECT 1", true},
      // Nesting, single-character tokens and everything else.
      AdmissionCase{"EXPLAIN (X (1, (2)), Y -1.5) SELECT 1", true},
      AdmissionCase{"EXPLAIN (X (ANALYZE)) SELECT 1", false},
      AdmissionCase{"EXPLAIN (FORMAT = JSON) SELECT 1", false},
      AdmissionCase{"EXPLAIN (FORMAT JSON", false},
      AdmissionCase{"EXPLAIN (FORMAT 'json", false},
      AdmissionCase{"EXPLAIN (FORMAT \"json) SELECT 1", false},
  };
  for (const AdmissionCase& c : cases) {
    EXPECT_EQ(admit_read_only_statement(kDuckDbStatementExplain, c.sql), c.admitted) << c.sql;
  }
}

TEST(AdmissionTest, SelectIsAdmittedAndOtherTypesAreRefused) {
  EXPECT_TRUE(admit_read_only_statement(kDuckDbStatementSelect, "SELECT 1"));
  // The statement type decides, not the text.
  EXPECT_TRUE(admit_read_only_statement(kDuckDbStatementSelect, "EXPLAIN ANALYZE SELECT 1"));
  for (const std::int32_t type : {0, 2, 3, 5, 7, 10, 11, 12, 19, 20, 25}) {
    EXPECT_FALSE(admit_read_only_statement(type, "SELECT 1")) << type;
  }
}

}  // namespace
}  // namespace quorvel::analytics
