/* A C host that writes and synchronises until it is killed.
 *
 *   c_host_kill_host <database dir> <bucket dir> <client id> <first seq> <count> <sync every>
 *
 * Opens a Remote on the bucket directory and a Database bound to it (manual sync),
 * creates table w(seq INTEGER NOT NULL, payload BLOB) when missing, then inserts
 * rows seq = first, first + 1, ... one statement each. After each INSERT returned
 * success it prints "ack <seq>"; before every <sync every>-th synchronisation
 * "sync-begin" and after it "sync-end <outcome>". Every line is flushed at once,
 * so the reader knows what was acknowledged before the process was killed. After
 * <count> rows it closes and releases everything and prints "done".
 *
 * Exit codes: 0 done, 2 bad arguments, 3 a call failed (its error on stderr). */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorvel/application_abi_v1.h"

static void check(uint32_t result, QuorvelErrorV1* error, const char* what) {
  if (result == 0) return;
  fprintf(stderr, "%s failed: %.*s: %.*s\n", what, (int)error->code.length, (const char*)error->code.data,
          (int)error->message.length, (const char*)error->message.data);
  quorvel_error_release_v1(error);
  exit(3);
}

#define CALL(what, function, ...)                           \
  do {                                                      \
    QuorvelErrorV1 error_;                                  \
    quorvel_error_init_v1(&error_);                         \
    check(function(__VA_ARGS__, &error_), &error_, (what)); \
  } while (0)

#define TEXT(s) (s), ((uint64_t)strlen(s))
#define BYTES(s) ((const uint8_t*)(s)), ((uint64_t)strlen(s))

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s <database dir> <bucket dir> <client id> <first seq> <count> <sync every>\n", argv[0]);
    return 2;
  }
  const char* database_dir = argv[1];
  const char* bucket_dir = argv[2];
  const char* client = argv[3];
  const int64_t first = strtoll(argv[4], NULL, 10);
  const int64_t count = strtoll(argv[5], NULL, 10);
  const int64_t sync_every = strtoll(argv[6], NULL, 10);
  if (count < 0 || sync_every < 1) return 2;

  uint64_t remote = 0;
  CALL("remote", quorvel_remote_from_directory_v1, TEXT(bucket_dir), NULL, &remote);
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.flags = QUORVEL_OPEN_CLIENT_ID_V1;
  options.client_id = (const uint8_t*)client;
  options.client_id_length = strlen(client);
  options.sync_policy.mode = QUORVEL_SYNC_MANUAL_V1;
  uint64_t database = 0;
  CALL("open", quorvel_open_v1, BYTES(database_dir), remote, &options, &database);

  QuorvelExecuteResultV1 result;
  CALL("create", quorvel_database_execute_v1, database,
       TEXT("CREATE TABLE IF NOT EXISTS w (seq INTEGER NOT NULL, payload BLOB)"), NULL, &result, sizeof result);

  /* A payload of 3000 bytes, so that the rows spread over many pages. */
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

  for (int64_t i = 0; i < count; ++i) {
    const int64_t seq = first + i;
    memset(payload, (int)(seq & 0xff), sizeof payload);
    items[0].value.integer_value = seq;
    CALL("insert", quorvel_database_execute_v1, database, TEXT("INSERT INTO w (seq, payload) VALUES (?, ?)"),
         &bindings, &result, sizeof result);
    printf("ack %" PRId64 "\n", seq);
    fflush(stdout);
    if ((i + 1) % sync_every == 0) {
      printf("sync-begin\n");
      fflush(stdout);
      QuorvelSyncResultV1 sync;
      CALL("sync", quorvel_database_sync_v1, database, &sync, sizeof sync);
      printf("sync-end %u\n", sync.outcome);
      fflush(stdout);
      quorvel_sync_result_release_v1(&sync);
    }
  }
  CALL("close", quorvel_database_close_v1, database);
  CALL("release", quorvel_database_release_v1, database);
  CALL("remote close", quorvel_remote_close_v1, remote);
  CALL("remote release", quorvel_remote_release_v1, remote);
  printf("done\n");
  return 0;
}
