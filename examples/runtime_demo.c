/* quorvel from C through the Runtime ABI, end to end on the local road.
 *
 * Opens a session on a fresh directory, connects a further connection, creates a
 * table, inserts rows with bindings inside one transaction, reads them back through
 * the further connection and decodes the "TRR2" rows, shows the local commits
 * waiting in the outbox, checkpoints, closes and releases the connection and the
 * session, then opens the directory again and shows that the rows survived. The
 * fresh directory is made under TMPDIR (default /tmp) and removed when the program
 * ends; a directory given as the first argument is used instead and kept.
 *
 * Every call returns 0 or an error code and fills the ErrorV1 passed last; the
 * error's message is a runtime buffer that the caller gives back by token. */
#define _DEFAULT_SOURCE
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorvel/runtime_abi.h"

/* ---- The scratch directory ------------------------------------------------ */

/* The directory the demo made for itself, removed with everything in it when the
 * program ends, after a failed call too. */
static char scratch[4096];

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

static const char* make_scratch(void) {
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

/* ---- Errors ---------------------------------------------------------------- */

static void fail(const char* what, ErrorV1* error) {
  fprintf(stderr, "%s failed with code %u: %.*s\n", what, error->code,
          (int)error->message.length, (const char*)error->message.data);
  quorvel_runtime_buffer_release_v1(error->message.token, NULL);
  exit(1);
}

#define CHECK(call, what)                     \
  do {                                        \
    ErrorV1 error_;                           \
    quorvel_runtime_error_init_v1(&error_);   \
    ErrorV1* error = &error_;                 \
    if ((call) != 0) fail((what), error);     \
  } while (0)

/* ---- "TRB1" bindings: positional values, big-endian ---------------------- */

typedef struct Bindings {
  uint8_t bytes[256];
  size_t length;
  uint32_t count;
} Bindings;

static void put_u32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = (uint8_t)(value >> (24 - 8 * i));
}
static void put_u64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = (uint8_t)(value >> (56 - 8 * i));
}
static uint32_t get_u32(const uint8_t* in) {
  return (uint32_t)in[0] << 24 | (uint32_t)in[1] << 16 | (uint32_t)in[2] << 8 | in[3];
}
static uint64_t get_u64(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | in[i];
  return value;
}

static void bindings_begin(Bindings* b) {
  memcpy(b->bytes, "TRB1S", 5); /* magic, then "S" for positional */
  b->length = 9;                /* the u32 count follows, written at the end */
  b->count = 0;
}
static void bind_integer(Bindings* b, int64_t value) {
  b->bytes[b->length++] = 'I';
  put_u64(b->bytes + b->length, (uint64_t)value);
  b->length += 8;
  b->count++;
}
static void bind_text(Bindings* b, const char* text) {
  size_t n = strlen(text);
  b->bytes[b->length++] = 'T';
  put_u64(b->bytes + b->length, n);
  memcpy(b->bytes + b->length + 8, text, n);
  b->length += 8 + n;
  b->count++;
}
static void bindings_end(Bindings* b) { put_u32(b->bytes + 5, b->count); }

/* ---- "TRR2" rows: column names, then rows of tagged values ---------------- */

static void print_rows(const RuntimeBuffer* rows) {
  const uint8_t* p = rows->data;
  if (rows->length < 8 || memcmp(p, "TRR2", 4) != 0) {
    printf("  (no rows)\n");
    return;
  }
  p += 4;
  uint32_t columns = get_u32(p);
  p += 4;
  if (columns == 0) return; /* a statement without result columns */
  printf("  ");
  for (uint32_t c = 0; c < columns; ++c) {
    uint32_t n = get_u32(p);
    printf("%-12.*s", (int)n, (const char*)p + 4);
    p += 4 + n;
  }
  printf("\n");
  uint32_t count = get_u32(p);
  p += 4;
  for (uint32_t r = 0; r < count; ++r) {
    uint32_t values = get_u32(p);
    p += 4;
    printf("  ");
    for (uint32_t v = 0; v < values; ++v) {
      uint8_t tag = *p++;
      if (tag == 'I') {
        printf("%-12" PRId64, (int64_t)get_u64(p));
        p += 8;
      } else if (tag == 'F') {
        uint64_t bits = get_u64(p);
        double real;
        memcpy(&real, &bits, sizeof real);
        printf("%-12g", real);
        p += 8;
      } else if (tag == 'T' || tag == 'B') {
        uint64_t n = get_u64(p);
        printf("%-12.*s", (int)n, (const char*)p + 8);
        p += 8 + n;
      } else {
        printf("%-12s", "NULL");
      }
    }
    printf("\n");
  }
}

/* ---- The session ---------------------------------------------------------- */

static uint64_t open_session(const char* root) {
  OpenOptionsV1 options;
  quorvel_runtime_open_options_init_v1(&options); /* WAL profile, 1 GiB budget */
  options.root = (const uint8_t*)root;
  options.root_len = strlen(root);
  options.client_id = (const uint8_t*)"demo-client";
  options.client_id_len = strlen("demo-client");
  uint64_t session = 0;
  CHECK(quorvel_runtime_session_open_v1(&options, &session, error), "open");
  return session;
}

