// The validators of the Application ABI's input records: each checks one record
// as the application passed it and turns it into the SDK value the operation
// takes, or fails with invalid_argument in category Caller at the first fault.
// Every text and byte string the SDK value keeps is copied, so nothing refers to
// the caller's memory after the call.
//
// Every record check begins with struct_size: "<name> has the wrong structure
// size", "Initialize the structure with the matching Application ABI function.",
// where the names are "SQL value", "binding", "bindings", "open options", "sync
// policy", "connection options", "remote options", "retention policy" and
// "reencryption options".
//
// Also here: the two numbered arguments (transaction mode, query engine), each
// turned into its SDK value by the SDK's one conversion.
//
// Pure functions; any thread. (The open options' sync observer, once built, is
// called on the automatic-sync thread.)
#pragma once

#include <cstdint>
#include <optional>

#include "quorvel/application_abi_v1.h"
#include "sdk/connection_ops.h"
#include "sdk/decode_rows.h"
#include "sdk/decode_status.h"
#include "sdk/exchange_calls.h"
#include "sdk/open_options.h"
#include "sdk/query_execute.h"
#include "sdk/sdk_error.h"
#include "sdk/sdk_objects.h"
#include "sdk/session_calls.h"

namespace quorvel::application_abi {

// SQLite's length limit: the most bytes a text or blob value may hold.
inline constexpr std::uint64_t kMaximumValueBytes = 1'000'000'000;

// One SQL value (the record must be readable; bindings embed theirs). Text must
// be UTF-8 ("text SQL value is not valid UTF-8"); null data with a nonzero length
// fails as a text argument named "text SQL value" or "blob SQL value". A text or
// blob longer than kMaximumValueBytes is refused before anything is read or
// copied: invalid_argument "<kind> SQL value of N bytes is larger than SQLite's
// limit of 1000000000 bytes".
sdk::SdkResult<sdk::SdkValue> check_value_record(const QuorvelValueV1& record);

// A statement's parameters; null gives positional bindings with no values.
// Positional values are kept in item order, named ones keyed by name (each name
// once). The first failing item stops the check.
sdk::SdkResult<sdk::SdkBindings> check_bindings_record(const QuorvelBindingsV1* record);

// Automatic with its five timers checked by the SDK's timer check, or manual with
// the init timers (the record's are ignored then).
sdk::SdkResult<sdk::SdkSyncPolicy> check_sync_policy_record(const QuorvelSyncPolicyV1& record);

// The options of one SQLite connection. The fields of a disabled policy are
// neither checked nor used.
sdk::SdkResult<sdk::ConnectionOptions> check_connection_options_record(const QuorvelConnectionOptionsV1& record);

// Bounded retention (keep_last, collect_at) with 1 <= keep_last < collect_at.
sdk::SdkResult<sdk::ExchangeRetention> check_retention_policy_record(const QuorvelRetentionPolicyV1& record);

// A Remote's options; null gives read concurrency 32, write concurrency 16 and
// retention (10, 20). The concurrencies are copied unchecked: the SDK checks them.
sdk::SdkResult<sdk::RemoteSettings> check_remote_options_record(const QuorvelRemoteOptionsV1* record);

// The options of an open; null gives the SDK defaults, which equal the init
// values. Records of 192, 208 and 224 bytes are read as the full record whose
// missing tail takes the init values; only struct_size bytes of the caller's
// record are read. A given sync_observer is wrapped, with observer_user_data, into
// the SDK's observer (sync_result_record.h). The budgets and the compaction size
// are copied unchecked: the SDK checks them when it opens.
sdk::SdkResult<sdk::OpenOptions> check_open_options_record(const QuorvelOpenOptionsV1* record);

// What a re-encryption is asked to do.
struct ReencryptRequest {
  sdk::EncryptionKey target_key{};
  std::optional<sdk::EncryptionKey> source_key;
  std::optional<sdk::Revision> revision;
};

// The first check of the re-encryption options, before the Remotes are looked up:
// null fails with "reencryption options are null" ("Pass initialized reencryption
// options and retry."), a wrong struct_size with the size message.
sdk::SdkResult<void> check_reencrypt_options_present(const QuorvelReencryptOptionsV1* record);
// The second check, once both Remotes are locked: the flags and inactive fields.
sdk::SdkResult<ReencryptRequest> check_reencrypt_options_record(const QuorvelReencryptOptionsV1& record);

// 1 deferred, 2 immediate, 3 exclusive; anything else fails with "transaction mode
// is invalid", "Use deferred, immediate, or exclusive transaction mode.".
sdk::SdkResult<sdk::TransactionMode> check_transaction_mode(std::uint32_t mode);

// QUORVEL_QUERY_SQLITE_V1 or QUORVEL_QUERY_DUCKDB_V1; anything else fails with
// "query engine is unknown", "Select QUORVEL_QUERY_SQLITE_V1 or
// QUORVEL_QUERY_DUCKDB_V1 and retry.".
sdk::SdkResult<sdk::QueryEngine> check_query_engine(std::uint32_t engine);

}  // namespace quorvel::application_abi
