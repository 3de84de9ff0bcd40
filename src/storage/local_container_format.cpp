// Container file of the filesystem local store. All integers are unsigned big-endian.
//
// Header, 22 bytes:
//   0  20  ASCII "TORVANE-LOCAL-GROUPS"
//   20  1  0x00
//   21  1  0x01
// Records follow back to back from offset 22, each a 16-byte header and its payload:
//   0   4  tag: "GRP1" (one applied group) or "SNP1" (snapshot of the whole state)
//   4   8  payload length
//   12  4  CRC-32/ISO-HDLC of the payload
//
// GRP1 payload:
//   0   2  identifier length n
//   2   4  operation count c (at least 1)
//   6   n  group identifier (a GroupId)
//   6+n    c operations back to back, in group order:
//            0  1  kind: 1 Put, 2 Append, 3 Delete
//            1  2  name length m
//            3  8  value length v (0 for Delete)
//            11 m  name (a LocalName)
//            11+m v value bytes
//   The payload ends exactly after the last operation. The group fingerprint is the
//   SHA-256 of the whole payload.
//   A commit writes the payload gathered: the fixed fields and names are encoded into
//   one small buffer and the value bytes are written from the caller's operations, so
//   no value is copied; fingerprint and CRC are streamed over the same slices.
//
// SNP1 payload:
//   0   4  value count
//   4   4  receipt count
//   8      value entries in strictly increasing name order:
//            0 2 name length m, 2 8 value length v, 10 m name, 10+m v value bytes
//          then receipt entries in strictly increasing identifier order:
//            0 2 identifier length n, 2 n identifier, 2+n 32 group fingerprint
//   The payload ends exactly after the last entry.
//
// A container created from nothing holds the header alone; compaction writes the
// header and exactly one SNP1 record; commits append GRP1 records to either.
#include "storage/local_container_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <isa-l/crc.h>

#include "values/crypto.h"

namespace quorvel::storage::container {

namespace {

// CRC arithmetic: polynomials over GF(2) modulo the CRC polynomial, in the CRC's own
// reflected bit order (bit 31 holds x^0, bit 0 holds x^31). The CRC of A followed by B
// is the CRC of A times x^(8 * |B|), plus the CRC of B (the initial and final
// inversions cancel out).
constexpr std::uint32_t multiply_mod(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = (b & 1) ? (b >> 1) ^ 0xEDB88320u : b >> 1;  // b times x
  }
  return product;
}

// kPowersOfX[k] is x^(2^k); a shift by 8n bits needs k up to 3 + 63.
constexpr std::array<std::uint32_t, 67> make_powers_of_x() {
  std::array<std::uint32_t, 67> powers{};
  powers[0] = 1u << 30;  // x^1
  for (std::size_t k = 1; k < powers.size(); ++k) {
    powers[k] = multiply_mod(powers[k - 1], powers[k - 1]);
  }
  return powers;
}
constexpr auto kPowersOfX = make_powers_of_x();

constexpr std::size_t kCursorWindow = 64 * 1024;
constexpr std::size_t kOperationHeaderSize = 11;

base::RuntimeError group_malformed() {
  return base::make_error(base::ErrorKind::Integrity, "local group record is malformed");
}
base::RuntimeError snapshot_malformed() {
  return base::make_error(base::ErrorKind::Integrity, "local snapshot record is malformed");
}

// Reads a field through the cursor: I/O errors are labelled, a field that does not
// fit in the payload becomes `malformed`.
base::Result<> take_field(PayloadCursor& cursor, std::uint8_t* out, std::size_t size,
                          const base::RuntimeError& malformed) {
  auto taken = cursor.take(out, size);
  if (!taken) return base::fail(local_io_error("read recovery log", taken.error()));
  if (!*taken) return base::fail(malformed);
  return {};
}

base::Result<std::string> take_text(PayloadCursor& cursor, std::size_t size,
                                    const base::RuntimeError& malformed) {
  if (size > cursor.remaining()) return base::fail(malformed);
  std::string text(size, '\0');
  QV_TRY(take_field(cursor, reinterpret_cast<std::uint8_t*>(text.data()), size, malformed));
  return text;
}

}  // namespace

const std::array<std::uint8_t, kHeaderSize>& container_header() {
  static const std::array<std::uint8_t, kHeaderSize> header = [] {
    std::array<std::uint8_t, kHeaderSize> out{};
    std::memcpy(out.data(), "TORVANE-LOCAL-GROUPS", 20);
    out[20] = 0x00;
    out[21] = 0x01;
    return out;
  }();
  return header;
}

