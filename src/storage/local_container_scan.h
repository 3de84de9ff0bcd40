// RecoveryScan does the reading and checksumming of one recovery of the filesystem
// local store: record checksums, zero checks and, once a damaged record ends the log,
// the search for a complete valid record after it, which tells a torn tail (cut it)
// from corruption (refuse). Every byte run through a checksum is added to a counter
// the store keeps, so tests can see that the work stays linear in the file size.
//
// Created and used by FilesystemLocalStorage::recover on the database owner thread;
// not synchronised. It borrows the container file, which must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "platform/env.h"
#include "storage/local_container_format.h"
#include "storage/local_storage.h"

namespace quorvel::storage::container {

class RecoveryScan {
 public:
  // `size` is the container's length; every checksummed byte is added to `checksummed`.
  RecoveryScan(platform::File& file, std::uint64_t size, std::uint64_t& checksummed)
      : file_(file), size_(size), checksummed_(checksummed) {}

  // Reads exactly `size` bytes at `at` (label "read recovery log").
  base::Result<> read(void* out, std::size_t size, std::uint64_t at);
  // True when every byte of [from, size) is zero.
  base::Result<bool> all_zero_from(std::uint64_t from);
  // CRC-32 of [offset, offset + length), read in chunks of at most 1 MiB. (A group's
  // SHA-256 fingerprint is left to when it is needed: see FilesystemLocalStorage::Receipt.)
  base::Result<std::uint32_t> checksum(std::uint64_t offset, std::uint64_t length);

  // Whether a complete, CRC-valid record that is not part of the damaged record at
  // `damaged_at` (whose 16 header bytes decode to `damaged`) starts after it. Reads
  // the rest of the file at most three times and checksums it at most once, plus a
  // bounded number of bytes per record-like position, whatever the bytes hold.
  base::Result<bool> valid_record_follows(std::uint64_t damaged_at, const RecordHeader& damaged);

 private:
  // The end of the group record whose payload starts at `payload` and whose header
  // was lost, read from its group head and operation headers.
  base::Result<std::optional<std::uint64_t>> lost_header_record_end(std::uint64_t payload);
  // CRC-32 of [prefix_start_, at), from the nearest checkpoint at or below `at`.
  base::Result<std::uint32_t> prefix_crc(std::uint64_t at);
  // CRC-32 of [begin, end) from the two prefix CRCs, without reading the range.
  base::Result<std::uint32_t> range_crc(std::uint64_t begin, std::uint64_t end);
  base::Result<> build_checkpoints();

  platform::File& file_;
  std::uint64_t size_;
  std::uint64_t& checksummed_;
  base::Bytes buffer_;  // the one read buffer of the sequential passes

  // Prefix CRCs over [prefix_start_, size_): checkpoints_[k] is the CRC-32 of
  // [prefix_start_, prefix_start_ + k * checkpoint_step_), built on first use.
  std::uint64_t prefix_start_ = 0;
  std::uint64_t checkpoint_step_ = 0;
  std::vector<std::uint32_t> checkpoints_;
  base::Bytes step_bytes_;  // the bytes from a checkpoint up to a position
};

}  // namespace quorvel::storage::container
