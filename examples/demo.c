/* quorvel from C through the Application ABI: two clients share one bucket.
 *
 * The story, step by step (each step prints what it did):
 *   1. A Remote on a bucket directory for each client, and a Database for each:
 *      "alice" and "bob", both synchronising by hand for now.
 *   2. Alice creates the table and publishes it; Bob pulls it.
 *   3. Both write: Alice two notes, Bob two notes inside one Transaction. Every
 *      note has a key the program makes ("alice-1"), never a rowid SQLite assigns:
 *      a transaction replayed on another revision may get other rowids.
 *   4. Alice publishes first. Bob's publication finds the bucket moved: Conflict.
 *      Bob resolves it (his notes are replayed on Alice's revision) and publishes.
 *   5. Alice switches to automatic sync; her sync thread pulls Bob's notes while
 *      the program only watches. Then she goes back to manual sync.
 *   6. Both change the same note. Alice publishes first; Bob's change no longer
 *      satisfies the table's CHECK on her revision, so resolving the conflict
 *      quarantines his transaction: the resolution names its transaction ID, and
 *      the record stays until Bob clears it.
 *   7. A read-only Snapshot of an older revision (before Bob's notes) is queried.
 *   8. A DuckDB aggregate runs over Alice's notes (when the DuckDB library is found:
 *      $QUORVEL_DUCKDB_LIBRARY, else the path the build put into the program).
 *   9. Collection under a retention policy keeps only the newest revision.
 *  10. Everything closes and releases in order: Connections and Transactions, then
 *      Databases and Snapshots, then the Remotes.
 *
 * Conventions you see everywhere below: each call returns 0 or 1 and fills the
 * QuorvelErrorV1 passed last (code, message and remediation are library-owned
 * buffers that quorvel_error_release_v1 gives back); records are initialised with
 * their _init_v1 function and passed with their size; handles are uint64_t.
 *
 * The files live in a fresh directory under TMPDIR (default /tmp), removed when
 * the program ends; a directory given as the first argument is used and kept. */
#define _DEFAULT_SOURCE
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <inttypes.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "quorvel/application_abi_v1.h"

/* ---- The scratch directory ------------------------------------------------ */

static char scratch[3072];

static int remove_entry(const char* path, const struct stat* info, int type, struct FTW* walk) {
  (void)info;
  (void)type;
  (void)walk;
  if (remove(path) != 0) perror(path);
  return 0; /* remove what else can be removed */
}

