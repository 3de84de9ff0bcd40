/* The whole road of synchronisation as a C host walks it, through the Runtime ABI
 * alone: an exchange over a bucket directory with a retention policy (keep 1,
 * collect at 2) and two local sessions; the first publishes through a sync
 * operation, the second then gets the conflict outcome (not published) for its own
 * prefix; the first publishes again, which leaves a collection pending, and
 * retention maintenance runs it; the key is rotated into a second bucket; then
 * everything is closed and released in order (sync operations, sessions,
 * exchanges). Exits 0 when every step answered as expected. */
#define _XOPEN_SOURCE 700

#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quorvel/runtime_abi.h"

static int failures = 0;

#define EXPECT(condition)                                                   \
  do {                                                                      \
    if (!(condition)) {                                                     \
      fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                           \
    }                                                                       \
  } while (0)

/* Reports a failed call with its message and releases the message buffer. */
static int check(uint32_t code, ErrorV1* error, const char* what) {
  if (code != 0) {
    fprintf(stderr, "%s failed with %u: %.*s\n", what, (unsigned)code, (int)error->message.length,
            (const char*)error->message.data);
    ++failures;
  }
  if (error->message.token != 0) {
    ErrorV1 ignored;
    quorvel_runtime_buffer_release_v1(error->message.token, &ignored);
  }
  return code == 0;
}

#define CALL(what, call)               \
  do {                                 \
    ErrorV1 error_;                    \
    uint32_t code_ = (call);           \
    if (!check(code_, &error_, what)) { \
      return 0;                        \
    }                                  \
  } while (0)
/* `call` names `&error_` as its error record. */

static void release_buffer(RuntimeBuffer buffer) {
  ErrorV1 error;
  if (buffer.token != 0) quorvel_runtime_buffer_release_v1(buffer.token, &error);
}

static int execute(uint64_t session, const char* sql) {
  RuntimeBuffer rows;
  memset(&rows, 0, sizeof rows);
  CALL(sql, quorvel_runtime_session_execute_v1(session, (const uint8_t*)sql, strlen(sql), NULL, 0, &rows, &error_));
  release_buffer(rows);
  return 1;
}

static int open_session(const char* root, const char* client, uint64_t* session) {
  OpenOptionsV1 options;
  quorvel_runtime_open_options_init_v1(&options);
  options.root = (const uint8_t*)root;
  options.root_len = strlen(root);
  options.client_id = (const uint8_t*)client;
  options.client_id_len = strlen(client);
  CALL("session open", quorvel_runtime_session_open_v1(&options, session, &error_));
  return 1;
}

static int open_exchange(const char* root, uint64_t target, uint64_t watermark, uint64_t* exchange) {
  ExchangeOptionsV1 options;
  quorvel_runtime_exchange_options_init_v1(&options);
  options.retention_target = target;
  options.retention_high_watermark = watermark;
  CALL("exchange open",
       quorvel_runtime_exchange_open_filesystem_v1(&options, (const uint8_t*)root, strlen(root), exchange, &error_));
  return 1;
}

/* One synchronisation of `session` through a sync operation: start, exchange,
 * poll, complete, release. `kind` receives the outcome kind. */
static int synchronise(uint64_t session, uint64_t exchange, uint32_t* kind) {
  uint64_t operation = 0;
  SyncOutcomeV1 exchanged, completed;
  SyncOperationStatusV1 status;
  CALL("start sync", quorvel_runtime_session_start_sync_v1(session, QUORVEL_SYNC_LIMIT_NONE_V1, &operation, &error_));
  CALL("poll", quorvel_runtime_sync_operation_poll_v1(operation, &status, sizeof status, &error_));
  EXPECT(status.state == 1 && status.has_prepared_sync == 1);
  CALL("exchange", quorvel_runtime_sync_operation_exchange_v1(operation, exchange, &exchanged, sizeof exchanged,
                                                              &error_));
  CALL("poll", quorvel_runtime_sync_operation_poll_v1(operation, &status, sizeof status, &error_));
  EXPECT(status.state == 2 && status.sync_outcome_token == exchanged.outcome_token);
  CALL("complete",
       quorvel_runtime_sync_operation_complete_v1(operation, &completed, sizeof completed, &error_));
  EXPECT(completed.kind == exchanged.kind);
  EXPECT(memcmp(completed.sync_identifier, exchanged.sync_identifier, 32) == 0);
  if (exchanged.kind == QUORVEL_SYNC_OUTCOME_NOT_PUBLISHED_V1) {
    EXPECT(exchanged.conflict_reason.length > 0);
    EXPECT(exchanged.has_conflict_revision == 1);
  }
  release_buffer(exchanged.conflict_reason);
  release_buffer(completed.conflict_reason);
  CALL("poll", quorvel_runtime_sync_operation_poll_v1(operation, &status, sizeof status, &error_));
  EXPECT(status.state == 3);
  CALL("release", quorvel_runtime_sync_operation_release_v1(operation, &error_));
  *kind = exchanged.kind;
  return 1;
}