void Crc32::update(base::ByteView bytes) {
  // isa-l's reflected CRC-32 takes and returns the CRC value itself (it inverts
  // before and after), folding 64 bytes at a time with carry-less multiplication
  // where the CPU has it.
  if (bytes.empty()) return;
  value_ = crc32_gzip_refl(value_, bytes.data(), bytes.size());
}

std::uint32_t crc32(base::ByteView bytes) {
  Crc32 crc;
  crc.update(bytes);
  return crc.value();
}

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) {
  std::uint32_t shift = 1u << 31;  // x^0, raised below to x^(8 * length_b)
  for (std::size_t k = 3; length_b != 0; length_b >>= 1, ++k) {
    if (length_b & 1) shift = multiply_mod(kPowersOfX[k], shift);
  }
  return multiply_mod(shift, crc_a) ^ crc_b;
}

bool RecordHeader::is_group() const { return std::memcmp(tag.data(), kGroupTag.data(), 4) == 0; }
bool RecordHeader::is_snapshot() const {
  return std::memcmp(tag.data(), kSnapshotTag.data(), 4) == 0;
}

std::array<std::uint8_t, kRecordHeaderSize> encode_record_header(std::string_view tag,
                                                                 std::uint64_t payload_length,
                                                                 std::uint32_t crc) {
  base::Bytes out(tag.begin(), tag.end());
  base::put_u64_be(out, payload_length);
  base::put_u32_be(out, crc);
  std::array<std::uint8_t, kRecordHeaderSize> header{};
  std::memcpy(header.data(), out.data(), kRecordHeaderSize);
  return header;
}

RecordHeader decode_record_header(const std::uint8_t* bytes) {
  RecordHeader header;
  std::memcpy(header.tag.data(), bytes, 4);
  header.payload_length = base::get_u64_be(bytes + 4);
  header.crc = base::get_u32_be(bytes + 12);
  return header;
}

namespace {

// The widths of a GRP1 record: contract_violation with the fixed messages, checked in
// this order. Returns the payload size.
base::Result<std::uint64_t> check_group_widths(const values::GroupId& id,
                                               std::span<const LocalOperation> operations) {
  using base::ErrorKind;
  if (operations.empty()) {
    return base::fail(ErrorKind::ContractViolation, "local operation group cannot be empty");
  }
  if (id.size() > std::numeric_limits<std::uint16_t>::max()) {
    return base::fail(ErrorKind::ContractViolation, "local group identifier is too large");
  }
  if (operations.size() > std::numeric_limits<std::uint32_t>::max()) {
    return base::fail(ErrorKind::ContractViolation, "local operation group is too large");
  }
  std::uint64_t size = 6 + id.size();
  for (const LocalOperation& op : operations) {
    if (op.name.size() > std::numeric_limits<std::uint16_t>::max()) {
      return base::fail(ErrorKind::ContractViolation, "local operation name is too large");
    }
    const std::uint64_t value_size = op.kind == LocalOperationKind::Delete ? 0 : op.value.size();
    size += kOperationHeaderSize + op.name.size() + value_size;
  }
  return size;
}

// A Delete never carries value bytes, whatever the caller left in `value`.
base::ByteView value_bytes(const LocalOperation& op) {
  if (op.kind == LocalOperationKind::Delete) return {};
  return op.value;
}

void put_group_head(base::Bytes& out, const values::GroupId& id, std::size_t count) {
  base::put_u16_be(out, static_cast<std::uint16_t>(id.size()));
  base::put_u32_be(out, static_cast<std::uint32_t>(count));
  out.insert(out.end(), id.text().begin(), id.text().end());
}

void put_operation_head(base::Bytes& out, const LocalOperation& op, std::uint64_t value_size) {
  out.push_back(static_cast<std::uint8_t>(op.kind));
  base::put_u16_be(out, static_cast<std::uint16_t>(op.name.size()));
  base::put_u64_be(out, value_size);
  out.insert(out.end(), op.name.text().begin(), op.name.text().end());
}

}  // namespace

base::Result<EncodedGroup> encode_group_payload(const values::GroupId& id,
                                                std::span<const LocalOperation> operations) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t size, check_group_widths(id, operations));
  EncodedGroup encoded;
  encoded.payload.reserve(size);
  encoded.value_offsets.reserve(operations.size());
  base::Bytes& out = encoded.payload;
  put_group_head(out, id, operations.size());
  for (const LocalOperation& op : operations) {
    const base::ByteView value = value_bytes(op);
    put_operation_head(out, op, value.size());
    encoded.value_offsets.push_back(out.size());
    out.insert(out.end(), value.begin(), value.end());
  }
  return encoded;
}