static void remove_scratch(void) {
  /* Depth first, so each directory is empty when its turn comes; symbolic links
   * are removed, never followed. */
  if (nftw(scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) perror(scratch);
}

static const char* make_scratch(int argc, char** argv) {
  if (argc > 1) {
    snprintf(scratch, sizeof scratch, "%s", argv[1]);
    mkdir(scratch, 0777);
    return scratch;
  }
  const char* tmp = getenv("TMPDIR");
  if (tmp == NULL || *tmp == '\0') tmp = "/tmp";
  int n = snprintf(scratch, sizeof scratch, "%s/quorvel-demo-XXXXXX", tmp);
  if (n < 0 || (size_t)n >= sizeof scratch) {
    fprintf(stderr, "TMPDIR is too long\n");
    return NULL;
  }
  if (mkdtemp(scratch) == NULL) {
    perror("mkdtemp");
    return NULL;
  }
  atexit(remove_scratch);
  return scratch;
}

/* A path under the scratch directory; `out` holds 4096 bytes. */
static const char* path_of(char* out, const char* name) {
  snprintf(out, 4096, "%s/%s", scratch, name);
  return out;
}

/* ---- Errors ---------------------------------------------------------------- */

/* Text arguments: SQL and directory paths are char pointers, the paths of the
 * open exports byte pointers; each comes with its length in bytes. */
#define TEXT(s) (s), ((uint64_t)strlen(s))
#define BYTES(s) ((const uint8_t*)(s)), ((uint64_t)strlen(s))

static void print_error(const char* indent, const QuorvelErrorV1* error) {
  printf("%s%.*s: %.*s\n%s  remediation: %.*s\n", indent, (int)error->code.length,
         (const char*)error->code.data, (int)error->message.length, (const char*)error->message.data, indent,
         (int)error->remediation.length, (const char*)error->remediation.data);
}

/* Every call goes through here: on failure the error is printed and the program
 * stops (its scratch directory is still removed). */
static void check(uint32_t result, QuorvelErrorV1* error, const char* what) {
  if (result == 0) return;
  fprintf(stderr, "%s failed:\n", what);
  fflush(stdout);
  print_error("  ", error);
  fflush(stdout);
  quorvel_error_release_v1(error);
  exit(1);
}

#define CALL(what, function, ...)                    \
  do {                                               \
    QuorvelErrorV1 error_;                           \
    quorvel_error_init_v1(&error_);                  \
    check(function(__VA_ARGS__, &error_), &error_, (what)); \
  } while (0)

/* ---- Revisions ------------------------------------------------------------- */

typedef struct Revision {
  uint8_t bytes[32];
} Revision;

/* The first 12 of the revision's 64 hexadecimal characters, enough to tell the
 * demo's revisions apart. */
static const char* short_revision(const uint8_t bytes[32], char out[16]) {
  QuorvelBuffer text = {0, NULL, 0};
  CALL("revision format", quorvel_revision_format_v1, bytes, &text);
  snprintf(out, 16, "%.12s", (const char*)text.data);
  quorvel_buffer_release_v1(&text);
  return out;
}

/* ---- Statements and rows --------------------------------------------------- */

static QuorvelValueV1 text_value(const char* text) {
  QuorvelValueV1 value;
  quorvel_value_init_v1(&value);
  value.kind = QUORVEL_VALUE_TEXT_V1;
  value.data = (const uint8_t*)text;
  value.length = strlen(text);
  return value;
}

static QuorvelValueV1 integer_value(int64_t integer) {
  QuorvelValueV1 value;
  quorvel_value_init_v1(&value);
  value.kind = QUORVEL_VALUE_INTEGER_V1;
  value.integer_value = integer;
  return value;
}

/* Named bindings :id, :author, :body and :amount for the INSERT of one note. */
typedef struct NoteBindings {
  QuorvelBindingV1 items[4];
  QuorvelBindingsV1 record;
} NoteBindings;

static const QuorvelBindingsV1* note_bindings(NoteBindings* b, const char* id, const char* author, const char* body,
                                              int64_t amount) {
  const char* names[4] = {":id", ":author", ":body", ":amount"};
  QuorvelValueV1 values[4] = {text_value(id), text_value(author), text_value(body), integer_value(amount)};
  for (int i = 0; i < 4; ++i) {
    quorvel_binding_init_v1(&b->items[i]);
    b->items[i].name = (const uint8_t*)names[i];
    b->items[i].name_length = strlen(names[i]);
    b->items[i].value = values[i];
  }
  quorvel_bindings_init_v1(&b->record);
  b->record.kind = QUORVEL_BINDINGS_NAMED_V1;
  b->record.items = b->items;
  b->record.count = 4;
  return &b->record;
}

static const char* kInsertNote =
    "INSERT INTO notes (id, author, body, amount) VALUES (:id, :author, :body, :amount)";

static void print_value(const QuorvelValueV1* value) {
  switch (value->kind) {
    case QUORVEL_VALUE_INTEGER_V1: printf("%-18" PRId64, value->integer_value); break;
    case QUORVEL_VALUE_REAL_V1: printf("%-18g", value->real_value); break;
    case QUORVEL_VALUE_BOOLEAN_V1: printf("%-18s", value->boolean_value ? "true" : "false"); break;
    case QUORVEL_VALUE_TEXT_V1: printf("%-18.*s", (int)value->length, (const char*)value->data); break;
    case QUORVEL_VALUE_BLOB_V1: printf("<%" PRIu64 " bytes>         ", value->length); break;
    default: printf("%-18s", "NULL"); break;
  }
}

/* Prints a rows result as a table, then releases its handle. Texts read from a
 * rows handle stay valid until the handle is released. */
static void print_and_release_rows(uint64_t rows) {
  uint64_t columns = 0, count = 0;
  CALL("column name count", quorvel_rows_column_name_count_v1, rows, &columns);
  CALL("row count", quorvel_rows_row_count_v1, rows, &count);
  printf("      ");
  for (uint64_t c = 0; c < columns; ++c) {
    QuorvelSlice name = {NULL, 0};
    CALL("column name", quorvel_rows_column_name_v1, rows, c, &name);
    printf("%-18.*s", (int)name.length, (const char*)name.data);
  }
  printf("\n");
  for (uint64_t r = 0; r < count; ++r) {
    printf("      ");
    for (uint64_t c = 0; c < columns; ++c) {
      QuorvelValueV1 value;
      CALL("value", quorvel_rows_value_v1, rows, r, c, &value, quorvel_value_size_v1());
      print_value(&value);
    }
    printf("\n");
  }
  CALL("rows release", quorvel_rows_release_v1, rows);
}

static void sleep_ms(long ms) {
  struct timespec delay = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&delay, NULL);
}

