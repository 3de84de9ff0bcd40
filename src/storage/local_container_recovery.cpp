// Recovery of the filesystem local store at open: checks the container header, then
// replays the records from offset 22 into the index and the receipts, cutting off a
// torn tail left by a crash during an append.
//
// What counts as a torn tail. Every commit is fsynced before it returns and a failed
// commit leaves the store refusing further commits until it is reopened, so only the
// last record of the file can be incomplete. A damaged record (unknown tag, a GRP1
// with payload length 0 or running past the end of the file, or a GRP1 whose CRC is
// wrong) is therefore cut off, together with what follows it, only when no later
// record follows it. When a complete, CRC-valid GRP1 or SNP1 record that is not a part
// of the damaged record follows it, the damage cannot come from a torn append; cutting
// there would silently drop acknowledged groups, so open fails with integrity_error
// and leaves the file as it is ("local group record checksum is invalid" for a wrong
// CRC, "local group record header is invalid" for a bad tag or length).
//
// Which bytes after a damaged record are a part of it (a value may hold container
// bytes), and why that search stays linear in the file size, is described in
// local_container_scan.cpp.
#include <algorithm>
#include <cstring>

#include "storage/filesystem_local_storage.h"
#include "storage/local_container_scan.h"
#include "values/crypto.h"

namespace quorvel::storage {

namespace {

using base::ErrorKind;
using container::kRecordHeaderSize;
using container::local_io_error;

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

}  // namespace

base::Result<> FilesystemLocalStorage::recover() {
  auto info = container_->stat();
  if (!info) return base::fail(local_io_error("inspect recovery log", info.error()));
  const std::uint64_t size = info->size;
  container::RecoveryScan scan(*container_, size, recovery_bytes_checksummed_);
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
  auto end_log_at = [&](std::uint64_t at, const container::RecordHeader& record,
                        Damage damage) -> base::Result<std::uint64_t> {
    QV_ASSIGN_OR_RETURN(bool follows, scan.valid_record_follows(at, record));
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
      QV_ASSIGN_OR_RETURN(end, end_log_at(at, record, Damage::BadHeader));
      break;
    }
    if (record.is_group() && record.payload_length == 0) {
      QV_ASSIGN_OR_RETURN(end, end_log_at(at, record, Damage::BadHeader));
      break;
    }
    std::uint64_t record_end = 0;
    if (__builtin_add_overflow(at + kRecordHeaderSize, record.payload_length, &record_end) ||
        record_end > size) {
      if (record.is_snapshot()) return base::fail(integrity("local snapshot record is incomplete"));
      QV_ASSIGN_OR_RETURN(end, end_log_at(at, record, Damage::BadHeader));
      break;
    }

    const std::uint64_t payload = at + kRecordHeaderSize;
    QV_ASSIGN_OR_RETURN(std::uint32_t crc, scan.checksum(payload, record.payload_length));
    if (crc != record.crc) {
      if (record.is_snapshot()) {
        return base::fail(integrity("local group record checksum is invalid"));
      }
      QV_ASSIGN_OR_RETURN(end, end_log_at(at, record, Damage::BadChecksum));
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
      for (auto& [id, print] : snapshot.receipts) {
        receipts_.emplace_hint(receipts_.end(), std::move(id), Receipt{print});
      }
      projected_snapshot_bytes_ = record.payload_length;
    } else {
      QV_TRY(apply_group_record(payload, record.payload_length));
    }
    at = record_end;
  }

  sync_root_and_ancestors();
  container_end_ = end;
  return {};
}

base::Result<> FilesystemLocalStorage::apply_group_record(std::uint64_t payload_offset,
                                                          std::uint64_t payload_length) {
  QV_ASSIGN_OR_RETURN(container::ParsedGroup group,
                      container::parse_group_record(*container_, payload_offset, payload_length));
  Receipt record{std::nullopt, payload_offset, payload_length};
  if (auto receipt = receipts_.find(group.id); receipt != receipts_.end()) {
    // A repeated identifier: only here are the two fingerprints needed.
    QV_ASSIGN_OR_RETURN(GroupFingerprint stored, fingerprint_of(receipt->second));
    QV_ASSIGN_OR_RETURN(GroupFingerprint again, fingerprint_of(record));
    if (stored == again) return {};  // the same group written twice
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
  receipts_.emplace(std::move(group.id), record);
  projected_snapshot_bytes_ = projected;
  return {};
}

base::Result<GroupFingerprint> FilesystemLocalStorage::fingerprint_of(Receipt& receipt) {
  if (receipt.fingerprint) return *receipt.fingerprint;
  constexpr std::string_view kLabel = "read group record";
  values::Sha256Builder sha;
  base::Bytes chunk(static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(receipt.payload_length, 1), container::kMaxReadChunk)));
  for (std::uint64_t done = 0; done < receipt.payload_length;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), receipt.payload_length - done));
    if (auto read = container::read_exact(*container_, chunk.data(), n, receipt.payload_offset + done);
        !read) {
      return base::fail(local_io_error(kLabel, read.error()));
    }
    sha.update(base::ByteView(chunk.data(), n));
    done += n;
  }
  receipt.fingerprint = sha.finish();
  return *receipt.fingerprint;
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
