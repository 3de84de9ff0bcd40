/* quorvel Application ABI, version 1: the C functions an application calls.
 *
 * Conventions of the quorvel_*_v1 operation exports:
 *   - Each returns a uint32_t: 0 on success, 1 on failure. Its last parameter is a
 *     QuorvelErrorV1*, which may be NULL. The record is reset to {96, 1, zeros}
 *     first, also when the call succeeds; on failure it holds the application
 *     error code, message and remediation as three library-owned buffers, which
 *     the caller gives back with quorvel_error_release_v1 before reusing the record.
 *   - Outputs are checked before inputs and cleared before anything else can fail
 *     (handles and counts 0, records their struct_size and zeros), so after a
 *     failure they hold those cleared values.
 *   - Handles are uint64_t, never 0, and never reused within a process. Text is a
 *     pointer and a byte length (UTF-8, no terminator); a NULL pointer is accepted
 *     only with length 0.
 *   - Every record begins with its uint32_t struct_size; each has an _init_v1
 *     function (NULL is ignored) that writes its defaults and a _size_v1 function.
 *     The second word is the ABI version 1 only in QuorvelErrorV1; elsewhere it is
 *     a field of the record (a kind, a mode, flags or a reserved word).
 *   - No exception, signal or panic of the library crosses these functions: an
 *     internal fault is reported as internal_failure "panic crossed the quorvel
 *     Application ABI boundary".
 *
 * Only what is built today is declared here. */
#ifndef QUORVEL_APPLICATION_ABI_V1_H
#define QUORVEL_APPLICATION_ABI_V1_H

#include <stddef.h>
#include <stdint.h>

#include "quorvel/runtime_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Frame: error record and library-owned buffers ------------------------ */

/* Text the library owns and hands to the application: a runtime buffer token, the
 * first byte and the byte count. Valid until the token is released (with
 * quorvel_buffer_release_v1 or the release function of the record holding it).
 * The empty buffer is all zero. 24 bytes, no header. */
typedef struct QuorvelBuffer {
  uint64_t token;       /* 0 for the empty buffer */
  const uint8_t* data;  /* NULL for the empty buffer */
  uint64_t length;
} QuorvelBuffer;

/* Text read in place from an object that keeps owning it (a rows result, a string
 * list). An empty text is {NULL, 0}. 16 bytes, no header. */
typedef struct QuorvelSlice {
  const uint8_t* data;
  uint64_t length;
} QuorvelSlice;

/* The failure categories, as QuorvelErrorV1.category reports them. */
#define QUORVEL_ERROR_NONE_V1 0u     /* the record holds no error */
#define QUORVEL_ERROR_CALLER_V1 1u   /* fix the call or the object's state, then retry */
#define QUORVEL_ERROR_RETRY_V1 2u    /* retry later, unchanged */
#define QUORVEL_ERROR_DATA_V1 3u     /* stored or remote data, or the platform, is at fault */
#define QUORVEL_ERROR_INTERNAL_V1 4u /* a fault of the library: report it */

/* The error record of every operation export. 96 bytes. */
typedef struct QuorvelErrorV1 {
  uint32_t struct_size;      /* 96 */
  uint32_t abi_version;      /* 1 */
  uint32_t category;         /* QUORVEL_ERROR_*_V1 */
  uint32_t reserved0;        /* 0 */
  uint64_t reserved1;        /* 0 */
  QuorvelBuffer code;        /* application error code, e.g. "invalid_argument" */
  QuorvelBuffer message;     /* what failed */
  QuorvelBuffer remediation; /* what to do about it, one sentence */
} QuorvelErrorV1;

/* Writes {96, 1, zeros}; NULL is ignored. Does not release buffers the record
 * still names. */
QUORVEL_EXPORT void quorvel_error_init_v1(QuorvelErrorV1* error);
/* Returns 96. */
QUORVEL_EXPORT uint32_t quorvel_error_size_v1(void);
/* Releases the three buffers and writes {96, 1, zeros}. Returns 0 when each buffer
 * was released or empty (and for NULL); 1 when a release failed or a buffer was
 * malformed (token 0 with data or length set). A record whose struct_size is not 96
 * or whose abi_version is not 1 is left untouched and gives 1. */
QUORVEL_EXPORT uint32_t quorvel_error_release_v1(QuorvelErrorV1* error);
/* Releases one buffer and clears it to zeros. Returns 0 for NULL, for an empty
 * buffer and for a released one; 1 when the release failed or the buffer was
 * malformed (it is cleared then too). */
QUORVEL_EXPORT uint32_t quorvel_buffer_release_v1(QuorvelBuffer* buffer);
/* Returns 1, the version of this ABI. */
QUORVEL_EXPORT uint32_t quorvel_application_abi_version_v1(void);
/* quorvel_internal_storage_callback_active_v1 (declared in quorvel/runtime_abi.h)
 * returns 1 while the calling thread runs inside a host storage callback, where
 * the close exports are refused. */

/* ---- Input records ----------------------------------------------------------
 *
 * Input records are read only during the call; every text and byte string the
 * library keeps is copied. */

/* Value kinds of QuorvelValueV1.kind. */
#define QUORVEL_VALUE_NULL_V1 1u
#define QUORVEL_VALUE_BOOLEAN_V1 2u
#define QUORVEL_VALUE_INTEGER_V1 3u
#define QUORVEL_VALUE_REAL_V1 4u
#define QUORVEL_VALUE_TEXT_V1 5u
#define QUORVEL_VALUE_BLOB_V1 6u

/* One SQL value. The fields a kind does not use (its inactive fields) must be 0;
 * the data pointer is never inactive: only length decides whether bytes are
 * present. Init: the null value. 48 bytes. */
typedef struct QuorvelValueV1 {
  uint32_t struct_size;   /* 48 */
  uint32_t kind;          /* QUORVEL_VALUE_*_V1 */
  uint32_t boolean_value; /* 0 or 1, kind boolean */
  uint32_t reserved;      /* 0 */
  int64_t integer_value;  /* kind integer */
  double real_value;      /* kind real */
  const uint8_t* data;    /* kind text (UTF-8) or blob */
  uint64_t length;
} QuorvelValueV1;

/* One statement parameter: a named binding has a name, a positional one none.
 * Init: no name and the null value. 72 bytes. */
typedef struct QuorvelBindingV1 {
  uint32_t struct_size; /* 72 */
  uint32_t reserved;    /* 0 */
  const uint8_t* name;  /* UTF-8, named bindings only */
  uint64_t name_length; /* 0 for a positional binding */
  QuorvelValueV1 value;
} QuorvelBindingV1;

/* Binding kinds of QuorvelBindingsV1.kind. */
#define QUORVEL_BINDINGS_POSITIONAL_V1 1u /* values bind to ?1, ?2, ... in item order */
#define QUORVEL_BINDINGS_NAMED_V1 2u      /* values bind by name; each name once */

/* The parameters of one statement; a NULL pointer in place of the record means
 * none. Init: positional, no items. 24 bytes. */