/* A query whose answer is one integer. While the database's automatic-sync thread
 * runs a step, a statement may be refused with a failure of category Retry
 * (database_busy): the call is simply made again a moment later. */
static int64_t query_integer(uint64_t database, const char* sql) {
  uint64_t rows = 0;
  QuorvelErrorV1 error;
  for (int attempt = 0; quorvel_database_query_v1(database, TEXT(sql), NULL, &rows, &error) != 0; ++attempt) {
    if (error.category != QUORVEL_ERROR_RETRY_V1 || attempt == 1000) check(1, &error, sql);
    quorvel_error_release_v1(&error);
    sleep_ms(5);
  }
  QuorvelValueV1 value;
  CALL("value", quorvel_rows_value_v1, rows, 0, 0, &value, quorvel_value_size_v1());
  CALL("rows release", quorvel_rows_release_v1, rows);
  return value.integer_value;
}

static void execute(uint64_t database, const char* sql, const QuorvelBindingsV1* bindings) {
  QuorvelExecuteResultV1 result;
  CALL(sql, quorvel_database_execute_v1, database, TEXT(sql), bindings, &result, quorvel_execute_result_size_v1());
}

/* ---- Synchronisation ------------------------------------------------------- */

static const char* outcome_name(uint32_t outcome) {
  switch (outcome) {
    case QUORVEL_SYNC_UNCHANGED_V1: return "Unchanged";
    case QUORVEL_SYNC_PUBLISHED_V1: return "Published";
    case QUORVEL_SYNC_PULLED_V1: return "Pulled";
    case QUORVEL_SYNC_CONFLICT_V1: return "Conflict";
    case QUORVEL_SYNC_FAILED_V1: return "Failed";
    default: return "?";
  }
}

static uint64_t list_count(uint64_t list) {
  uint64_t count = 0;
  CALL("string list count", quorvel_string_list_count_v1, list, &count);
  return count;
}

/* One manual synchronisation; prints its outcome and returns it, with the
 * revision it names in `revision` (when `revision` is not NULL). */
static uint32_t sync_database(const char* who, uint64_t database, Revision* revision) {
  QuorvelSyncResultV1 result;
  char text[16];
  CALL("sync", quorvel_database_sync_v1, database, &result, quorvel_sync_result_size_v1());
  printf("   %s syncs: %s", who, outcome_name(result.outcome));
  if (result.outcome == QUORVEL_SYNC_CONFLICT_V1 && result.has_revision)
    printf(": another client published revision %s first", short_revision(result.revision, text));
  else if (result.has_revision)
    printf(", revision %s", short_revision(result.revision, text));
  if (result.outcome == QUORVEL_SYNC_PULLED_V1)
    printf(" (%" PRIu64 " local transactions replayed)", list_count(result.replayed_list));
  if (result.outcome == QUORVEL_SYNC_FAILED_V1) {
    printf("\n");
    print_error("      ", &result.error);
  }
  printf("\n");
  if (revision != NULL) memcpy(revision->bytes, result.revision, 32);
  const uint32_t outcome = result.outcome;
  quorvel_sync_result_release_v1(&result); /* lists, details and error buffers */
  return outcome;
}

