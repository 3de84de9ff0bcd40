// Reads arbitrary bytes as the fixed records the runtime writes for the SDK: an
// automatic-sync status (304 bytes; its three texts are the bytes that follow, with
// lengths taken from the input's buffer fields) and a collection report (112
// bytes). Nothing may crash or read outside the input; every refusal is an
// SDK-made error; an accepted status holds only values from the closed sets.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sdk/decode_status.h"
#include "sdk/runtime_client.h"

namespace {

// The next `wanted` bytes of the tail, modulo what is left.
quorvel::base::ByteView tail_text(const std::uint8_t*& tail, std::size_t& left, std::uint64_t wanted) {
  const std::size_t length = static_cast<std::size_t>(wanted % (left + 1));
  quorvel::base::ByteView text(tail, length);
  tail += length;
  left -= length;
  return text;
}

void check_refusal(const quorvel::sdk::RuntimeCallError& error) {
  if (error.code != 18 || error.sqlite_primary != 0 || error.sqlite_extended != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  if (size >= sizeof(AutoSyncStatusV1)) {
    AutoSyncStatusV1 record;
    std::memcpy(&record, data, sizeof record);
    const std::uint8_t* tail = data + sizeof record;
    std::size_t left = size - sizeof record;
    sdk::AutoSyncStatusTexts texts;
    texts.last_error_message = tail_text(tail, left, record.last_error_message.length);
    texts.conflict_reason = tail_text(tail, left, record.conflict_reason.length);
    texts.pull_details = tail_text(tail, left, record.pull_details.length);
    auto status = sdk::decode_auto_sync_status(record, texts);
    if (!status) {
      check_refusal(status.error());
    } else {
      if (sdk::auto_sync_state_number(status->state) != record.state) std::abort();
      if (status->last_outcome >= 7) std::abort();
      if (!sdk::validate_sync_policy(status->policy)) std::abort();
      if (status->last_error && !sdk::runtime_error_code_name(record.last_error_code)) std::abort();
    }
  }
  if (size >= sizeof(CollectionReportV1)) {
    CollectionReportV1 report;
    std::memcpy(&report, data, sizeof report);
    auto decoded = sdk::decode_collection_report(report);
    if (!decoded) {
      check_refusal(decoded.error());
    } else if (decoded->has_value() != (report.collected == 1)) {
      std::abort();
    }
  }
  return 0;
}
