// Reading for recovery, and the search after a damaged record.
//
// Which record-like bytes after a damaged record at D count as a later record. A
// position p counts when it holds "GRP1" (with a payload length above zero) or "SNP1",
// its payload lies inside the file and matches its CRC, and it is not a part of the
// damaged record itself. A value can hold any bytes, container bytes included, so
// what the damaged record may own is set aside:
//  - a GRP1 header with a payload length above zero (the payload is cut short by the
//    end of the file, or its CRC is wrong): the claimed payload [D + 16, D + 16 +
//    length). A position inside it counts only when the CRC of the bytes from D + 16 up
//    to it equals the damaged header's CRC: an intact record whose length field was
//    damaged, followed by a later record right there.
//  - a header that was lost or torn (an unknown tag, or "GRP1" with length 0): the
//    payload a commit wrote after it still starts with the group head and operation
//    headers, and they give where that record ends (the end of the file, when the file
//    ends inside it). Positions from D + 16 up to there are that record's own bytes.
//    When those bytes cannot be a group (a bad identifier, kind or name), nothing
//    tells the record's bytes from later ones, and every position counts.
//
// Linear work. The positions are found in one pass over the rest of the file. A CRC
// check never reads its range: with prefix CRCs P(x) of [D + 16, x), the CRC of
// [a, e) is P(e) xor P(a) shifted by e - a bytes (crc32_combine). P comes from a
// checkpoint every few bytes (one more pass, built the first time a position needs
// it) and at most one step of bytes after the checkpoint. A position thus costs at
// most three short reads and checksums, whatever length its header claims.
#include "storage/local_container_scan.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "values/domain.h"

namespace quorvel::storage::container {

namespace {

constexpr std::string_view kReadLabel = "read recovery log";

// Checkpoint spacing: 64 bytes keeps a position's checksum work small, at 4 bytes of
// memory per 64 bytes of the damaged tail; a tail above 1 GiB spaces them wider so that
// the checkpoints never take more than 64 MiB.
constexpr std::uint64_t kCheckpointStep = 64;
constexpr std::uint64_t kMaxCheckpoints = std::uint64_t{1} << 24;

constexpr std::size_t kGroupHeadSize = 6;
constexpr std::size_t kOperationHeadSize = 11;

bool record_tag_at(const std::uint8_t* bytes) {
  return std::memcmp(bytes, kGroupTag.data(), 4) == 0 ||
         std::memcmp(bytes, kSnapshotTag.data(), 4) == 0;
}

}  // namespace

base::Result<> RecoveryScan::read(void* out, std::size_t size, std::uint64_t at) {
  if (auto done = read_exact(file_, out, size, at); !done) {
    return base::fail(local_io_error(kReadLabel, done.error()));
  }
  return {};
}

base::Result<bool> RecoveryScan::all_zero_from(std::uint64_t from) {
  for (std::uint64_t at = from; at < size_;) {
    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kMaxReadChunk, size_ - at)));
    QV_TRY(read(buffer_.data(), buffer_.size(), at));
    if (std::any_of(buffer_.begin(), buffer_.end(), [](std::uint8_t b) { return b != 0; })) {
      return false;
    }
    at += buffer_.size();
  }
  return true;
}

base::Result<std::uint32_t> RecoveryScan::checksum(std::uint64_t offset, std::uint64_t length) {
  Crc32 crc;
  buffer_.resize(static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(length, 1), kMaxReadChunk)));
  for (std::uint64_t done = 0; done < length;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), length - done));
    QV_TRY(read(buffer_.data(), n, offset + done));
    const base::ByteView chunk(buffer_.data(), n);
    crc.update(chunk);
    checksummed_ += n;
    done += n;
  }
  return crc.value();
}

base::Result<bool> RecoveryScan::valid_record_follows(std::uint64_t damaged_at,
                                                      const RecordHeader& damaged) {
  const std::uint64_t payload = damaged_at + kRecordHeaderSize;
  const bool claims_length = damaged.is_group() && damaged.payload_length > 0;
  std::uint64_t own_end = payload;  // [payload, own_end): the damaged record's own bytes
  if (claims_length) {
    if (__builtin_add_overflow(payload, damaged.payload_length, &own_end) || own_end > size_) {
      own_end = size_;
    }
  } else {
    QV_ASSIGN_OR_RETURN(std::optional<std::uint64_t> end, lost_header_record_end(payload));
    if (end) own_end = *end;
  }
  prefix_start_ = payload;
  checkpoints_.clear();

  // Each chunk overlaps the next by 15 bytes, so every header lies whole in one chunk.
  for (std::uint64_t pos = damaged_at + 1; pos + kRecordHeaderSize <= size_;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kMaxReadChunk, size_ - pos));
    buffer_.resize(n);
    QV_TRY(read(buffer_.data(), n, pos));
    for (std::size_t i = 0; i + kRecordHeaderSize <= n; ++i) {
      if (!record_tag_at(buffer_.data() + i)) continue;
      const std::uint64_t at = pos + i;
      const RecordHeader header = decode_record_header(buffer_.data() + i);
      std::uint64_t end = 0;
      if ((header.is_group() && header.payload_length == 0) ||
          __builtin_add_overflow(at + kRecordHeaderSize, header.payload_length, &end) ||
          end > size_) {
        continue;
      }
      if (at >= payload && at < own_end) {
        if (!claims_length) continue;
        QV_ASSIGN_OR_RETURN(std::uint32_t so_far, prefix_crc(at));
        if (so_far != damaged.crc) continue;
      }
      QV_ASSIGN_OR_RETURN(std::uint32_t crc, range_crc(at + kRecordHeaderSize, end));
      if (crc == header.crc) return true;
    }
    pos += n - (kRecordHeaderSize - 1);
  }
  return false;
}

