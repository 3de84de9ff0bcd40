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
 * back byte strings, copied before it returns; any host thread may call it until the
 * callback returns, several at once. Returns 0 when it took them and 18 when it
 * refused them (then stop emitting and return). bytes may be NULL only if len is 0. */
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
 * whichever thread holds the upload policy lock. Every callback is required; a call
 * back into an exchange from one is refused, as from a storage callback. 40 bytes. */
typedef struct ConcurrencyPolicyV1 {
  uint32_t struct_size;   /* 40 */
  uint32_t abi_version;   /* 1 */
  void* user_data;
  uint32_t (*start)(void* user_data, uint64_t* limit, HostErrorV1* error);
  uint32_t (*observe)(void* user_data, uint64_t* limit, HostErrorV1* error,
                      TransferObservationV1 observation);
  uint32_t (*reset)(void* user_data, uint64_t* limit, HostErrorV1* error);
} ConcurrencyPolicyV1;

/* ---- Errors, buffers and releases ---- */

/* The error codes an operation returns and writes into ErrorV1.code, one per error
 * kind, named after the kind. replay_mismatch shares code 18 with
 * contract_violation (only the message tells them apart); code 22 is never
 * written. A host callback's code 18 means contract_violation. */
#define QUORVEL_ERROR_INTERNAL_FAILURE_V1 1u
#define QUORVEL_ERROR_MISSING_V1 2u
#define QUORVEL_ERROR_STORAGE_FULL_V1 3u
#define QUORVEL_ERROR_STORAGE_UNAVAILABLE_V1 4u
#define QUORVEL_ERROR_INTEGRITY_ERROR_V1 5u
#define QUORVEL_ERROR_CONFLICT_V1 6u
#define QUORVEL_ERROR_UNAVAILABLE_V1 7u
#define QUORVEL_ERROR_FORMAT_VERSION_UNSUPPORTED_V1 8u
#define QUORVEL_ERROR_KEY_REQUIRED_V1 9u
#define QUORVEL_ERROR_WRONG_KEY_OR_CORRUPT_V1 10u
#define QUORVEL_ERROR_REMOTE_READ_REQUIRED_V1 11u
#define QUORVEL_ERROR_READ_ONLY_REVISION_V1 12u
#define QUORVEL_ERROR_HISTORY_RETIRED_V1 13u
#define QUORVEL_ERROR_SYNC_DEFERRED_V1 14u
#define QUORVEL_ERROR_WRITE_CAPACITY_EXCEEDED_V1 15u
#define QUORVEL_ERROR_BUDGET_REFUSED_V1 16u
#define QUORVEL_ERROR_IDENTITY_REFUSED_V1 17u
#define QUORVEL_ERROR_CONTRACT_VIOLATION_V1 18u
#define QUORVEL_ERROR_IDENTITY_COLLISION_V1 19u
#define QUORVEL_ERROR_SQLITE_ERROR_V1 20u
#define QUORVEL_ERROR_REPLAY_MISMATCH_V1 18u
#define QUORVEL_ERROR_EXECUTION_ENGINE_ERROR_V1 21u
#define QUORVEL_ERROR_STORAGE_UNSUPPORTED_V1 23u
#define QUORVEL_ERROR_BUCKET_NOT_FOUND_V1 24u
#define QUORVEL_ERROR_INVALID_ARGUMENT_V1 25u

/* Bytes owned by the runtime, read in place by the caller and given back with
 * quorvel_runtime_buffer_release_v1(token). The bytes carry no terminator; text is
 * UTF-8 of exactly length bytes. The empty buffer is all zero {0, NULL, 0}, names
 * nothing and needs no release. Once released, data is invalid. 24 bytes. */
typedef struct RuntimeBuffer {
  uint64_t token;        /* 0 for the empty buffer */
  const uint8_t* data;   /* NULL for the empty buffer */
  uint64_t length;       /* 0 for the empty buffer */
} RuntimeBuffer;

/* The error record every Runtime ABI operation takes as its last parameter (it
 * may be NULL). The runtime resets it to {48, 1, zeros} at the start of every
 * call without reading it, so pass at least 48 writable bytes, and fills it once
 * when the call fails. code equals the value the call returned. A non-empty
 * message is a registered buffer: release message.token before reusing the
 * record, since a reset does not release it. 48 bytes. */
typedef struct ErrorV1 {
  uint32_t struct_size;            /* 48 */
  uint32_t abi_version;            /* 1 */
  uint32_t code;                   /* 0 on success, else the error code (1 to 25) */
  uint32_t sqlite_primary_code;    /* set for code 20 (sqlite_error) when known, else 0 */
  uint32_t sqlite_extended_code;   /* set for code 20 (sqlite_error) when known, else 0 */
  uint32_t reserved;               /* 0 */
  RuntimeBuffer message;           /* UTF-8, empty when there is no message */
} ErrorV1;

/* ---- Session-open and statement-call records ---- */

/* The records a session open reads, and the statement-call record of a batch.
 * All are filled by the caller (start from the _init_v1 defaults) and only read
 * during the call. Text fields are a pointer and a byte length, UTF-8, not
 * NUL-terminated; length 0 is the empty text whatever the pointer. */

#define QUORVEL_ENGINE_PROFILE_ROLLBACK_V1 1u
#define QUORVEL_ENGINE_PROFILE_WAL_EXCLUSIVE_V1 2u
#define QUORVEL_OPEN_ENCRYPTION_KEY_V1 1u

/* The options of every session open. 128 bytes. */
typedef struct OpenOptionsV1 {
  uint32_t struct_size;                  /* 128 */
  uint32_t abi_version;                  /* 1 */
  const uint8_t* root;                   /* directory of the local store; not empty */
  uint64_t root_len;
  const uint8_t* client_id;              /* portable token of 1 to 128 bytes */
  uint64_t client_id_len;
  const uint8_t* database_path;          /* empty: <root>/quorvel_runtime-engine */
  uint64_t database_path_len;
  uint64_t local_budget_bytes;           /* default 1073741824 */
  uint64_t minimum_local_budget_bytes;   /* default 10485760 */
  uint64_t local_setting;                /* default 100, passed on unchanged */
  uint64_t local_compaction_bytes;       /* positive, default 268435456 */
  uint32_t engine_profile;               /* 1 rollback-v1, 2 wal-exclusive-v1 (default) */
  uint32_t flags;                        /* bit 0: encryption_key is supplied */
  uint8_t encryption_key[32];            /* read only with flag bit 0; not all zero */
} OpenOptionsV1;

#define QUORVEL_WAL_VALIDATION_OFF_V1 1u
#define QUORVEL_WAL_VALIDATION_ON_V1 2u
#define QUORVEL_ATTACHMENT_CHECKPOINT_POLICY_V1 1u

/* The settings of each SQLite connection a session attaches. 32 bytes. */
typedef struct AttachmentOptionsV1 {
  uint32_t struct_size;                  /* 32 */
  uint32_t abi_version;                  /* 1 */
  uint32_t wal_validation;               /* 1 off (default), 2 on */
  uint32_t flags;                        /* bit 0: a checkpoint policy is given (default) */
  uint64_t checkpoint_soft_limit;        /* positive, default 67108864; read with bit 0 */
  uint64_t forced_checkpoint_threshold;  /* not below the soft limit, default 134217728 */
} AttachmentOptionsV1;

#define QUORVEL_SPARSE_EXACT_REVISION_V1 1u

/* The remote binding of a sparse open. 48 bytes. */
typedef struct SparseOptionsV1 {
  uint32_t struct_size;   /* 48 */
  uint32_t abi_version;   /* 1 */
  uint32_t flags;         /* bit 0: pin the exact revision below */
  uint32_t reserved;      /* 0 */
  uint8_t revision[32];   /* raw SHA-256 digest; all zero unless flag bit 0 is set */
} SparseOptionsV1;

#define QUORVEL_PREFETCH_POLICY_FIXED_V1 1u
#define QUORVEL_PREFETCH_POLICY_ADAPTIVE_V1 2u
#define QUORVEL_PREFETCH_STATEMENT_V1 1u
#define QUORVEL_PREFETCH_BACKGROUND_V1 2u
#define QUORVEL_PREFETCH_ADAPTIVE_STARTING_LIMIT_V1 4u