base::Result<GroupPayload> lay_out_group_payload(const values::GroupId& id,
                                                 std::span<const LocalOperation> operations) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t size, check_group_widths(id, operations));
  GroupPayload payload;
  payload.size = size;
  std::size_t framing_size = 6 + id.size();
  for (const LocalOperation& op : operations) framing_size += kOperationHeaderSize + op.name.size();
  payload.framing.reserve(framing_size);
  payload.value_offsets.reserve(operations.size());

  // First the framing, remembering where each operation's head ends in it.
  std::vector<std::size_t> head_ends;
  head_ends.reserve(operations.size());
  put_group_head(payload.framing, id, operations.size());
  std::uint64_t position = payload.framing.size();
  for (const LocalOperation& op : operations) {
    const std::size_t value_size = value_bytes(op).size();
    const std::size_t before = payload.framing.size();
    put_operation_head(payload.framing, op, value_size);
    head_ends.push_back(payload.framing.size());
    position += payload.framing.size() - before;
    payload.value_offsets.push_back(position);
    position += value_size;
  }

  // Then the slices, once the framing no longer moves: consecutive heads between
  // empty values share one slice.
  const base::ByteView framing(payload.framing);
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const base::ByteView value = value_bytes(operations[i]);
    if (value.empty()) continue;
    payload.slices.push_back(framing.subspan(run_start, head_ends[i] - run_start));
    payload.slices.push_back(value);
    run_start = head_ends[i];
  }
  if (run_start < framing.size()) payload.slices.push_back(framing.subspan(run_start));
  return payload;
}

std::uint32_t payload_crc(std::span<const base::ByteView> slices) {
  Crc32 crc;
  for (const base::ByteView slice : slices) crc.update(slice);
  return crc.value();
}

GroupFingerprint payload_fingerprint(std::span<const base::ByteView> slices) {
  values::Sha256Builder sha;
  for (const base::ByteView slice : slices) sha.update(slice);
  return sha.finish();
}

base::RuntimeError local_io_error(std::string_view label, const platform::IoError& error) {
  if (error.code == ENOSPC || error.code == EDQUOT) {
    return base::make_error(base::ErrorKind::StorageFull,
                            "local storage is full during " + std::string(label));
  }
  return base::make_error(
      base::ErrorKind::StorageUnavailable,
      "local storage failed during " + std::string(label) + ": " + error.message);
}

platform::IoResult<> read_exact(platform::File& file, void* data, std::size_t size,
                                std::uint64_t offset) {
  auto read = file.read_at(data, size, offset);
  if (!read) return std::unexpected(read.error());
  if (*read != size) {
    return std::unexpected(platform::io_error_message("local container ended unexpectedly"));
  }
  return {};
}

PayloadCursor::PayloadCursor(platform::File& file, std::uint64_t payload_offset,
                             std::uint64_t payload_length)
    : file_(file), start_(payload_offset), length_(payload_length) {}

platform::IoResult<bool> PayloadCursor::take(std::uint8_t* out, std::size_t size) {
  if (size > remaining()) return false;
  std::size_t done = 0;
  while (done < size) {
    const std::uint64_t at = position_ + done;
    const bool buffered = at >= buffer_start_ && at < buffer_start_ + buffer_.size();
    if (!buffered) {
      const std::uint64_t want = std::min<std::uint64_t>(kCursorWindow, length_ - at);
      buffer_.resize(static_cast<std::size_t>(want));
      buffer_start_ = at;
      if (auto read = read_exact(file_, buffer_.data(), buffer_.size(), start_ + at); !read) {
        buffer_.clear();
        return std::unexpected(read.error());
      }
    }
    const std::size_t from = static_cast<std::size_t>(at - buffer_start_);
    const std::size_t n = std::min(size - done, buffer_.size() - from);
    std::memcpy(out + done, buffer_.data() + from, n);
    done += n;
  }
  position_ += size;
  return true;
}

bool PayloadCursor::skip(std::uint64_t size) {
  if (size > remaining()) return false;
  position_ += size;
  return true;
}