typedef struct QuorvelBindingsV1 {
  uint32_t struct_size;           /* 24 */
  uint32_t kind;                  /* QUORVEL_BINDINGS_*_V1 */
  const QuorvelBindingV1* items;
  uint64_t count;
} QuorvelBindingsV1;

/* Sync policy modes of QuorvelSyncPolicyV1.mode. */
#define QUORVEL_SYNC_AUTOMATIC_V1 1u
#define QUORVEL_SYNC_MANUAL_V1 2u

/* A Database's synchronisation policy. In automatic mode every timer lies in 1 to
 * 86,400,000 ms, idle_pull_interval_ms >= active_pull_interval_ms and
 * retry_max_ms >= retry_initial_ms; manual mode ignores the timers. Init:
 * automatic, 30, 200, 1000, 250, 30000. 48 bytes. */
typedef struct QuorvelSyncPolicyV1 {
  uint32_t struct_size; /* 48 */
  uint32_t mode;        /* QUORVEL_SYNC_*_V1 */
  uint64_t outbound_debounce_ms;
  uint64_t active_pull_interval_ms;
  uint64_t idle_pull_interval_ms;
  uint64_t retry_initial_ms;
  uint64_t retry_max_ms;
} QuorvelSyncPolicyV1;

/* Modes of the prefetch and checkpoint policies. */
#define QUORVEL_POLICY_AUTOMATIC_V1 1u
#define QUORVEL_POLICY_DISABLED_V1 2u

/* Options of one SQLite connection. The fields of a disabled policy are ignored.
 * Init: both policies automatic, timeout 5000 ms, 1,000,000 rows, prefetch target
 * 0 and budget 64 MiB, checkpoints at 64 MiB (soft) and 128 MiB (forced). 64 bytes. */
typedef struct QuorvelConnectionOptionsV1 {
  uint32_t struct_size;     /* 64 */
  uint32_t prefetch_mode;   /* QUORVEL_POLICY_*_V1; prefetching applies to Remote-bound reads */
  uint32_t checkpoint_mode; /* QUORVEL_POLICY_*_V1 */
  uint32_t reserved;        /* 0 */
  uint64_t timeout_ms;      /* busy timeout, at most 86,400,000 */
  uint64_t maximum_rows;    /* largest result a query may return, at least 1 */
  uint64_t prefetch_target_bytes;
  uint64_t prefetch_memory_budget_bytes; /* positive with automatic prefetching */
  uint64_t checkpoint_soft_bytes;        /* WAL size of a soft checkpoint, at least 1 */
  uint64_t checkpoint_forced_bytes;      /* WAL size of a forced one, not below soft */
} QuorvelConnectionOptionsV1;

/* Bounded retention of a bucket's history: keep the newest keep_last revisions,
 * collect once collect_at are retained (1 <= keep_last < collect_at). Init: 10, 20.
 * 24 bytes. */
typedef struct QuorvelRetentionPolicyV1 {
  uint32_t struct_size; /* 24 */
  uint32_t reserved;    /* 0 */
  uint64_t keep_last;
  uint64_t collect_at;
} QuorvelRetentionPolicyV1;

/* Flags of QuorvelRemoteOptionsV1. */
#define QUORVEL_REMOTE_RETENTION_V1 1u /* the retention policy applies */

/* Options of a Remote. Without the retention flag all history is kept. Init:
 * retention (10, 20), read concurrency 32, write concurrency 16. 40 bytes. */
typedef struct QuorvelRemoteOptionsV1 {
  uint32_t struct_size;       /* 40 */
  uint32_t flags;             /* QUORVEL_REMOTE_*_V1 */
  uint32_t read_concurrency;  /* 1 to 256 */
  uint32_t write_concurrency; /* 1 to 128 */
  QuorvelRetentionPolicyV1 retention;
} QuorvelRemoteOptionsV1;

/* Flags of QuorvelReencryptOptionsV1. */
#define QUORVEL_REENCRYPT_SOURCE_KEY_V1 1u /* source_key is given */
#define QUORVEL_REENCRYPT_REVISION_V1 2u   /* revision is given */

/* Input of a re-encryption from one Remote into another. A field whose flag is
 * clear must be all zero. Init: no flags, zeros. 104 bytes. */
typedef struct QuorvelReencryptOptionsV1 {
  uint32_t struct_size; /* 104 */
  uint32_t flags;       /* QUORVEL_REENCRYPT_*_V1 */
  uint8_t target_key[32];
  uint8_t source_key[32];
  uint8_t revision[32]; /* raw revision bytes */
} QuorvelReencryptOptionsV1;

/* ---- Output records ---------------------------------------------------------
 *
 * Output records are written whole by the export. Those that name string lists or
 * buffers own them until their release function runs. */

/* The result of an execute export. 24 bytes. */
typedef struct QuorvelExecuteResultV1 {
  uint32_t struct_size;           /* 24 */
  uint32_t has_last_insert_rowid; /* 1 when the statement reported one */
  uint64_t changes;
  int64_t last_insert_rowid;      /* 0 when has_last_insert_rowid is 0 */
} QuorvelExecuteResultV1;

/* The result of a truncating WAL checkpoint. 16 bytes. */
typedef struct QuorvelCheckpointResultV1 {
  uint32_t struct_size; /* 16 */
  uint32_t log_frames;
  uint32_t checkpointed_frames;
  uint32_t reserved;    /* 0 */
} QuorvelCheckpointResultV1;

/* How a statement would be admitted. 16 bytes. */
typedef struct QuorvelStatementAdmissionV1 {
  uint32_t struct_size;     /* 16 */
  uint32_t route;           /* 1 read-only and no connection-state change, else 2 */
  uint32_t state_effect;    /* 2 when it changes connection state (ATTACH, DETACH, a writing PRAGMA), else 1 */
  uint32_t parameter_count; /* 0 when state_effect is 2 */
} QuorvelStatementAdmissionV1;

/* The report of a history collection. 104 bytes. */
typedef struct QuorvelCollectionReportV1 {
  uint32_t struct_size; /* 104 */
  uint32_t has_floor_before;
  uint32_t has_floor_after;
  uint32_t deferred;    /* 1 when the collection was deferred to a later run */
  uint8_t floor_before[32];
  uint8_t floor_after[32];
  uint64_t head_epoch;
  uint64_t retained_objects;
  uint64_t deleted_objects;
} QuorvelCollectionReportV1;

/* The result of resolving a sync conflict: the revision the database now stands
 * on and four string lists of transaction IDs (handle 0 for an empty list).
 * Released with quorvel_conflict_resolution_release_v1. 72 bytes. */
typedef struct QuorvelConflictResolutionV1 {
  uint32_t struct_size;      /* 72 */
  uint32_t reserved;         /* 0 */
  uint8_t revision[32];
  uint64_t published_list;   /* found already published */
  uint64_t replayed_list;    /* replayed on the new base */
  uint64_t quarantined_list; /* whose replay failed: quarantined */
  uint64_t kept_list;        /* still waiting for publication */
} QuorvelConflictResolutionV1;