/* The prefetching of a sparse session's connections. Fields that the chosen
 * policy kind or a disabled feature does not use must be zero. 80 bytes. */
typedef struct PrefetchOptionsV1 {
  uint32_t struct_size;                   /* 80 */
  uint32_t abi_version;                   /* 1 */
  uint32_t policy_kind;                   /* 1 fixed, 2 adaptive (default) */
  uint32_t flags;                         /* bit 0 statement prefetch, bit 1 background
                                             prefetch, bit 2 adaptive starting limit
                                             given; default 7 */
  uint64_t background_target;             /* 0 unless background prefetch is on */
  uint64_t memory_budget_bytes;           /* at least 65536, default 67108864 */
  uint32_t prefetch_concurrency;          /* 1 to 256, default 128 */
  uint32_t pending_page_maximum;          /* 1 to 65536, default 4096 */
  uint32_t fixed_limit;                   /* fixed: positive; adaptive: 0 */
  uint32_t adaptive_minimum_limit;        /* adaptive: positive, default 1 */
  uint32_t adaptive_base_limit;           /* adaptive: between minimum and maximum, 16 */
  uint32_t adaptive_maximum_limit;        /* adaptive: positive, default 128 */
  uint32_t adaptive_sample_window;        /* adaptive: positive, default 8 */
  uint32_t adaptive_starting_limit;       /* with flag bit 2: between min and max, 16 */
  uint32_t statement_trace_value;         /* 0 unless statement prefetch, default 8 */
  uint32_t statement_trace_bound;         /* statement prefetch: positive, default 128 */
  uint32_t second_statement_trace_bound;  /* statement prefetch: positive, default 2048 */
  uint32_t reserved;                      /* 0 */
} PrefetchOptionsV1;

/* One statement of a transaction batch. 40 bytes. */
typedef struct StatementCallV1 {
  uint32_t struct_size;    /* 40 */
  uint32_t abi_version;    /* 1 */
  const uint8_t* sql;      /* SQL text of one statement */
  uint64_t sql_len;
  const uint8_t* bindings; /* encoded bindings ("TRB1"), or NULL */
  uint64_t bindings_len;   /* 0: the statement has no bindings */
} StatementCallV1;

/* ---- Option, status, result and report records ---- */

/* Option records are filled by the caller (start from the _init_v1 defaults) and
 * only read during the call that receives them; text fields are a pointer and a
 * byte length, UTF-8, not NUL-terminated, and the pointer may be NULL when the
 * length is 0. Status, result and report records are filled by the runtime: the
 * caller passes the record and its size, and the runtime resets it to its header
 * and zeros before any other work, so a failed call leaves an empty record. */

#define QUORVEL_SYNC_MODE_AUTOMATIC_V1 1u
#define QUORVEL_SYNC_MODE_MANUAL_V1 2u

/* The automatic-sync policy of a session. Every duration is in milliseconds and
 * lies between 1 and 86400000 (one day). 56 bytes. */
typedef struct SyncPolicyV1 {
  uint32_t struct_size;                /* 56 */
  uint32_t abi_version;                /* 1 */
  uint32_t mode;                       /* 1 automatic (default), 2 manual */
  uint32_t reserved;                   /* 0 */
  uint64_t outbound_debounce_ms;       /* default 30 */
  uint64_t active_pull_interval_ms;    /* default 200 */
  uint64_t idle_pull_interval_ms;      /* default 1000; not below the active interval */
  uint64_t initial_retry_interval_ms;  /* default 250 */
  uint64_t maximum_retry_interval_ms;  /* default 30000; not below the initial interval */
} SyncPolicyV1;

/* The options of an exchange over a bucket. Retention: both values 0 (default)
 * keeps all history; otherwise both are positive and the high watermark exceeds
 * the target. 32 bytes. */
typedef struct ExchangeOptionsV1 {
  uint32_t struct_size;                  /* 32 */
  uint32_t abi_version;                  /* 1 */
  uint32_t immutable_read_concurrency;   /* 1 to 256, default 16 */
  uint32_t immutable_write_concurrency;  /* 1 to 128, default 16 */
  uint64_t retention_target;             /* default 0 */
  uint64_t retention_high_watermark;     /* default 0 */
} ExchangeOptionsV1;

#define QUORVEL_UPLOAD_POLICY_FIXED_V1 1u
#define QUORVEL_UPLOAD_POLICY_ADAPTIVE_V1 2u
#define QUORVEL_UPLOAD_POLICY_CUSTOM_V1 3u
#define QUORVEL_UPLOAD_ADAPTIVE_STARTING_LIMIT_V1 1u

/* The upload concurrency of one publication (a NULL pointer selects the
 * exchange's own defaults). Fields that the chosen policy kind does not use must
 * be zero (NULL for custom_policy). 56 bytes. */
typedef struct UploadOptionsV1 {
  uint32_t struct_size;                    /* 56 */
  uint32_t abi_version;                    /* 1 */
  uint32_t policy_kind;                    /* 1 fixed (default), 2 adaptive, 3 custom */
  uint32_t flags;                          /* adaptive only: bit 0 starting limit given */
  uint32_t upload_concurrency_maximum;     /* 1 to 128, default 128 */
  uint32_t upload_pending_object_maximum;  /* 1 to 128, default 128 */
  uint32_t fixed_limit;                    /* fixed: positive, default 16 */
  uint32_t adaptive_minimum_limit;         /* adaptive: positive */
  uint32_t adaptive_base_limit;            /* adaptive: between minimum and maximum */
  uint32_t adaptive_maximum_limit;         /* adaptive: positive */
  uint32_t adaptive_sample_window;         /* adaptive: positive */
  uint32_t adaptive_starting_limit;        /* adaptive with flag bit 0: between min and max */
  const ConcurrencyPolicyV1* custom_policy; /* custom: the host's policy table (copied) */
} UploadOptionsV1;

#define QUORVEL_KEY_ROTATION_SOURCE_KEY_V1 1u
#define QUORVEL_KEY_ROTATION_REVISION_V1 2u

/* The options of a key rotation: the source bucket's retained snapshot is
 * re-sealed under new_key into the target. new_key is always read and must not be
 * all zero (the init default), so set it before the call. 136 bytes. */
typedef struct KeyRotationOptionsV1 {
  uint32_t struct_size;                  /* 136 */
  uint32_t abi_version;                  /* 1 */
  uint32_t engine_profile;               /* 1 rollback-v1, 2 wal-exclusive-v1 (default) */
  uint32_t flags;                        /* bit 0 source_key given, bit 1 revision given */
  uint32_t immutable_read_concurrency;   /* 1 to 256, default 16 */
  uint32_t immutable_write_concurrency;  /* 1 to 128, default 16 */
  const uint8_t* client_id;              /* empty selects "key-rotation" */
  uint64_t client_id_len;
  uint8_t source_key[32];                /* read only with flag bit 0 */
  uint8_t new_key[32];                   /* not all zero; differs from source_key */
  uint8_t revision[32];                  /* raw digest; read only with flag bit 1 */
} KeyRotationOptionsV1;

/* The options of a DuckDB analytical handle. 32 bytes. */
typedef struct DuckDbOptionsV1 {
  uint32_t struct_size;   /* 32 */
  uint32_t abi_version;   /* 1 */
  const uint8_t* source;  /* path of the DuckDB shared library; must not be empty */
  uint64_t source_len;
  uint32_t reader_count;  /* 1 to 64, default 4 */
  uint32_t flags;         /* bit 0: read-only analytical database */
} DuckDbOptionsV1;

/* The state of a session. open and closed are each other's complement. 24 bytes. */
typedef struct SessionStatusV1 {
  uint32_t struct_size;     /* 24 */
  uint32_t abi_version;     /* 1 */
  uint32_t open;            /* 1 while the session has not been closed */
  uint32_t exact_revision;  /* 1 for a session pinned read-only to one revision */
  uint32_t closed;          /* 1 once the session has been closed */
  uint32_t reserved;        /* 0 */
} SessionStatusV1;

/* The state of a session's local branch. Revisions are raw SHA-256 digests, all
 * zero when their presence flag is 0. 160 bytes. */
