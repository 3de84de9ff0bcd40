// The SQLite authorizer of an owned connection; see sqlite_authorizer.h.
#include "sqlite/sqlite_authorizer.h"

#include <algorithm>
#include <array>
#include <exception>

#include "sqlite/sqlite_connection.h"
#include "sqlite/sqlite_errors.h"
#include "sqlite3.h"
#include "values/recipe.h"

namespace quorvel::sqlite {
namespace {

// Decides, for each action SQLite reports while it prepares a statement, whether to allow it, and
// records what the caller needs afterwards in one shared state object. The trampoline first
// updates the cache flags, then `authorize` applies the library's own refusals, asks the
// application's callable, and notes replayable settings or the reason replay is impossible. Flags
// and pending entries only accumulate during a preparation, so the caller resets them between
// statements. Around each run, `authorizer_begin_statement` must come before
// `authorizer_take_context_change`, because the second compares against the TEMP state sampled by
// the first.
constexpr int kAllow = 0;  // SQLITE_OK
constexpr int kDeny = 1;   // SQLITE_DENY

// Pragmas the library sets itself and never lets a statement touch.
constexpr std::array<std::string_view, 7> kLibraryOwnedPragmas = {
    "page_size",     "mmap_size",      "synchronous",       "journal_mode",
    "locking_mode",  "wal_checkpoint", "wal_autocheckpoint",
};

// Pragmas that neither change what replay must reproduce nor need recording.
constexpr std::array<std::string_view, 27> kReplayNeutralPragmas = {
    "optimize",          "fullfsync",          "index_info",
    "index_list",        "table_info",         "table_list",
    "cache_spill",       "index_xinfo",        "quick_check",
    "table_xinfo",       "busy_timeout",       "user_version",
    "secure_delete",     "application_id",     "schema_version",
    "hard_heap_limit",   "integrity_check",    "soft_heap_limit",
    "foreign_key_list",  "read_uncommitted",   "foreign_key_check",
    "defer_foreign_keys", "incremental_vacuum", "journal_size_limit",
    "checkpoint_fullfsync", "data_store_directory", "temp_store_directory",
};

// Pragmas that, given a value, still never write the main database.
constexpr std::array<std::string_view, 21> kNonWritingWithValuePragmas = {
    "cache_size",        "index_info",        "index_list",       "query_only",
    "table_info",        "table_list",        "temp_store",       "index_xinfo",
    "quick_check",       "table_xinfo",       "busy_timeout",     "foreign_keys",
    "trusted_schema",    "cell_size_check",   "integrity_check",  "foreign_key_list",
    "foreign_key_check", "defer_foreign_keys", "recursive_triggers", "case_sensitive_like",
    "ignore_check_constraints",
};

// The comparison is exact and the lists are lower case, so callers must pass a name already folded
// by `ascii_lower`.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Folds only the bytes A to Z, independent of locale; bytes of multi-byte UTF-8 characters pass
// through unchanged. `Cache_Size` becomes `cache_size`.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_temp_object_action(int action) {
  switch (action) {
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
      return true;
    default:
      return false;
  }
}

// An action on the TEMP schema that replay cannot reproduce.
bool is_temp_schema_change(int action, std::string_view name, std::string_view schema) {
  if (is_temp_object_action(action)) return true;
  // For ALTER TABLE, SQLite passes the database name as the first detail, so here `name` holds a
  // schema rather than a table.
  if (action == SQLITE_ALTER_TABLE && name == "temp") return true;
  return schema == "temp" && (action == SQLITE_ALTER_TABLE || action == SQLITE_CREATE_VTABLE ||
                              action == SQLITE_DROP_VTABLE);
}

bool in_open_transaction(const SqliteAuthorizerState& state) {
  // SQLite turns autocommit off while a transaction is open, so 0 means one is in progress.
  // Without a handle the answer is false.
  return state.handle != nullptr && sqlite3_get_autocommit(state.handle) == 0;
}

int refuse(SqliteAuthorizerState& state, base::ErrorKind kind, std::string message) {
  // SQLite itself reports only a generic authorization failure; the kind and message kept here let
  // the caller return the precise error. A later refusal overwrites an earlier one.
  state.refusal = base::make_error(kind, std::move(message));
  return kDeny;
}

// Records whether the action keeps the statement cacheable and whether it may
// change the schema (or anything else compiled into cached statements).
void note_cacheability(SqliteAuthorizerState& state, int action) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      // The two flags are independent and neither is reset here, so a single uncacheable action
      // outweighs any number of cacheable ones, in whatever order they arrive.
      state.statement_cacheable = true;
      return;
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      state.statement_uncacheable = true;
      return;
    default:
      state.statement_uncacheable = true;
      state.schema_may_change = true;
      return;
  }
}