/* The report of a re-encryption. 152 bytes. */
typedef struct QuorvelKeyRotationReportV1 {
  uint32_t struct_size;             /* 152 */
  uint32_t has_source_key_identity;
  uint32_t published;               /* 1 when this call published the target head */
  uint32_t reserved;                /* 0 */
  uint8_t source_revision[32];
  uint8_t target_revision[32];
  uint8_t source_key_identity[32];  /* zeros when has_source_key_identity is 0 */
  uint8_t target_key_identity[32];
  uint64_t piece_count;
} QuorvelKeyRotationReportV1;

/* Outcomes of QuorvelSyncResultV1.outcome. */
#define QUORVEL_SYNC_UNCHANGED_V1 1u /* nothing published, nothing newer to pull */
#define QUORVEL_SYNC_PUBLISHED_V1 2u /* revision is the published revision */
#define QUORVEL_SYNC_PULLED_V1 3u    /* rebased onto revision; the two lists are filled */
#define QUORVEL_SYNC_CONFLICT_V1 4u  /* the bucket moved; details say how */
#define QUORVEL_SYNC_FAILED_V1 5u    /* error holds the failure */

/* The result of one synchronisation, from quorvel_database_sync_v1 or handed by
 * value to a sync observer. Released with quorvel_sync_result_release_v1. Init:
 * {184, zeros} with the embedded error's header {96, 1}. 184 bytes. */
typedef struct QuorvelSyncResultV1 {
  uint32_t struct_size;  /* 184 */
  uint32_t outcome;      /* QUORVEL_SYNC_*_V1 above, 0 in a fresh record */
  uint32_t has_revision;
  uint32_t reserved;     /* 0 */
  uint8_t revision[32];
  uint64_t replayed_list;    /* pulled: the replayed transaction IDs */
  uint64_t quarantined_list; /* unchanged, published, pulled: the quarantined
                              * transaction IDs no earlier result named */
  QuorvelBuffer details; /* conflict: the details bytes */
  QuorvelErrorV1 error;  /* failed: the failure */
} QuorvelSyncResultV1;

/* Called on the automatic-sync thread with each automatic synchronisation's
 * result. The record's lists and buffers become the observer's, which gives them
 * back with quorvel_sync_result_release_v1 on its copy. */
typedef void (*QuorvelSyncObserverFnV1)(void* user_data, QuorvelSyncResultV1 result);

/* Flags of QuorvelOpenOptionsV1. Bit 2 (4) is reserved: accepted and without
 * effect. Values above 15 are refused. */
#define QUORVEL_OPEN_ENCRYPTION_KEY_V1 1u    /* encryption_key is given */
#define QUORVEL_OPEN_CLIENT_ID_V1 2u         /* client_id is given */
#define QUORVEL_OPEN_ANALYTICAL_ENGINE_V1 8u /* analytical_engine is given */

/* Options of quorvel_open_v1 and quorvel_open_revision_v1; NULL in their place
 * means the init values. Records of 192 bytes (up to connection), 208 (up to the
 * observer) and 224 bytes are accepted too: the missing fields take their init
 * values. A field whose flag is clear must be zero (its pointer excepted). Init:
 * no flags, budget 1 GiB with minimum 10 MiB, compaction at 256 MiB, the init
 * sync policy and connection options, no observer, no analytical engine.
 * 240 bytes. */
typedef struct QuorvelOpenOptionsV1 {
  uint32_t struct_size;                  /* 240 */
  uint32_t flags;                        /* QUORVEL_OPEN_*_V1 */
  uint64_t local_budget_bytes;
  uint64_t minimum_local_budget_bytes;
  uint64_t local_compaction_bytes;
  uint8_t encryption_key[32];            /* AES-256 key of the database's pieces */
  const uint8_t* client_id;              /* UTF-8 client identity */
  uint64_t client_id_length;
  QuorvelSyncPolicyV1 sync_policy;
  QuorvelConnectionOptionsV1 connection; /* the Database's own connection */
  QuorvelSyncObserverFnV1 sync_observer; /* NULL for none */
  void* observer_user_data;
  uint64_t reserved[2];                  /* 0 */
  const uint8_t* analytical_engine;      /* path or file name of the DuckDB library */
  uint64_t analytical_engine_length;
} QuorvelOpenOptionsV1;

/* Transaction modes of the transaction_begin exports. */
#define QUORVEL_TRANSACTION_DEFERRED_V1 1u
#define QUORVEL_TRANSACTION_IMMEDIATE_V1 2u
#define QUORVEL_TRANSACTION_EXCLUSIVE_V1 3u

/* Engines of the query_with_engine exports. */
#define QUORVEL_QUERY_SQLITE_V1 0u
#define QUORVEL_QUERY_DUCKDB_V1 1u

/* Init and size functions of the records above (init: NULL is ignored). */
QUORVEL_EXPORT void quorvel_value_init_v1(QuorvelValueV1* record);
QUORVEL_EXPORT uint32_t quorvel_value_size_v1(void);
QUORVEL_EXPORT void quorvel_binding_init_v1(QuorvelBindingV1* record);
QUORVEL_EXPORT uint32_t quorvel_binding_size_v1(void);
QUORVEL_EXPORT void quorvel_bindings_init_v1(QuorvelBindingsV1* record);
QUORVEL_EXPORT uint32_t quorvel_bindings_size_v1(void);
QUORVEL_EXPORT void quorvel_open_options_init_v1(QuorvelOpenOptionsV1* record);
QUORVEL_EXPORT uint32_t quorvel_open_options_size_v1(void);
QUORVEL_EXPORT void quorvel_sync_policy_init_v1(QuorvelSyncPolicyV1* record);
QUORVEL_EXPORT uint32_t quorvel_sync_policy_size_v1(void);
QUORVEL_EXPORT void quorvel_connection_options_init_v1(QuorvelConnectionOptionsV1* record);
QUORVEL_EXPORT uint32_t quorvel_connection_options_size_v1(void);
QUORVEL_EXPORT void quorvel_remote_options_init_v1(QuorvelRemoteOptionsV1* record);
QUORVEL_EXPORT uint32_t quorvel_remote_options_size_v1(void);
QUORVEL_EXPORT void quorvel_retention_policy_init_v1(QuorvelRetentionPolicyV1* record);
QUORVEL_EXPORT uint32_t quorvel_retention_policy_size_v1(void);
QUORVEL_EXPORT void quorvel_reencrypt_options_init_v1(QuorvelReencryptOptionsV1* record);
QUORVEL_EXPORT uint32_t quorvel_reencrypt_options_size_v1(void);
QUORVEL_EXPORT void quorvel_execute_result_init_v1(QuorvelExecuteResultV1* record);
QUORVEL_EXPORT uint32_t quorvel_execute_result_size_v1(void);
QUORVEL_EXPORT void quorvel_checkpoint_result_init_v1(QuorvelCheckpointResultV1* record);
QUORVEL_EXPORT uint32_t quorvel_checkpoint_result_size_v1(void);
QUORVEL_EXPORT void quorvel_statement_admission_init_v1(QuorvelStatementAdmissionV1* record);
QUORVEL_EXPORT uint32_t quorvel_statement_admission_size_v1(void);
QUORVEL_EXPORT void quorvel_collection_report_init_v1(QuorvelCollectionReportV1* record);
QUORVEL_EXPORT uint32_t quorvel_collection_report_size_v1(void);
QUORVEL_EXPORT void quorvel_conflict_resolution_init_v1(QuorvelConflictResolutionV1* record);
QUORVEL_EXPORT uint32_t quorvel_conflict_resolution_size_v1(void);
QUORVEL_EXPORT void quorvel_key_rotation_report_init_v1(QuorvelKeyRotationReportV1* record);
QUORVEL_EXPORT uint32_t quorvel_key_rotation_report_size_v1(void);
QUORVEL_EXPORT void quorvel_sync_result_init_v1(QuorvelSyncResultV1* record);
QUORVEL_EXPORT uint32_t quorvel_sync_result_size_v1(void);

