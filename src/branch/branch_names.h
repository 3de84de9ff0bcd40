// The names of the local branch: every entry the branch owns under "branch/", the
// namespace of the capture layer ("vfs/"), the group identifiers that branch writes
// carry as receipts, and the parsers that read a stored entry name back.
//
// Entry names (DIGEST: 64 lowercase hexadecimal characters; SEQ: an unsigned 64-bit
// number in exactly 20 decimal digits, so that byte order is numeric order; TXHEX:
// every byte of a transaction ID as two lowercase hexadecimal digits):
//   branch/identity  branch/base  branch/clock  branch/sync/frozen.json
//   branch/sync/attempts.json  branch/base-ancestry.json  branch/quarantine-unnamed.json
//   branch/rebase/state.json  branch/quarantine-tombstones-v1 (the byte "1")
//   branch/outbox-floor.json
//   branch/pieces/DIGEST
//   branch/outbox/SEQ-TXHEX.json       branch/prepared/SEQ-TXHEX.json
//   branch/rebase/queue/SEQ-TXHEX.json branch/quarantine/SEQ-TXHEX.json
//   branch/quarantine-tombstone/TXHEX.json
//
// Everything here is pure (no I/O, no shared state); any thread may call it. Name
// builders only ever see validated inputs, so their failure is a broken invariant
// and is reported as internal_failure; the parsers read names listed from storage
// and answer a malformed one with WireError InvalidRecord.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "values/domain.h"
#include "values/wire_error.h"

