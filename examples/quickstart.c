/* Two devices share a shopping list through a bucket directory.
 * Build: cc quickstart.c $(pkg-config --cflags --libs quorvel) -Wl,-rpath,<prefix>/lib
 *        (the run path only for a prefix the loader does not search, such as $HOME/.local)
 * Run:   ./a.out /tmp/shopping   (each run starts from nothing, in a new directory
 *        inside the one given, which it names on stderr and keeps) */
#define _POSIX_C_SOURCE 200809L /* mkdtemp */
#include <quorvel/application_abi_v1.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static QuorvelErrorV1 error; /* every call resets it and fills it on failure */

static void check(uint32_t failed, const char* what) {
  if (!failed) return;
  fprintf(stderr, "%s: %.*s: %.*s\n  %.*s\n", what, (int)error.code.length, (const char*)error.code.data,
          (int)error.message.length, (const char*)error.message.data, (int)error.remediation.length,
          (const char*)error.remediation.data);
  exit(1);
}

static uint64_t open_device(const char* dir, uint64_t remote) {
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.sync_policy.mode = QUORVEL_SYNC_MANUAL_V1; /* the default is automatic */
  uint64_t database = 0;
  check(quorvel_open_v1((const uint8_t*)dir, strlen(dir), remote, &options, &database, &error), "open");
  return database;
}

static void sync_once(const char* who, uint64_t database) {
  static const char* const outcomes[] = {"?", "Unchanged", "Published", "Pulled", "Conflict", "Failed"};
  QuorvelSyncResultV1 result;
  check(quorvel_database_sync_v1(database, &result, sizeof result, &error), "sync");
  printf("%s syncs: %s\n", who, outcomes[result.outcome <= 5 ? result.outcome : 0]);
  quorvel_sync_result_release_v1(&result);
}

/* One item; its key is made here (device name and a counter), never by SQLite. */
static void add_item(uint64_t database, const char* id, const char* name, int64_t quantity) {
  QuorvelBindingV1 items[3]; /* bound to ?1, ?2, ?3 in order */
  for (int i = 0; i < 3; ++i) quorvel_binding_init_v1(&items[i]);
  items[0].value.kind = QUORVEL_VALUE_TEXT_V1;
  items[0].value.data = (const uint8_t*)id;
  items[0].value.length = strlen(id);
  items[1].value.kind = QUORVEL_VALUE_TEXT_V1;
  items[1].value.data = (const uint8_t*)name;
  items[1].value.length = strlen(name);
  items[2].value.kind = QUORVEL_VALUE_INTEGER_V1;
  items[2].value.integer_value = quantity;
  QuorvelBindingsV1 bindings;
  quorvel_bindings_init_v1(&bindings); /* positional */
  bindings.items = items;
  bindings.count = 3;
  const char* sql = "INSERT INTO items (id, name, quantity) VALUES (?1, ?2, ?3)";
  QuorvelExecuteResultV1 result;
  check(quorvel_database_execute_v1(database, sql, strlen(sql), &bindings, &result, sizeof result, &error),
        "insert");
}

static void print_items(const char* who, uint64_t database) {
  const char* sql = "SELECT name, quantity FROM items ORDER BY name";
  uint64_t rows = 0, count = 0;
  check(quorvel_database_query_v1(database, sql, strlen(sql), NULL, &rows, &error), "query");
  check(quorvel_rows_row_count_v1(rows, &count, &error), "row count");
  printf("%s's list:\n", who);
  for (uint64_t row = 0; row < count; ++row) {
    QuorvelValueV1 name, quantity;
    check(quorvel_rows_value_v1(rows, row, 0, &name, sizeof name, &error), "value");
    check(quorvel_rows_value_v1(rows, row, 1, &quantity, sizeof quantity, &error), "value");
    printf("  %.*s x%lld\n", (int)name.length, (const char*)name.data, (long long)quantity.integer_value);
  }
  check(quorvel_rows_release_v1(rows, &error), "rows release"); /* name's bytes end here */
}

int main(int argc, char** argv) {
  /* A fresh directory per run, so a second run meets no rows of the first. */
  const char* parent = argc > 1 ? argv[1] : "quorvel-quickstart";
  char base[4000], bucket[4096], phone_dir[4096], laptop_dir[4096]; /* room for "/laptop" */
  mkdir(parent, 0777);
  snprintf(base, sizeof base, "%s/run-XXXXXX", parent);
  if (mkdtemp(base) == NULL) {
    perror(base);
    return 1;
  }
  fprintf(stderr, "working in %s\n", base);
  snprintf(bucket, sizeof bucket, "%s/bucket", base);
  snprintf(phone_dir, sizeof phone_dir, "%s/phone", base);
  snprintf(laptop_dir, sizeof laptop_dir, "%s/laptop", base);

  /* A Remote per device on the shared bucket directory, and a Database bound to it. */
  uint64_t phone_remote = 0, laptop_remote = 0;
  check(quorvel_remote_from_directory_v1(bucket, strlen(bucket), NULL, &phone_remote, &error), "remote");
  check(quorvel_remote_from_directory_v1(bucket, strlen(bucket), NULL, &laptop_remote, &error), "remote");
  uint64_t phone = open_device(phone_dir, phone_remote);
  uint64_t laptop = open_device(laptop_dir, laptop_remote);

  const char* create = "CREATE TABLE IF NOT EXISTS items (id TEXT PRIMARY KEY, name TEXT, quantity INTEGER)";
  QuorvelExecuteResultV1 created;
  check(quorvel_database_execute_v1(phone, create, strlen(create), NULL, &created, sizeof created, &error),
        "create");
  sync_once("phone", phone);   /* Published: the bucket holds the table */
  sync_once("laptop", laptop); /* Pulled */

  add_item(phone, "phone-1", "milk", 2);  /* each device writes offline ... */
  add_item(laptop, "laptop-1", "bread", 1);
  sync_once("phone", phone);   /* Published */
  sync_once("laptop", laptop); /* Conflict: the phone published first */
  QuorvelConflictResolutionV1 resolution;
  check(quorvel_database_resolve_conflict_v1(laptop, &resolution, sizeof resolution, &error), "resolve");
  quorvel_conflict_resolution_release_v1(&resolution); /* the bread is replayed on the phone's revision */
  sync_once("laptop", laptop); /* Published */
  sync_once("phone", phone);   /* Pulled */
  print_items("phone", phone);

  /* Close, then release: Databases before the Remotes they use. */
  check(quorvel_database_close_v1(phone, &error), "close");
  check(quorvel_database_release_v1(phone, &error), "release");
  check(quorvel_database_close_v1(laptop, &error), "close");
  check(quorvel_database_release_v1(laptop, &error), "release");
  check(quorvel_remote_close_v1(phone_remote, &error), "close");
  check(quorvel_remote_release_v1(phone_remote, &error), "release");
  check(quorvel_remote_close_v1(laptop_remote, &error), "close");
  check(quorvel_remote_release_v1(laptop_remote, &error), "release");
  return 0;
}