/* Removes the four string lists and writes {72, zeros}. Returns 0 for NULL and
 * when every nonzero list was registered; 1 when one was not. A record whose
 * struct_size is not 72 is left untouched and gives 1. Releasing twice is
 * harmless. */
QUORVEL_EXPORT uint32_t quorvel_conflict_resolution_release_v1(QuorvelConflictResolutionV1* record);
/* Removes the two string lists, releases the details buffer and the embedded
 * error's three buffers, and writes the init values. Returns 0 for NULL and when
 * everything was released or empty; 1 when a list was not registered, a release
 * failed or a buffer was malformed. A record whose struct_size is not 184 is left
 * untouched and gives 1. */
QUORVEL_EXPORT uint32_t quorvel_sync_result_release_v1(QuorvelSyncResultV1* record);

/* ---- Open ------------------------------------------------------------------
 *
 * The two exports that create the objects holding a database. Each writes 0 to its
 * handle output first. A Database or Snapshot opened on a Remote counts as one of
 * the Remote's borrowers until it is closed (not released), and the Remote cannot
 * be closed while it has borrowers. A failed open registers nothing and leaves the
 * Remote's borrower count as it was. */

/* Opens (or creates) the local Database in the directory `path` and writes its
 * handle. remote 0 opens a local Database; otherwise the Database synchronises
 * with that Remote's bucket. options may be NULL (the init values). The options
 * are checked before the Remote is looked at. An empty path fails with
 * "database path is empty". */
QUORVEL_EXPORT uint32_t quorvel_open_v1(const uint8_t* path, uint64_t path_len, uint64_t remote,
                                        const QuorvelOpenOptionsV1* options, uint64_t* database_out,
                                        QuorvelErrorV1* error);
/* Opens the 32-byte `revision` of the Remote's history as a read-only Snapshot in
 * the local directory `path` and writes its handle. remote must be a live, open
 * Remote (0 fails with "remote handle must be nonzero"); the options are checked
 * once the Remote is found usable. */
QUORVEL_EXPORT uint32_t quorvel_open_revision_v1(const uint8_t* path, uint64_t path_len,
                                                 const uint8_t* revision, uint64_t remote,
                                                 const QuorvelOpenOptionsV1* options, uint64_t* snapshot_out,
                                                 QuorvelErrorV1* error);

/* ---- Rows, string lists, revisions and re-encryption ------------------------
 *
 * A query export registers its result under a rows handle, read with the rows
 * exports below from any number of threads at once and given back with
 * quorvel_rows_release_v1. Column names, texts and blobs read from it point into
 * the result and stay valid until its release. A string list (in a sync result or
 * a conflict resolution) lives until the release function of the record holding
 * it; handle 0 is the empty list. */

/* Number of rows of the result. */
QUORVEL_EXPORT uint32_t quorvel_rows_row_count_v1(uint64_t rows, uint64_t* count_out, QuorvelErrorV1* error);
/* Number of column names of the result (also for a result without rows). */
QUORVEL_EXPORT uint32_t quorvel_rows_column_name_count_v1(uint64_t rows, uint64_t* count_out,
                                                          QuorvelErrorV1* error);
/* The name of column `column`; an empty name is {NULL, 0}. */
QUORVEL_EXPORT uint32_t quorvel_rows_column_name_v1(uint64_t rows, uint64_t column, QuorvelSlice* name_out,
                                                    QuorvelErrorV1* error);
/* Number of values in row `row`. */
QUORVEL_EXPORT uint32_t quorvel_rows_column_count_v1(uint64_t rows, uint64_t row, uint64_t* count_out,
                                                     QuorvelErrorV1* error);
/* The value at (row, column); value_size must be 48. The output is the null value
 * after any failure past the output check. Text and blob data point into the
 * result (NULL for an empty text or blob). */
QUORVEL_EXPORT uint32_t quorvel_rows_value_v1(uint64_t rows, uint64_t row, uint64_t column,
                                              QuorvelValueV1* value_out, uint32_t value_size,
                                              QuorvelErrorV1* error);
/* Releases the result; a second release of the same handle fails with "rows handle
 * is invalid or released". */
QUORVEL_EXPORT uint32_t quorvel_rows_release_v1(uint64_t rows, QuorvelErrorV1* error);

/* Number of strings in the list (0 for handle 0). */
QUORVEL_EXPORT uint32_t quorvel_string_list_count_v1(uint64_t list, uint64_t* count_out, QuorvelErrorV1* error);
/* String `index` of the list; an empty string is {NULL, 0}. */
QUORVEL_EXPORT uint32_t quorvel_string_list_get_v1(uint64_t list, uint64_t index, QuorvelSlice* value_out,
                                                   QuorvelErrorV1* error);

/* Writes the 32-byte revision as 64 lowercase hexadecimal characters into a
 * library buffer, given back with quorvel_buffer_release_v1. */
QUORVEL_EXPORT uint32_t quorvel_revision_format_v1(const uint8_t* revision, QuorvelBuffer* text_out,
                                                   QuorvelErrorV1* error);
/* Reads 64 hexadecimal characters (either case) into 32 bytes; revision_out stays
 * all zero on failure. */
QUORVEL_EXPORT uint32_t quorvel_revision_parse_v1(const uint8_t* text, uint64_t text_len, uint8_t* revision_out,
                                                  QuorvelErrorV1* error);

/* Re-encrypts one revision of the source Remote's bucket (its head, or the
 * options' revision) into the distinct, fresh bucket of the target Remote under
 * the options' target_key, and writes the report; report_size must be 152. Both
 * Remotes stay locked for the whole call; their borrower counts are not touched. */
QUORVEL_EXPORT uint32_t quorvel_admin_reencrypt_v1(uint64_t source, uint64_t target,
                                                   const QuorvelReencryptOptionsV1* options,
                                                   QuorvelKeyRotationReportV1* report_out, uint32_t report_size,
                                                   QuorvelErrorV1* error);
/* ---- Connection ------------------------------------------------------------
 *
 * An explicit Connection is a further SQLite connection on an open Database, made
 * by quorvel_database_connect_v1. Its exports run one statement or inspection at a
 * time (calls on one Connection are serialised) and, apart from close, release and
 * status, refuse a closed Connection (connection_closed "connection is closed") and
 * one whose Transaction is active (invalid_state "connection has an active
 * transaction": only the Transaction's own exports may use it then).
 *
 * Order of use: connect, statements, close (idempotent; it lowers the Database's
 * count of explicit Connections, which the Database's close needs at 0), release.
 * Release requires a closed Connection without an active Transaction. */