int authorize(SqliteAuthorizerState& state, int action, const char* first_detail,
              const char* second_detail, const char* schema, const char* trigger);

}  // namespace

int authorizer_trampoline(void* user_data, int action, const char* first_detail,
                          const char* second_detail, const char* schema, const char* trigger) {
  if (user_data == nullptr) return kDeny;
  auto& state = *static_cast<SqliteAuthorizerState*>(user_data);
  // This test comes before everything else so that a trapped re-preparation alters no cache flag,
  // write target or pending setting, and leaves `refusal` unset.
  if (state.reprepare_guard) {
    state.reprepare_trapped = true;
    return kDeny;
  }
  note_cacheability(state, action);
  const int answer = authorize(state, action, first_detail, second_detail, schema, trigger);
  // Needed because `note_cacheability` ran before the verdict: a denied INSERT has already set
  // `statement_cacheable`, and this keeps the statement out of the cache. An ignore answer counts
  // too, since it changes what SQLite compiles.
  if (answer != kAllow) state.statement_uncacheable = true;
  return answer;
}

bool authorizer_writes_main_database(std::int32_t action, std::string_view schema,
                                     std::string_view name, std::size_t value_length) {
  switch (action) {
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_DELETE:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_ALTER_TABLE:
    case SQLITE_REINDEX:
    case SQLITE_ANALYZE:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
      if (schema == "main") return true;
      break;
    default:
      break;
  }
  if (action == SQLITE_PRAGMA) {
    // These two count as writes even without a value, so they are tested before the value length.
    if (name == "optimize" || name == "incremental_vacuum") return true;
    if (value_length != 0) return !contains(kNonWritingWithValuePragmas, name);
    return false;
  }
  return false;
}