base::Result<ParsedGroup> parse_group_record(platform::File& file, std::uint64_t payload_offset,
                                             std::uint64_t payload_length) {
  const base::RuntimeError malformed = group_malformed();
  PayloadCursor cursor(file, payload_offset, payload_length);
  std::uint8_t head[6];
  QV_TRY(take_field(cursor, head, sizeof head, malformed));
  const std::uint16_t id_length = base::get_u16_be(head);
  const std::uint32_t count = base::get_u32_be(head + 2);
  QV_ASSIGN_OR_RETURN(std::string id_text, take_text(cursor, id_length, malformed));
  auto id = values::parse_group_id(std::move(id_text));
  if (!id) return base::fail(malformed);
  if (count < 1 || count > cursor.remaining() / 12) return base::fail(malformed);

  ParsedGroup group{std::move(*id), {}};
  group.operations.reserve(std::min<std::uint32_t>(count, 4096));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t op_head[kOperationHeaderSize];
    QV_TRY(take_field(cursor, op_head, sizeof op_head, malformed));
    LocalOperationKind kind;
    if (!local_operation_kind_from_code(op_head[0], kind)) return base::fail(malformed);
    const std::uint16_t name_length = base::get_u16_be(op_head + 1);
    const std::uint64_t value_length = base::get_u64_be(op_head + 3);
    QV_ASSIGN_OR_RETURN(std::string name_text, take_text(cursor, name_length, malformed));
    auto name = values::parse_local_name(std::move(name_text));
    if (!name) return base::fail(malformed);
    if (kind == LocalOperationKind::Delete && value_length != 0) return base::fail(malformed);
    const std::uint64_t value_offset = cursor.file_offset();
    if (!cursor.skip(value_length)) return base::fail(malformed);
    group.operations.push_back({kind, std::move(*name), {value_offset, value_length}});
  }
  if (cursor.remaining() != 0) return base::fail(malformed);
  return group;
}

base::Result<ParsedSnapshot> parse_snapshot_record(platform::File& file,
                                                   std::uint64_t payload_offset,
                                                   std::uint64_t payload_length) {
  const base::RuntimeError malformed = snapshot_malformed();
  PayloadCursor cursor(file, payload_offset, payload_length);
  std::uint8_t head[8];
  QV_TRY(take_field(cursor, head, sizeof head, malformed));
  const std::uint64_t value_count = base::get_u32_be(head);
  const std::uint64_t receipt_count = base::get_u32_be(head + 4);
  // Every entry needs at least 11 (value) or 35 (receipt) bytes; this bounds the
  // counts before anything is reserved.
  if (cursor.remaining() < 11 * value_count + 35 * receipt_count) return base::fail(malformed);

  ParsedSnapshot snapshot;
  // Entries are larger in memory than on disk: reserve only a bounded amount up front.
  snapshot.values.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(value_count, 4096)));
  snapshot.receipts.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(receipt_count, 4096)));
  for (std::uint64_t i = 0; i < value_count; ++i) {
    std::uint8_t entry[10];
    QV_TRY(take_field(cursor, entry, sizeof entry, malformed));
    const std::uint16_t name_length = base::get_u16_be(entry);
    const std::uint64_t value_length = base::get_u64_be(entry + 2);
    QV_ASSIGN_OR_RETURN(std::string name_text, take_text(cursor, name_length, malformed));
    auto name = values::parse_local_name(std::move(name_text));
    if (!name) return base::fail(malformed);
    if (!snapshot.values.empty() && !(snapshot.values.back().first < *name)) {
      return base::fail(malformed);
    }
    ValueLocation location;
    location.total = value_length;
    if (value_length > 0) location.extents.push_back({cursor.file_offset(), value_length});
    if (!cursor.skip(value_length)) return base::fail(malformed);
    snapshot.values.emplace_back(std::move(*name), std::move(location));
  }
  for (std::uint64_t i = 0; i < receipt_count; ++i) {
    std::uint8_t entry[2];
    QV_TRY(take_field(cursor, entry, sizeof entry, malformed));
    QV_ASSIGN_OR_RETURN(std::string id_text,
                        take_text(cursor, base::get_u16_be(entry), malformed));
    auto id = values::parse_group_id(std::move(id_text));
    if (!id) return base::fail(malformed);
    if (!snapshot.receipts.empty() && !(snapshot.receipts.back().first < *id)) {
      return base::fail(malformed);
    }
    GroupFingerprint fingerprint{};
    QV_TRY(take_field(cursor, fingerprint.data(), fingerprint.size(), malformed));
    snapshot.receipts.emplace_back(std::move(*id), fingerprint);
  }
  if (cursor.remaining() != 0) return base::fail(malformed);
  return snapshot;
}

}  // namespace quorvel::storage::container
