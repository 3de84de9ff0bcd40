// Commit, rollback, update and pre-update hooks of an owned connection; see
// sqlite_hooks.h. No exception may cross back into SQLite: application hooks are
// called inside try blocks and their failures are stored instead.
#include "sqlite/sqlite_hooks.h"

#include <exception>

#include "sqlite/sqlite_connection.h"

namespace quorvel::sqlite {

namespace {

void set_signal(const SharedSignal& signal, bool value) {
  if (signal) signal->exchange(value);
}

}  // namespace

SharedSignal make_shared_signal() { return std::make_shared<std::atomic<bool>>(false); }

int commit_hook_trampoline(void* user_data) {
  if (user_data == nullptr) return 1;
  auto& state = *static_cast<SqliteHookState*>(user_data);
  set_signal(state.commit_signal, false);
  if (state.replay_prefix) {
    state.replay_commit_guard = true;
    set_signal(state.rollback_signal, true);
    return 1;
  }
  // Refusals are decided before the application is asked, so it never sees a
  // commit that would be refused anyway.
  if (state.rollback_only_mirror || state.stored_hook_error.has_value()) {
    set_signal(state.rollback_signal, true);
    return 1;
  }
  set_signal(state.rollback_signal, false);
  if (!state.application_commit_hook) {
    set_signal(state.commit_signal, true);
    return 0;
  }
  bool refuse = true;
  try {
    refuse = state.application_commit_hook();
  } catch (...) {
    state.stored_hook_error =
        base::make_error(base::ErrorKind::InternalFailure, "application SQLite commit hook panicked");
    set_signal(state.rollback_signal, true);
    return 1;
  }
  if (refuse) {
    set_signal(state.rollback_signal, true);
    return 1;
  }
  set_signal(state.commit_signal, true);
  return 0;
}

void rollback_hook_trampoline(void* user_data) {
  if (user_data == nullptr) return;
  auto& state = *static_cast<SqliteHookState*>(user_data);
  set_signal(state.rollback_signal, true);
  set_signal(state.commit_signal, false);
  if (!state.application_rollback_hook) return;
  try {
    state.application_rollback_hook();
  } catch (...) {
    // A commit hook failure stored earlier in the statement stays the reported one.
    if (!state.stored_hook_error.has_value()) {
      state.stored_hook_error =
          base::make_error(base::ErrorKind::InternalFailure, "application SQLite rollback hook panicked");
    }
  }
}

void clear_stored_hook_error(SqliteHookState& state) { state.stored_hook_error.reset(); }

void reset_statement_signals(SqliteHookState& state) {
  state.replay_commit_guard = false;
  set_signal(state.commit_signal, false);
  set_signal(state.rollback_signal, false);
}

std::optional<base::RuntimeError> take_stored_hook_error(SqliteHookState& state) {
  std::optional<base::RuntimeError> taken = std::move(state.stored_hook_error);
  state.stored_hook_error.reset();
  return taken;
}

base::Result<> sqlite_connection_set_application_commit_hook(SqliteConnection& connection,
                                                             ApplicationCommitHook hook) {
  // On a failed check `hook` is released when this function returns.
  QV_TRY(connection.check_owner_and_open());
  SqliteHookState& state = connection.hooks();
  state.application_commit_hook = std::move(hook);
  clear_stored_hook_error(state);
  return {};
}

base::Result<> sqlite_connection_set_application_rollback_hook(SqliteConnection& connection,
                                                               ApplicationRollbackHook hook) {
  QV_TRY(connection.check_owner_and_open());
  SqliteHookState& state = connection.hooks();
  state.application_rollback_hook = std::move(hook);
  clear_stored_hook_error(state);
  return {};
}

void insert_probe_preupdate_hook(void* user_data, sqlite3* handle, int operation, const char* /*schema_name*/,
                                 const char* /*table_name*/, sqlite3_int64 /*old_rowid*/,
                                 sqlite3_int64 /*new_rowid*/) {
  if (user_data == nullptr) return;
  auto& probe = *static_cast<InsertRowidProbe*>(user_data);
  // Depth 0: the row is written by the statement itself, not by a trigger.
  probe.pending_top_level_insert = operation == SQLITE_INSERT && sqlite3_preupdate_depth(handle) == 0;
}

void insert_probe_update_hook(void* user_data, int operation, const char* schema_name, const char* table_name,
                              sqlite3_int64 rowid) {
  if (operation != SQLITE_INSERT || user_data == nullptr) return;
  auto& probe = *static_cast<InsertRowidProbe*>(user_data);
  const bool pending = std::exchange(probe.pending_top_level_insert, false);
  if (!pending || schema_name == nullptr || table_name == nullptr || rowid != probe.rowid_before) return;
  if (!probe.target.has_value()) return;
  if (std::string_view(schema_name) == probe.target->first && std::string_view(table_name) == probe.target->second) {
    probe.seen = true;
  }
}

std::optional<std::string> describe_callback_failure(const FailureTexts& texts) {
  std::optional<std::string> description;
  for (std::size_t phase = 0; phase < texts.size(); ++phase) {
    if (!texts[phase].has_value()) continue;
    if (description.has_value()) {
      description->append("; ");
    } else {
      description.emplace();
    }
    description->append(kFailurePhaseNames[phase]);
    description->append(": ");
    description->append(*texts[phase]);
  }
  return description;
}

}  // namespace quorvel::sqlite
