// Metadata preparation inside a capture bracket; see metadata_preparation.h.
#include "sqlite/metadata_preparation.h"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "sqlite/sqlite_authorizer.h"
#include "sqlite/sqlite_hooks.h"
#include "sqlite/utf8_code_points.h"

namespace quorvel::sqlite {
namespace {

using values::StatementPredicate;

// Runs one inspection of an SQL text inside a capture bracket and then settles the trace it left
// in the recipe. The exported functions pick a profile and an answer function and hand both to
// prepare_in_bracket, which records the statement, inspects it and reads the capture's stored
// error and durable-commit flag. From these it drops the recorded statement, completes it as
// NonReplayable or leaves it as recorded. A bracket that was already open stays open for its
// owner. The text helpers build the quoted SQL used in the recorded reasons.
bool is_printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;  // C0, DEL, C1
  // Soft hyphen, Arabic letter mark and Mongolian vowel separator: invisible in most output, so a
  // reason has to show them as escapes.
  if (cp == 0xAD || cp == 0x61C || cp == 0x180E) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F)) {
    return false;  // zero-width and direction formats, line and paragraph separators
  }
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF) return false;
  // The open upper bound covers both supplementary private use planes, 15 and 16.
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;  // private use
  return true;
}

// Encodes one code point as UTF-8. U+00E9 takes the two-byte branch: 0xC0 | 3 gives C3 and 0x80 |
// 0x29 gives A9.
void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The caller compares two of these lists with !=, so a different order or length counts as a
// changed setting, not only a different text.
std::vector<std::string> setting_texts(const SqliteConnection& connection) {
  std::vector<std::string> texts;
  for (SettingChange& change : sqlite_connection_setting_changes(connection)) {
    texts.push_back(std::move(change.text));
  }
  return texts;
}

// The observation is read from the connection at the time of the call, so this must run after the
// inspection whose outcome it records.
base::Result<> complete_non_replayable(SqliteConnection& connection, capture::CaptureBracket& capture,
                                       std::string reason) {
  return capture.complete_checked_statement(
      StatementPredicate{StatementPredicate::NonReplayable{connection.statement().observation, std::move(reason)}});
}

// Every member: the inspection `inspect` inside a bracket, with `bindings`
// recorded.
template <class Answer, class Inspect>
base::Result<Answer> prepare_in_bracket(CaptureProfile profile, SqliteConnection& connection,
                                        CaptureVfsAccess* context, std::string_view sql,
                                        const values::SqlBindings& bindings, Inspect inspect) {
  QV_ASSIGN_OR_RETURN(capture::CaptureBracket* const capture, require_capture(profile, context));
  // The capture belongs to the owner thread: refuse any other before touching it.
  QV_TRY(connection.check_owner());

  capture::CapturedStatement statement{std::string(sql), {}};
  // Encoded before the bracket begins, so bindings that cannot be encoded return their error with
  // no bracket opened and nothing recorded.
  QV_ASSIGN_OR_RETURN(statement.params, values::encode_sql_bindings(bindings));
  // Decides who ends the bracket: one found open belongs to an outer transaction and is never
  // ended here.
  const bool was_active = capture->bracket_active();
  if (!was_active) QV_TRY(capture->begin_transaction_bracket());
  // Taken before the inspection, because it is both recorded with the statement and compared with
  // the settings afterwards.
  const std::vector<std::string> snapshot = setting_texts(connection);
  QV_TRY(capture->record_checked_statement(statement, connection.statement().context_change_reason, snapshot));
  // Drops any error left from earlier work, so that an error taken after the inspection belongs to
  // it.
  context->clear_capture_error();
  connection.hooks().rollback_only_mirror = context->capture_rollback_only();

  base::Result<Answer> answer = inspect(connection, sql);

  // Read before the stored error is taken, so the flag shows the state the inspection left. It
  // counts as a fault only together with a stored error.
  const bool fault_flag = context->capture_fault();
  std::optional<base::RuntimeError> stored_error = context->take_capture_error();
  const bool faulted = stored_error.has_value() && fault_flag;
  const bool durable = capture->durable_commit_seen();

  std::optional<base::RuntimeError> failure;
  // A stored capture error wins over the inspection's own error, and it turns even a successful
  // answer into a failure.
  if (stored_error) {
    failure = *stored_error;
  } else if (!answer) {
    failure = answer.error();
  }

  if (failure) {
    std::string reason = "metadata preparation for " + quote_sql_literal(sql) + " failed: " + failure->message;
    // Taken in a statement of its own, not inside the condition below, where a true faulted would
    // short-circuit the call and leave the change pending.
    const bool context_changed = sqlite_connection_take_context_change(connection);
    if (faulted || context_changed) {
      std::optional<std::string>& stored_reason = connection.statement().context_change_reason;
      // The first reason is kept; a later failure does not overwrite it.
      if (!stored_reason) stored_reason = reason;
    }
    if (!durable) QV_TRY(complete_non_replayable(connection, *capture, std::move(reason)));
    const bool cleanup_failed =
        connection.statement().failure_texts[static_cast<std::size_t>(FailurePhase::Cleanup)].has_value();
    // An ordinary refusal, such as a syntax error, does not doom an enclosing transaction. Only a
    // stored capture error or a failed cleanup makes the bracket rollback-only.
    if (stored_error || cleanup_failed) QV_TRY(capture->mark_rollback_only());
    // Passes false unless a durable commit was seen, unlike the successful path below, which
    // passes true.
    if (!was_active) QV_TRY(capture->end_bracket(durable));
    // The caller gets the original failure, unless one of the bracket steps above failed first and
    // returned its own error.
    return base::fail(std::move(*failure));
  }

  if (durable) {
    // The recorded statement stays: the transaction it belongs to is durable.
    if (!was_active) QV_TRY(capture->end_bracket(true));
    return answer;
  }
  if (was_active) {
    if (setting_texts(connection) != snapshot) {
      QV_TRY(complete_non_replayable(
          connection, *capture, "metadata preparation for " + quote_sql_literal(sql) + " changed a connection setting"));
      return answer;
    }
    QV_TRY(capture->drop_failed_statement(statement));
    return answer;
  }
  // The inspection succeeded, but the statement itself was never meant to run, so its record is
  // removed before the bracket ends. The settings are not compared on this path.
  QV_TRY(capture->drop_failed_statement(statement));
  QV_TRY(capture->end_bracket(true));
  return answer;
}