static void execute(uint64_t session, const char* sql, const Bindings* bindings) {
  RuntimeBuffer rows = {0, NULL, 0};
  CHECK(quorvel_runtime_session_execute_v1(session, (const uint8_t*)sql, strlen(sql),
                                           bindings ? bindings->bytes : NULL,
                                           bindings ? bindings->length : 0, &rows, error),
        sql);
  if (rows.token != 0) {
    print_rows(&rows);
    quorvel_runtime_buffer_release_v1(rows.token, NULL);
  }
}

/* A further connection has its own SQLite connection and owner thread; it sees
 * every transaction committed through the session and its other connections. */
static uint64_t connect(uint64_t session) {
  AttachmentOptionsV1 attachment;
  quorvel_runtime_attachment_options_init_v1(&attachment); /* default checkpoint policy */
  uint64_t connection = 0;
  CHECK(quorvel_runtime_session_connect_v1(session, &attachment, NULL, &connection, error),
        "connect");
  return connection;
}

static void query_on(uint64_t connection, const char* sql) {
  RuntimeBuffer rows = {0, NULL, 0};
  CHECK(quorvel_runtime_connection_execute_v1(connection, sql, strlen(sql), NULL, 0, &rows,
                                              error),
        sql);
  print_rows(&rows);
  quorvel_runtime_buffer_release_v1(rows.token, NULL);
}

static void show_outbox(uint64_t session) {
  BranchStatusV1 status;
  quorvel_runtime_branch_status_init_v1(&status);
  CHECK(quorvel_runtime_session_branch_status_v1(session, &status, sizeof status, error),
        "branch status");
  printf("  %" PRIu64 " local commits wait in the outbox; the database has %" PRIu64
         " pages of 64 KiB\n",
         status.pending_transactions, status.database_pages);
}

static void close_and_release(uint64_t session) {
  CHECK(quorvel_runtime_session_close_v1(session, error), "close");
  CHECK(quorvel_runtime_session_release_v1(session, error), "release");
}

int main(int argc, char** argv) {
  const char* dir = argc > 1 ? argv[1] : make_scratch();
  if (dir == NULL) return 1;
  printf("quorvel Runtime ABI version %u, database in %s\n\n", quorvel_runtime_abi_version_v1(),
         dir);

  uint64_t session = open_session(dir);
  uint64_t reader = connect(session);
  printf("1. Opened a session (WAL engine profile) and connected a further connection.\n");

  execute(session, "CREATE TABLE IF NOT EXISTS fruit (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER)",
          NULL);
  printf("2. Created table fruit.\n");

  /* Three INSERTs with bindings in one transaction: one local commit. */
  const char* names[] = {"apple", "pear", "plum"};
  Bindings bindings[3];
  StatementCallV1 calls[3];
  const char* insert = "INSERT INTO fruit (name, qty) VALUES (?, ?)";
  for (int i = 0; i < 3; ++i) {
    bindings_begin(&bindings[i]);
    bind_text(&bindings[i], names[i]);
    bind_integer(&bindings[i], (i + 1) * 10);
    bindings_end(&bindings[i]);
    quorvel_runtime_statement_call_init_v1(&calls[i]);
    calls[i].sql = (const uint8_t*)insert;
    calls[i].sql_len = strlen(insert);
    calls[i].bindings = bindings[i].bytes;
    calls[i].bindings_len = bindings[i].length;
  }
  RuntimeBuffer rows = {0, NULL, 0};
  CHECK(quorvel_runtime_session_transact_v1(session, calls, 3, 1, &rows, error), "transact");
  quorvel_runtime_buffer_release_v1(rows.token, NULL);
  printf("3. Inserted three rows in one transaction.\n");

  printf("4. Reading them back through the further connection:\n");
  query_on(reader, "SELECT id, name, qty FROM fruit ORDER BY id");

  printf("5. Branch status:\n");
  show_outbox(session);

  CheckpointResultV1 checkpoint;
  quorvel_runtime_checkpoint_result_init_v1(&checkpoint);
  CHECK(quorvel_runtime_session_checkpoint_v1(session, &checkpoint, sizeof checkpoint, error),
        "checkpoint");
  printf("6. Checkpointed the WAL into the main database.\n");

  /* Connections are closed and released before their session. */
  CHECK(quorvel_runtime_connection_close_v1(reader, error), "connection close");
  CHECK(quorvel_runtime_connection_release_v1(reader, error), "connection release");
  close_and_release(session);
  printf("7. Closed and released the connection, then the session.\n");

  session = open_session(dir);
  printf("8. Reopened %s; the rows survived:\n", dir);
  execute(session, "SELECT id, name, qty FROM fruit ORDER BY id", NULL);
  show_outbox(session);
  close_and_release(session);
  printf("\nDone.\n");
  return 0;
}