base::Result<std::optional<std::uint64_t>> RecoveryScan::lost_header_record_end(
    std::uint64_t payload) {
  PayloadCursor cursor(file_, payload, size_ - payload);
  // Whether `size` more bytes were there to take.
  auto take = [&](void* out, std::size_t size) -> base::Result<bool> {
    auto taken = cursor.take(static_cast<std::uint8_t*>(out), size);
    if (!taken) return base::fail(local_io_error(kReadLabel, taken.error()));
    return *taken;
  };
  const std::optional<std::uint64_t> not_a_group;

  std::uint8_t head[kGroupHeadSize];
  QV_ASSIGN_OR_RETURN(bool whole, take(head, sizeof head));
  if (!whole) return not_a_group;
  const std::uint16_t id_length = base::get_u16_be(head);
  const std::uint32_t count = base::get_u32_be(head + 2);
  if (count == 0 || id_length == 0 || id_length > values::kMaxGroupIdBytes) return not_a_group;
  std::string id(id_length, '\0');
  QV_ASSIGN_OR_RETURN(whole, take(id.data(), id.size()));
  if (!whole || !values::parse_group_id(std::move(id))) return not_a_group;

  // From here on the file may end anywhere inside the record: a torn end.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t op[kOperationHeadSize];
    QV_ASSIGN_OR_RETURN(whole, take(op, sizeof op));
    if (!whole) return size_;
    LocalOperationKind kind;
    if (!local_operation_kind_from_code(op[0], kind)) return not_a_group;
    const std::uint16_t name_length = base::get_u16_be(op + 1);
    const std::uint64_t value_length = base::get_u64_be(op + 3);
    if (name_length == 0 || name_length > values::kMaxLocalNameBytes) return not_a_group;
    if (kind == LocalOperationKind::Delete && value_length != 0) return not_a_group;
    std::string name(name_length, '\0');
    QV_ASSIGN_OR_RETURN(whole, take(name.data(), name.size()));
    if (!whole) return size_;
    if (!values::parse_local_name(std::move(name))) return not_a_group;
    if (!cursor.skip(value_length)) return size_;
  }
  return cursor.file_offset();
}

base::Result<> RecoveryScan::build_checkpoints() {
  const std::uint64_t length = size_ - prefix_start_;
  checkpoint_step_ = kCheckpointStep;
  while (length / checkpoint_step_ >= kMaxCheckpoints) checkpoint_step_ *= 2;
  checkpoints_.reserve(static_cast<std::size_t>(length / checkpoint_step_ + 1));
  Crc32 crc;
  checkpoints_.push_back(crc.value());
  std::uint64_t next = checkpoint_step_;  // offset of the next checkpoint from prefix_start_
  // Built while the search holds its chunk in buffer_, so with a chunk of its own.
  base::Bytes chunk;
  for (std::uint64_t done = 0; done < length;) {
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kMaxReadChunk, length - done)));
    QV_TRY(read(chunk.data(), chunk.size(), prefix_start_ + done));
    for (std::size_t used = 0; used < chunk.size();) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size() - used, next - done));
      crc.update(base::ByteView(chunk.data() + used, n));
      used += n;
      done += n;
      if (done == next) {
        checkpoints_.push_back(crc.value());
        next += checkpoint_step_;
      }
    }
    checksummed_ += chunk.size();
  }
  return {};
}

base::Result<std::uint32_t> RecoveryScan::prefix_crc(std::uint64_t at) {
  if (checkpoints_.empty()) QV_TRY(build_checkpoints());
  const std::uint64_t index = (at - prefix_start_) / checkpoint_step_;
  Crc32 crc(checkpoints_[static_cast<std::size_t>(index)]);
  for (std::uint64_t from = prefix_start_ + index * checkpoint_step_; from < at;) {
    step_bytes_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kMaxReadChunk, at - from)));
    QV_TRY(read(step_bytes_.data(), step_bytes_.size(), from));
    crc.update(step_bytes_);
    checksummed_ += step_bytes_.size();
    from += step_bytes_.size();
  }
  return crc.value();
}

base::Result<std::uint32_t> RecoveryScan::range_crc(std::uint64_t begin, std::uint64_t end) {
  QV_ASSIGN_OR_RETURN(std::uint32_t before, prefix_crc(begin));
  QV_ASSIGN_OR_RETURN(std::uint32_t through, prefix_crc(end));
  return crc32_combine(before, 0, end - begin) ^ through;
}

}  // namespace quorvel::storage::container