/* Statement kinds written by the statement exports. */
#define QUORVEL_STATEMENT_READ_ONLY_V1 1u /* the statement only reads */
#define QUORVEL_STATEMENT_WRITE_V1 2u     /* it writes or changes connection state */

/* A Connection's state. The embedded records are the Runtime ABI's, field for
 * field as the runtime reported them for this Connection's SQLite connection;
 * their headers are always present, their other bytes are zero when the matching
 * availability flag is 0. Init: {328, zeros} with the headers {112, 1} at 24 and
 * {192, 1} at 136. 328 bytes. */
typedef struct QuorvelConnectionStatusV1 {
  uint32_t struct_size;          /* 328 */
  uint32_t in_transaction;       /* 1 while SQLite is inside a transaction; 0 once closed */
  uint32_t checkpoint_available; /* 1 when checkpoint holds a checkpoint status */
  uint32_t prefetch_available;   /* 1 when prefetch holds a prefetch status */
  uint32_t closed;               /* 1 once the Connection is closed */
  uint32_t reserved;             /* 0 */
  CheckpointStatusV1 checkpoint;
  PrefetchStatusV1 prefetch;
} QuorvelConnectionStatusV1;

/* Writes the init values above; NULL is ignored. */
QUORVEL_EXPORT void quorvel_connection_status_init_v1(QuorvelConnectionStatusV1* record);
/* Returns 328. */
QUORVEL_EXPORT uint32_t quorvel_connection_status_size_v1(void);

/* A truncating WAL checkpoint; out_size must be 16. */
QUORVEL_EXPORT uint32_t quorvel_connection_checkpoint_v1(uint64_t connection, QuorvelCheckpointResultV1* out,
                                                         uint32_t out_size, QuorvelErrorV1* error);
/* Closes the Connection; closing a closed one succeeds. Refused inside a host
 * storage callback and while a Transaction of the Connection is active. */
QUORVEL_EXPORT uint32_t quorvel_connection_close_v1(uint64_t connection, QuorvelErrorV1* error);
/* Runs exactly one mutating statement (bindings may be NULL); out_size must be 24. */
QUORVEL_EXPORT uint32_t quorvel_connection_execute_v1(uint64_t connection, const char* sql, uint64_t sql_len,
                                                      const QuorvelBindingsV1* bindings,
                                                      QuorvelExecuteResultV1* out, uint32_t out_size,
                                                      QuorvelErrorV1* error);
/* Runs read-only SQL in SQLite and writes a rows handle (release it with
 * quorvel_rows_release_v1). */
QUORVEL_EXPORT uint32_t quorvel_connection_query_v1(uint64_t connection, const char* sql, uint64_t sql_len,
                                                    const QuorvelBindingsV1* bindings, uint64_t* rows_out,
                                                    QuorvelErrorV1* error);
/* As quorvel_connection_query_v1, in the engine given (QUORVEL_QUERY_*_V1). */
QUORVEL_EXPORT uint32_t quorvel_connection_query_with_engine_v1(uint64_t connection, const char* sql,
                                                                uint64_t sql_len,
                                                                const QuorvelBindingsV1* bindings,
                                                                uint32_t engine, uint64_t* rows_out,
                                                                QuorvelErrorV1* error);
/* Removes a closed Connection's handle; it becomes invalid. */
QUORVEL_EXPORT uint32_t quorvel_connection_release_v1(uint64_t connection, QuorvelErrorV1* error);
/* How the statement would be admitted; out_size must be 16. */
QUORVEL_EXPORT uint32_t quorvel_connection_statement_admission_v1(uint64_t connection, const char* sql,
                                                                  uint64_t sql_len,
                                                                  QuorvelStatementAdmissionV1* out,
                                                                  uint32_t out_size, QuorvelErrorV1* error);
/* The statement's kind (QUORVEL_STATEMENT_*_V1) and parameter count. */
QUORVEL_EXPORT uint32_t quorvel_connection_statement_info_v1(uint64_t connection, const char* sql,
                                                             uint64_t sql_len, uint32_t* kind_out,
                                                             uint32_t* parameter_count_out, QuorvelErrorV1* error);
/* The statement's kind (QUORVEL_STATEMENT_*_V1). */
QUORVEL_EXPORT uint32_t quorvel_connection_statement_kind_v1(uint64_t connection, const char* sql,
                                                             uint64_t sql_len, uint32_t* kind_out,
                                                             QuorvelErrorV1* error);
/* Kind, parameter count and a rows handle without rows whose column names are the
 * statement's result columns (none for a statement that writes). */
QUORVEL_EXPORT uint32_t quorvel_connection_statement_metadata_v1(uint64_t connection, const char* sql,
                                                                 uint64_t sql_len, uint32_t* kind_out,
                                                                 uint32_t* parameter_count_out,
                                                                 uint64_t* columns_out, QuorvelErrorV1* error);
/* The Connection's status, also for a closed Connection and during a Transaction;
 * out_size must be 328. */
QUORVEL_EXPORT uint32_t quorvel_connection_status_v1(uint64_t connection, QuorvelConnectionStatusV1* out,
                                                     uint32_t out_size, QuorvelErrorV1* error);
/* Begins a Transaction (mode QUORVEL_TRANSACTION_*_V1) on the Connection and writes
 * its handle. Until the Transaction ends, the Connection's own statement exports
 * are refused. */
QUORVEL_EXPORT uint32_t quorvel_connection_transaction_begin_v1(uint64_t connection, uint32_t mode,
                                                                uint64_t* transaction_out, QuorvelErrorV1* error);

/* ---- Transaction -------------------------------------------------------------
 *
 * A Transaction is an SQL transaction begun on a Database's own connection
 * (quorvel_database_transaction_begin_v1) or on an explicit Connection
 * (quorvel_connection_transaction_begin_v1). Its exports run statements inside it,
 * commit, roll back, report whether it is still open and release its handle.
 *
 * A Transaction ends when it commits, rolls back, or SQLite ends it on its own (a
 * statement whose failure rolls the transaction back): the library asks SQLite
 * before and after every statement and frees the owner as soon as it sees the
 * transaction gone. An ended Transaction refuses statements, answers 0 to
 * quorvel_transaction_state_v1 and keeps its handle until released. Committing a
 * committed Transaction succeeds; rolling back a rolled-back or ended one succeeds;
 * rolling back a committed one and committing an ended one are refused. Releasing
 * an active Transaction rolls it back first.
 *
 * Analytical queries read the committed state through readers of their own, never
 * the Transaction's uncommitted writes: quorvel_transaction_query_with_engine_v1
 * with QUORVEL_QUERY_DUCKDB_V1 is refused with invalid_state "analytical queries
 * cannot run inside a transaction". */