typedef struct BranchStatusV1 {
  uint32_t struct_size;             /* 160 */
  uint32_t abi_version;             /* 1 */
  uint32_t engine_profile;          /* 1 rollback-v1, 2 wal-exclusive-v1 */
  uint32_t rebase_phase;            /* 0 none, 1 staged, 2 replaying */
  uint64_t database_pages;
  uint64_t pending_transactions;    /* outbox commits plus queued replays not in it */
  uint64_t resident_piece_bytes;
  uint64_t cache_piece_bytes;
  uint64_t local_budget_bytes;
  uint64_t replay_queue_length;
  uint64_t quarantine_limit;
  uint64_t quarantine_tombstones;
  uint64_t quarantine_records;
  uint32_t has_base_revision;
  uint32_t has_frozen_prefix;       /* 1 while a sync preparation holds a frozen prefix */
  uint8_t base_revision[32];
  uint8_t frozen_prefix_identifier[32];
} BranchStatusV1;

/* The result of a TRUNCATE checkpoint. 16 bytes. */
typedef struct CheckpointResultV1 {
  uint32_t struct_size;          /* 16 */
  uint32_t abi_version;          /* 1 */
  uint32_t log_frames;           /* frames in the WAL */
  uint32_t checkpointed_frames;  /* frames copied into the database */
} CheckpointResultV1;

/* The checkpoint policy of a connection. When present is 0 the connection has no
 * policy and every later field is 0. Limits and sizes are bytes of WAL. 112 bytes. */
typedef struct CheckpointStatusV1 {
  uint32_t struct_size;           /* 112 */
  uint32_t abi_version;           /* 1 */
  uint32_t present;
  uint32_t due;                   /* a soft checkpoint is due */
  uint32_t soft_scheduled;        /* a soft checkpoint is scheduled */
  uint32_t reserved;              /* 0 */
  uint64_t soft_limit;
  uint64_t forced_threshold;
  uint64_t wal_bytes;             /* WAL size when the status was taken */
  uint64_t soft_scheduled_count;
  uint64_t forced_attempt_count;
  uint64_t manual_count;
  uint64_t completed_count;
  uint64_t failure_count;
  uint64_t stale_command_count;
  uint64_t verified_page_count;
  uint64_t reclaimed_byte_count;
} CheckpointStatusV1;

/* The prefetch coordinator of a connection. When present is 0 the connection has
 * none and every later field is 0; otherwise state (0 to 8) and the 22 status
 * values are the coordinator's, in its own order. 192 bytes. */
typedef struct PrefetchStatusV1 {
  uint32_t struct_size;  /* 192 */
  uint32_t abi_version;  /* 1 */
  uint32_t present;
  uint32_t state;
  uint64_t values[22];
} PrefetchStatusV1;

/* The state of an exchange. The fields from has_last_collection on are the last
 * maintenance collection report, laid out as CollectionReportV1 from its
 * collected field on, and all zero when there is none. 136 bytes. */
typedef struct ExchangeStatusV1 {
  uint32_t struct_size;                    /* 136 */
  uint32_t abi_version;                    /* 1 */
  uint32_t has_retained_revision_count;
  uint32_t maintenance_pending;
  uint64_t retained_revision_count;        /* 0 when unknown */
  uint64_t retention_evaluation_failures;
  uint32_t has_last_collection;
  uint32_t deferred;
  uint32_t has_floor_before;
  uint32_t has_floor_after;
  uint8_t floor_before[32];
  uint8_t floor_after[32];
  uint64_t head_epoch;
  uint64_t retained_objects;
  uint64_t deleted_objects;
} ExchangeStatusV1;

/* One collection of bucket history. When collected is 0 every later field is 0.
 * Floors are raw digests, zero when absent. 112 bytes. */
typedef struct CollectionReportV1 {
  uint32_t struct_size;       /* 112 */
  uint32_t abi_version;       /* 1 */
  uint32_t collected;
  uint32_t deferred;
  uint32_t has_floor_before;
  uint32_t has_floor_after;
  uint8_t floor_before[32];
  uint8_t floor_after[32];
  uint64_t head_epoch;
  uint64_t retained_objects;
  uint64_t deleted_objects;
} CollectionReportV1;

/* The report of a key rotation; digests are raw. 152 bytes. */
typedef struct KeyRotationReportV1 {
  uint32_t struct_size;         /* 152 */
  uint32_t abi_version;         /* 1 */
  uint32_t has_source_key_id;
  uint32_t published;           /* 1 when this call published the target head */
  uint64_t piece_count;
  uint8_t source_revision[32];
  uint8_t target_revision[32];
  uint8_t source_key_id[32];    /* zero when has_source_key_id is 0 */
  uint8_t target_key_id[32];
} KeyRotationReportV1;

/* The state of a sync operation. 32 bytes. */
typedef struct SyncOperationStatusV1 {
  uint32_t struct_size;           /* 32 */
  uint32_t abi_version;           /* 1 */
  uint32_t state;                 /* 1 awaiting exchange, 2 exchanged, 3 complete */
  uint32_t has_prepared_sync;     /* 1 when prepared_sync_token is nonzero */
  uint64_t prepared_sync_token;
  uint64_t sync_outcome_token;    /* 0 until an exchange produced an outcome */
} SyncOperationStatusV1;

/* The metrics of one analytical query. 64 bytes. */
typedef struct DuckDbQueryMetricsV1 {
  uint32_t struct_size;       /* 64 */
  uint32_t abi_version;       /* 1 */
  uint64_t reserved;          /* 0 */
  uint64_t scans;
  uint64_t partitions;
  uint64_t readers_used;
  uint64_t batches_fetched;
  uint64_t rows_fetched;
  uint64_t peak_concurrent_callbacks;
} DuckDbQueryMetricsV1;

/* Automatic-sync states, as AutoSyncStatusV1.state reports them. */
#define QUORVEL_AUTO_SYNC_MANUAL_V1 1u
#define QUORVEL_AUTO_SYNC_UNBOUND_V1 2u
#define QUORVEL_AUTO_SYNC_SCHEDULED_V1 3u
#define QUORVEL_AUTO_SYNC_SYNCHRONIZING_V1 4u
#define QUORVEL_AUTO_SYNC_IDLE_V1 5u
#define QUORVEL_AUTO_SYNC_BACKOFF_V1 6u
#define QUORVEL_AUTO_SYNC_CONFLICT_V1 7u
#define QUORVEL_AUTO_SYNC_FAILED_V1 8u
#define QUORVEL_AUTO_SYNC_CLOSED_V1 9u

/* Last automatic-sync outcomes, as AutoSyncStatusV1.last_outcome reports them. */
#define QUORVEL_AUTO_SYNC_OUTCOME_NONE_V1 0u
#define QUORVEL_AUTO_SYNC_OUTCOME_UNCHANGED_V1 1u
#define QUORVEL_AUTO_SYNC_OUTCOME_PUBLISHED_V1 2u
#define QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1 3u
#define QUORVEL_AUTO_SYNC_OUTCOME_CONFLICT_V1 4u
#define QUORVEL_AUTO_SYNC_OUTCOME_FAILED_V1 5u
#define QUORVEL_AUTO_SYNC_OUTCOME_DEFERRED_V1 6u

/* The automatic-sync state of a session and the summary of its last step.
 * Its mode reads as SyncPolicyV1.mode does: 1 automatic, 2 manual. Durations are milliseconds. The three buffers are
 * registered for the caller, who releases each non-empty one by token; pull
 * details ("TRA1", then the pulled and the quarantined transaction IDs as text
 * lists, big-endian) are present only when last_outcome is 3 (pulled). Revisions
 * are raw digests, zero when absent. 304 bytes. */
typedef struct AutoSyncStatusV1 {
  uint32_t struct_size;                /* 304 */
  uint32_t abi_version;                /* 1 */
  uint32_t mode;                       /* 1 automatic, 2 manual */
  uint32_t state;                      /* QUORVEL_AUTO_SYNC_*_V1, 1 to 9 */
  uint32_t next_step_scheduled;
  uint32_t has_conflict_revision;
  uint32_t consecutive_failures;
  uint32_t reserved0;                  /* 0 */
  uint64_t next_delay_ms;              /* 0 when no step is scheduled */
  uint64_t outbound_debounce_ms;
  uint64_t active_pull_interval_ms;
  uint64_t idle_pull_interval_ms;
  uint64_t initial_retry_interval_ms;
  uint64_t maximum_retry_interval_ms;
  uint64_t steps_started;
  uint64_t published_steps;
  uint64_t pulled_steps;
  uint64_t unchanged_steps;
  uint64_t conflicts;
  uint64_t retryable_failures;
  uint64_t fatal_failures;
  uint32_t last_error_code;            /* error code of the last error, 0 for none */
  uint32_t reserved1;                  /* 0 */
  uint8_t conflict_revision[32];
  RuntimeBuffer last_error_message;    /* UTF-8 */
  RuntimeBuffer conflict_reason;       /* UTF-8 */
  uint32_t last_outcome;               /* QUORVEL_AUTO_SYNC_OUTCOME_*_V1 */
  uint32_t has_attempt_revision;
  uint8_t attempt_revision[32];
  uint64_t pulled_count;
  uint64_t quarantined_count;
  RuntimeBuffer pull_details;
} AutoSyncStatusV1;

