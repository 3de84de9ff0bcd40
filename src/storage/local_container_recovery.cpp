// Recovery of the filesystem local store at open: checks the container header, then
// replays the records from offset 22 into the index and the receipts, cutting off a
// torn tail left by a crash during an append.
//
// What counts as a torn tail. Every commit is fsynced before it returns and a failed
// commit leaves the store refusing further commits until it is reopened, so only the
// last record of the file can be incomplete. A damaged record (unknown tag, a GRP1
// with payload length 0 or running past the end of the file, or a GRP1 whose CRC is
// wrong) is therefore cut off, together with what follows it, only when nothing valid
// follows it. When a complete, CRC-valid GRP1 or SNP1 record follows the damaged one,
// the damage cannot come from a torn append; cutting there would silently drop
// acknowledged groups, so open fails with integrity_error and leaves the file as it is
// ("local group record checksum is invalid" for a wrong CRC, "local group record header
// is invalid" for a bad tag or length).
//
// A damaged length field cannot be trusted to find the next record, so the search for
// a valid follower scans forward byte by byte from the damaged record for a "GRP1" or
// "SNP1" tag whose payload lies inside the file and matches its CRC. One exception
// keeps a genuine torn append from looking like corruption: a candidate that lies
// inside the payload the damaged GRP1 record claims may be value bytes of that very
// record (a value can hold anything, container bytes included). Such a candidate only
// counts when the bytes from the damaged record's payload start up to the candidate
// match the damaged record's CRC, which is exactly the case of an intact record whose
// length field was damaged. A candidate can pass its CRC by chance with probability
// 2^-32 per tag-like position.
#include <algorithm>
#include <cstring>
#include <limits>

#include "storage/filesystem_local_storage.h"
#include "values/crypto.h"

namespace quorvel::storage {

namespace {

using base::ErrorKind;
using container::kMaxReadChunk;
using container::kRecordHeaderSize;
using container::local_io_error;

constexpr std::string_view kReadLabel = "read recovery log";

base::RuntimeError integrity(std::string message) {
  return base::make_error(ErrorKind::Integrity, std::move(message));
}

// Number of leading bytes of `bytes` (at most 4) that equal those of `tag`.
std::size_t shared_tag_prefix(const std::uint8_t* bytes, std::size_t size, std::string_view tag) {
  std::size_t i = 0;
  while (i < size && i < tag.size() && bytes[i] == static_cast<std::uint8_t>(tag[i])) ++i;
  return i;
}

bool starts_like(const std::uint8_t* bytes, std::size_t size, std::string_view tag) {
  const std::size_t k = std::min<std::size_t>(size, 4);
  return shared_tag_prefix(bytes, k, tag) == k;
}

// Why the record at the scan position was judged damaged.
enum class Damage { BadHeader, BadChecksum };

class RecoveryScan {
 public:
  RecoveryScan(platform::File& file, std::uint64_t size) : file_(file), size_(size) {}