namespace quorvel::branch {

// Namespaces.
inline constexpr std::string_view kBranchNamespace = "branch/";
inline constexpr std::string_view kCaptureNamespace = "vfs/";

// Fixed entry names.
inline constexpr std::string_view kIdentityName = "branch/identity";
inline constexpr std::string_view kBaseName = "branch/base";
inline constexpr std::string_view kClockName = "branch/clock";
inline constexpr std::string_view kFrozenPrefixName = "branch/sync/frozen.json";
inline constexpr std::string_view kPublicationAttemptsName = "branch/sync/attempts.json";
inline constexpr std::string_view kBaseAncestryName = "branch/base-ancestry.json";
inline constexpr std::string_view kUnnamedQuarantinesName = "branch/quarantine-unnamed.json";
inline constexpr std::string_view kRebaseStateName = "branch/rebase/state.json";
inline constexpr std::string_view kOutboxFloorName = "branch/outbox-floor.json";
inline constexpr std::string_view kQuarantineTombstonesMarkerName =
    "branch/quarantine-tombstones-v1";
// The value of the tombstone marker: the single byte "1" (0x31).
inline constexpr std::string_view kQuarantineTombstonesMarkerValue = "1";

// Name prefixes (also the listing prefixes of each kind).
inline constexpr std::string_view kPiecePrefix = "branch/pieces/";
inline constexpr std::string_view kOutboxPrefix = "branch/outbox/";
inline constexpr std::string_view kPreparedPrefix = "branch/prepared/";
inline constexpr std::string_view kReplayQueuePrefix = "branch/rebase/queue/";
inline constexpr std::string_view kQuarantinePrefix = "branch/quarantine/";
inline constexpr std::string_view kQuarantineTombstonePrefix = "branch/quarantine-tombstone/";
inline constexpr std::string_view kRecordSuffix = ".json";

// The kind words that name a sequenced record in messages.
inline constexpr std::string_view kOutboxKind = "outbox";
inline constexpr std::string_view kPreparedKind = "prepared";
inline constexpr std::string_view kReplayKind = "replay";
inline constexpr std::string_view kQuarantineKind = "quarantine";

// Digits of the sequence part of a sequenced record name (the width of the largest
// u64).
inline constexpr std::size_t kSequenceDigits = 20;

// Group identifiers (receipts) of branch writes.
inline constexpr std::string_view kInitGroupId = "branch-init-v1";
inline constexpr std::string_view kOperationGroupPrefix = "branch-op-";
inline constexpr std::string_view kPublishGroupPrefix = "publish-";
inline constexpr std::string_view kRebaseBeginGroupPrefix = "rebase-begin:";
inline constexpr std::string_view kRebaseStageGroupPrefix = "rebase-stage:";
inline constexpr std::string_view kRebasePieceGroupPrefix = "rebase-piece:";
inline constexpr std::string_view kReplayDoneGroupPrefix = "replay-done:";
inline constexpr std::string_view kReplayQuarantineGroupPrefix = "replay-quarantine:";
// Prefixes of the commit group identifier: a local commit and the promotion of a
// prepared transaction; "replay-" is put in front of either while a replay runs.
inline constexpr std::string_view kLocalCommitGroupPrefix = "txn";
inline constexpr std::string_view kPromoteGroupPrefix = "commit";
inline constexpr std::string_view kReplayCommitGroupPrefix = "replay-";

// The message of a branch name or group identifier that fails the portable rules:
// internal_failure, since every input was validated before.
inline constexpr std::string_view kOwnedNameAssertion = "branch-owned local name is portable";
inline constexpr std::string_view kGroupIdNotPortable = "local group_id is not a portable token";

// ---------------------------------------------------------------------------
// Name builders

// Two lowercase hexadecimal digits per byte.
std::string lower_hex(base::ByteView bytes);
std::string lower_hex(std::string_view bytes);

// One of the fixed names above as a LocalName.
base::Result<values::LocalName> branch_fixed_name(std::string_view name);
// "branch/pieces/" + DIGEST.
base::Result<values::LocalName> branch_owned_name_from_digest(const values::Digest& digest);
// prefix + SEQ + "-" + TXHEX + ".json", for kOutboxPrefix, kPreparedPrefix,
// kReplayQueuePrefix and kQuarantinePrefix.
base::Result<values::LocalName> sequenced_record_name(std::string_view prefix,
                                                      std::uint64_t sequence,
                                                      const values::TransactionId& transaction_id);
// "branch/quarantine-tombstone/" + TXHEX + ".json".
base::Result<values::LocalName> branch_owned_name_from_hex(
    const values::TransactionId& transaction_id);

// ---------------------------------------------------------------------------
// Group identifier builders (each fails only as internal_failure
// "local group_id is not a portable token")

// "branch-init-v1".
base::Result<values::GroupId> branch_init_group_id();
// "branch-op-" + the operation number in decimal, no padding.
base::Result<values::GroupId> branch_operation_group_id(std::uint64_t next_operation);
// "publish-" + the published revision's digest.
base::Result<values::GroupId> publish_group_id(const values::Digest& revision);
// "rebase-begin:" + rebase identifier + ":" + next operation in decimal.
base::Result<values::GroupId> rebase_begin_group_id(const values::Digest& rebase_identifier,
                                                    std::uint64_t next_operation);
// "rebase-stage:" + rebase identifier + ":" + "branch-op-" + next operation.
base::Result<values::GroupId> rebase_stage_group_id(const values::Digest& rebase_identifier,
                                                    std::uint64_t next_operation);
// "rebase-piece:" + the digest of the batch marker (computed by the caller).
base::Result<values::GroupId> rebase_piece_group_id(const values::Digest& batch_marker_digest);
// "replay-done:" + SHA-256 hex of (identifier, 0, head sequence in decimal, 0,
// transaction ID).
base::Result<values::GroupId> replay_done_group_id(const values::Digest& rebase_identifier,
                                                   std::uint64_t head_sequence,
                                                   const values::TransactionId& transaction_id);
// "replay-quarantine:" + SHA-256 hex of (identifier, 0, head sequence in decimal).
base::Result<values::GroupId> replay_quarantine_group_id(const values::Digest& rebase_identifier,
                                                         std::uint64_t head_sequence);

// ---------------------------------------------------------------------------
// Name parsers (WireError InvalidRecord with the messages quoted)

struct SequencedRecordName {
  std::uint64_t sequence = 0;
  values::TransactionId transaction_id;
  bool operator==(const SequencedRecordName&) const = default;
};

// Reads prefix + SEQ + "-" + TXHEX + ".json"; `kind` is the kind word of the
// messages "invalid <kind> record name: <name>", "invalid <kind> sequence: <name>"
// and "invalid <kind> transaction encoding: <name>". The messages of
// parse_transaction_hex pass through unchanged.
values::WireResult<SequencedRecordName> parse_sequenced_record_name(std::string_view name,
                                                                    std::string_view prefix,
                                                                    std::string_view kind);
// "branch/pieces/" + DIGEST, else "invalid local piece name: <name>".
values::WireResult<values::Digest> parse_piece_name(std::string_view name);
// "branch/quarantine-tombstone/" + TXHEX + ".json", else "invalid quarantine
// tombstone name: <name>" or "invalid quarantine tombstone transaction encoding:
// <name>".
values::WireResult<values::TransactionId> parse_quarantine_tombstone_name(std::string_view name);
// Non-empty, even length, only [0-9a-f], else "outbox transaction hex is invalid";
// decoded bytes above 0x7F give "outbox transaction hex is not ASCII". Returns the
// decoded text (not yet checked as a transaction ID).
values::WireResult<std::string> parse_transaction_hex(std::string_view text);

}  // namespace quorvel::branch
