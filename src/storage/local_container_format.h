// The byte format of the filesystem local store's container file, and the helpers
// that encode group records, checksum them and read them back from the file.
// Pure functions and small cursor objects; the store that owns the file calls them
// from its owner thread. The layout itself is described in local_container_format.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "platform/env.h"
#include "storage/local_storage.h"
#include "values/domain.h"

namespace quorvel::storage::container {

inline constexpr std::string_view kContainerFileName = "quorvel_runtime-local-v1.bin";
inline constexpr std::string_view kCompactionFileName = "quorvel_runtime-local-v1.compact.tmp";
inline constexpr std::string_view kLockFileName = "quorvel_runtime-local-v1.lock";

inline constexpr std::size_t kHeaderSize = 22;
inline constexpr std::size_t kRecordHeaderSize = 16;
// File offset of the payload of the snapshot record written by compaction.
inline constexpr std::uint64_t kSnapshotPayloadOffset = kHeaderSize + kRecordHeaderSize;
inline constexpr std::string_view kGroupTag = "GRP1";
inline constexpr std::string_view kSnapshotTag = "SNP1";
// Reads of the container never ask for more than this at once.
inline constexpr std::size_t kMaxReadChunk = 1 << 20;

// The 22 header bytes: "TORVANE-LOCAL-GROUPS", 0x00, 0x01.
const std::array<std::uint8_t, kHeaderSize>& container_header();

// Fixed parts of the projected snapshot size: the SNP1 counts, and per value and
// per receipt entry the bytes besides the name (or identifier) and the value.
inline constexpr std::uint64_t kSnapshotFixedBytes = 8;
inline constexpr std::uint64_t kSnapshotValueOverhead = 10;
inline constexpr std::uint64_t kSnapshotReceiptOverhead = 34;

// CRC-32/ISO-HDLC (zlib, IEEE 802.3), computed incrementally by isa-l.
class Crc32 {
 public:
  Crc32() = default;
  // Continues a CRC whose value over the bytes so far is `value`.
  explicit Crc32(std::uint32_t value) : value_(value) {}

  void update(base::ByteView bytes);
  std::uint32_t value() const { return value_; }

 private:
  std::uint32_t value_ = 0;  // the CRC of no bytes
};
std::uint32_t crc32(base::ByteView bytes);
// The CRC-32 of A followed by B, from the CRC-32 of A, that of B and the length of B,
// in time logarithmic in the length (no byte is read).
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b);

struct RecordHeader {
  std::array<std::uint8_t, 4> tag{};
  std::uint64_t payload_length = 0;
  std::uint32_t crc = 0;

  bool is_group() const;
  bool is_snapshot() const;
};
std::array<std::uint8_t, kRecordHeaderSize> encode_record_header(std::string_view tag,
                                                                 std::uint64_t payload_length,
                                                                 std::uint32_t crc);
RecordHeader decode_record_header(const std::uint8_t* bytes);

// A run of value bytes inside the container file.
struct ValueExtent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ValueExtent&) const = default;
};

// Where a value lives: its extents in order (joined, they are the value) and the
// total length. An empty value has no extent.
struct ValueLocation {
  std::vector<ValueExtent> extents;
  std::uint64_t total = 0;
};

// An encoded GRP1 payload in one buffer, with the payload offset of each
// operation's value bytes.
struct EncodedGroup {
  base::Bytes payload;
  std::vector<std::uint64_t> value_offsets;
};

// Checks the group against the widths of the GRP1 record (contract_violation with
// the fixed messages) and encodes its payload into one buffer (values copied).
base::Result<EncodedGroup> encode_group_payload(const values::GroupId& id,
                                                std::span<const LocalOperation> operations);

// The same GRP1 payload without copying the values: `framing` holds the encoded
// lengths, identifier, operation headers and names, and `slices`, joined in order,
// are the payload: runs of `framing` and views of the operations' value bytes. The
// slices point into the operations passed in (which must outlive the payload) and
// into `framing` (whose buffer a move keeps, so the payload may be moved, not copied).
struct GroupPayload {
  GroupPayload() = default;
  GroupPayload(GroupPayload&&) = default;
  GroupPayload& operator=(GroupPayload&&) = default;
  GroupPayload(const GroupPayload&) = delete;
  GroupPayload& operator=(const GroupPayload&) = delete;

  base::Bytes framing;
  std::vector<base::ByteView> slices;
  std::uint64_t size = 0;                     // payload bytes, all slices together
  std::vector<std::uint64_t> value_offsets;   // payload offset of each operation's value
};

// Checks the group as encode_group_payload does (same errors, same order) and lays
// its payload out as slices.
base::Result<GroupPayload> lay_out_group_payload(const values::GroupId& id,
                                                 std::span<const LocalOperation> operations);

// The record CRC-32 and the group fingerprint (SHA-256) of a payload given as slices:
// a commit needs the CRC at once, the fingerprint only when the group's identifier
// is repeated or the store compacts.
std::uint32_t payload_crc(std::span<const base::ByteView> slices);
GroupFingerprint payload_fingerprint(std::span<const base::ByteView> slices);

// The I/O failure of a store file call with its context label: storage_full
// "local storage is full during <label>" for ENOSPC and EDQUOT, otherwise
// storage_unavailable "local storage failed during <label>: <system text>".
base::RuntimeError local_io_error(std::string_view label, const platform::IoError& error);

// Reads exactly `size` bytes at `offset`; a short read is an I/O error.
platform::IoResult<> read_exact(platform::File& file, void* data, std::size_t size,
                                std::uint64_t offset);

// Reads the payload of one record sequentially through a bounded buffer, so that
// parsers never hold a value in memory and never trust a length before checking it
// against what remains.
class PayloadCursor {
 public:
  PayloadCursor(platform::File& file, std::uint64_t payload_offset, std::uint64_t payload_length);

  std::uint64_t remaining() const { return length_ - position_; }
  std::uint64_t position() const { return position_; }  // offset inside the payload
  std::uint64_t file_offset() const { return start_ + position_; }

  // Copies `size` bytes out; false when fewer remain (nothing consumed).
  platform::IoResult<bool> take(std::uint8_t* out, std::size_t size);
  // Skips `size` bytes without reading them; false when fewer remain.
  bool skip(std::uint64_t size);

 private:
  platform::File& file_;
  std::uint64_t start_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
  base::Bytes buffer_;
  std::uint64_t buffer_start_ = 0;  // payload offset of buffer_[0]
};

// One operation of a GRP1 record as found in the file: its value is not read.
struct ParsedOperation {
  LocalOperationKind kind = LocalOperationKind::Put;
  values::LocalName name;
  ValueExtent value;  // file offset and length of the value bytes
};
struct ParsedGroup {
  values::GroupId id;
  std::vector<ParsedOperation> operations;
};
// Parses a GRP1 payload that starts at `payload_offset`. Violations fail with
// integrity_error "local group record is malformed"; read failures use the label
// "read recovery log".
base::Result<ParsedGroup> parse_group_record(platform::File& file, std::uint64_t payload_offset,
                                             std::uint64_t payload_length);

struct ParsedSnapshot {
  std::vector<std::pair<values::LocalName, ValueLocation>> values;
  std::vector<std::pair<values::GroupId, GroupFingerprint>> receipts;
};
// Parses an SNP1 payload. Violations fail with integrity_error
// "local snapshot record is malformed"; read failures use "read recovery log".
base::Result<ParsedSnapshot> parse_snapshot_record(platform::File& file,
                                                   std::uint64_t payload_offset,
                                                   std::uint64_t payload_length);

}  // namespace quorvel::storage::container