  // True when every byte of [from, size) is zero.
  base::Result<bool> all_zero_from(std::uint64_t from) {
    base::Bytes chunk;
    for (std::uint64_t at = from; at < size_;) {
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kMaxReadChunk, size_ - at)));
      QV_TRY(read(chunk.data(), chunk.size(), at));
      if (std::any_of(chunk.begin(), chunk.end(), [](std::uint8_t b) { return b != 0; })) {
        return false;
      }
      at += chunk.size();
    }
    return true;
  }

  base::Result<> read(void* out, std::size_t size, std::uint64_t at) {
    if (auto done = container::read_exact(file_, out, size, at); !done) {
      return base::fail(local_io_error(kReadLabel, done.error()));
    }
    return {};
  }

  // CRC-32 (and SHA-256 when `fingerprint` is given) of [offset, offset + length),
  // read in chunks of at most 1 MiB.
  base::Result<std::uint32_t> checksum(std::uint64_t offset, std::uint64_t length,
                                       GroupFingerprint* fingerprint) {
    container::Crc32 crc;
    values::Sha256Builder sha;
    base::Bytes chunk(static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(length, 1), kMaxReadChunk)));
    for (std::uint64_t done = 0; done < length;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - done));
      QV_TRY(read(chunk.data(), n, offset + done));
      crc.update(base::ByteView(chunk.data(), n));
      if (fingerprint) sha.update(base::ByteView(chunk.data(), n));
      done += n;
    }
    if (fingerprint) *fingerprint = sha.finish();
    return crc.value();
  }

  // Whether a complete, CRC-valid record starts somewhere after `damaged_at`; see the
  // file comment. `damaged` is the damaged record's header when its tag is GRP1.
  base::Result<bool> valid_record_follows(std::uint64_t damaged_at,
                                          const container::RecordHeader* damaged) {
    const std::uint64_t claimed_begin = damaged_at + kRecordHeaderSize;
    std::uint64_t claimed_end = claimed_begin;
    if (damaged != nullptr &&
        __builtin_add_overflow(claimed_begin, damaged->payload_length, &claimed_end)) {
      claimed_end = std::numeric_limits<std::uint64_t>::max();
    }
    container::Crc32 running;  // CRC of [claimed_begin, fed)
    std::uint64_t fed = claimed_begin;

    base::Bytes chunk;
    for (std::uint64_t pos = damaged_at + 1; pos + kRecordHeaderSize <= size_;) {
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kMaxReadChunk, size_ - pos)));
      QV_TRY(read(chunk.data(), chunk.size(), pos));
      for (std::size_t i = 0; i + 4 <= chunk.size(); ++i) {
        const std::uint64_t p = pos + i;
        if (p + kRecordHeaderSize > size_) return false;
        const bool tag = std::memcmp(chunk.data() + i, "GRP1", 4) == 0 ||
                         std::memcmp(chunk.data() + i, "SNP1", 4) == 0;
        if (!tag) continue;
        QV_ASSIGN_OR_RETURN(bool complete, complete_record_at(p));
        if (!complete) continue;
        const bool inside_claim = damaged != nullptr && p >= claimed_begin && p < claimed_end;
        if (!inside_claim) return true;
        base::Bytes gap;
        while (fed < p) {
          gap.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kMaxReadChunk, p - fed)));
          QV_TRY(read(gap.data(), gap.size(), fed));
          running.update(gap);
          fed += gap.size();
        }
        if (running.value() == damaged->crc) return true;
      }
      pos += chunk.size() - 3;
    }
    return false;
  }

 private:
  // A record header at `at` with a known tag, a payload inside the file (at least one
  // byte for GRP1) and a matching CRC.
  base::Result<bool> complete_record_at(std::uint64_t at) {
    std::uint8_t bytes[kRecordHeaderSize];
    QV_TRY(read(bytes, sizeof bytes, at));
    const container::RecordHeader header = container::decode_record_header(bytes);
    if (header.is_group() && header.payload_length == 0) return false;
    std::uint64_t end = 0;
    if (__builtin_add_overflow(at + kRecordHeaderSize, header.payload_length, &end) ||
        end > size_) {
      return false;
    }
    QV_ASSIGN_OR_RETURN(std::uint32_t crc,
                        checksum(at + kRecordHeaderSize, header.payload_length, nullptr));
    return crc == header.crc;
  }

  platform::File& file_;
  std::uint64_t size_;
};

}  // namespace

