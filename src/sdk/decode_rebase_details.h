// Decoders of the rebase details ("TRQ1", "TRQ2") that a rebase application hands
// back in RebaseResultV1, and of the pull details ("TRA1") of an automatic-sync
// status whose last step pulled. Both formats share one set of readers (counts,
// byte strings, texts, string lists; all integers big-endian) and their wording.
//
// The buffers have been taken (copied and given back) before these run; every
// refusal is a RuntimeCallError with code 18 and SQLite codes 0, and nothing partly
// decoded leaves a decoder. Counts are checked against the remaining bytes before
// anything is reserved: a string-list element needs at least 8 bytes, a quarantine
// entry 45, a recipe statement 16. Pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "quorvel/runtime_abi.h"
#include "sdk/runtime_client.h"

namespace quorvel::sdk {

// One statement of a quarantined transaction's recipe.
struct RecipeStatement {
  std::string sql;
  base::Bytes parameters;  // encoded parameters, as recorded
  bool operator==(const RecipeStatement&) const = default;
};

// A local transaction whose replay on the new base failed.
struct QuarantineEntry {
  std::uint64_t sequence = 0;
  std::optional<std::uint32_t> error_code;  // runtime code, when the runtime had one
  std::string error_name;
  std::string error_message;
  std::string transaction_id;
  std::vector<RecipeStatement> statements;
  std::optional<base::Bytes> recipe;  // TRQ2 only: the recipe as a canonical-JSON list of one, unread
  bool operator==(const QuarantineEntry&) const = default;
};

// The details of an applied rebase, in the runtime's order: the transactions it
// published, replayed, quarantined and kept.
struct RebaseDetails {
  std::vector<std::string> published;   // first list
  std::vector<std::string> replayed;    // second list
  std::vector<QuarantineEntry> quarantined;
  std::vector<std::string> kept;        // last list
  bool connections_reset = false;
  std::array<std::uint8_t, 32> revision{};  // the revision the branch now stands on
  bool operator==(const RebaseDetails&) const = default;
};

// The details of a pull: the pulled and the quarantined transaction IDs.
struct PullDetails {
  std::vector<std::string> pulled;
  std::vector<std::string> quarantined;
  bool operator==(const PullDetails&) const = default;
};

// Reads the lists of "TRQ1"/"TRQ2" details alone, without the record's checks
// (connections_reset and revision stay at their defaults).
RuntimeCallResult<RebaseDetails> decode_rebase_lists(base::ByteView details);

// Reads the two lists of "TRA1" pull details alone, without the status's checks.
RuntimeCallResult<PullDetails> decode_pull_lists(base::ByteView details);

// Reads the list of quarantined transactions that no result named yet (one string
// list; no bytes is the empty list): the shared readers' wording, and "encoded
// unnamed quarantines have trailing bytes".
RuntimeCallResult<std::vector<std::string>> decode_unnamed_quarantines(base::ByteView list);

// Decodes the details taken from result.details, cross-checked against the
// record. Refusals: "encoded rebase details are truncated", "encoded rebase
// details have invalid magic", "encoded rebase <element> count exceeds its
// remaining bytes" (string-list, quarantine, recipe-statement), "encoded rebase
// string is not UTF-8", "encoded rebase error-code flag is invalid", "encoded
// rebase details have trailing bytes", "encoded rebase details disagree with
// result counts", "encoded rebase connection-reset flag is invalid".
RuntimeCallResult<RebaseDetails> decode_rebase_details(const RebaseResultV1& result, base::ByteView details);

// Decodes the pull details taken from status.pull_details. With last outcome 3
// (pulled): "TRA1" and two string lists ("encoded pull details have invalid magic",
// "encoded pull details have trailing bytes", the shared readers' wording), whose
// lengths must equal the status's counts ("quorvel Runtime returned pull details
// that contradict its counts"). Any other outcome: no bytes and both counts 0 give
// two empty lists, else "quorvel Runtime returned pull details without a pull".
RuntimeCallResult<PullDetails> decode_pull_details(const AutoSyncStatusV1& status, base::ByteView details);

}  // namespace quorvel::sdk