/* The sync observer runs on the database's automatic-sync thread. It owns the
 * record's lists and buffers and gives them back itself. */
static atomic_int pulls_seen;

static void on_automatic_sync(void* user_data, QuorvelSyncResultV1 result) {
  const char* who = (const char*)user_data;
  if (result.outcome != QUORVEL_SYNC_UNCHANGED_V1) {
    char text[16];
    printf("      [%s's sync thread] %s", who, outcome_name(result.outcome));
    if (result.has_revision) printf(" revision %s", short_revision(result.revision, text));
    printf("\n");
    fflush(stdout);
  }
  if (result.outcome == QUORVEL_SYNC_PULLED_V1) atomic_fetch_add(&pulls_seen, 1);
  quorvel_sync_result_release_v1(&result);
}

static void set_policy(uint64_t database, uint32_t mode) {
  QuorvelSyncPolicyV1 policy;
  quorvel_sync_policy_init_v1(&policy);
  policy.mode = mode;
  policy.outbound_debounce_ms = 10;
  policy.active_pull_interval_ms = 50;
  policy.idle_pull_interval_ms = 100;
  QuorvelDatabaseStatusV1 status;
  CALL("set sync policy",
       quorvel_database_set_sync_policy_v1, database, &policy, &status, quorvel_database_status_size_v1());
}

/* ---- Opening ---------------------------------------------------------------- */

static uint64_t open_remote(const char* bucket) {
  QuorvelRemoteOptionsV1 options;
  quorvel_remote_options_init_v1(&options); /* retention 10/20, 32 reads, 16 writes */
  uint64_t remote = 0;
  CALL("remote", quorvel_remote_from_directory_v1, TEXT(bucket), &options, &remote);
  return remote;
}

/* The DuckDB library: $QUORVEL_DUCKDB_LIBRARY, else the one the build found; NULL
 * when neither names a readable file. */
static const char* duckdb_library(void) {
  const char* path = getenv("QUORVEL_DUCKDB_LIBRARY");
#ifdef QV_DEMO_DUCKDB_LIBRARY
  if (path == NULL || *path == '\0') path = QV_DEMO_DUCKDB_LIBRARY;
#endif
  return path != NULL && *path != '\0' && access(path, R_OK) == 0 ? path : NULL;
}

static uint64_t open_database(const char* dir, const char* client, uint64_t remote) {
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.flags = QUORVEL_OPEN_CLIENT_ID_V1;
  options.client_id = (const uint8_t*)client;
  options.client_id_length = strlen(client);
  options.sync_policy.mode = QUORVEL_SYNC_MANUAL_V1;
  options.sync_observer = on_automatic_sync;
  options.observer_user_data = (void*)client;
  const char* engine = duckdb_library();
  if (engine != NULL) {
    options.flags |= QUORVEL_OPEN_ANALYTICAL_ENGINE_V1;
    options.analytical_engine = (const uint8_t*)engine;
    options.analytical_engine_length = strlen(engine);
  }
  uint64_t database = 0;
  CALL("open", quorvel_open_v1, BYTES(dir), remote, &options, &database);
  return database;
}