base::Result<> FilesystemLocalStorage::recover() {
  auto info = container_->stat();
  if (!info) return base::fail(local_io_error("inspect recovery log", info.error()));
  const std::uint64_t size = info->size;
  RecoveryScan scan(*container_, size);
  const auto& header = container::container_header();

  if (size == 0) return initialize_container();
  if (size <= container::kHeaderSize) {
    QV_ASSIGN_OR_RETURN(bool zero, scan.all_zero_from(0));
    if (zero) {
      if (auto cut = container_->truncate(0); !cut) {
        return base::fail(local_io_error("initialize container", cut.error()));
      }
      return initialize_container();
    }
  }
  if (size < container::kHeaderSize) return base::fail(integrity("local container header is invalid"));
  std::uint8_t head[container::kHeaderSize];
  QV_TRY(scan.read(head, sizeof head, 0));
  if (std::memcmp(head, header.data(), header.size()) != 0) {
    return base::fail(integrity("local container header is invalid"));
  }

  // Decides what to do with a damaged record at `at`: cut it off, or fail when a
  // valid record follows it.
  auto end_log_at = [&](std::uint64_t at, const container::RecordHeader* group,
                        Damage damage) -> base::Result<std::uint64_t> {
    QV_ASSIGN_OR_RETURN(bool follows, scan.valid_record_follows(at, group));
    if (follows) {
      return base::fail(integrity(damage == Damage::BadChecksum
                                      ? "local group record checksum is invalid"
                                      : "local group record header is invalid"));
    }
    QV_TRY(cut_tail(at));
    return at;
  };

  std::uint64_t at = container::kHeaderSize;
  std::uint64_t end = size;
  while (at < size) {
    const std::uint64_t left = size - at;
    if (left < kRecordHeaderSize) {
      // Too short for a record header: nothing complete can follow.
      std::uint8_t tail[kRecordHeaderSize];
      QV_TRY(scan.read(tail, static_cast<std::size_t>(left), at));
      const std::size_t n = static_cast<std::size_t>(left);
      const std::size_t shared = shared_tag_prefix(tail, n, container::kGroupTag);
      const bool zero_rest = std::all_of(tail + shared, tail + n, [](std::uint8_t b) { return b == 0; });
      if (!starts_like(tail, n, container::kGroupTag) && !zero_rest) {
        if (starts_like(tail, n, container::kSnapshotTag)) {
          return base::fail(integrity("local snapshot record is incomplete"));
        }
        if (at == container::kHeaderSize) {
          return base::fail(integrity("local group record header is invalid"));
        }
      }
      QV_TRY(cut_tail(at));
      end = at;
      break;
    }

    std::uint8_t bytes[kRecordHeaderSize];
    QV_TRY(scan.read(bytes, sizeof bytes, at));
    const container::RecordHeader record = container::decode_record_header(bytes);
    if (!record.is_group() && !record.is_snapshot()) {
      if (at == container::kHeaderSize) {
        const std::size_t w = shared_tag_prefix(bytes, 3, container::kGroupTag);
        QV_ASSIGN_OR_RETURN(bool zero, scan.all_zero_from(at + w));
        if (!zero) return base::fail(integrity("local group record header is invalid"));
        QV_TRY(cut_tail(at));
        end = at;
        break;
      }
      QV_ASSIGN_OR_RETURN(end, end_log_at(at, nullptr, Damage::BadHeader));
      break;
    }
    if (record.is_group() && record.payload_length == 0) {
      QV_ASSIGN_OR_RETURN(end, end_log_at(at, &record, Damage::BadHeader));
      break;
    }
    std::uint64_t record_end = 0;
    if (__builtin_add_overflow(at + kRecordHeaderSize, record.payload_length, &record_end) ||
        record_end > size) {
      if (record.is_snapshot()) return base::fail(integrity("local snapshot record is incomplete"));
      QV_ASSIGN_OR_RETURN(end, end_log_at(at, &record, Damage::BadHeader));
      break;
    }

    const std::uint64_t payload = at + kRecordHeaderSize;
    GroupFingerprint fingerprint{};
    QV_ASSIGN_OR_RETURN(
        std::uint32_t crc,
        scan.checksum(payload, record.payload_length, record.is_group() ? &fingerprint : nullptr));
    if (crc != record.crc) {
      if (record.is_snapshot()) {
        return base::fail(integrity("local group record checksum is invalid"));
      }
      QV_ASSIGN_OR_RETURN(end, end_log_at(at, &record, Damage::BadChecksum));
      break;
    }

    if (record.is_snapshot()) {
      QV_ASSIGN_OR_RETURN(container::ParsedSnapshot snapshot,
                          container::parse_snapshot_record(*container_, payload,
                                                           record.payload_length));
      index_.clear();
      receipts_.clear();
      for (auto& [name, location] : snapshot.values) {
        index_.emplace_hint(index_.end(), std::move(name), std::move(location));
      }
      for (auto& [id, print] : snapshot.receipts) receipts_.emplace_hint(receipts_.end(), std::move(id), print);
      projected_snapshot_bytes_ = record.payload_length;
    } else {
      QV_TRY(apply_group_record(payload, record.payload_length, fingerprint));
    }
    at = record_end;
  }

  sync_root_and_ancestors();
  container_end_ = end;
  return {};
}

