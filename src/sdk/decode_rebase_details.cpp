// Decoding of rebase details and pull details (all integers big-endian).
//
// Shared elements:
//   count        u64
//   byte string  u64 length, then the bytes
//   text         a byte string holding UTF-8
//   string list  a count, then that many texts
//
// Rebase details, "TRQ1" or "TRQ2":
//   magic 4 | published list | replayed list | u64 quarantine count | entries |
//   kept list; nothing after it. Each quarantine entry:
//     u64 sequence | u8 error-code flag (0 or 1) | u32 error code (0 without flag) |
//     error name, error message, transaction ID (texts) |
//     u64 statement count | per statement: SQL text, encoded parameters (byte string) |
//     TRQ2 only: the recipe (byte string, a canonical-JSON list of one recipe).
//
// Pull details, "TRA1": magic 4 | pulled list | quarantined list; nothing after.
//
// Unnamed quarantines: one string list, no magic; nothing after. No bytes at all
// is the empty list.
//
// Smallest elements, against which every count is checked before anything is
// reserved: a list element 8 bytes (its length), a recipe statement 16 (two
// lengths), a quarantine entry 45 (8 + 1 + 4 + three texts' lengths + a count).
#include "sdk/decode_rebase_details.h"

#include <cstring>
#include <string_view>

#include "base/utf8.h"
#include "sdk/decode_support.h"