/* ---- The story --------------------------------------------------------------- */

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (make_scratch(argc, argv) == NULL) return 1;
  char bucket[4096], alice_dir[4096], bob_dir[4096], snapshot_dir[4096];
  path_of(bucket, "bucket");
  path_of(alice_dir, "alice");
  path_of(bob_dir, "bob");
  path_of(snapshot_dir, "snapshot-of-r2");
  mkdir(bucket, 0777);
  char r_text[16];
  printf("quorvel Application ABI version %u; files under %s\n\n", quorvel_application_abi_version_v1(), scratch);

  /* 1. */
  const uint64_t alice_remote = open_remote(bucket);
  const uint64_t bob_remote = open_remote(bucket);
  const uint64_t alice = open_database(alice_dir, "alice", alice_remote);
  const uint64_t bob = open_database(bob_dir, "bob", bob_remote);
  printf("1. Alice and Bob each opened a Remote on %s and a Database bound to it.\n", bucket);

  /* 2. */
  execute(alice,
          "CREATE TABLE notes (id TEXT PRIMARY KEY, author TEXT, body TEXT, amount INTEGER CHECK (amount >= 0))",
          NULL);
  printf("2. Alice created table notes.\n");
  sync_database("Alice", alice, NULL);
  sync_database("Bob", bob, NULL);

  /* 3. */
  NoteBindings b;
  execute(alice, kInsertNote, note_bindings(&b, "alice-1", "alice", "buy milk", 3));
  execute(alice, kInsertNote, note_bindings(&b, "alice-2", "alice", "call the plumber", 80));
  uint64_t transaction = 0;
  CALL("begin", quorvel_database_transaction_begin_v1, bob, QUORVEL_TRANSACTION_IMMEDIATE_V1, &transaction);
  const char* bob_ids[2] = {"bob-1", "bob-2"};
  const char* bob_notes[2] = {"book the train", "return the drill"};
  for (int i = 0; i < 2; ++i) {
    QuorvelExecuteResultV1 result;
    CALL("transaction insert", quorvel_transaction_execute_v1, transaction, TEXT(kInsertNote),
                                                              note_bindings(&b, bob_ids[i], "bob", bob_notes[i], 40 + i),
                                                              &result, quorvel_execute_result_size_v1());
  }
  {
    /* While the Transaction is active its Database refuses statements of its own. */
    QuorvelErrorV1 error;
    quorvel_error_init_v1(&error);
    QuorvelExecuteResultV1 result;
    if (quorvel_database_execute_v1(bob, TEXT("DELETE FROM notes"), NULL, &result, sizeof result, &error) == 1) {
      printf("3. Alice wrote two notes; Bob wrote two inside one Transaction. Meanwhile Bob's Database refuses\n"
             "   a statement of its own, as it should:\n");
      print_error("      ", &error);
      quorvel_error_release_v1(&error);
    }
  }
  CALL("commit", quorvel_transaction_commit_v1, transaction);
  CALL("transaction release", quorvel_transaction_release_v1, transaction);

  /* 4. */
  printf("4. Both publish; Alice is first.\n");
  Revision r2;
  sync_database("Alice", alice, &r2);
  if (sync_database("Bob", bob, NULL) != QUORVEL_SYNC_CONFLICT_V1) {
    fprintf(stderr, "expected a Conflict for Bob\n");
    return 1;
  }
  QuorvelConflictResolutionV1 resolution;
  CALL("resolve conflict",
       quorvel_database_resolve_conflict_v1, bob, &resolution, quorvel_conflict_resolution_size_v1());
  printf("   Bob resolves the conflict: his copy moves onto %s, %" PRIu64 " transactions replayed, %" PRIu64
         " quarantined\n",
         short_revision(resolution.revision, r_text), list_count(resolution.replayed_list),
         list_count(resolution.quarantined_list));
  for (uint64_t i = 0; i < list_count(resolution.replayed_list); ++i) {
    QuorvelSlice id = {NULL, 0};
    CALL("string list get", quorvel_string_list_get_v1, resolution.replayed_list, i, &id);
    printf("      replayed transaction %.*s\n", (int)id.length, (const char*)id.data);
  }
  quorvel_conflict_resolution_release_v1(&resolution);
  sync_database("Bob", bob, NULL);

  /* 5. */
  printf("5. Alice switches to automatic sync and waits for Bob's notes to arrive.\n");
  set_policy(alice, QUORVEL_SYNC_AUTOMATIC_V1);
  int64_t bob_rows = 0;
  for (int waited = 0; waited < 30000 && bob_rows < 2; waited += 20) {
    sleep_ms(20);
    bob_rows = query_integer(alice, "SELECT count(*) FROM notes WHERE author = 'bob'");
  }
  set_policy(alice, QUORVEL_SYNC_MANUAL_V1);
  printf("   Alice now has %" PRId64 " of Bob's notes; back to manual sync.\n", bob_rows);
  if (bob_rows != 2) return 1;
  {
    QuorvelDatabaseStatusV1 status;
    CALL("status", quorvel_database_status_v1, alice, &status, quorvel_database_status_size_v1());
    static const char* const states[] = {"?",       "manual",  "unbound", "scheduled", "synchronizing",
                                         "idle",    "backoff", "conflict", "failed",   "closed"};
    printf("   Alice's status: her copy stands on revision %s, %" PRIu64 " commits wait to be published,\n"
           "   sync state %s\n",
           short_revision(status.base_revision, r_text), status.pending_commit_count,
           states[status.sync_state < 10 ? status.sync_state : 0]);
  }
  uint64_t reader = 0;
  CALL("connect", quorvel_database_connect_v1, alice, NULL, &reader);
  uint64_t rows = 0;
  CALL("query", quorvel_connection_query_v1, reader, TEXT("SELECT author, body, amount FROM notes ORDER BY id"),
                                            NULL, &rows);
  printf("   Every note, read through a second Connection of Alice's Database:\n");
  print_and_release_rows(rows);

  /* 6. */
  printf("6. Alice and Bob each take 50 from note alice-2 (amount 80; the table requires amount >= 0).\n");
  const char* kTakeFifty = "UPDATE notes SET amount = amount - 50 WHERE id = 'alice-2'";
  execute(alice, kTakeFifty, NULL);
  execute(bob, kTakeFifty, NULL);
  sync_database("Alice", alice, NULL);
  if (sync_database("Bob", bob, NULL) != QUORVEL_SYNC_CONFLICT_V1) {
    fprintf(stderr, "expected a Conflict for Bob\n");
    return 1;
  }
  CALL("resolve conflict",
       quorvel_database_resolve_conflict_v1, bob, &resolution, quorvel_conflict_resolution_size_v1());
  const uint64_t quarantined = list_count(resolution.quarantined_list);
  printf("   Bob resolves the conflict: %" PRIu64 " transactions replayed, %" PRIu64 " quarantined.\n"
         "   Replayed on Alice's revision his UPDATE would leave -20, which the CHECK refuses, so his\n"
         "   transaction is set aside instead of published:\n",
         list_count(resolution.replayed_list), quarantined);
  for (uint64_t i = 0; i < quarantined; ++i) {
    QuorvelSlice id = {NULL, 0};
    CALL("string list get", quorvel_string_list_get_v1, resolution.quarantined_list, i, &id);
    printf("      quarantined transaction %.*s\n", (int)id.length, (const char*)id.data);
  }
  quorvel_conflict_resolution_release_v1(&resolution);
  if (quarantined != 1) return 1;
  printf("   Bob's copy now shows Alice's change: amount %" PRId64 ".\n",
         query_integer(bob, "SELECT amount FROM notes WHERE id = 'alice-2'"));
  {
    uint64_t cleared = 0;
    CALL("clear quarantine", quorvel_database_clear_quarantine_records_v1, bob, &cleared);
    printf("   A quarantine record stays until the application clears it: Bob clears %" PRIu64 ".\n", cleared);
  }

  /* 7. */
  const uint8_t* older = r2.bytes;
  uint64_t snapshot = 0;
  CALL("open revision", quorvel_open_revision_v1, BYTES(snapshot_dir), older, alice_remote, NULL, &snapshot);
  printf("7. A Snapshot of revision %s (Alice's publication, before Bob's) sees:\n",
         short_revision(older, r_text));
  CALL("snapshot query",
       quorvel_snapshot_query_v1, snapshot, TEXT("SELECT author, count(*) AS notes FROM notes GROUP BY author"),
                                 NULL, &rows);
  print_and_release_rows(rows);
  {
    QuorvelSnapshotStatusV1 status;
    CALL("snapshot status", quorvel_snapshot_status_v1, snapshot, &status, quorvel_snapshot_status_size_v1());
    printf("   It is read-only; it fetched from the bucket only the pages of the database it read:\n"
           "   %" PRIu64 " pages of 64 KiB are on local disk.\n",
           status.resident_piece_bytes / 65536);
  }

  /* 8. */
  if (duckdb_library() != NULL) {
    printf("8. DuckDB aggregates the notes of Alice's Database:\n");
    CALL("duckdb query",
         quorvel_connection_query_with_engine_v1, 
             reader,
             TEXT("SELECT author, count(*) AS notes, sum(amount) AS total FROM notes GROUP BY author ORDER BY author"),
             NULL, QUORVEL_QUERY_DUCKDB_V1, &rows);
    print_and_release_rows(rows);
  } else {
    printf("8. DuckDB step skipped: set QUORVEL_DUCKDB_LIBRARY to the path of libduckdb.so.\n");
  }

  /* 9. */
  {
    QuorvelErrorV1 error;
    quorvel_error_init_v1(&error);
    if (quorvel_remote_close_v1(alice_remote, &error) == 1) {
      printf("9. Closing Alice's Remote now is refused, since her Database and the Snapshot use it:\n");
      print_error("      ", &error);
      quorvel_error_release_v1(&error);
    }
  }
  CALL("snapshot close", quorvel_snapshot_close_v1, snapshot);
  CALL("snapshot release", quorvel_snapshot_release_v1, snapshot);
  QuorvelRetentionPolicyV1 retention;
  quorvel_retention_policy_init_v1(&retention);
  retention.keep_last = 1;
  retention.collect_at = 2;
  QuorvelCollectionReportV1 report;
  CALL("collect", quorvel_remote_collect_v1, alice_remote, &retention, &report, quorvel_collection_report_size_v1());
  printf("   The Snapshot is closed. Collection keeps only the newest revision: %" PRIu64 " objects deleted%s.\n",
         report.deleted_objects, report.deferred ? " (deferred)" : "");
  if (report.has_floor_after)
    printf("   The oldest revision that can still be opened is now %s.\n",
           short_revision(report.floor_after, r_text));
  {
    QuorvelRemoteStatusV1 status;
    CALL("remote status", quorvel_remote_status_v1, alice_remote, &status, quorvel_remote_status_size_v1());
    if (status.has_retained_count)
      printf("   Alice's Remote counts %" PRIu64 " revisions that can still be opened.\n", status.retained_count);
  }
  printf("   Bob's notes are still there for Alice: %" PRId64 "\n",
         query_integer(alice, "SELECT count(*) FROM notes WHERE author = 'bob'"));

  /* 10. */
  CALL("connection close", quorvel_connection_close_v1, reader);
  CALL("connection release", quorvel_connection_release_v1, reader);
  CALL("alice close", quorvel_database_close_v1, alice);
  CALL("alice release", quorvel_database_release_v1, alice);
  CALL("bob close", quorvel_database_close_v1, bob);
  CALL("bob release", quorvel_database_release_v1, bob);
  CALL("remote close", quorvel_remote_close_v1, alice_remote);
  CALL("remote release", quorvel_remote_release_v1, alice_remote);
  CALL("remote close", quorvel_remote_close_v1, bob_remote);
  CALL("remote release", quorvel_remote_release_v1, bob_remote);
  printf("10. Closed and released the Connection, both Databases, then both Remotes.\n");
  printf("\nDone.\n");
  return 0;
}