/* Runs exactly one mutating statement inside the Transaction; result_size must be 24. */
QUORVEL_EXPORT uint32_t quorvel_transaction_execute_v1(uint64_t transaction, const char* sql, uint64_t sql_len,
                                                       const QuorvelBindingsV1* bindings,
                                                       QuorvelExecuteResultV1* result_out, uint32_t result_size,
                                                       QuorvelErrorV1* error);
/* Runs read-only SQL inside the Transaction and writes a rows handle. */
QUORVEL_EXPORT uint32_t quorvel_transaction_query_v1(uint64_t transaction, const char* sql, uint64_t sql_len,
                                                     const QuorvelBindingsV1* bindings, uint64_t* rows_out,
                                                     QuorvelErrorV1* error);
/* As quorvel_transaction_query_v1 with an engine; only QUORVEL_QUERY_SQLITE_V1 runs
 * inside a Transaction (see above). */
QUORVEL_EXPORT uint32_t quorvel_transaction_query_with_engine_v1(uint64_t transaction, const char* sql,
                                                                 uint64_t sql_len,
                                                                 const QuorvelBindingsV1* bindings,
                                                                 uint32_t engine, uint64_t* rows_out,
                                                                 QuorvelErrorV1* error);
/* How the statement would be admitted; admission_size must be 16. */
QUORVEL_EXPORT uint32_t quorvel_transaction_statement_admission_v1(uint64_t transaction, const char* sql,
                                                                   uint64_t sql_len,
                                                                   QuorvelStatementAdmissionV1* admission_out,
                                                                   uint32_t admission_size, QuorvelErrorV1* error);
/* The statement's kind (QUORVEL_STATEMENT_*_V1) and parameter count. */
QUORVEL_EXPORT uint32_t quorvel_transaction_statement_info_v1(uint64_t transaction, const char* sql,
                                                              uint64_t sql_len, uint32_t* kind_out,
                                                              uint32_t* parameter_count_out, QuorvelErrorV1* error);
/* The statement's kind (QUORVEL_STATEMENT_*_V1). */
QUORVEL_EXPORT uint32_t quorvel_transaction_statement_kind_v1(uint64_t transaction, const char* sql,
                                                              uint64_t sql_len, uint32_t* kind_out,
                                                              QuorvelErrorV1* error);
/* Kind, parameter count and a rows handle of the statement's result columns. */
QUORVEL_EXPORT uint32_t quorvel_transaction_statement_metadata_v1(uint64_t transaction, const char* sql,
                                                                  uint64_t sql_len, uint32_t* kind_out,
                                                                  uint32_t* parameter_count_out,
                                                                  uint64_t* columns_out, QuorvelErrorV1* error);
/* Commits. When COMMIT fails while SQLite keeps the transaction open, the
 * Transaction stays active: roll back or retry. */
QUORVEL_EXPORT uint32_t quorvel_transaction_commit_v1(uint64_t transaction, QuorvelErrorV1* error);
/* Rolls back. */
QUORVEL_EXPORT uint32_t quorvel_transaction_rollback_v1(uint64_t transaction, QuorvelErrorV1* error);
/* Writes 1 while the Transaction is open, else 0. */
QUORVEL_EXPORT uint32_t quorvel_transaction_state_v1(uint64_t transaction, uint32_t* state_out,
                                                     QuorvelErrorV1* error);
/* Rolls an active Transaction back, frees its owner and removes the handle. The
 * handle is removed even when the rollback fails (the call then returns 1 with the
 * rollback's error, and the owner's next operation rolls back first). */
QUORVEL_EXPORT uint32_t quorvel_transaction_release_v1(uint64_t transaction, QuorvelErrorV1* error);
/* ---- Database ---------------------------------------------------------------
 *
 * A Database handle comes from quorvel_open_v1. Its statements run on the
 * Database's own SQLite connection; quorvel_database_connect_v1 hands out further
 * Connections. Every export below except status, close and release refuses a
 * closed Database (database_closed) and, while a Transaction begun with
 * quorvel_database_transaction_begin_v1 is active, "database has an active
 * transaction" (invalid_state): only the Transaction's exports run statements then.
 * Close is refused while explicit Connections are open; closing twice succeeds;
 * release requires a closed Database without Connections or a Transaction. */

/* Automatic-sync states of QuorvelDatabaseStatusV1.sync_state. */
#define QUORVEL_SYNC_STATE_MANUAL_V1 1u
#define QUORVEL_SYNC_STATE_UNBOUND_V1 2u
#define QUORVEL_SYNC_STATE_SCHEDULED_V1 3u
#define QUORVEL_SYNC_STATE_SYNCHRONIZING_V1 4u
#define QUORVEL_SYNC_STATE_IDLE_V1 5u
#define QUORVEL_SYNC_STATE_BACKOFF_V1 6u
#define QUORVEL_SYNC_STATE_CONFLICT_V1 7u
#define QUORVEL_SYNC_STATE_FAILED_V1 8u
#define QUORVEL_SYNC_STATE_CLOSED_V1 9u

/* A Database's status. A closed Database reports state closed, no next delay,
 * connection_count 0, closed 1 and the other fields as they were at its close.
 * Init: {128, zeros}. 128 bytes. */
typedef struct QuorvelDatabaseStatusV1 {
  uint32_t struct_size;                 /* 128 */
  uint32_t base_revision_available;     /* 1 when the local branch has a base revision */
  uint8_t base_revision[32];            /* zeros when absent */
  uint64_t pending_commit_count;        /* local commits waiting for publication */
  uint64_t resident_piece_bytes;        /* 65,536 per resident piece */
  uint64_t local_budget_bytes;
  uint64_t connection_count;            /* open connections of the runtime session */
  uint32_t sync_state;                  /* QUORVEL_SYNC_STATE_*_V1 */
  uint32_t next_sync_available;         /* 1 when next_sync_delay_ms holds a delay */
  uint64_t next_sync_delay_ms;
  uint32_t conflict_revision_available; /* 1 when conflict_revision holds a revision */
  uint32_t closed;                      /* 1 for a closed Database */
  uint8_t conflict_revision[32];        /* zeros when absent */
} QuorvelDatabaseStatusV1;

QUORVEL_EXPORT void quorvel_database_status_init_v1(QuorvelDatabaseStatusV1* record);
QUORVEL_EXPORT uint32_t quorvel_database_status_size_v1(void);

/* Runs one mutating statement; result_size must be 24. */
QUORVEL_EXPORT uint32_t quorvel_database_execute_v1(uint64_t database, const char* sql, uint64_t sql_len,
                                                   const QuorvelBindingsV1* bindings,
                                                   QuorvelExecuteResultV1* result_out, uint32_t result_size,
                                                   QuorvelErrorV1* error);
/* Runs read-only SQL in SQLite; the rows handle is released with
 * quorvel_rows_release_v1. */
QUORVEL_EXPORT uint32_t quorvel_database_query_v1(uint64_t database, const char* sql, uint64_t sql_len,
                                                 const QuorvelBindingsV1* bindings, uint64_t* rows_out,
                                                 QuorvelErrorV1* error);
