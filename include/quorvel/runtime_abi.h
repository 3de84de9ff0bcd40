/* quorvel Runtime ABI: the C functions that a host calls to open sessions, run
 * statements and synchronise with a bucket, and the records they exchange.
 *
 * Conventions: every operation returns a uint32_t status (0 for success, otherwise
 * an error code 1 to 25) and takes the caller's ErrorV1 record as its last
 * parameter. Records begin with a uint32_t structure size and a uint32_t ABI
 * version 1; each has an _init_v1 and a _size_v1 function.
 *
 * Only what is built today is declared here. */
#ifndef QUORVEL_RUNTIME_ABI_H
#define QUORVEL_RUNTIME_ABI_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QUORVEL_EXPORT __attribute__((visibility("default")))
#else
#define QUORVEL_EXPORT
#endif

/* ---- Host callback records -------------------------------------------------
 *
 * A host may stand behind the runtime's local storage, its bucket and its upload
 * concurrency policy with tables of C callbacks. All records use natural alignment
 * on a 64-bit target; pointers and lengths are 8 bytes. Byte strings cross as a
 * pointer and a length and are never NUL-terminated. Every callback that returns a
 * uint32_t returns a host code: 0 for success, else one of the error codes 1 to 21,
 * 23 or 24, described further in the caller's HostErrorV1 record. */

/* The error record the runtime passes to every callback that returns a code.
 * Before each call the runtime writes {32, 1, 0, 0, NULL, 0}; struct_size and
 * abi_version must be unchanged afterwards. The host may point message at UTF-8
 * bytes that stay valid until its next callback on the same thread; the SQLite
 * codes are read only for host code 20 (sqlite_error). 32 bytes. */
typedef struct HostErrorV1 {
  uint32_t struct_size;     /* 32 */
  uint32_t abi_version;     /* 1 */
  int32_t sqlite_primary;   /* read only for host code 20 */
  int32_t sqlite_extended;  /* read only for host code 20 */
  const uint8_t* message;   /* may be NULL when message_len is 0 */
  uint64_t message_len;
} HostErrorV1;

/* The runtime's emission callback, through which read, list and get callbacks hand
 * back byte strings. The bytes are copied before it returns. Returns 0 when it
 * took them and 18 when it refused them (then the host should stop emitting and
 * return). bytes may be NULL only when len is 0. */
typedef uint32_t (*HostEmitV1)(void* emit_context, const uint8_t* bytes, uint64_t len);

/* One operation of a local commit group, built by the runtime; valid only during
 * the commit call. 40 bytes, no header. */
typedef struct LocalOperationV1 {
  uint32_t kind;          /* 1 put, 2 append, 3 delete */
  uint32_t reserved;      /* 0 */
  const uint8_t* name;    /* the local name's bytes */
  uint64_t name_len;
  const uint8_t* value;   /* NULL for delete */
  uint64_t value_len;     /* 0 for delete */
} LocalOperationV1;

/* Counters of a local store, in this order: reads, lists, commit_requests,
 * groups_applied, groups_already_applied, operations_applied, value_bytes_written,
 * value_bytes_read, container_syncs, tail_repairs, compactions,
 * compaction_bytes_reclaimed. The runtime pre-fills {104, 1, zeros}. 104 bytes. */
typedef struct LocalCounterSnapshotV1 {
  uint32_t struct_size;   /* 104 */
  uint32_t abi_version;   /* 1 */
  uint64_t counters[12];
} LocalCounterSnapshotV1;

/* A host's local storage: a key-value store of local names with atomic,
 * remembered groups. Called only from the database-owner thread, one call at a
 * time. Every callback is required. 64 bytes. */
typedef struct LocalAdapterV1 {
  uint32_t struct_size;   /* 64 */
  uint32_t abi_version;   /* 1 */
  void* user_data;        /* first argument of every callback */
  /* Emits the named value exactly once; an absent name returns host code 2. */
  uint32_t (*read)(void* user_data, const uint8_t* name, uint64_t name_len, HostEmitV1 emit,
                   void* emit_context, HostErrorV1* error);
  /* Emits every stored name that begins with the prefix, in strictly increasing
   * byte order. */
  uint32_t (*list)(void* user_data, const uint8_t* prefix, uint64_t prefix_len, HostEmitV1 emit,
                   void* emit_context, HostErrorV1* error);
  /* Applies the group atomically and writes 1 (applied now) or 0 (the same group
   * was applied before) into *applied, which the runtime pre-sets to 0xFFFFFFFF. */
  uint32_t (*commit)(void* user_data, const uint8_t* group_id, uint64_t group_id_len,
                     const LocalOperationV1* operations, uint64_t operation_count,
                     uint32_t* applied, HostErrorV1* error);
  uint32_t (*close)(void* user_data, HostErrorV1* error);
  /* Fills the twelve counters; cannot fail. */
  void (*counters)(void* user_data, LocalCounterSnapshotV1* snapshot);
  /* The last call the host receives for this user data. */
  void (*destroy)(void* user_data);
} LocalAdapterV1;

/* Counters of a bucket storage in the adapter's order: gets, puts,
 * puts_already_present, exists_checks, lists, deletes, cell_reads,
 * cell_swap_attempts, cell_swaps_applied, then seven slots the filesystem store
 * leaves at 0. The runtime pre-fills {136, 1, zeros}. 136 bytes. */
typedef struct BucketCounterSnapshotV1 {
  uint32_t struct_size;   /* 136 */
  uint32_t abi_version;   /* 1 */
  uint64_t counters[16];
} BucketCounterSnapshotV1;