namespace quorvel::sdk {

namespace {

constexpr char kDetailsTruncated[] = "encoded rebase details are truncated";

constexpr std::size_t kListElementBytes = 8;
constexpr std::size_t kQuarantineEntryBytes = 45;
constexpr std::size_t kRecipeStatementBytes = 16;

// Reads the shared elements from a borrowed byte range; every read checks the
// bytes left first and fails without moving.
class DetailsReader {
 public:
  explicit DetailsReader(base::ByteView bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  // Skips the 4-byte magic the caller has checked.
  void skip_magic() { pos_ = 4; }

  RuntimeCallResult<std::uint64_t> u64() {
    if (remaining() < 8) return refuse(kDetailsTruncated);
    const std::uint64_t value = base::get_u64_be(bytes_.data() + pos_);
    pos_ += 8;
    return value;
  }

  // A count whose elements need at least `element_bytes` each.
  RuntimeCallResult<std::uint64_t> count(std::size_t element_bytes, std::string_view element) {
    QV_ASSIGN_OR_RETURN(const std::uint64_t value, u64());
    if (value > remaining() / element_bytes) {
      return refuse("encoded rebase " + std::string(element) + " count exceeds its remaining bytes");
    }
    return value;
  }

  RuntimeCallResult<base::ByteView> byte_string() {
    QV_ASSIGN_OR_RETURN(const std::uint64_t length, u64());
    if (length > remaining()) return refuse(kDetailsTruncated);
    const base::ByteView bytes = bytes_.subspan(pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return bytes;
  }

  RuntimeCallResult<std::string> text() {
    QV_ASSIGN_OR_RETURN(const base::ByteView bytes, byte_string());
    if (!base::is_utf8(bytes)) return refuse("encoded rebase string is not UTF-8");
    return std::string(base::as_text(bytes));
  }

  RuntimeCallResult<std::vector<std::string>> string_list() {
    QV_ASSIGN_OR_RETURN(const std::uint64_t count_value, count(kListElementBytes, "string-list"));
    std::vector<std::string> list;
    list.reserve(static_cast<std::size_t>(count_value));
    for (std::uint64_t i = 0; i < count_value; ++i) {
      QV_ASSIGN_OR_RETURN(std::string item, text());
      list.push_back(std::move(item));
    }
    return list;
  }

  // Sequence, error-code flag and error code of a quarantine entry.
  RuntimeCallResult<void> entry_head(QuarantineEntry& entry) {
    if (remaining() < 9) return refuse(kDetailsTruncated);
    const std::uint8_t* at = bytes_.data() + pos_;
    const std::uint8_t flag = at[8];
    if (flag > 1) return refuse("encoded rebase error-code flag is invalid");
    if (remaining() < 13) return refuse(kDetailsTruncated);
    entry.sequence = base::get_u64_be(at);
    if (flag == 1) entry.error_code = base::get_u32_be(at + 9);
    pos_ += 13;
    return {};
  }

 private:
  base::ByteView bytes_;
  std::size_t pos_ = 0;
};

bool magic_is(base::ByteView bytes, const char (&magic)[5]) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0;
}

RuntimeCallResult<QuarantineEntry> read_quarantine_entry(DetailsReader& reader, bool with_recipe) {
  QuarantineEntry entry;
  QV_TRY(reader.entry_head(entry));
  QV_ASSIGN_OR_RETURN(entry.error_name, reader.text());
  QV_ASSIGN_OR_RETURN(entry.error_message, reader.text());
  QV_ASSIGN_OR_RETURN(entry.transaction_id, reader.text());
  QV_ASSIGN_OR_RETURN(const std::uint64_t statements, reader.count(kRecipeStatementBytes, "recipe-statement"));
  entry.statements.reserve(static_cast<std::size_t>(statements));
  for (std::uint64_t i = 0; i < statements; ++i) {
    RecipeStatement statement;
    QV_ASSIGN_OR_RETURN(statement.sql, reader.text());
    QV_ASSIGN_OR_RETURN(const base::ByteView parameters, reader.byte_string());
    statement.parameters.assign(parameters.begin(), parameters.end());
    entry.statements.push_back(std::move(statement));
  }
  if (with_recipe) {
    QV_ASSIGN_OR_RETURN(const base::ByteView recipe, reader.byte_string());
    entry.recipe = base::Bytes(recipe.begin(), recipe.end());
  }
  return entry;
}

}  // namespace

RuntimeCallResult<RebaseDetails> decode_rebase_lists(base::ByteView details) {
  if (details.size() < 4) return refuse(kDetailsTruncated);
  const bool trq1 = magic_is(details, "TRQ1");
  const bool trq2 = magic_is(details, "TRQ2");
  if (!trq1 && !trq2) return refuse("encoded rebase details have invalid magic");

  DetailsReader reader(details);
  reader.skip_magic();
  RebaseDetails decoded;
  QV_ASSIGN_OR_RETURN(decoded.published, reader.string_list());
  QV_ASSIGN_OR_RETURN(decoded.replayed, reader.string_list());
  QV_ASSIGN_OR_RETURN(const std::uint64_t entries, reader.count(kQuarantineEntryBytes, "quarantine"));
  decoded.quarantined.reserve(static_cast<std::size_t>(entries));
  for (std::uint64_t i = 0; i < entries; ++i) {
    QV_ASSIGN_OR_RETURN(QuarantineEntry entry, read_quarantine_entry(reader, trq2));
    decoded.quarantined.push_back(std::move(entry));
  }
  QV_ASSIGN_OR_RETURN(decoded.kept, reader.string_list());
  if (!reader.at_end()) return refuse("encoded rebase details have trailing bytes");
  return decoded;
}

RuntimeCallResult<RebaseDetails> decode_rebase_details(const RebaseResultV1& result, base::ByteView details) {
  QV_ASSIGN_OR_RETURN(RebaseDetails decoded, decode_rebase_lists(details));
  if (decoded.published.size() != result.published_count || decoded.replayed.size() != result.replayed_count ||
      decoded.quarantined.size() != result.quarantined_count || decoded.kept.size() != result.kept_count) {
    return refuse("encoded rebase details disagree with result counts");
  }
  if (result.connections_reset > 1) return refuse("encoded rebase connection-reset flag is invalid");
  decoded.connections_reset = result.connections_reset == 1;
  std::memcpy(decoded.revision.data(), result.revision, decoded.revision.size());
  return decoded;
}

RuntimeCallResult<PullDetails> decode_pull_lists(base::ByteView details) {
  if (details.size() < 4) return refuse(kDetailsTruncated);
  if (!magic_is(details, "TRA1")) return refuse("encoded pull details have invalid magic");
  DetailsReader reader(details);
  reader.skip_magic();
  PullDetails decoded;
  QV_ASSIGN_OR_RETURN(decoded.pulled, reader.string_list());
  QV_ASSIGN_OR_RETURN(decoded.quarantined, reader.string_list());
  if (!reader.at_end()) return refuse("encoded pull details have trailing bytes");
  return decoded;
}

RuntimeCallResult<std::vector<std::string>> decode_unnamed_quarantines(base::ByteView list) {
  if (list.empty()) return std::vector<std::string>();
  DetailsReader reader(list);
  QV_ASSIGN_OR_RETURN(std::vector<std::string> ids, reader.string_list());
  if (!reader.at_end()) return refuse("encoded unnamed quarantines have trailing bytes");
  return ids;
}

RuntimeCallResult<PullDetails> decode_pull_details(const AutoSyncStatusV1& status, base::ByteView details) {
  if (status.last_outcome != QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1) {
    if (details.empty() && status.pulled_count == 0 && status.quarantined_count == 0) return PullDetails{};
    return refuse("quorvel Runtime returned pull details without a pull");
  }
  QV_ASSIGN_OR_RETURN(PullDetails decoded, decode_pull_lists(details));
  if (decoded.pulled.size() != status.pulled_count || decoded.quarantined.size() != status.quarantined_count) {
    return refuse("quorvel Runtime returned pull details that contradict its counts");
  }
  return decoded;
}

}  // namespace quorvel::sdk