/* As quorvel_database_query_v1 in the engine QUORVEL_QUERY_*_V1. */
QUORVEL_EXPORT uint32_t quorvel_database_query_with_engine_v1(uint64_t database, const char* sql, uint64_t sql_len,
                                                             const QuorvelBindingsV1* bindings, uint32_t engine,
                                                             uint64_t* rows_out, QuorvelErrorV1* error);
/* The statement's kind (QUORVEL_STATEMENT_*_V1) and bind-parameter count. */
QUORVEL_EXPORT uint32_t quorvel_database_statement_info_v1(uint64_t database, const char* sql, uint64_t sql_len,
                                                          uint32_t* kind_out, uint32_t* parameter_count_out,
                                                          QuorvelErrorV1* error);
QUORVEL_EXPORT uint32_t quorvel_database_statement_kind_v1(uint64_t database, const char* sql, uint64_t sql_len,
                                                          uint32_t* kind_out, QuorvelErrorV1* error);
/* Kind, parameter count and a rows handle without rows whose columns are the
 * statement's result columns (none for a writing statement). */
QUORVEL_EXPORT uint32_t quorvel_database_statement_metadata_v1(uint64_t database, const char* sql,
                                                              uint64_t sql_len, uint32_t* kind_out,
                                                              uint32_t* parameter_count_out, uint64_t* columns_out,
                                                              QuorvelErrorV1* error);
/* Begins a transaction (QUORVEL_TRANSACTION_*_V1) on the Database's own
 * connection and writes the Transaction handle. */
QUORVEL_EXPORT uint32_t quorvel_database_transaction_begin_v1(uint64_t database, uint32_t mode,
                                                             uint64_t* transaction_out, QuorvelErrorV1* error);
/* Opens a further Connection; NULL options mean the init values. */
QUORVEL_EXPORT uint32_t quorvel_database_connect_v1(uint64_t database, const QuorvelConnectionOptionsV1* options,
                                                   uint64_t* connection_out, QuorvelErrorV1* error);
/* Installs a sync policy and writes the status after the change; status_size
 * must be 128. */
QUORVEL_EXPORT uint32_t quorvel_database_set_sync_policy_v1(uint64_t database, const QuorvelSyncPolicyV1* policy,
                                                           QuorvelDatabaseStatusV1* status_out,
                                                           uint32_t status_size, QuorvelErrorV1* error);
/* Removes the quarantine records of transactions whose replay failed and writes
 * how many there were. */
QUORVEL_EXPORT uint32_t quorvel_database_clear_quarantine_records_v1(uint64_t database, uint64_t* count_out,
                                                                    QuorvelErrorV1* error);
/* Synchronises with the Database's Remote once; result_size must be 184. Release
 * the result with quorvel_sync_result_release_v1. */
QUORVEL_EXPORT uint32_t quorvel_database_sync_v1(uint64_t database, QuorvelSyncResultV1* result_out,
                                                uint32_t result_size, QuorvelErrorV1* error);
/* After a sync conflict, rebases onto the bucket's current revision and replays
 * the waiting transactions; result_size must be 72. Release the result with
 * quorvel_conflict_resolution_release_v1. */
QUORVEL_EXPORT uint32_t quorvel_database_resolve_conflict_v1(uint64_t database,
                                                            QuorvelConflictResolutionV1* result_out,
                                                            uint32_t result_size, QuorvelErrorV1* error);
/* Also answers for a closed Database and during a Transaction; status_size must
 * be 128. */
QUORVEL_EXPORT uint32_t quorvel_database_status_v1(uint64_t database, QuorvelDatabaseStatusV1* status_out,
                                                  uint32_t status_size, QuorvelErrorV1* error);
QUORVEL_EXPORT uint32_t quorvel_database_close_v1(uint64_t database, QuorvelErrorV1* error);
QUORVEL_EXPORT uint32_t quorvel_database_release_v1(uint64_t database, QuorvelErrorV1* error);

/* ---- Remote -----------------------------------------------------------------
 *
 * A Remote is one bucket: a directory or a host bucket adapter. Databases and
 * Snapshots opened on it borrow it until they are closed; close is refused while
 * any borrow remains ("remote still has open databases or snapshots"). Status
 * also answers for a closed Remote; collect and recovery need an open one. */

/* A Remote's status. A closed Remote reports closed 1 and zeros. Init: {32,
 * zeros}. 32 bytes. */
typedef struct QuorvelRemoteStatusV1 {
  uint32_t struct_size;          /* 32 */
  uint32_t has_retained_count;   /* 1 when retained_count holds a count */
  uint32_t maintenance_pending;  /* 1 when a retention collection is due and has not run */
  uint32_t closed;
  uint64_t retained_count;       /* revisions in the retained history the Remote holds */
  uint64_t maintenance_failures; /* failed retention maintenance steps, saturating */
} QuorvelRemoteStatusV1;

QUORVEL_EXPORT void quorvel_remote_status_init_v1(QuorvelRemoteStatusV1* record);
QUORVEL_EXPORT uint32_t quorvel_remote_status_size_v1(void);

/* Opens the bucket directory at path (created when missing); NULL options mean
 * the init values. */
QUORVEL_EXPORT uint32_t quorvel_remote_from_directory_v1(const char* path, uint64_t path_len,
                                                        const QuorvelRemoteOptionsV1* options, uint64_t* remote_out,
                                                        QuorvelErrorV1* error);
/* Opens a host bucket adapter (struct_size 104, abi_version 1). The adapter
 * record is copied; its callbacks and user_data must stay valid until the Remote
 * and everything opened on it are closed. */
QUORVEL_EXPORT uint32_t quorvel_remote_from_storage_v1(const BucketAdapterV1* adapter,
                                                      const QuorvelRemoteOptionsV1* options, uint64_t* remote_out,
                                                      QuorvelErrorV1* error);
/* status_size must be 32. */
QUORVEL_EXPORT uint32_t quorvel_remote_status_v1(uint64_t remote, QuorvelRemoteStatusV1* status_out,
                                                uint32_t status_size, QuorvelErrorV1* error);
/* Collects history, keeping the newest policy->keep_last revisions; report_size
 * must be 104. */
QUORVEL_EXPORT uint32_t quorvel_remote_collect_v1(uint64_t remote, const QuorvelRetentionPolicyV1* policy,
                                                 QuorvelCollectionReportV1* report_out, uint32_t report_size,
                                                 QuorvelErrorV1* error);
/* Finishes or defers a collection that an earlier process abandoned, with the
 * Remote's own keep_last (10 without a retention policy); report_size must be 104. */
QUORVEL_EXPORT uint32_t quorvel_remote_recover_abandoned_collection_v1(uint64_t remote,
                                                                      QuorvelCollectionReportV1* report_out,
                                                                      uint32_t report_size, QuorvelErrorV1* error);
QUORVEL_EXPORT uint32_t quorvel_remote_close_v1(uint64_t remote, QuorvelErrorV1* error);
/* Requires a closed Remote without borrows. */
QUORVEL_EXPORT uint32_t quorvel_remote_release_v1(uint64_t remote, QuorvelErrorV1* error);

