/* An in-memory LocalAdapterV1 for the session tests, written in the C subset so
 * that it stands for what a host would write: a sorted table of names and values,
 * the remembered commit group IDs, counters of the calls it saw, fault injection
 * (fail the Nth read, list or commit with a host code and message) and an optional
 * hook that each callback but counters and destroy runs first, which a test uses to re-enter the library
 * from inside a storage callback.
 *
 * Ownership: test_local_store_new allocates the store; the adapter record the test
 * fills with test_local_store_adapter hands the store to the library, whose destroy
 * callback only counts (the test frees the store with test_local_store_free after
 * the session is gone, so it can still read the counters). Threads: the library
 * calls the callbacks from its database-owner thread, one at a time; the test reads
 * the counters only while no session uses the store. */
#ifndef QUORVEL_TESTS_SESSION_HOST_LOCAL_ADAPTER_FIXTURE_H
#define QUORVEL_TESTS_SESSION_HOST_LOCAL_ADAPTER_FIXTURE_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "quorvel/runtime_abi.h"

typedef struct TestLocalEntry {
  uint8_t* name;
  uint64_t name_len;
  uint8_t* value;
  uint64_t value_len;
} TestLocalEntry;

typedef struct TestLocalStore {
  TestLocalEntry* entries; /* sorted by name bytes */
  uint64_t count;
  uint64_t capacity;
  uint8_t** groups; /* applied group IDs */
  uint64_t* group_lens;
  uint64_t group_count;
  /* Fault injection: the Nth call (1-based) of the kind fails with fail_code and
   * fail_message; 0 disables it. */
  uint64_t fail_read_at;
  uint64_t fail_list_at;
  uint64_t fail_commit_at;
  uint32_t fail_code;
  const char* fail_message;
  /* Calls seen. */
  uint64_t reads;
  uint64_t lists;
  uint64_t commits;
  uint64_t closes;
  uint64_t destroys;
  /* Runs first in every read, list, commit and close callback while set. */
  void (*hook)(void* hook_context);
  void* hook_context;
} TestLocalStore;

static inline int test_local_compare(const uint8_t* a, uint64_t a_len, const uint8_t* b, uint64_t b_len) {
  uint64_t shorter = a_len < b_len ? a_len : b_len;
  int order = shorter == 0 ? 0 : memcmp(a, b, (size_t)shorter);
  if (order != 0) return order;
  return a_len < b_len ? -1 : (a_len > b_len ? 1 : 0);
}

static inline uint8_t* test_local_copy(const uint8_t* bytes, uint64_t len) {
  uint8_t* copy = (uint8_t*)malloc(len == 0 ? 1 : (size_t)len);
  if (len != 0) memcpy(copy, bytes, (size_t)len);
  return copy;
}

/* The index of the name, or of where it would be inserted; *found says which. */
static inline uint64_t test_local_find(const TestLocalStore* store, const uint8_t* name, uint64_t name_len, int* found) {
  uint64_t low = 0, high = store->count;
  while (low < high) {
    uint64_t middle = low + (high - low) / 2;
    int order = test_local_compare(store->entries[middle].name, store->entries[middle].name_len, name, name_len);
    if (order == 0) {
      *found = 1;
      return middle;
    }
    if (order < 0) low = middle + 1; else high = middle;
  }
  *found = 0;
  return low;
}

static inline uint32_t test_local_fail(const TestLocalStore* store, HostErrorV1* error) {
  error->message = (const uint8_t*)store->fail_message;
  error->message_len = store->fail_message == NULL ? 0 : strlen(store->fail_message);
  return store->fail_code;
}

static inline uint32_t test_local_read(void* user_data, const uint8_t* name, uint64_t name_len, HostEmitV1 emit,
                                void* emit_context, HostErrorV1* error) {
  TestLocalStore* store = (TestLocalStore*)user_data;
  int found = 0;
  uint64_t index;
  if (store->hook != NULL) store->hook(store->hook_context);
  store->reads += 1;
  if (store->fail_read_at != 0 && store->reads == store->fail_read_at) return test_local_fail(store, error);
  index = test_local_find(store, name, name_len, &found);
  if (!found) return 2; /* missing */
  return emit(emit_context, store->entries[index].value, store->entries[index].value_len);
}

static inline uint32_t test_local_list(void* user_data, const uint8_t* prefix, uint64_t prefix_len, HostEmitV1 emit,
                                void* emit_context, HostErrorV1* error) {
  TestLocalStore* store = (TestLocalStore*)user_data;
  uint64_t i;
  if (store->hook != NULL) store->hook(store->hook_context);
  store->lists += 1;
  if (store->fail_list_at != 0 && store->lists == store->fail_list_at) return test_local_fail(store, error);
  for (i = 0; i < store->count; ++i) {
    const TestLocalEntry* entry = &store->entries[i];
    if (entry->name_len < prefix_len || (prefix_len != 0 && memcmp(entry->name, prefix, (size_t)prefix_len) != 0))
      continue;
    uint32_t code = emit(emit_context, entry->name, entry->name_len);
    if (code != 0) return code;
  }
  return 0;
}