base::Result<> FilesystemLocalStorage::apply_group_record(std::uint64_t payload_offset,
                                                          std::uint64_t payload_length,
                                                          const GroupFingerprint& fingerprint) {
  QV_ASSIGN_OR_RETURN(container::ParsedGroup group,
                      container::parse_group_record(*container_, payload_offset, payload_length));
  if (auto receipt = receipts_.find(group.id); receipt != receipts_.end()) {
    if (receipt->second == fingerprint) return {};  // the same group written twice
    return base::fail(integrity("local group identifier has conflicting records"));
  }

  const auto overflow = [] {
    return base::make_error(ErrorKind::InternalFailure, "local snapshot size accounting overflowed");
  };
  std::uint64_t projected = projected_snapshot_bytes_;
  if (__builtin_add_overflow(projected, container::kSnapshotReceiptOverhead + group.id.size(),
                             &projected)) {
    return base::fail(overflow());
  }
  for (container::ParsedOperation& op : group.operations) {
    auto stored = index_.find(op.name);
    container::ValueLocation location;
    if (stored != index_.end()) {
      std::uint64_t old_entry = 0;
      if (__builtin_add_overflow(container::kSnapshotValueOverhead + op.name.size(),
                                 stored->second.total, &old_entry) ||
          __builtin_sub_overflow(projected, old_entry, &projected)) {
        return base::fail(overflow());
      }
      if (op.kind == LocalOperationKind::Append) location = std::move(stored->second);
    }
    if (op.kind == LocalOperationKind::Delete) {
      if (stored != index_.end()) index_.erase(stored);
      continue;
    }
    if (__builtin_add_overflow(location.total, op.value.length, &location.total)) {
      return base::fail(integrity("local group record is malformed"));
    }
    if (op.value.length > 0) location.extents.push_back(op.value);
    std::uint64_t new_entry = 0;
    if (__builtin_add_overflow(container::kSnapshotValueOverhead + op.name.size(), location.total,
                               &new_entry) ||
        __builtin_add_overflow(projected, new_entry, &projected)) {
      return base::fail(overflow());
    }
    if (stored != index_.end()) {
      stored->second = std::move(location);
    } else {
      index_.emplace(std::move(op.name), std::move(location));
    }
  }
  receipts_.emplace(std::move(group.id), fingerprint);
  projected_snapshot_bytes_ = projected;
  return {};
}

base::Result<> FilesystemLocalStorage::cut_tail(std::uint64_t at) {
  if (auto cut = container_->truncate(at); !cut) {
    return base::fail(local_io_error("tail recovery", cut.error()));
  }
  bump(counters_.container_syncs, 1);
  bump(counters_.tail_repairs, 1);
  if (auto synced = container_->sync(); !synced) {
    return base::fail(local_io_error("tail recovery", synced.error()));
  }
  return {};
}

base::Result<> FilesystemLocalStorage::initialize_container() {
  constexpr std::string_view kLabel = "initialize container";
  const auto& header = container::container_header();
  if (auto wrote = container_->write_at(header.data(), header.size(), 0); !wrote) {
    return base::fail(local_io_error(kLabel, wrote.error()));
  }
  bump(counters_.container_syncs, 1);
  if (auto synced = container_->sync(); !synced) {
    return base::fail(local_io_error(kLabel, synced.error()));
  }
  sync_root_and_ancestors();
  container_end_ = container::kHeaderSize;
  return {};
}

void FilesystemLocalStorage::sync_root_and_ancestors() {
  std::string path = root_;
  for (;;) {
    (void)fs_->sync_directory(path);
    if (path == "/" || path.empty()) return;
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return;
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

}  // namespace quorvel::storage