base::Result<bool> readonly_answer(SqliteConnection& connection, std::string_view sql) {
  return sqlite_connection_statement_readonly(connection, sql);
}

base::Result<StatementInspection> info_answer(SqliteConnection& connection, std::string_view sql) {
  return sqlite_connection_statement_info(connection, sql);
}

base::Result<StatementInspection> metadata_answer(SqliteConnection& connection, std::string_view sql) {
  return sqlite_connection_statement_metadata(connection, sql);
}

// Goes through the general inspection and keeps only the read-only flag; an inspection error is
// passed on unchanged.
base::Result<bool> inspection_answer(SqliteConnection& connection, std::string_view sql) {
  QV_ASSIGN_OR_RETURN(const StatementInspection inspection,
                      sqlite_connection_inspect_statement(connection, sql, false));
  return inspection.readonly;
}

}  // namespace

base::Result<bool> metadata_preparation_readonly_wal(SqliteConnection& connection, CaptureVfsAccess* context,
                                                     std::string_view sql, const values::SqlBindings& bindings) {
  return prepare_in_bracket<bool>(CaptureProfile::Wal, connection, context, sql, bindings, readonly_answer);
}

base::Result<bool> metadata_preparation_readonly_rollback(SqliteConnection& connection,
                                                          CaptureVfsAccess* context, std::string_view sql,
                                                          const values::SqlBindings& bindings) {
  return prepare_in_bracket<bool>(CaptureProfile::Rollback, connection, context, sql, bindings, readonly_answer);
}

base::Result<StatementInspection> metadata_preparation_info_wal(SqliteConnection& connection,
                                                                CaptureVfsAccess* context, std::string_view sql) {
  return prepare_in_bracket<StatementInspection>(CaptureProfile::Wal, connection, context, sql,
                                                 values::SqlBindings::positional(), info_answer);
}

base::Result<StatementInspection> metadata_preparation_info_rollback(SqliteConnection& connection,
                                                                     CaptureVfsAccess* context,
                                                                     std::string_view sql) {
  return prepare_in_bracket<StatementInspection>(CaptureProfile::Rollback, connection, context, sql,
                                                 values::SqlBindings::positional(), info_answer);
}

base::Result<StatementInspection> metadata_preparation_metadata_wal(SqliteConnection& connection,
                                                                    CaptureVfsAccess* context,
                                                                    std::string_view sql) {
  return prepare_in_bracket<StatementInspection>(CaptureProfile::Wal, connection, context, sql,
                                                 values::SqlBindings::positional(), metadata_answer);
}

base::Result<StatementInspection> metadata_preparation_metadata_rollback(SqliteConnection& connection,
                                                                         CaptureVfsAccess* context,
                                                                         std::string_view sql) {
  return prepare_in_bracket<StatementInspection>(CaptureProfile::Rollback, connection, context, sql,
                                                 values::SqlBindings::positional(), metadata_answer);
}

// Differs from the read-only pair above only in the inspection it runs, inspection_answer instead
// of readonly_answer; bracket handling and recording are the same.
base::Result<bool> wal_inspect_statement_in_bracket(SqliteConnection& connection, CaptureVfsAccess* context,
                                                    std::string_view sql, const values::SqlBindings& bindings) {
  return prepare_in_bracket<bool>(CaptureProfile::Wal, connection, context, sql, bindings, inspection_answer);
}

base::Result<bool> rollback_inspect_statement_in_bracket(SqliteConnection& connection,
                                                         CaptureVfsAccess* context, std::string_view sql,
                                                         const values::SqlBindings& bindings) {
  return prepare_in_bracket<bool>(CaptureProfile::Rollback, connection, context, sql, bindings,
                                  inspection_answer);
}

std::string quote_sql_literal(std::string_view sql) {
  const base::ByteView bytes = base::as_bytes(sql);
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t length = base::utf8_sequence_length(bytes, pos);
    // Length 0 means no valid sequence starts here. One replacement character is written and a
    // single byte skipped, so the loop always advances: the bytes 61 FF 62 become a, U+FFFD, b.
    const char32_t cp = length == 0 ? char32_t{0xFFFD} : decode_code_point(bytes, pos, length);
    pos += length == 0 ? 1 : length;
    switch (cp) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (is_printable(cp)) {
      append_code_point(out, cp);
    } else {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
      out += buffer;
    }
  }
  out += '"';
  return out;
}

}  // namespace quorvel::sqlite