static inline void test_local_put(TestLocalStore* store, const LocalOperationV1* operation, int append) {
  int found = 0;
  uint64_t index = test_local_find(store, operation->name, operation->name_len, &found);
  if (found) {
    TestLocalEntry* entry = &store->entries[index];
    uint64_t old_len = append ? entry->value_len : 0;
    uint8_t* value = (uint8_t*)malloc((size_t)(old_len + operation->value_len + 1));
    if (old_len != 0) memcpy(value, entry->value, (size_t)old_len);
    if (operation->value_len != 0) memcpy(value + old_len, operation->value, (size_t)operation->value_len);
    free(entry->value);
    entry->value = value;
    entry->value_len = old_len + operation->value_len;
    return;
  }
  if (store->count == store->capacity) {
    store->capacity = store->capacity == 0 ? 16 : store->capacity * 2;
    store->entries = (TestLocalEntry*)realloc(store->entries, (size_t)store->capacity * sizeof(TestLocalEntry));
  }
  memmove(&store->entries[index + 1], &store->entries[index], (size_t)(store->count - index) * sizeof(TestLocalEntry));
  store->entries[index].name = test_local_copy(operation->name, operation->name_len);
  store->entries[index].name_len = operation->name_len;
  store->entries[index].value = test_local_copy(operation->value, operation->value_len);
  store->entries[index].value_len = operation->value_len;
  store->count += 1;
}

static inline void test_local_delete(TestLocalStore* store, const LocalOperationV1* operation) {
  int found = 0;
  uint64_t index = test_local_find(store, operation->name, operation->name_len, &found);
  if (!found) return;
  free(store->entries[index].name);
  free(store->entries[index].value);
  memmove(&store->entries[index], &store->entries[index + 1], (size_t)(store->count - index - 1) * sizeof(TestLocalEntry));
  store->count -= 1;
}

static inline uint32_t test_local_commit(void* user_data, const uint8_t* group_id, uint64_t group_id_len,
                                  const LocalOperationV1* operations, uint64_t operation_count, uint32_t* applied,
                                  HostErrorV1* error) {
  TestLocalStore* store = (TestLocalStore*)user_data;
  uint64_t i;
  if (store->hook != NULL) store->hook(store->hook_context);
  store->commits += 1;
  if (store->fail_commit_at != 0 && store->commits == store->fail_commit_at) return test_local_fail(store, error);
  for (i = 0; i < store->group_count; ++i) {
    if (test_local_compare(store->groups[i], store->group_lens[i], group_id, group_id_len) == 0) {
      *applied = 0;
      return 0;
    }
  }
  for (i = 0; i < operation_count; ++i) {
    if (operations[i].kind == 3) test_local_delete(store, &operations[i]);
    else test_local_put(store, &operations[i], operations[i].kind == 2);
  }
  store->groups = (uint8_t**)realloc(store->groups, (size_t)(store->group_count + 1) * sizeof(uint8_t*));
  store->group_lens = (uint64_t*)realloc(store->group_lens, (size_t)(store->group_count + 1) * sizeof(uint64_t));
  store->groups[store->group_count] = test_local_copy(group_id, group_id_len);
  store->group_lens[store->group_count] = group_id_len;
  store->group_count += 1;
  *applied = 1;
  return 0;
}

static inline uint32_t test_local_close(void* user_data, HostErrorV1* error) {
  TestLocalStore* store = (TestLocalStore*)user_data;
  (void)error;
  if (store->hook != NULL) store->hook(store->hook_context);
  store->closes += 1;
  return 0;
}

static inline void test_local_counters(void* user_data, LocalCounterSnapshotV1* snapshot) {
  TestLocalStore* store = (TestLocalStore*)user_data;
  snapshot->counters[0] = store->reads;
  snapshot->counters[1] = store->lists;
  snapshot->counters[2] = store->commits;
}

static inline void test_local_destroy(void* user_data) { ((TestLocalStore*)user_data)->destroys += 1; }

static inline TestLocalStore* test_local_store_new(void) {
  TestLocalStore* store = (TestLocalStore*)calloc(1, sizeof(TestLocalStore));
  store->fail_code = 4; /* storage_unavailable */
  store->fail_message = "injected local storage fault";
  return store;
}

static inline void test_local_store_free(TestLocalStore* store) {
  uint64_t i;
  for (i = 0; i < store->count; ++i) {
    free(store->entries[i].name);
    free(store->entries[i].value);
  }
  for (i = 0; i < store->group_count; ++i) free(store->groups[i]);
  free(store->entries);
  free(store->groups);
  free(store->group_lens);
  free(store);
}

/* Fills *record with the store's callback table. */
static inline void test_local_store_adapter(TestLocalStore* store, LocalAdapterV1* record) {
  quorvel_runtime_local_adapter_init_v1(record);
  record->user_data = store;
  record->read = test_local_read;
  record->list = test_local_list;
  record->commit = test_local_commit;
  record->close = test_local_close;
  record->counters = test_local_counters;
  record->destroy = test_local_destroy;
}

#endif /* QUORVEL_TESTS_SESSION_HOST_LOCAL_ADAPTER_FIXTURE_H */