/* Sync outcome kinds, as SyncOutcomeV1.kind reports them. */
#define QUORVEL_SYNC_OUTCOME_NONE_V1 0u
#define QUORVEL_SYNC_OUTCOME_PUBLISHED_V1 1u
#define QUORVEL_SYNC_OUTCOME_NOT_PUBLISHED_V1 2u

/* The outcome of one exchange with the bucket, registered under outcome_token until
 * the caller releases it with quorvel_runtime_outcome_release_v1. Published (kind 1):
 * the frozen prefix named by sync_identifier became published_revision, the head at
 * head_epoch. Not published (kind 2): the remote head was not the prepared base
 * (or publication gave up); conflict_revision and remote_head_epoch describe the
 * head publication last saw, conflict_reason says why. Kind 0 (the init state)
 * carries no outcome. Digests are raw, zero when absent; the reason buffer is
 * released by token and is all zero when empty. 216 bytes. */
typedef struct SyncOutcomeV1 {
  uint32_t struct_size;                  /* 216 */
  uint32_t abi_version;                  /* 1 */
  uint32_t kind;                         /* QUORVEL_SYNC_OUTCOME_*_V1 */
  uint32_t reserved0;                    /* 0 */
  uint64_t outcome_token;
  uint8_t sync_identifier[32];
  uint32_t has_base_revision;
  uint32_t has_conflict_revision;        /* kind 2 only */
  uint32_t has_remote_head_epoch;        /* kind 2 only */
  uint32_t reserved1;                    /* 0 */
  uint8_t base_revision[32];
  uint8_t published_revision[32];        /* kind 1 only */
  uint8_t conflict_revision[32];         /* kind 2 only */
  uint64_t head_epoch;                   /* kind 1 only */
  uint64_t remote_head_epoch;            /* kind 2 only */
  uint64_t published_transaction_count;  /* kind 1 only */
  RuntimeBuffer conflict_reason;         /* kind 2 only, UTF-8 */
} SyncOutcomeV1;

/* The result of applying a prepared rebase: the revision the branch now stands on
 * and the transactions it published, replayed, quarantined and kept. The details
 * buffer holds the lists ("TRQ1", or "TRQ2" when a quarantined recipe is a checked
 * recipe; big-endian, see the SDK's decoder) and is released by token; its four
 * list lengths equal the four counts. 104 bytes. */
typedef struct RebaseResultV1 {
  uint32_t struct_size;              /* 104 */
  uint32_t abi_version;              /* 1 */
  uint32_t connections_reset;        /* 1 when further connections were reset */
  uint32_t reserved;                 /* 0 */
  uint8_t revision[32];
  uint64_t published_count;
  uint64_t replayed_count;
  uint64_t quarantined_count;
  uint64_t kept_count;
  RuntimeBuffer details;
} RebaseResultV1;

