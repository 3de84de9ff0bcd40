// Decodes arbitrary bytes as rebase details ("TRQ1"/"TRQ2") and as pull details
// ("TRA1"). Whatever decodes must encode back to bytes of the input's length that
// decode to the same details (pull details: to exactly the input; rebase details
// may carry an error code beside a clear flag, which is not read), and must pass
// the record checks when the record carries the decoded counts; a record with one
// count more must be refused. Every refusal
// is an SDK-made error (code 18, SQLite codes 0).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "sdk/decode_rebase_details.h"
#include "sdk/runtime_client.h"

namespace {

using quorvel::base::Bytes;

void put_bytes(Bytes& out, const void* data, std::size_t size) {
  quorvel::base::put_u64_be(out, size);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}
void put_text(Bytes& out, const std::string& text) { put_bytes(out, text.data(), text.size()); }
void put_list(Bytes& out, const std::vector<std::string>& list) {
  quorvel::base::put_u64_be(out, list.size());
  for (const std::string& item : list) put_text(out, item);
}

Bytes encode_details(const quorvel::sdk::RebaseDetails& details, bool trq2) {
  Bytes out;
  const char* magic = trq2 ? "TRQ2" : "TRQ1";
  out.insert(out.end(), magic, magic + 4);
  put_list(out, details.published);
  put_list(out, details.replayed);
  quorvel::base::put_u64_be(out, details.quarantined.size());
  for (const auto& entry : details.quarantined) {
    quorvel::base::put_u64_be(out, entry.sequence);
    out.push_back(entry.error_code ? 1 : 0);
    quorvel::base::put_u32_be(out, entry.error_code.value_or(0));
    put_text(out, entry.error_name);
    put_text(out, entry.error_message);
    put_text(out, entry.transaction_id);
    quorvel::base::put_u64_be(out, entry.statements.size());
    for (const auto& statement : entry.statements) {
      put_text(out, statement.sql);
      put_bytes(out, statement.parameters.data(), statement.parameters.size());
    }
    if (trq2) put_bytes(out, entry.recipe->data(), entry.recipe->size());
  }
  put_list(out, details.kept);
  return out;
}

void check_refusal(const quorvel::sdk::RuntimeCallError& error) {
  if (error.code != 18 || error.sqlite_primary != 0 || error.sqlite_extended != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const base::ByteView input(data, size);

  auto lists = sdk::decode_rebase_lists(input);
  if (!lists) {
    check_refusal(lists.error());
  } else {
    const bool trq2 = size >= 4 && std::memcmp(data, "TRQ2", 4) == 0;
    const Bytes again = encode_details(*lists, trq2);
    auto reread = sdk::decode_rebase_lists(again);
    if (again.size() != size || !reread || *reread != *lists) std::abort();
    RebaseResultV1 record = sdk::headed_record<RebaseResultV1>();
    record.published_count = lists->published.size();
    record.replayed_count = lists->replayed.size();
    record.quarantined_count = lists->quarantined.size();
    record.kept_count = lists->kept.size();
    auto details = sdk::decode_rebase_details(record, input);
    if (!details || details->quarantined != lists->quarantined || details->kept != lists->kept) std::abort();
    record.kept_count += 1;
    if (sdk::decode_rebase_details(record, input)) std::abort();
  }

  auto pulls = sdk::decode_pull_lists(input);
  if (!pulls) {
    check_refusal(pulls.error());
  } else {
    Bytes again{'T', 'R', 'A', '1'};
    put_list(again, pulls->pulled);
    put_list(again, pulls->quarantined);
    if (again != Bytes(input.begin(), input.end())) std::abort();
    AutoSyncStatusV1 status = sdk::headed_record<AutoSyncStatusV1>();
    status.last_outcome = QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1;
    status.pulled_count = pulls->pulled.size();
    status.quarantined_count = pulls->quarantined.size();
    auto details = sdk::decode_pull_details(status, input);
    if (!details || *details != *pulls) std::abort();
  }
  return 0;
}