namespace {

int authorize(SqliteAuthorizerState& state, int action, const char* first_detail,
              const char* second_detail, const char* schema, const char* trigger) {
  if (state.probe) {
    if (action == SQLITE_PRAGMA && !state.probe_record) {
      state.probe_record =
          ProbeRecord{first_detail == nullptr ? std::string() : std::string(first_detail),
                      second_detail != nullptr};
    }
    return kDeny;
  }

  AuthorizerRequest request{action, sqlite_text_lossy(first_detail), sqlite_text_lossy(second_detail),
                            sqlite_text_lossy(schema), sqlite_text_lossy(trigger)};
  // Recorded before any verdict and with the names as SQLite gave them, not lower-cased. Later
  // writes, such as those of triggers, leave the first target in place.
  if (!state.first_write_target &&
      (action == SQLITE_DELETE || action == SQLITE_INSERT || action == SQLITE_UPDATE)) {
    state.first_write_target = WriteTarget{request.schema, request.first_detail, action};
  }

  const std::string name = ascii_lower(request.first_detail);
  const std::string sch = ascii_lower(request.schema);
  // The request turns an absent detail into an empty string, so presence is taken from the raw
  // pointer. The length is also measured on the raw bytes, because replacing invalid UTF-8 can
  // change it.
  const bool second_present = second_detail != nullptr;
  const std::size_t value_length = second_present ? std::string_view(second_detail).size() : 0;

  // The TEMP conditions repeat those of `is_temp_schema_change`; a change to one must be made in
  // the other. The flag is set before the refusals below, so a refused ATTACH sets it as well.
  if (is_temp_object_action(action) || action == SQLITE_ATTACH || action == SQLITE_DETACH ||
      (action == SQLITE_PRAGMA && !contains(kReplayNeutralPragmas, name)) ||
      (action == SQLITE_ALTER_TABLE && name == "temp") ||
      (sch == "temp" && (action == SQLITE_ALTER_TABLE || action == SQLITE_CREATE_VTABLE ||
                         action == SQLITE_DROP_VTABLE))) {
    state.context_changed = true;
  }

  if (action == SQLITE_PRAGMA && contains(kLibraryOwnedPragmas, name)) {
    return refuse(state, base::ErrorKind::ContractViolation,
                  "library-owned PRAGMA " + name + " cannot be invoked");
  }
  if (action == SQLITE_ATTACH) {
    return refuse(state, base::ErrorKind::ContractViolation,
                  "ATTACH is outside the single-main-database profile");
  }
  if (action == SQLITE_DETACH) {
    return refuse(state, base::ErrorKind::ContractViolation,
                  "DETACH is outside the single-main-database profile");
  }
  const bool writes_main = authorizer_writes_main_database(action, sch, name, value_length);
  // Tested ahead of the initializer rule, so when both modes are on the error is
  // `ReadOnlyRevision`.
  if (state.exact_revision && writes_main) {
    return refuse(state, base::ErrorKind::ReadOnlyRevision,
                  "exact-revision session cannot write the main database");
  }
  if (state.initializer && writes_main) {
    return refuse(state, base::ErrorKind::ContractViolation,
                  "connection initializer cannot mutate the main database");
  }

  // Asked only after the library's own refusals, so the application can narrow what is allowed but
  // never widen it.
  if (state.application_authorizer) {
    int answer = kAllow;
    // An exception must not unwind through SQLite's C frames, so it becomes a refusal here.
    try {
      answer = state.application_authorizer(request);
    } catch (...) {
      return refuse(state, base::ErrorKind::InternalFailure,
                    "application SQLite authorizer panicked");
    }
    if (answer != kAllow) return answer;
  }

  if (action == SQLITE_PRAGMA) {
    if (!second_present) return kAllow;
    if (contains(kReplayNeutralPragmas, name)) return kAllow;
    // SQLite ignores a `foreign_keys` change inside a transaction, so recording it would make
    // replay apply a setting that never took effect.
    if (name == "foreign_keys" && in_open_transaction(state)) return kAllow;
    if (auto text = values::canonical_context_pragma(sch, name, second_detail)) {
      state.pending_setting_changes.push_back(SettingChange{sch + "." + name, std::move(*text)});
    } else if (!state.initializer && !state.pending_context_change_reason) {
      state.pending_context_change_reason =
          "PRAGMA " + name + " changed connection context that replay cannot reproduce";
    }
    return kAllow;
  }
  if (!state.initializer && is_temp_schema_change(action, name, sch) &&
      !state.pending_context_change_reason) {
    state.pending_context_change_reason =
        "a TEMP schema change made connection context that replay cannot reproduce";
  }
  return kAllow;
}

}  // namespace

void authorizer_begin_statement(SqliteAuthorizerState& state) {
  state.context_changed = false;
  // `sqlite3_db_readonly` returns -1 for a database that is not open, so a result of 0 or more
  // means TEMP exists.
  state.temp_open_before =
      state.handle != nullptr && sqlite3_db_readonly(state.handle, "temp") >= 0;
}

bool authorizer_take_context_change(SqliteAuthorizerState& state) {
  bool answer = state.context_changed;
  // Catches a statement that opened TEMP without setting the flag: closed before and open now
  // gives true. If TEMP was already open, the flag alone decides.
  if (!state.temp_open_before && !answer) {
    answer = state.handle != nullptr && sqlite3_db_readonly(state.handle, "temp") >= 0;
  }
  state.context_changed = false;
  return answer;
}

base::Result<> sqlite_connection_set_application_authorizer(SqliteConnection& connection,
                                                           ApplicationAuthorizer authorizer) {
  // On a failed check the passed callable is released here, on the owner's call.
  QV_TRY(connection.check_owner_and_open());
  // The trampoline reads this field from the state on every action, so the new callable applies
  // from the next preparation without registering again with SQLite.
  connection.authorizer().application_authorizer = std::move(authorizer);
  // Cached statements carry the verdict of the authorizer that prepared them.
  connection.statement_cache().clear();
  return {};
}

bool sqlite_connection_take_context_change(SqliteConnection& connection) {
  return authorizer_take_context_change(connection.authorizer());
}

}  // namespace quorvel::sqlite
