/* A C host that returns from main with its Database and Remote still open.
 *
 *   exit_with_open_handles_host <database dir> <bucket dir> <first seq> <count>
 *
 * Opens a Remote on the bucket directory and a Database bound to it with automatic
 * synchronisation and an encryption key (so that pieces are hashed and sealed on
 * the library's threads), creates table w(seq INTEGER NOT NULL, payload BLOB) when
 * missing, and starts a writer thread that inserts rows seq = first, first + 1, ...
 * one statement each, printing "ack <seq>" after each INSERT returned success.
 * Once <count> rows are acknowledged, main returns while the writer is in the
 * middle of its next INSERT and an automatic synchronisation may be running: no
 * handle is closed, nothing is joined.
 *
 * Exit codes: 0 returned from main, 2 bad arguments, 3 a call failed (its error on
 * stderr). */
#include <inttypes.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quorvel/application_abi_v1.h"

static void check(uint32_t result, QuorvelErrorV1* error, const char* what) {
  if (result == 0) return;
  fprintf(stderr, "%s failed: %.*s: %.*s\n", what, (int)error->code.length, (const char*)error->code.data,
          (int)error->message.length, (const char*)error->message.data);
  quorvel_error_release_v1(error);
  _exit(3);
}

#define CALL(what, function, ...)                           \
  do {                                                      \
    QuorvelErrorV1 error_;                                  \
    quorvel_error_init_v1(&error_);                         \
    check(function(__VA_ARGS__, &error_), &error_, (what)); \
  } while (0)

#define TEXT(s) (s), ((uint64_t)strlen(s))
#define BYTES(s) ((const uint8_t*)(s)), ((uint64_t)strlen(s))

static uint64_t database = 0;
static int64_t first_seq = 0;
static atomic_llong acknowledged = 0;

/* One write(2) per line: the line is whole in the pipe even if the process ends
 * right after it. */
static void print_ack(int64_t seq) {
  char line[64];
  const int length = snprintf(line, sizeof line, "ack %" PRId64 "\n", seq);
  if (length > 0 && write(STDOUT_FILENO, line, (size_t)length) != length) _exit(3);
}

static void* writer(void* unused) {
  (void)unused;
  static uint8_t payload[3000];
  QuorvelBindingV1 items[2];
  quorvel_binding_init_v1(&items[0]);
  quorvel_binding_init_v1(&items[1]);
  items[0].value.kind = QUORVEL_VALUE_INTEGER_V1;
  items[1].value.kind = QUORVEL_VALUE_BLOB_V1;
  items[1].value.data = payload;
  items[1].value.length = sizeof payload;
  QuorvelBindingsV1 bindings;
  quorvel_bindings_init_v1(&bindings);
  bindings.items = items;
  bindings.count = 2;
  for (int64_t seq = first_seq;; ++seq) {
    memset(payload, (int)(seq & 0xff), sizeof payload);
    items[0].value.integer_value = seq;
    QuorvelExecuteResultV1 result;
    QuorvelErrorV1 error;
    quorvel_error_init_v1(&error);
    /* A call refused once the process is exiting is not acknowledged, and ends
     * nothing: main decides when the process ends. */
    if (quorvel_database_execute_v1(database, TEXT("INSERT INTO w (seq, payload) VALUES (?, ?)"), &bindings, &result,
                                    sizeof result, &error) != 0) {
      quorvel_error_release_v1(&error);
      continue;
    }
    print_ack(seq);
    atomic_fetch_add(&acknowledged, 1);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s <database dir> <bucket dir> <first seq> <count>\n", argv[0]);
    return 2;
  }
  const char* database_dir = argv[1];
  const char* bucket_dir = argv[2];
  first_seq = strtoll(argv[3], NULL, 10);
  const int64_t count = strtoll(argv[4], NULL, 10);
  if (count < 1) return 2;

  uint64_t remote = 0;
  CALL("remote", quorvel_remote_from_directory_v1, TEXT(bucket_dir), NULL, &remote);
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.flags = QUORVEL_OPEN_ENCRYPTION_KEY_V1;
  for (size_t i = 0; i < sizeof options.encryption_key; ++i) options.encryption_key[i] = (uint8_t)(i * 7 + 1);
  options.sync_policy.mode = QUORVEL_SYNC_AUTOMATIC_V1;
  options.sync_policy.outbound_debounce_ms = 1;
  options.sync_policy.active_pull_interval_ms = 5;
  options.sync_policy.idle_pull_interval_ms = 5;
  CALL("open", quorvel_open_v1, BYTES(database_dir), remote, &options, &database);

  QuorvelExecuteResultV1 result;
  CALL("create", quorvel_database_execute_v1, database,
       TEXT("CREATE TABLE IF NOT EXISTS w (seq INTEGER NOT NULL, payload BLOB)"), NULL, &result, sizeof result);

  pthread_t thread;
  if (pthread_create(&thread, NULL, writer, NULL) != 0) return 3;
  while (atomic_load(&acknowledged) < count) usleep(200);
  return 0;
}
