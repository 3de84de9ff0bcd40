// SyncOutcomeV1 (216 bytes, native byte order, digests as 32 raw bytes):
//   0 size 216 | 4 version 1 | 8 kind (1 published, 2 not published) | 12 zero
//   16 outcome token | 24 sync identifier
//   56 base present | 60 conflict revision present | 64 remote epoch present | 68 zero
//   72 base revision | 104 published revision | 136 conflict revision
//   168 head epoch | 176 remote head epoch | 184 published transaction count
//   192 conflict reason (runtime buffer)
// A published outcome leaves 60, 64, 136, 176 and the buffer zero; a not-published
// one leaves 104, 168 and 184 zero.
//
// RebaseResultV1 (104 bytes):
//   0 size 104 | 4 version 1 | 8 connections reset | 12 zero | 16 revision
//   48 published count | 56 replayed count | 64 quarantined count | 72 kept count
//   80 rebase details (runtime buffer, the encoding of sync_records.h)
#include "runtime_abi/sync_records.h"

#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "runtime_abi/record_support.h"
#include "values/recipe_records.h"
#include "values/wire_error.h"

namespace quorvel::runtime_abi {
namespace {

void write_raw(const values::Digest& digest, std::uint8_t (&out)[32]) {
  const values::DigestRaw raw = values::digest_to_raw(digest);
  std::memcpy(out, raw.data(), sizeof out);
}

// Writes the digest or 32 zero bytes and answers its presence flag.
std::uint32_t write_optional(const std::optional<values::Digest>& digest, std::uint8_t (&out)[32]) {
  if (!digest) {
    std::memset(out, 0, sizeof out);
    return 0;
  }
  write_raw(*digest, out);
  return 1;
}

void put_text(base::Bytes& out, std::string_view text) {
  base::put_u64_be(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

void put_u64_be_at(base::Bytes& out, std::size_t at, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

bool any_checked(const std::vector<branch::QuarantineRecord>& records) {
  for (const branch::QuarantineRecord& record : records) {
    if (record.recipe.is_checked()) return true;
  }
  return false;
}

// The bytes one quarantine entry takes before its recipe list (exact: the
// parameters' base64 text included).
std::size_t quarantine_entry_size(const branch::QuarantineRecord& record) {
  const values::Recipe& recipe = record.recipe;
  std::size_t size = 8 + 1 + 4 + 8 * 4 + record.error_name.size() + record.error_message.size() +
                     recipe.transaction_id().size();
  for (const values::RecipeStatement& statement : recipe.statements()) {
    size += 16 + statement.sql.size() + (statement.params.size() + 2) / 3 * 4;
  }
  return size;
}

// One quarantine entry of the details; `with_recipe` adds its recipe list ("TRQ2").
// The caller reserves for all entries at once: a reserve per entry would move
// every entry written so far each time.
base::Result<> put_quarantine_entry(base::Bytes& out, const branch::QuarantineRecord& record,
                                    bool with_recipe) {
  const values::Recipe& recipe = record.recipe;
  base::put_u64_be(out, record.sequence);
  out.push_back(record.error_code ? 1 : 0);
  base::put_u32_be(out, record.error_code ? static_cast<std::uint32_t>(*record.error_code) : 0);
  put_text(out, record.error_name);
  put_text(out, record.error_message);
  put_text(out, recipe.transaction_id());
  base::put_u64_be(out, recipe.statements().size());
  for (const values::RecipeStatement& statement : recipe.statements()) {
    put_text(out, statement.sql);
    // The parameters' base64 text is written in place; its length goes before it.
    const std::size_t length_at = out.size();
    base::put_u64_be(out, 0);
    statement.params.append_base64(out);
    put_u64_be_at(out, length_at, out.size() - length_at - 8);
  }
  if (with_recipe) {
    auto encoded = values::encode_recipe_list(std::span<const values::Recipe>(&recipe, 1));
    if (!encoded) return base::fail(base::ErrorKind::InternalFailure, encoded.error().display());
    base::put_u64_be(out, encoded->size());
    out.insert(out.end(), encoded->begin(), encoded->end());
  }
  return {};
}

}  // namespace

base::Result<> build_sync_outcome(std::uint64_t token, const branch::PublicationOutcome& outcome,
                                  SyncOutcomeV1& out, BufferRegistrar& registrar) {
  SyncOutcomeV1 record;
  reset_output_record(&record);
  record.outcome_token = token;
  if (const auto* published = std::get_if<branch::Published>(&outcome)) {
    record.kind = QUORVEL_SYNC_OUTCOME_PUBLISHED_V1;
    write_raw(published->identifier, record.sync_identifier);
    record.has_base_revision = write_optional(published->base, record.base_revision);
    write_raw(published->revision, record.published_revision);
    record.head_epoch = published->epoch;
    record.published_transaction_count = published->transaction_ids.size();
  } else {
    const auto& not_published = std::get<branch::NotPublished>(outcome);
    RuntimeBuffer reason{0, nullptr, 0};
    if (!not_published.reason.empty()) {
      QV_ASSIGN_OR_RETURN(reason, registrar.register_bytes(base::to_bytes(not_published.reason)));
    }
    record.kind = QUORVEL_SYNC_OUTCOME_NOT_PUBLISHED_V1;
    write_raw(not_published.identifier, record.sync_identifier);
    record.has_base_revision = write_optional(not_published.base, record.base_revision);
    record.has_conflict_revision = write_optional(not_published.remote_revision, record.conflict_revision);
    record.has_remote_head_epoch = flag(not_published.remote_epoch.has_value());
    record.remote_head_epoch = not_published.remote_epoch.value_or(0);
    record.conflict_reason = reason;
  }
  out = record;
  return {};
}

base::Result<base::Bytes> encode_rebase_detail_bytes(const RebaseApplicationResult& result) {
  const bool checked = any_checked(result.quarantined);
  base::Bytes out;
  std::size_t size = 4 + text_list_size(result.published) + text_list_size(result.replayed) + 8 +
                     text_list_size(result.kept);
  for (const branch::QuarantineRecord& record : result.quarantined) size += quarantine_entry_size(record);
  // The recipe lists of "TRQ2" are not counted: the vector grows geometrically there.
  out.reserve(size);
  for (const char c : std::string_view(checked ? "TRQ2" : "TRQ1")) out.push_back(static_cast<std::uint8_t>(c));
  put_text_list(out, result.published);
  put_text_list(out, result.replayed);
  base::put_u64_be(out, result.quarantined.size());
  for (const branch::QuarantineRecord& record : result.quarantined) {
    QV_TRY(put_quarantine_entry(out, record, checked));
  }
  put_text_list(out, result.kept);
  return out;
}

base::Result<> encode_rebase_details(RebaseApplicationResult result, RebaseResultV1& out,
                                     BufferRegistrar& registrar) {
  QV_ASSIGN_OR_RETURN(base::Bytes details, encode_rebase_detail_bytes(result));
  QV_ASSIGN_OR_RETURN(const RuntimeBuffer buffer, registrar.register_bytes(std::move(details)));
  RebaseResultV1 record;
  reset_output_record(&record);
  record.connections_reset = flag(result.connections_reset);
  write_raw(result.revision, record.revision);
  record.published_count = result.published.size();
  record.replayed_count = result.replayed.size();
  record.quarantined_count = result.quarantined.size();
  record.kept_count = result.kept.size();
  record.details = buffer;
  out = record;
  return {};
}

}  // namespace quorvel::runtime_abi
