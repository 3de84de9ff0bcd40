// Compaction of the filesystem local store: instead of appending a group, the whole
// state with the group applied is written as one SNP1 record (layout in
// local_container_format.cpp) into "quorvel_runtime-local-v1.compact.tmp", which is
// created exclusively, fsynced, renamed over the container, and made durable by an
// fsync of the root directory. A crash before the rename leaves the old container
// untouched (open removes the leftover file); after it, the new container is complete.
#include <limits>

#include "storage/filesystem_local_storage.h"

namespace quorvel::storage {

namespace {

using container::local_io_error;

constexpr std::string_view kLabel = "group commit";
constexpr std::size_t kCopyBuffer = 1 << 20;

base::RuntimeError compaction_error(std::string message) {
  return local_io_error(kLabel, platform::io_error_message(std::move(message)));
}

// Writes the snapshot sequentially through a buffer, computing the payload CRC and
// counting payload bytes as they go out.
class SnapshotWriter {
 public:
  SnapshotWriter(platform::File& file, std::uint64_t start) : file_(file), next_(start) {
    buffer_.reserve(kCopyBuffer);
  }

  base::Result<> payload(base::ByteView bytes) {
    if (__builtin_add_overflow(payload_written_, bytes.size(), &payload_written_)) {
      return base::fail(compaction_error("local snapshot size overflowed"));
    }
    crc_.update(bytes);
    if (buffer_.size() + bytes.size() > kCopyBuffer) QV_TRY(flush());
    if (bytes.size() >= kCopyBuffer) return write(bytes.data(), bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }

  base::Result<> flush() {
    if (buffer_.empty()) return {};
    QV_TRY(write(buffer_.data(), buffer_.size()));
    buffer_.clear();
    return {};
  }

  std::uint64_t payload_written() const { return payload_written_; }
  std::uint32_t crc() const { return crc_.value(); }

 private:
  base::Result<> write(const std::uint8_t* data, std::size_t size) {
    if (auto wrote = file_.write_at(data, size, next_); !wrote) {
      return base::fail(local_io_error(kLabel, wrote.error()));
    }
    next_ += size;
    return {};
  }

  platform::File& file_;
  std::uint64_t next_;
  base::Bytes buffer_;
  std::uint64_t payload_written_ = 0;
  container::Crc32 crc_;
};

}  // namespace

base::Result<> FilesystemLocalStorage::compact(const CompactionInput& input) {
  auto outcome = [&]() -> base::Result<> {
    // Sizes of the projected state: the index with the change map applied, and every
    // receipt plus the new one.
    std::uint64_t value_count = index_.size();
    for (const auto& [name, location] : input.changes) {
      const bool stored = index_.contains(name);
      if (stored && !location) --value_count;
      if (!stored && location) ++value_count;
    }
    if (value_count > std::numeric_limits<std::uint32_t>::max()) {
      return base::fail(compaction_error("local snapshot has too many values"));
    }
    if (receipts_.size() + 1 > std::numeric_limits<std::uint32_t>::max()) {
      return base::fail(compaction_error("local snapshot has too many receipts"));
    }

    platform::OpenOptions options;
    options.write = true;
    options.create = true;
    options.exclusive = true;
    auto file = fs_->open(compaction_path_, options);
    if (!file) return base::fail(local_io_error(kLabel, file.error()));
    // The snapshot's blocks, and room for the appends after it, are reserved before it
    // is written; the rename carries the reservation over to the container.
    reserved_end_ = 0;
    reserve_ahead(**file, 0, input.projected + container::kSnapshotPayloadOffset);
    Index new_index;
    QV_TRY(write_compaction(input, **file, new_index));
    if (auto closed = (*file)->close(); !closed) {
      return base::fail(local_io_error(kLabel, closed.error()));
    }

    (void)container_->close();
    container_.reset();
    if (auto renamed = fs_->rename(compaction_path_, container_path_); !renamed) {
      return base::fail(local_io_error(kLabel, renamed.error()));
    }
    if (auto synced = fs_->sync_directory(root_); !synced) {
      return base::fail(local_io_error(kLabel, synced.error()));
    }
    platform::OpenOptions reopen;
    reopen.write = true;
    auto reopened = fs_->open(container_path_, reopen);
    if (!reopened) return base::fail(local_io_error(kLabel, reopened.error()));
    container_ = std::move(*reopened);
    auto info = container_->stat();
    if (!info) return base::fail(local_io_error(kLabel, info.error()));

    container_end_ = info->size;
    bump(counters_.compactions, 1);
    const std::uint64_t compacted = input.projected + container::kSnapshotPayloadOffset;
    bump(counters_.compaction_bytes_reclaimed,
         input.appended_size > compacted ? input.appended_size - compacted : 0);
    index_ = std::move(new_index);
    return {};
  }();

  (void)fs_->remove_file(compaction_path_);
  if (!outcome && !container_) {
    // Keep a valid descriptor for close; the store is failed in any case.
    platform::OpenOptions reopen;
    reopen.write = true;
    if (auto reopened = fs_->open(container_path_, reopen)) container_ = std::move(*reopened);
  }
  return outcome;
}

base::Result<> FilesystemLocalStorage::write_compaction(const CompactionInput& input,
                                                        platform::File& out, Index& new_index) {
  const auto& header = container::container_header();
  if (auto wrote = out.write_at(header.data(), header.size(), 0); !wrote) {
    return base::fail(local_io_error(kLabel, wrote.error()));
  }
  const auto provisional =
      container::encode_record_header(container::kSnapshotTag, input.projected, 0);
  if (auto wrote = out.write_at(provisional.data(), provisional.size(), container::kHeaderSize);
      !wrote) {
    return base::fail(local_io_error(kLabel, wrote.error()));
  }

  SnapshotWriter writer(out, container::kSnapshotPayloadOffset);
  std::uint32_t value_count = 0;
  // The projected values in byte order: a merge of the index and the change map.
  std::vector<std::pair<const values::LocalName*, PendingLocation>> projected;
  {
    auto stored = index_.begin();
    auto changed = input.changes.begin();
    NameLess less;
    while (stored != index_.end() || changed != input.changes.end()) {
      const bool take_change =
          stored == index_.end() ||
          (changed != input.changes.end() && !less(stored->first, changed->first));
      if (take_change) {
        if (stored != index_.end() && stored->first == changed->first) ++stored;
        if (changed->second) projected.emplace_back(&changed->first, *changed->second);
        ++changed;
      } else {
        PendingLocation location;
        location.total = stored->second.total;
        for (const container::ValueExtent& extent : stored->second.extents) {
          location.pieces.push_back({false, extent, 0, extent.length});
        }
        projected.emplace_back(&stored->first, std::move(location));
        ++stored;
      }
    }
    value_count = static_cast<std::uint32_t>(projected.size());
  }

  base::Bytes field;
  base::put_u32_be(field, value_count);
  base::put_u32_be(field, static_cast<std::uint32_t>(receipts_.size() + 1));
  QV_TRY(writer.payload(field));

  base::Bytes copy;
  for (const auto& [name, location] : projected) {
    if (name->size() > std::numeric_limits<std::uint16_t>::max()) {
      return base::fail(compaction_error("local snapshot name is too large"));
    }
    field.clear();
    base::put_u16_be(field, static_cast<std::uint16_t>(name->size()));
    base::put_u64_be(field, location.total);
    field.insert(field.end(), name->text().begin(), name->text().end());
    QV_TRY(writer.payload(field));
    const std::uint64_t value_offset = container::kSnapshotPayloadOffset + writer.payload_written();
    const std::uint64_t before = writer.payload_written();
    for (const PendingPiece& piece : location.pieces) {
      if (piece.in_memory) {
        QV_TRY(writer.payload(input.operations[piece.operation].value));
        continue;
      }
      for (std::uint64_t done = 0; done < piece.extent.length;) {
        copy.resize(static_cast<std::size_t>(
            std::min<std::uint64_t>(kCopyBuffer, piece.extent.length - done)));
        if (auto read = container::read_exact(*container_, copy.data(), copy.size(),
                                               piece.extent.offset + done);
            !read) {
          return base::fail(local_io_error(kLabel, read.error()));
        }
        QV_TRY(writer.payload(copy));
        done += copy.size();
      }
    }
    if (writer.payload_written() - before != location.total) {
      return base::fail(compaction_error("local snapshot value size accounting drifted"));
    }
    container::ValueLocation installed;
    installed.total = location.total;
    if (location.total > 0) installed.extents.push_back({value_offset, location.total});
    new_index.emplace_hint(new_index.end(), *name, std::move(installed));
  }

  // Receipts in identifier order, the new one merged in.
  auto write_receipt = [&](const values::GroupId& id, const GroupFingerprint& print) -> base::Result<> {
    if (id.size() > std::numeric_limits<std::uint16_t>::max()) {
      return base::fail(compaction_error("local snapshot group is too large"));
    }
    field.clear();
    base::put_u16_be(field, static_cast<std::uint16_t>(id.size()));
    field.insert(field.end(), id.text().begin(), id.text().end());
    field.insert(field.end(), print.begin(), print.end());
    return writer.payload(field);
  };
  bool new_written = false;
  // A receipt replayed at open gets its fingerprint here, from the container being
  // replaced; after the swap every receipt holds its own.
  for (auto& [id, receipt] : receipts_) {
    if (!new_written && input.id < id) {
      QV_TRY(write_receipt(input.id, input.fingerprint));
      new_written = true;
    }
    QV_ASSIGN_OR_RETURN(GroupFingerprint print, fingerprint_of(receipt));
    QV_TRY(write_receipt(id, print));
  }
  if (!new_written) QV_TRY(write_receipt(input.id, input.fingerprint));

  QV_TRY(writer.flush());
  if (writer.payload_written() != input.projected) {
    return base::fail(compaction_error("local snapshot size accounting drifted"));
  }
  const auto final_header =
      container::encode_record_header(container::kSnapshotTag, input.projected, writer.crc());
  if (auto wrote = out.write_at(final_header.data(), final_header.size(), container::kHeaderSize);
      !wrote) {
    return base::fail(local_io_error(kLabel, wrote.error()));
  }
  bump(counters_.container_syncs, 1);
  if (auto synced = out.sync(); !synced) return base::fail(local_io_error(kLabel, synced.error()));
  return {};
}

}  // namespace quorvel::storage