/* A host's bucket: immutable objects under bucket keys plus the head and floor
 * cells, which change only by compare-and-swap. Callbacks may be called from
 * several threads at once with the same user data. Only cell_pair is optional.
 * There is no close or destroy: the host keeps ownership of user_data. 104 bytes. */
typedef struct BucketAdapterV1 {
  uint32_t struct_size;   /* 104 */
  uint32_t abi_version;   /* 1 */
  void* user_data;
  /* Emits the object's bytes exactly once; an absent object returns host code 2. */
  uint32_t (*get)(void* user_data, const uint8_t* key, uint64_t key_len, HostEmitV1 emit,
                  void* emit_context, HostErrorV1* error);
  /* Stores an immutable object; different bytes under an existing key: code 6. */
  uint32_t (*put)(void* user_data, const uint8_t* key, uint64_t key_len, const uint8_t* bytes,
                  uint64_t len, HostErrorV1* error);
  /* Writes 0 or 1 into *exists, which the runtime pre-sets to 0xFFFFFFFF. */
  uint32_t (*exists)(void* user_data, const uint8_t* key, uint64_t key_len, uint32_t* exists,
                     HostErrorV1* error);
  /* Emits each key that begins with the prefix once, in strictly increasing byte
   * order. */
  uint32_t (*list)(void* user_data, const uint8_t* prefix, uint64_t prefix_len, HostEmitV1 emit,
                   void* emit_context, HostErrorV1* error);
  /* Deleting an absent key succeeds. */
  uint32_t (*delete_object)(void* user_data, const uint8_t* key, uint64_t key_len,
                            HostErrorV1* error);
  /* Emits the cell's bytes exactly once; an absent cell returns host code 2. */
  uint32_t (*head_get)(void* user_data, HostEmitV1 emit, void* emit_context, HostErrorV1* error);
  /* Replaces the cell with new_bytes exactly when it holds the expected bytes
   * (has_expected 1) or is absent (has_expected 0; then expected_len is 0 and
   * expected must not be read), atomically; writes 1 (swapped) or 0 into *swapped,
   * which the runtime pre-sets to 0xFFFFFFFF. */
  uint32_t (*head_swap)(void* user_data, uint8_t has_expected, const uint8_t* expected,
                        uint64_t expected_len, const uint8_t* new_bytes, uint64_t new_len,
                        uint32_t* swapped, HostErrorV1* error);
  uint32_t (*floor_get)(void* user_data, HostEmitV1 emit, void* emit_context, HostErrorV1* error);
  uint32_t (*floor_swap)(void* user_data, uint8_t has_expected, const uint8_t* expected,
                         uint64_t expected_len, const uint8_t* new_bytes, uint64_t new_len,
                         uint32_t* swapped, HostErrorV1* error);
  /* Optional (NULL: unsupported). Reads both cells in one consistent step and
   * emits the head through head_context and the floor through floor_context, each
   * at most once; a cell not emitted is absent. */
  uint32_t (*cell_pair)(void* user_data, HostEmitV1 head_emit, void* head_context,
                        HostEmitV1 floor_emit, void* floor_context, HostErrorV1* error);
  /* Fills the sixteen counters; cannot fail. */
  void (*counters)(void* user_data, BucketCounterSnapshotV1* snapshot);
} BucketAdapterV1;

/* What the runtime tells a concurrency policy about one finished transfer.
 * Passed by value. 24 bytes. */
typedef struct TransferObservationV1 {
  uint32_t struct_size;   /* 24 */
  uint32_t abi_version;   /* 1 */
  uint64_t duration;      /* service time in nanoseconds, at least 1 */
  uint32_t saturated;     /* 1 when the upload pool still had work waiting */
  uint32_t outcome;       /* 1 succeeded, 2 failed as unavailable, 3 failed otherwise */
} TransferObservationV1;

/* A host's upload concurrency policy. Each callback writes the concurrency limit
 * into *limit, which the runtime pre-sets to 0. Called one call at a time, from
 * whichever thread holds the upload policy lock. Every callback is required.
 * 40 bytes. */
typedef struct ConcurrencyPolicyV1 {
  uint32_t struct_size;   /* 40 */
  uint32_t abi_version;   /* 1 */
  void* user_data;
  uint32_t (*start)(void* user_data, uint64_t* limit, HostErrorV1* error);
  uint32_t (*observe)(void* user_data, uint64_t* limit, HostErrorV1* error,
                      TransferObservationV1 observation);
  uint32_t (*reset)(void* user_data, uint64_t* limit, HostErrorV1* error);
} ConcurrencyPolicyV1;

/* ---- errors, buffers and releases: records ---- */
/* ---- end of errors, buffers and releases: records ---- */

/* ---- session-open and statement-call records: records ---- */
/* ---- end of session-open and statement-call records: records ---- */

/* ---- option, status, result and report records: records ---- */
/* ---- end of option, status, result and report records: records ---- */

#ifdef __cplusplus
extern "C" {
#endif

/* Returns 1, the version of the Runtime ABI. */
QUORVEL_EXPORT uint32_t quorvel_runtime_abi_version_v1(void);

/* ---- errors, buffers and releases: functions ---- */
/* ---- end of errors, buffers and releases: functions ---- */

/* ---- session-open and statement-call records: functions ---- */
/* ---- end of session-open and statement-call records: functions ---- */

/* ---- option, status, result and report records: functions ---- */
/* ---- end of option, status, result and report records: functions ---- */

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_RUNTIME_ABI_H */