/* ---- Snapshot ---------------------------------------------------------------
 *
 * A Snapshot is a read-only view of one retained revision, opened by
 * quorvel_open_revision_v1 in a directory of its own. Queries need an open
 * Snapshot (snapshot_closed otherwise); status also answers after close; closing
 * twice succeeds and returns the Remote borrow once; release requires close. */

/* A Snapshot's status. Init: {48, zeros}. 48 bytes. */
typedef struct QuorvelSnapshotStatusV1 {
  uint32_t struct_size;          /* 48 */
  uint32_t closed;
  uint8_t revision[32];          /* the revision the Snapshot was opened at */
  uint64_t resident_piece_bytes; /* now, or as read at close */
} QuorvelSnapshotStatusV1;

QUORVEL_EXPORT void quorvel_snapshot_status_init_v1(QuorvelSnapshotStatusV1* record);
QUORVEL_EXPORT uint32_t quorvel_snapshot_status_size_v1(void);

/* Runs read-only SQL at the Snapshot's revision in SQLite. */
QUORVEL_EXPORT uint32_t quorvel_snapshot_query_v1(uint64_t snapshot, const char* sql, uint64_t sql_len,
                                                 const QuorvelBindingsV1* bindings, uint64_t* rows_out,
                                                 QuorvelErrorV1* error);
/* As quorvel_snapshot_query_v1 in the engine QUORVEL_QUERY_*_V1. */
QUORVEL_EXPORT uint32_t quorvel_snapshot_query_with_engine_v1(uint64_t snapshot, const char* sql, uint64_t sql_len,
                                                             const QuorvelBindingsV1* bindings, uint32_t engine,
                                                             uint64_t* rows_out, QuorvelErrorV1* error);
/* status_size must be 48. */
QUORVEL_EXPORT uint32_t quorvel_snapshot_status_v1(uint64_t snapshot, QuorvelSnapshotStatusV1* status_out,
                                                  uint32_t status_size, QuorvelErrorV1* error);
QUORVEL_EXPORT uint32_t quorvel_snapshot_close_v1(uint64_t snapshot, QuorvelErrorV1* error);
QUORVEL_EXPORT uint32_t quorvel_snapshot_release_v1(uint64_t snapshot, QuorvelErrorV1* error);

/* ---- Automatic-sync driver -------------------------------------------------
 *
 * A runtime session with an automatic sync policy publishes and pulls only when
 * quorvel_runtime_session_drive_auto_sync_v1 is called. An automatic-sync driver is
 * one thread per session, named "quorvel-auto-sync-<driver handle>", that makes
 * those calls: it waits the delay each call returns (without a delay, until it is
 * woken), can be woken early, paused and resumed, and is stopped with a join.
 *
 * These exports are named like the Application ABI's but follow the Runtime ABI's
 * convention: they take the runtime's 48-byte ErrorV1 as their last parameter,
 * reset it first, and return 0 or the runtime error code they also write into it
 * (the message buffer is the caller's, released with
 * quorvel_runtime_buffer_release_v1). Driver handles come from a counter of their
 * own, starting at 1.
 *
 * Order of use: start, then any number of wake, pause, resume and status calls,
 * then stop (which joins the thread; a second stop succeeds), then release. A
 * stopped driver still occupies its session until it is released.
 *
 * From the driver's own thread (inside the observer) pause, stop and release are
 * refused with contract_violation "automatic-sync driver cannot be paused or
 * stopped from its own thread"; wake, resume and status are allowed. */

/* Driver states, as QuorvelAutoSyncDriverStatusV1.state reports them. */
#define QUORVEL_AUTO_SYNC_DRIVER_RUNNING_V1 1u
#define QUORVEL_AUTO_SYNC_DRIVER_PAUSED_V1 2u
#define QUORVEL_AUTO_SYNC_DRIVER_STOPPED_V1 3u
#define QUORVEL_AUTO_SYNC_DRIVER_FAILED_V1 4u

/* Called on the driver's thread, with no lock of the driver held and after the
 * driver counted the drive call as finished, for every drive call that started an
 * automatic-sync step whose last outcome is not 6 (deferred). The three runtime
 * buffers of the status (last error message, conflict reason, pull details) become
 * the observer's, which releases each non-empty one with
 * quorvel_runtime_buffer_release_v1. */
typedef void (*QuorvelAutoSyncObserverV1)(void* user_data, const AutoSyncStatusV1* status);

/* A driver's state and counters. failure_message is non-empty only in state 4
 * (failed) and is the caller's to release. 64 bytes. */
typedef struct QuorvelAutoSyncDriverStatusV1 {
  uint32_t struct_size;          /* 64 */
  uint32_t abi_version;          /* 1 */
  uint32_t state;                /* QUORVEL_AUTO_SYNC_DRIVER_*_V1 */
  uint32_t error_code;           /* runtime code of the failure in state 4, else 0 */
  uint64_t session;              /* the runtime session handle */
  uint64_t wake_count;           /* accepted wake requests, saturating */
  uint64_t cycle_count;          /* drive calls completed, successful or not, saturating */
  RuntimeBuffer failure_message; /* UTF-8, state 4 only */
} QuorvelAutoSyncDriverStatusV1;

/* Starts a driver for an open, remote-bound session whose policy is automatic and
 * writes its handle (0 first, so a failure leaves 0). A session has at most one
 * registered driver. */
QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_start_v1(uint64_t session, uint64_t* out_driver,
                                                         ErrorV1* error);
/* As start, with an observer of the statuses of the steps the driver starts; a
 * NULL observer observes nothing. */
QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_start_observed_v1(uint64_t session,
                                                                  QuorvelAutoSyncObserverV1 observer,
                                                                  void* user_data,
                                                                  uint64_t* out_driver, ErrorV1* error);
/* Pauses the driver and returns once no drive call of it is in progress. */
QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_pause_v1(uint64_t driver, ErrorV1* error);
/* Ends a pause and makes the driver run a drive call at once. */
QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_resume_v1(uint64_t driver, ErrorV1* error);
/* Makes the driver run a drive call at once (on resume when it is paused). */
QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_wake_v1(uint64_t driver, ErrorV1* error);
/* Stops the driver and joins its thread, waiting for a drive call in progress. */
QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_stop_v1(uint64_t driver, ErrorV1* error);
/* Removes a stopped driver; its handle becomes invalid. */
QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_release_v1(uint64_t driver, ErrorV1* error);
/* Writes the driver's status; out_size must be 64. */
QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_status_v1(uint64_t driver,
                                                          QuorvelAutoSyncDriverStatusV1* out,
                                                          uint32_t out_size, ErrorV1* error);
/* Writes {64, 1, zeros}; a NULL pointer is ignored. */
QUORVEL_EXPORT void quorvel_auto_sync_driver_status_init_v1(QuorvelAutoSyncDriverStatusV1* record);
/* Returns 64, the size of QuorvelAutoSyncDriverStatusV1. */
QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_status_size_v1(void);

/* Returns 1, the version of the C SDK. */
QUORVEL_EXPORT uint32_t quorvel_c_sdk_version_v1(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_APPLICATION_ABI_V1_H */
