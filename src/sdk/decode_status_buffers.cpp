// The automatic-sync status as the runtime hands it over: its three buffers are
// taken (and their tokens given back) before the record is decoded.
#include "sdk/decode_status.h"

namespace quorvel::sdk {

RuntimeCallResult<AutoSyncStatus> decode_auto_sync_status(const AutoSyncStatusV1& record) {
  // Every buffer goes back before anything is judged.
  RuntimeCallResult<base::Bytes> error_message = take_runtime_buffer(record.last_error_message);
  RuntimeCallResult<base::Bytes> conflict_reason = take_runtime_buffer(record.conflict_reason);
  RuntimeCallResult<base::Bytes> pull_bytes = take_runtime_buffer(record.pull_details);
  if (!error_message) return std::unexpected(std::move(error_message).error());
  if (!conflict_reason) return std::unexpected(std::move(conflict_reason).error());
  if (!pull_bytes) return std::unexpected(std::move(pull_bytes).error());
  return decode_auto_sync_status(record, AutoSyncStatusTexts{*error_message, *conflict_reason, *pull_bytes});
}

}  // namespace quorvel::sdk
