// Replay of one queued recipe onto an attachment's SQLite connection: the recipe's
// statements run again through the capture of the engine profile, with the capture
// armed to give the replayed transaction the recipe's own transaction ID, so that a
// successful replay becomes a new local commit of that transaction on the new base.
//
// Statement by statement the replay checks that it still reproduces what the
// recipe recorded: every statement but the last must leave the transaction open
// with the recorded outcome (a checked recipe) or without error (a plain recipe);
// no commit may happen before the last statement. The result tells the runner which
// of three things happened: the recipe ran to its end (success, with `incomplete`
// true when its transaction stayed open and was rolled back), the replay diverged
// for good (replay_mismatch, or a deterministic sqlite_error), or the environment
// failed (any other error, including an environmental sqlite_error).
//
// Once statements have run the connection is left outside any transaction and
// without an open capture bracket; only a failed rollback, which is reported,
// leaves it otherwise. The connection's settings become the recipe's: the
// attachment's `settings_current` is cleared, and restoring the application's
// settings is the replay driver's task (replay_host.h).
//
// Owner thread of the attachment only.
#pragma once

#include "base/result.h"
#include "owner/attachment.h"
#include "values/recipe.h"

namespace quorvel::owner {

// Runs `recipe` on the attachment; answers `incomplete`. Refusals before anything
// is touched: replay_mismatch "unreplayable connection context: <context>" and
// "statement <i>: expected=<outcome>; actual=not executed" (the first outcome the
// recipe recorded as not replayable). Setting up the connection: replay_mismatch
// "replay could not apply the recipe's settings: <message>" and "replay
// connection did not reproduce the recipe's settings"; integrity_error "replay
// transaction ID is invalid"; contract_violation "durable replay requires captured
// SQLite I/O". Statements: replay_mismatch "statement <i>: expected=<expected>;
// actual=<observation>; commit_guard=<true|false>", contract_violation "SQLite is
// not attached", and the statements' own errors unchanged. Closing the
// transaction: internal_failure "replay rollback failed after <E>: <F>" and
// "incomplete replay rollback failed: <F>".
base::Result<bool> attachment_replay_recipe(CapturedAttachment& attachment, const values::Recipe& recipe);

// Asked after `recipe` ran to its end, outside a transaction, without producing a
// local commit: true when that no-op is what the recipe did after all. No statement
// has parameters; each is BEGIN, COMMIT or END, a read-only query (SELECT, VALUES
// or WITH that SQLite reported read-only when it ran, or reports so on an empty
// database), or an idempotent CREATE (sqlite/schema_definition.h); at least one is
// such a CREATE, and the main schema holds each CREATE's object with exactly the
// definition the statement would store.
// The schema is read through the capture (its errors unchanged); the comparison
// fails only when SQLite runs out of memory.
base::Result<bool> attachment_recipe_schema_in_place(CapturedAttachment& attachment, const values::Recipe& recipe);

}  // namespace quorvel::owner