#ifdef __cplusplus
extern "C" {
#endif

/* Returns 1, the version of the Runtime ABI. */
QUORVEL_EXPORT uint32_t quorvel_runtime_abi_version_v1(void);

/* Returns 1 while the calling thread runs inside a host storage callback (a
 * LocalAdapterV1 or BucketAdapterV1 function called by the library), else 0.
 * Session and connection calls made from inside a callback are refused with
 * contract_violation instead of waiting for the session that runs the callback. */
QUORVEL_EXPORT uint32_t quorvel_internal_storage_callback_active_v1(void);

/* ---- Errors, buffers and releases ---- */

/* Writes {48, 1, zeros} into *error; a NULL pointer is ignored. */
QUORVEL_EXPORT void quorvel_runtime_error_init_v1(ErrorV1* error);
/* Returns 48, the size of ErrorV1. */
QUORVEL_EXPORT uint32_t quorvel_runtime_error_size_v1(void);

/* Give back a token handed out by the runtime. Token 0 is a no-op returning 0.
 * An unknown or already released token returns 18 (contract_violation); a token
 * of another kind is unknown here. Releasing never touches the session that
 * produced the token. */
QUORVEL_EXPORT uint32_t quorvel_runtime_buffer_release_v1(uint64_t token, ErrorV1* error);
QUORVEL_EXPORT uint32_t quorvel_runtime_outcome_release_v1(uint64_t token, ErrorV1* error);
QUORVEL_EXPORT uint32_t quorvel_runtime_prepared_release_v1(uint64_t token, ErrorV1* error);
QUORVEL_EXPORT uint32_t quorvel_runtime_rebase_release_v1(uint64_t token, ErrorV1* error);

/* ---- Session-open and statement-call records ---- */

/* Each _init_v1 writes the record's struct_size, abi_version 1 and defaults and
 * zeroes every other byte (a NULL pointer is ignored); each _size_v1 returns the
 * record's size. Neither can fail. */
QUORVEL_EXPORT void quorvel_runtime_open_options_init_v1(OpenOptionsV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_open_options_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_attachment_options_init_v1(AttachmentOptionsV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_attachment_options_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_sparse_options_init_v1(SparseOptionsV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_sparse_options_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_prefetch_options_init_v1(PrefetchOptionsV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_prefetch_options_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_statement_call_init_v1(StatementCallV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_statement_call_size_v1(void);

/* The host callback records: each _init_v1 writes the header and zeroes the rest
 * (no user data, no callbacks, zero counters). A LocalOperationV1 is built by the
 * runtime, never by the host, so it has only a size function. */
QUORVEL_EXPORT void quorvel_runtime_local_counter_snapshot_init_v1(
    LocalCounterSnapshotV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_local_counter_snapshot_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_transfer_observation_init_v1(TransferObservationV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_transfer_observation_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_local_adapter_init_v1(LocalAdapterV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_local_adapter_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_bucket_adapter_init_v1(BucketAdapterV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_bucket_adapter_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_concurrency_policy_init_v1(ConcurrencyPolicyV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_concurrency_policy_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_host_error_init_v1(HostErrorV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_host_error_size_v1(void);
QUORVEL_EXPORT uint32_t quorvel_runtime_local_operation_size_v1(void);

/* ---- Option, status, result and report records ---- */

/* Each _init_v1 writes the record's struct_size, abi_version 1 and defaults and
 * zeroes every other byte (a NULL pointer is ignored); each _size_v1 returns the
 * record's size. Neither can fail. */
QUORVEL_EXPORT void quorvel_runtime_sync_policy_init_v1(SyncPolicyV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_sync_policy_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_exchange_options_init_v1(ExchangeOptionsV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_options_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_upload_options_init_v1(UploadOptionsV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_upload_options_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_key_rotation_options_init_v1(KeyRotationOptionsV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_key_rotation_options_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_duckdb_options_init_v1(DuckDbOptionsV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_duckdb_options_size_v1(void);

QUORVEL_EXPORT void quorvel_runtime_session_status_init_v1(SessionStatusV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_session_status_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_branch_status_init_v1(BranchStatusV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_branch_status_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_checkpoint_result_init_v1(CheckpointResultV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_checkpoint_result_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_checkpoint_status_init_v1(CheckpointStatusV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_checkpoint_status_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_prefetch_status_init_v1(PrefetchStatusV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_prefetch_status_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_exchange_status_init_v1(ExchangeStatusV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_status_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_bucket_counter_snapshot_init_v1(
    BucketCounterSnapshotV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_bucket_counter_snapshot_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_collection_report_init_v1(CollectionReportV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_collection_report_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_key_rotation_report_init_v1(KeyRotationReportV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_key_rotation_report_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_sync_operation_status_init_v1(
    SyncOperationStatusV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_sync_operation_status_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_duckdb_query_metrics_init_v1(DuckDbQueryMetricsV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_duckdb_query_metrics_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_auto_sync_status_init_v1(AutoSyncStatusV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_auto_sync_status_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_sync_outcome_init_v1(SyncOutcomeV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_sync_outcome_size_v1(void);
QUORVEL_EXPORT void quorvel_runtime_rebase_result_init_v1(RebaseResultV1* record);
QUORVEL_EXPORT uint32_t quorvel_runtime_rebase_result_size_v1(void);

/* ---- Session sync policy ---- */

/* Replaces the session's automatic-sync policy. The record's mode is 1 automatic or
 * 2 manual; its timers are checked as the record describes. A running step keeps
 * going and its end applies the new mode; otherwise the session moves at once to
 * Unbound (no exchange), Manual, or Scheduled with a step due now, and its last
 * error and conflict are cleared. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_set_sync_policy_v1(uint64_t session,
                                                                   const SyncPolicyV1* policy,
                                                                   ErrorV1* error);
/* Fills out with the session's automatic-sync status without running a step. A
 * closed session reports state 9 (closed). */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_auto_sync_status_v1(uint64_t session,
                                                                    AutoSyncStatusV1* out,
                                                                    uint32_t out_size,
                                                                    ErrorV1* error);
/* Runs at most one automatic-sync step of a bound session and reports its status.
 * elapsed_ms is the number of whole milliseconds since the caller's previous call
 * (measured on a monotonic clock); it counts down the armed delay. When a step is
 * due it runs on the calling thread: it settles a publication still owed locally,
 * publishes the frozen outbox prefix, or, with nothing to publish and the remote
 * head moved, pulls the head by a resync when no local work is pending. A conflict
 * is reported (state Conflict), never rebased. The step's failures do not fail the
 * call: they land in the status's last error. out->next_delay_ms says when to call
 * again (has_next_delay 0: nothing armed until the policy, a local change or a
 * resolution arms it). */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_drive_auto_sync_v1(uint64_t session, uint64_t elapsed_ms,
                                                                  AutoSyncStatusV1* out, uint32_t out_size,
                                                                  ErrorV1* error);

/* ---- Session synchronisation ---- */

/* No limit: freeze every pending local commit. */
#define QUORVEL_SYNC_LIMIT_NONE_V1 UINT64_MAX

/* Freezes the oldest pending local commits as the session's sync prefix (all of
 * them for QUORVEL_SYNC_LIMIT_NONE_V1, else exactly limit) and hands the prepared
 * sync out for the exchange. A prefix frozen earlier is reused when limit is none
 * or its own commit count; another limit is refused until that prefix is
 * published or rebased. *out_token is 0 when there is nothing to publish. Release
 * the token with quorvel_runtime_prepared_release_v1; the prefix stays frozen. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_prepare_sync_v1(uint64_t session, uint64_t limit,
                                                                uint64_t* out_token,
                                                                ErrorV1* error);
/* Acknowledges a published sync outcome of this session in its local branch: the
 * published revision becomes the base and the published commits leave the outbox.
 * *out_applied is 1 when the acknowledgement happened in this call, 0 when the
 * branch already stood on the revision (applying twice is harmless). A
 * not-published outcome is refused. When a further connection is inside a
 * transaction the call fails and the session keeps the outcome, applying it before
 * its next synchronisation step or at close. Once the branch has acknowledged the
 * outcome the call succeeds; a later failure to update the automatic-sync state is
 * reported through quorvel_runtime_session_auto_sync_status_v1. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_apply_sync_v1(uint64_t session,
                                                              uint64_t outcome_token,
                                                              uint32_t* out_applied,
                                                              ErrorV1* error);

/* ---- Rebase preparation ----
 *
 * Both exports read the remote history through the exchange (holding its lifecycle
 * lock for the whole call) while the session is on loan to them (other calls of the
 * session wait or fail with "session handle has an active local operation"), stage
 * the target revision's missing pieces and the rebase state durably in the local
 * branch, and register the prepared rebase under a new token, which the caller
 * releases with quorvel_runtime_rebase_release_v1. *out_token is 0 until the call
 * succeeds. Preparing again for the same conflict, or a resync from the same base,
 * finds the staged rebase and returns it under a new token without remote work. */

/* After a sync that lost the race for the remote head: prepared_sync and
 * sync_outcome are the session's prepared-sync token and the not-published outcome
 * its exchange reported; both stay registered. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_prepare_rebase_v1(uint64_t session, uint64_t exchange,
                                                                  uint64_t prepared_sync,
                                                                  uint64_t sync_outcome,
                                                                  uint64_t* out_token, ErrorV1* error);
/* Follows the remote head without a losing sync. When nothing is frozen and the
 * head is the branch's base, nothing is staged and applying changes nothing. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_prepare_resync_v1(uint64_t session, uint64_t exchange,
                                                                  uint64_t* out_token, ErrorV1* error);

/* ---- Rebase application and recovery ---- */

/* Applies the prepared rebase under prepared_token to its session: the branch moves
 * onto the prepared remote revision and every unpublished local transaction is
 * replayed from its recipe on a connection of the session (or on a temporary one).
 * A transaction that no longer replays is quarantined, never lost. out_size must be
 * 104; out is reset first and filled only on success, its details buffer released
 * by token. A replay stopped by an environmental failure (for example SQLite BUSY,
 * returned as 20 with the SQLite codes) keeps the rest of the queue, which a later
 * apply or the next connection that attaches continues. The token stays registered;
 * applying a rebase that already began is refused. Refused inside a host storage
 * callback. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_apply_rebase_v1(uint64_t session, uint64_t prepared_token,
                                                                RebaseResultV1* out, uint32_t out_size,
                                                                ErrorV1* error);
/* Registers the rebase the session's branch kept staged (across a close and reopen)
 * under a new prepared-rebase token for quorvel_runtime_session_apply_rebase_v1.
 * *out_token is 0 when nothing is staged (no rebase, or one already replaying).
 * Fails at once while another thread holds the session on loan; refused inside a
 * host storage callback. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_recover_prepared_rebase_v1(uint64_t session,
                                                                          uint64_t* out_token, ErrorV1* error);

/* ---- Sync operations and key rotation ----
 *
 * A sync operation drives one synchronisation of a session with an exchange step
 * by step: start (the session freezes what it will publish), exchange (publication,
 * or a check of the remote when nothing was frozen), complete (the session applies
 * the outcome) and release. Poll reports the state at any time (1 awaiting exchange,
 * 2 exchanged, 3 complete). A step already running on another thread refuses a
 * second one instead of waiting; a failed exchange or completion may be retried.
 * Every call from inside a host storage callback is refused. */

/* Prepares the session's sync as quorvel_runtime_session_prepare_sync_v1 does and
 * wraps it into a new sync operation; *out_operation is 0 until it succeeds. With
 * nothing to publish the operation is empty: its exchange only runs pending
 * maintenance and checks the remote head. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_start_sync_v1(uint64_t session, uint64_t limit,
                                                              uint64_t* out_operation,
                                                              ErrorV1* error);
/* Runs the operation's exchange step on the exchange and writes its outcome (216
 * bytes; kind 0 for an empty operation). The outcome token stays registered with the
 * operation and is released with it. */
QUORVEL_EXPORT uint32_t quorvel_runtime_sync_operation_exchange_v1(uint64_t operation,
                                                                   uint64_t exchange,
                                                                   SyncOutcomeV1* out,
                                                                   uint32_t out_size,
                                                                   ErrorV1* error);
/* As exchange, uploading under the given upload options (NULL: the exchange's own). */
QUORVEL_EXPORT uint32_t quorvel_runtime_sync_operation_exchange_with_uploads_v1(
    uint64_t operation, uint64_t exchange, const UploadOptionsV1* uploads, SyncOutcomeV1* out,
    uint32_t out_size, ErrorV1* error);
QUORVEL_EXPORT uint32_t quorvel_runtime_sync_operation_poll_v1(uint64_t operation,
                                                               SyncOperationStatusV1* out,
                                                               uint32_t out_size, ErrorV1* error);
/* Applies the exchanged outcome to the operation's own session (only a published
 * outcome changes its branch) and writes it; a second call writes the same record. */
QUORVEL_EXPORT uint32_t quorvel_runtime_sync_operation_complete_v1(uint64_t operation,
                                                                   SyncOutcomeV1* out,
                                                                   uint32_t out_size,
                                                                   ErrorV1* error);
/* Removes the operation and releases its prepared-sync and outcome tokens; refused
 * while one of its steps runs. */
QUORVEL_EXPORT uint32_t quorvel_runtime_sync_operation_release_v1(uint64_t operation,
                                                                  ErrorV1* error);

/* Copies one published revision of the source exchange's bucket (its head, or the
 * options' revision) into the empty bucket of the target exchange as a single
 * genesis sealed under options->new_key. The two exchanges must name distinct
 * buckets; both stay open and are locked for the whole call. Rerunning the same
 * rotation verifies the published target and reports published 0. */
QUORVEL_EXPORT uint32_t quorvel_runtime_rotate_encryption_key_v1(
    const KeyRotationOptionsV1* options, uint64_t source_exchange, uint64_t target_exchange,
    KeyRotationReportV1* out, uint32_t out_size, ErrorV1* error);

/* ---- Session open, lifecycle and connections ---- */

/* Open a session on a local database: in the filesystem container under the
 * options' root, or behind the host's LocalAdapterV1. The configured forms take
 * the attachment options; the plain forms validate WAL frames and use a 64 MiB /
 * 128 MiB checkpoint policy. *out_session is set to 0 first and receives the new
 * handle on success. Once a host adapter has passed its checks the session owns
 * it: the caller's record is reset to {64, 1, zeros} and destroy is called exactly
 * once, when the session's local storage is released (at once if the open fails
 * later). A failure before that leaves the record untouched. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_open_v1(const OpenOptionsV1* options,
                                                        uint64_t* out_session, ErrorV1* error);
QUORVEL_EXPORT uint32_t quorvel_runtime_session_open_configured_v1(
    const OpenOptionsV1* options, const AttachmentOptionsV1* attachment, uint64_t* out_session,
    ErrorV1* error);
QUORVEL_EXPORT uint32_t quorvel_runtime_session_open_with_local_v1(const OpenOptionsV1* options,
                                                                   LocalAdapterV1* local_adapter,
                                                                   uint64_t* out_session,
                                                                   ErrorV1* error);
QUORVEL_EXPORT uint32_t quorvel_runtime_session_open_with_local_configured_v1(
    const OpenOptionsV1* options, const AttachmentOptionsV1* attachment,
    LocalAdapterV1* local_adapter, uint64_t* out_session, ErrorV1* error);

/* Open a sparse session bound to an open exchange: the local branch reads the pages
 * it lacks from the exchange's bucket. Without an exact revision in the sparse
 * options a fresh branch takes the remote head as its base and later follows it
 * through synchronisation; with one, the session is pinned read-only to that
 * retained revision ("revision is outside retained history: <digest>" otherwise).
 * The session holds one attachment of the exchange until it is closed; while it
 * does, the exchange cannot be closed or released. The prefetch forms also take
 * prefetch options (checked, and kept for the session's connections). Records are
 * checked before the exchange is touched; a failure after the attach gives the
 * attachment back. Host adapters are taken over as by the local forms, after the
 * attach. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_open_sparse_v1(
    const OpenOptionsV1* options, const AttachmentOptionsV1* attachment,
    const SparseOptionsV1* sparse, uint64_t exchange, uint64_t* out_session, ErrorV1* error);
QUORVEL_EXPORT uint32_t quorvel_runtime_session_open_sparse_prefetch_v1(
    const OpenOptionsV1* options, const AttachmentOptionsV1* attachment,
    const SparseOptionsV1* sparse, const PrefetchOptionsV1* prefetch, uint64_t exchange,
    uint64_t* out_session, ErrorV1* error);
QUORVEL_EXPORT uint32_t quorvel_runtime_session_open_with_local_sparse_v1(
    const OpenOptionsV1* options, const AttachmentOptionsV1* attachment,
    const SparseOptionsV1* sparse, LocalAdapterV1* local_adapter, uint64_t exchange,
    uint64_t* out_session, ErrorV1* error);
QUORVEL_EXPORT uint32_t quorvel_runtime_session_open_with_local_sparse_prefetch_v1(
    const OpenOptionsV1* options, const AttachmentOptionsV1* attachment,
    const SparseOptionsV1* sparse, const PrefetchOptionsV1* prefetch,
    LocalAdapterV1* local_adapter, uint64_t exchange, uint64_t* out_session, ErrorV1* error);

/* Closes the session: waits for its running calls, closes every connection and
 * stops its owner threads. The handle stays registered until released; a second
 * close succeeds without work. Refused from inside a host storage callback. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_close_v1(uint64_t session, ErrorV1* error);
/* Removes a closed session whose connection handles have all been released. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_release_v1(uint64_t session, ErrorV1* error);

/* Opens a further connection of the session with its own owner thread.
 * attachment is required; prefetch may be NULL (it needs a sparse session). */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_connect_v1(uint64_t session,
                                                           const AttachmentOptionsV1* attachment,
                                                           const PrefetchOptionsV1* prefetch,
                                                           uint64_t* out_connection,
                                                           ErrorV1* error);
/* The number of open further connections of the session (the default connection
 * included once opened; analytical readers are not counted). */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_connection_count_v1(uint64_t session,
                                                                    uint64_t* out_count,
                                                                    ErrorV1* error);

/* ---- Session statements, inspection, status and checkpoints ---- */

/* The statement exports run on the session's default connection, which the first
 * of them opens. SQL texts are UTF-8 without a terminator (length 0 is the empty
 * text); bindings are "TRB1" bytes (length 0: no bindings). Rows come back as a
 * "TRR2" runtime buffer, released with quorvel_runtime_buffer_release_v1. Outputs
 * are written only on success; after a failure every given output is 0. A failure
 * after the statement was committed says so in its message: do not retry then. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_execute_v1(uint64_t session, const uint8_t* sql,
                                                           size_t sql_len,
                                                           const uint8_t* bindings,
                                                           size_t bindings_len,
                                                           RuntimeBuffer* rows, ErrorV1* error);
/* As execute, with the rows changed by the statement and, when it inserted rows,
 * the last-insert rowid (has_last_insert 1). */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_execute_mutation_v1(
    uint64_t session, const uint8_t* sql, size_t sql_len, const uint8_t* bindings,
    size_t bindings_len, RuntimeBuffer* rows, uint64_t* changes, uint32_t* has_last_insert,
    int64_t* last_insert_rowid, ErrorV1* error);
/* Runs the statements in one transaction: mode 1 deferred, 2 immediate, 3 exclusive.
 * The rows of all statements follow one another under the column names of the last
 * statement that had columns. A failing statement rolls the whole transaction back;
 * a COMMIT that SQLite reports as failed after the transaction became durable fails
 * with a message saying that the transaction was committed. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_transact_v1(uint64_t session,
                                                            const StatementCallV1* calls,
                                                            uint64_t call_count, uint32_t mode,
                                                            RuntimeBuffer* rows, ErrorV1* error);
/* The last-insert rowid the default connection recorded for its latest statement. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_last_insert_v1(uint64_t session,
                                                               uint32_t* has_last_insert,
                                                               int64_t* last_insert_rowid,
                                                               ErrorV1* error);

/* Statement inspection on the default connection, without running the text. The
 * outputs are cleared first; any null output fails the call. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_statement_info_v1(uint64_t session,
                                                                  const uint8_t* sql,
                                                                  size_t sql_len,
                                                                  uint32_t* readonly,
                                                                  uint32_t* parameter_count,
                                                                  ErrorV1* error);
/* As statement info, with the result column names as "TRR2" rows without rows. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_statement_metadata_v1(
    uint64_t session, const uint8_t* sql, size_t sql_len, uint32_t* readonly,
    uint32_t* parameter_count, RuntimeBuffer* columns, ErrorV1* error);
/* Whether the first statement of the text is a PRAGMA: is_pragma 1, its name (UTF-8,
 * no schema) and has_value 1 when it carries a value; all zero otherwise. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_statement_pragma_v1(
    uint64_t session, const uint8_t* sql, size_t sql_len, uint32_t* is_pragma, RuntimeBuffer* name,
    uint32_t* has_value, ErrorV1* error);
QUORVEL_EXPORT uint32_t quorvel_runtime_session_statement_readonly_v1(uint64_t session,
                                                                      const uint8_t* sql,
                                                                      size_t sql_len,
                                                                      uint32_t* readonly,
                                                                      ErrorV1* error);
/* 1 while a SQLite transaction is open on the default connection. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_transaction_state_v1(uint64_t session,
                                                                     uint32_t* state,
                                                                     ErrorV1* error);

/* The session's flags; a closed session that was not released still answers. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_status_v1(uint64_t session, SessionStatusV1* out,
                                                          uint32_t out_size, ErrorV1* error);
/* The state of the session's local branch, as its database owner sees it. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_branch_status_v1(uint64_t session,
                                                                 BranchStatusV1* out,
                                                                 uint32_t out_size,
                                                                 ErrorV1* error);
/* Deletes every quarantine record of the local branch; cleared is their number. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_clear_quarantines_v1(uint64_t session,
                                                                     uint64_t* cleared,
                                                                     ErrorV1* error);
/* The transactions quarantined by a replay whose report reached nobody (resumed when
 * a connection attached, stopped, or cut short by a crash), and not named by a later
 * rebase result since, in quarantine order. Each quarantined transaction is named
 * once: by the RebaseResultV1 of the next rebase application, or here; once this
 * call succeeds they count as named. The list: a u64 count, then each transaction ID
 * as a u64 byte length and its UTF-8 bytes (big-endian); the empty buffer when there
 * are none. Clearing the quarantine records does not name them. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_take_unnamed_quarantines_v1(uint64_t session,
                                                                            RuntimeBuffer* out_list,
                                                                            ErrorV1* error);

/* Fixes the default connection's busy timeout (at most 86,400,000 ms); once set,
 * only the same value may be set again. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_initialize_busy_timeout_v1(uint64_t session,
                                                                           uint64_t timeout_ms,
                                                                           ErrorV1* error);
/* The default connection's prefetch status; present 0 when it has none (always so
 * for a local session). */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_prefetch_status_v1(uint64_t session,
                                                                   PrefetchStatusV1* out,
                                                                   uint32_t out_size,
                                                                   ErrorV1* error);
/* A manual TRUNCATE checkpoint of the default connection (WAL profile only). */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_checkpoint_v1(uint64_t session,
                                                              CheckpointResultV1* out,
                                                              uint32_t out_size, ErrorV1* error);
/* The default connection's checkpoint policy and counters; present 0 without one. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_checkpoint_status_v1(uint64_t session,
                                                                     CheckpointStatusV1* out,
                                                                     uint32_t out_size,
                                                                     ErrorV1* error);

/* ---- Runtime connections ---- */

/* A connection handle comes from quorvel_runtime_session_connect_v1. Calls on one
 * connection run one at a time on its own owner thread. Outputs are cleared
 * before any other check and written only when the whole call succeeded. After a
 * statement that committed, a result that cannot be returned, or an error SQLite
 * reports once the commit is durable, fails with a message saying that the
 * statement (or transaction) was committed: do not retry it. */

/* Closes the connection and stops its owner thread; the handle stays registered
 * (every other call is refused) until released. A second close returns 0. */
QUORVEL_EXPORT uint32_t quorvel_runtime_connection_close_v1(uint64_t connection, ErrorV1* error);
/* Removes a closed connection handle; an open one is refused. */
QUORVEL_EXPORT uint32_t quorvel_runtime_connection_release_v1(uint64_t connection, ErrorV1* error);
/* Fixes the connection's busy timeout (at most 86,400,000 ms); once set, only the
 * same value may be set again. Waits out a local operation held by another thread. */
QUORVEL_EXPORT uint32_t quorvel_runtime_connection_initialize_busy_timeout_v1(uint64_t connection,
                                                                              uint64_t timeout_ms,
                                                                              ErrorV1* error);
/* 1 while a SQLite transaction is open on the connection. */
QUORVEL_EXPORT uint32_t quorvel_runtime_connection_transaction_state_v1(uint64_t connection,
                                                                        uint32_t* in_transaction_out,
                                                                        ErrorV1* error);
/* The last-insert rowid the connection recorded, if any. */
QUORVEL_EXPORT uint32_t quorvel_runtime_connection_last_insert_v1(uint64_t connection,
                                                                  uint32_t* has_rowid_out,
                                                                  int64_t* rowid_out, ErrorV1* error);

/* One statement; its rows come back as a "TRR2" runtime buffer the host releases.
 * bindings are "TRB1" encoded; length 0 means none. */
QUORVEL_EXPORT uint32_t quorvel_runtime_connection_execute_v1(uint64_t connection, const char* sql,
                                                              size_t sql_len, const uint8_t* bindings,
                                                              size_t bindings_len,
                                                              RuntimeBuffer* rows_out, ErrorV1* error);
/* As execute, plus the rows the statement itself changed and its last-insert rowid. */
QUORVEL_EXPORT uint32_t quorvel_runtime_connection_execute_mutation_v1(
    uint64_t connection, const char* sql, size_t sql_len, const uint8_t* bindings, size_t bindings_len,
    RuntimeBuffer* rows_out, uint64_t* changes_out, uint32_t* has_last_insert_out,
    int64_t* last_insert_rowid_out, ErrorV1* error);
/* A batch in one transaction (mode 1 deferred, 2 immediate, 3 exclusive); a failing
 * call rolls the whole batch back. */
QUORVEL_EXPORT uint32_t quorvel_runtime_connection_transact_v1(uint64_t connection,
                                                               const StatementCallV1* calls,
                                                               size_t call_count, uint32_t mode,
                                                               RuntimeBuffer* rows_out, ErrorV1* error);

/* Statement inspection on the connection, without running the text. */
QUORVEL_EXPORT uint32_t quorvel_runtime_connection_statement_info_v1(uint64_t connection,
                                                                     const char* sql, size_t sql_len,
                                                                     uint32_t* readonly_out,
                                                                     uint32_t* parameter_count_out,
                                                                     ErrorV1* error);
/* columns_out: "TRR2" rows with the result column names and no rows. */
QUORVEL_EXPORT uint32_t quorvel_runtime_connection_statement_metadata_v1(
    uint64_t connection, const char* sql, size_t sql_len, uint32_t* readonly_out,
    uint32_t* parameter_count_out, RuntimeBuffer* columns_out, ErrorV1* error);
/* pragma_name_out: the pragma's name as UTF-8; all outputs 0 for a non-pragma. */
QUORVEL_EXPORT uint32_t quorvel_runtime_connection_statement_pragma_v1(
    uint64_t connection, const char* sql, size_t sql_len, uint32_t* is_pragma_out,
    RuntimeBuffer* pragma_name_out, uint32_t* has_argument_out, ErrorV1* error);
QUORVEL_EXPORT uint32_t quorvel_runtime_connection_statement_readonly_v1(uint64_t connection,
                                                                         const char* sql,
                                                                         size_t sql_len,
                                                                         uint32_t* readonly_out,
                                                                         ErrorV1* error);

/* A manual TRUNCATE checkpoint of the connection (WAL profile only). */
QUORVEL_EXPORT uint32_t quorvel_runtime_connection_checkpoint_v1(uint64_t connection,
                                                                 CheckpointResultV1* out,
                                                                 uint32_t out_size, ErrorV1* error);
/* The connection's checkpoint policy and counters; present 0 without one. */
QUORVEL_EXPORT uint32_t quorvel_runtime_connection_checkpoint_status_v1(uint64_t connection,
                                                                        CheckpointStatusV1* out,
                                                                        uint32_t out_size,
                                                                        ErrorV1* error);
/* The connection's prefetch status; present 0 when it has none. */
QUORVEL_EXPORT uint32_t quorvel_runtime_connection_prefetch_status_v1(uint64_t connection,
                                                                      PrefetchStatusV1* out,
                                                                      uint32_t out_size,
                                                                      ErrorV1* error);

/* ---- Exchanges ----
 *
 * An exchange is one bucket opened for synchronisation: a filesystem bucket root or
 * a host BucketAdapterV1. Calls on one exchange run one at a time (each holds the
 * exchange for its whole bucket traffic, so status and every other call wait while
 * a collection or a key rotation runs); calls on different exchanges run in
 * parallel. Every exchange call made from inside a host storage callback is refused
 * at once with contract_violation. Output records are checked (pointer, then size)
 * and reset to {struct_size, 1, zeros} before anything else and written only when
 * the call succeeds. Order of use: open, any of the calls below, close (repeatable),
 * release; after close every call but close and release fails with "exchange
 * handle is closed". */

/* Opens the filesystem bucket under root (UTF-8, not empty; created as needed) and
 * registers an exchange; *out_exchange is set to 0 first. Two spellings of one
 * directory (a symbolic link) name the same bucket. */
QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_open_filesystem_v1(
    const ExchangeOptionsV1* options, const uint8_t* root, uint64_t root_len,
    uint64_t* out_exchange, ErrorV1* error);
/* Registers an exchange over the host's bucket. The callbacks and user data are
 * copied; the host keeps user_data alive until the exchange is released. */
QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_open_with_bucket_v1(
    const ExchangeOptionsV1* options, const BucketAdapterV1* bucket, uint64_t* out_exchange,
    ErrorV1* error);

/* The exchange's retention state; reads nothing from the bucket. */
QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_status_v1(uint64_t exchange,
                                                           ExchangeStatusV1* out,
                                                           uint32_t out_size, ErrorV1* error);
/* The bucket adapter's sixteen counters. */
QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_bucket_counters_v1(
    uint64_t exchange, BucketCounterSnapshotV1* out, uint32_t out_size, ErrorV1* error);
/* Runs pending retention maintenance, then reads the remote head: its 32 raw bytes
 * and *has_revision 1, or zeros and 0 for an empty bucket. Both outputs are
 * required. A head in a collection's cleaning tenure fails with sync_deferred
 * while this exchange has seen it for less than the takeover time (60 s), and is
 * taken over (reopened) after that. */
QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_current_revision_v1(uint64_t exchange,
                                                                     uint8_t* revision,
                                                                     uint32_t* has_revision,
                                                                     ErrorV1* error);
/* As current revision, without the revision. */
QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_ensure_current_v1(uint64_t exchange,
                                                                   ErrorV1* error);

/* Publishes the prepared sync (the token stays registered) through the exchange and
 * registers its outcome under out->outcome_token for the session that prepared it.
 * A not-published outcome is also recorded as the session's conflict. The first
 * prepared sync binds the exchange to its engine profile and key; another identity
 * is refused. The with-uploads form uploads under the host's upload policy (NULL:
 * the exchange's own, as the plain form). */
QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_execute_v1(uint64_t exchange,
                                                            uint64_t prepared_token,
                                                            SyncOutcomeV1* out, uint32_t out_size,
                                                            ErrorV1* error);
QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_execute_with_uploads_v1(
    uint64_t exchange, uint64_t prepared_token, const UploadOptionsV1* uploads, SyncOutcomeV1* out,
    uint32_t out_size, ErrorV1* error);

/* Collects the bucket now, keeping the newest keep_last (at least 1) revisions.
 * recover_abandoned 1 (only when the collector that left the head in its cleaning
 * tenure is known to be dead) reopens such a head at once instead. Without it, a
 * cleaning head defers the collection until this exchange has seen it for the
 * takeover time (60 s); then it is taken over and collected. A deferred report is a
 * success with deferred 1. */
QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_collect_v1(uint64_t exchange, uint64_t keep_last,
                                                            uint32_t recover_abandoned,
                                                            CollectionReportV1* out,
                                                            uint32_t out_size, ErrorV1* error);
/* Runs the collection the retention policy asked for, if any; a deferred collection
 * stays pending and is not an error. The report form writes collected 0 when
 * nothing was pending. */
QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_maintain_v1(uint64_t exchange, ErrorV1* error);
QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_maintain_report_v1(uint64_t exchange,
                                                                    CollectionReportV1* out,
                                                                    uint32_t out_size,
                                                                    ErrorV1* error);

/* Ends the exchange's working state and closes its bucket adapter (once); a second
 * close returns 0. Refused while a sparse session is attached. */
QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_close_v1(uint64_t exchange, ErrorV1* error);
/* Removes a closed exchange handle; an open one, or one with an attached sparse
 * session, is refused. */
QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_release_v1(uint64_t exchange, ErrorV1* error);

/* ---- DuckDB analytics ----
 *
 * Analytical SQL runs in DuckDB over a session's SQLite tables. The DuckDB shared
 * library is loaded at run time from the path the host gives in DuckDbOptionsV1
 * (one library per process: a second path is refused while the first is in use).
 * Each handle has an in-memory DuckDB database of its own in which every table
 * name that DuckDB cannot resolve is read from the session's main schema through
 * the table function quorvel_scan('<table>'); all rows of one query come from
 * reader_count read-only connections pinned to one snapshot of the session. With
 * flags bit 0 (read-only) the database has no external access and a locked
 * configuration, and only SELECT and EXPLAIN without ANALYZE are admitted; the
 * choice is the host's.
 *
 * Column types: SQLite declared types containing INT or BOOL are read as BIGINT;
 * CHAR, CLOB or TEXT as VARCHAR; an empty type or BLOB as BLOB; REAL, FLOA or DOUB
 * as DOUBLE; exactly DATE as DATE; TIME as TIMESTAMP; DEC or NUM as DOUBLE; any
 * other as VARCHAR (first rule that matches). A value a column cannot hold exactly
 * fails the query.
 *
 * A query's rows come back as a "DQR1" runtime buffer (all integers big-endian):
 * "DQR1", u32 column count, per column a type byte (1 boolean, 2 signed, 3
 * unsigned, 4 double, 5 text, 6 blob), u32 name length and the name; u64 row
 * count; then per row one entry per column: a byte 0 (NULL) or 1 followed by the
 * value (1 byte; 16-byte two's-complement or unsigned 128-bit integer; 8-byte IEEE
 * 754 double; u64 length and bytes). DATE and TIMESTAMP results arrive as text;
 * TIME, INTERVAL, DECIMAL and nested types are refused. */

/* Opens a DuckDB analytical handle on the session; *out_handle is 0 until it
 * succeeds. The library is loaded and the database opened before the session is
 * looked at. */
QUORVEL_EXPORT uint32_t quorvel_runtime_session_open_duckdb_v1(uint64_t session,
                                                               const DuckDbOptionsV1* options,
                                                               uint64_t* out_handle, ErrorV1* error);
/* Runs one statement (UTF-8, no terminator). rows receives the "DQR1" buffer, which
 * the host releases with quorvel_runtime_buffer_release_v1; metrics_size must be 64.
 * A failed query leaves rows all zero and metrics {64, 1, zeros}. Queries on one
 * handle run one at a time. */
QUORVEL_EXPORT uint32_t quorvel_runtime_duckdb_query_v1(uint64_t handle, const uint8_t* sql,
                                                        size_t sql_len, RuntimeBuffer* rows,
                                                        DuckDbQueryMetricsV1* metrics,
                                                        uint32_t metrics_size, ErrorV1* error);
/* As query, with "TRB1" bindings (length 0: none). Named keys may carry one prefix
 * ($, :, ? or @), which is not part of the name. */
QUORVEL_EXPORT uint32_t quorvel_runtime_duckdb_query_bound_v1(
    uint64_t handle, const uint8_t* sql, size_t sql_len, const uint8_t* bindings,
    size_t bindings_len, RuntimeBuffer* rows, DuckDbQueryMetricsV1* metrics,
    uint32_t metrics_size, ErrorV1* error);
/* Closes the handle's database (waiting for a running query); a second close returns
 * 0. Closing the session closes its handles. */
QUORVEL_EXPORT uint32_t quorvel_runtime_duckdb_close_v1(uint64_t handle, ErrorV1* error);
/* Removes a closed handle. */
QUORVEL_EXPORT uint32_t quorvel_runtime_duckdb_release_v1(uint64_t handle, ErrorV1* error);
/* The handle's reader count (1 to 64). */
QUORVEL_EXPORT uint32_t quorvel_runtime_duckdb_reader_count_v1(uint64_t handle,
                                                               uint32_t* out_count,
                                                               ErrorV1* error);
/* The loaded library's version text (as "v1.5.6") in a runtime buffer. */
QUORVEL_EXPORT uint32_t quorvel_runtime_duckdb_library_version_v1(uint64_t handle,
                                                                  RuntimeBuffer* out_version,
                                                                  ErrorV1* error);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_RUNTIME_ABI_H */