static uint64_t pending(uint64_t session) {
  BranchStatusV1 status;
  ErrorV1 error;
  quorvel_runtime_branch_status_init_v1(&status);
  if (!check(quorvel_runtime_session_branch_status_v1(session, &status, sizeof status, &error), &error,
             "branch status")) {
    return UINT64_MAX;
  }
  return status.pending_transactions;
}

static int road(const char* base) {
  char bucket[512], rotated[512], root_a[512], root_b[512];
  uint64_t exchange = 0, target = 0, a = 0, b = 0;
  uint32_t kind = 0;
  ExchangeStatusV1 exchange_status;
  CollectionReportV1 collection;
  KeyRotationOptionsV1 rotation;
  KeyRotationReportV1 report;

  snprintf(bucket, sizeof bucket, "%s/bucket", base);
  snprintf(rotated, sizeof rotated, "%s/rotated", base);
  snprintf(root_a, sizeof root_a, "%s/a", base);
  snprintf(root_b, sizeof root_b, "%s/b", base);

  if (!open_exchange(bucket, 1, 2, &exchange)) return 0;
  if (!open_session(root_a, "client-a", &a) || !open_session(root_b, "client-b", &b)) return 0;

  if (!execute(a, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)")) return 0;
  if (!execute(a, "INSERT INTO notes (body) VALUES ('first from a')")) return 0;
  if (!execute(b, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)")) return 0;
  if (!execute(b, "INSERT INTO notes (body) VALUES ('first from b')")) return 0;

  if (!synchronise(a, exchange, &kind)) return 0;
  EXPECT(kind == QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
  EXPECT(pending(a) == 0);
  /* b's prefix was built on no base; the head has moved on: a conflict. */
  if (!synchronise(b, exchange, &kind)) return 0;
  EXPECT(kind == QUORVEL_SYNC_OUTCOME_NOT_PUBLISHED_V1);
  EXPECT(pending(b) > 0);

  /* A second revision reaches the collection watermark. */
  if (!execute(a, "INSERT INTO notes (body) VALUES ('second from a')")) return 0;
  if (!synchronise(a, exchange, &kind)) return 0;
  EXPECT(kind == QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
  CALL("exchange status",
       quorvel_runtime_exchange_status_v1(exchange, &exchange_status, sizeof exchange_status, &error_));
  EXPECT(exchange_status.maintenance_pending == 1);
  CALL("maintain", quorvel_runtime_exchange_maintain_report_v1(exchange, &collection, sizeof collection, &error_));
  EXPECT(collection.collected == 1 && collection.deferred == 0);
  CALL("exchange status",
       quorvel_runtime_exchange_status_v1(exchange, &exchange_status, sizeof exchange_status, &error_));
  EXPECT(exchange_status.maintenance_pending == 0);

  /* Rotate the key into a second bucket. */
  if (!open_exchange(rotated, 0, 0, &target)) return 0;
  quorvel_runtime_key_rotation_options_init_v1(&rotation);
  memset(rotation.new_key, 0x42, sizeof rotation.new_key);
  CALL("rotate", quorvel_runtime_rotate_encryption_key_v1(&rotation, exchange, target, &report, sizeof report,
                                                          &error_));
  EXPECT(report.published == 1 && report.piece_count > 0 && report.has_source_key_id == 0);

  /* Close, then release: sessions before the exchanges. */
  CALL("close a", quorvel_runtime_session_close_v1(a, &error_));
  CALL("release a", quorvel_runtime_session_release_v1(a, &error_));
  CALL("close b", quorvel_runtime_session_close_v1(b, &error_));
  CALL("release b", quorvel_runtime_session_release_v1(b, &error_));
  CALL("close target", quorvel_runtime_exchange_close_v1(target, &error_));
  CALL("release target", quorvel_runtime_exchange_release_v1(target, &error_));
  CALL("close exchange", quorvel_runtime_exchange_close_v1(exchange, &error_));
  CALL("release exchange", quorvel_runtime_exchange_release_v1(exchange, &error_));
  return 1;
}

static int remove_entry(const char* path, const struct stat* info, int flag, struct FTW* ftw) {
  (void)info;
  (void)flag;
  (void)ftw;
  return remove(path);
}

int main(void) {
  char base[] = "/tmp/quorvel-sync-road-XXXXXX";
  int completed;
  if (mkdtemp(base) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  completed = road(base);
  nftw(base, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (!completed || failures != 0) {
    fprintf(stderr, "sync road failed (%d failed expectations)\n", failures);
    return 1;
  }
  return 0;
}
