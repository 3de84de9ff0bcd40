// SQLite's write-ahead log format, as the WAL capture requires it. Every multi-byte
// field is a big-endian u32.
//
// WAL header, bytes 0..31:
//   0  magic                0x377f0682 (checksum words little-endian)
//                           or 0x377f0683 (checksum words big-endian)
//   4  format version       3007000
//   8  page size            65536
//   12 checkpoint sequence  any
//   16 salt-1               any
//   20 salt-2               any
//   24 checksum-1           checksum of bytes 0..23, starting from (0, 0)
//   28 checksum-2
//
// Frame k (from 0) starts at 32 + k × 65,560: a 24-byte frame header, then the page.
//   0  page number          1-based; 0 is refused
//   4  commit size          database size in pages after the commit; nonzero only
//                           in the commit frame of a transaction
//   8  salt-1               equals the header's salt-1
//   12 salt-2               equals the header's salt-2
//   16 checksum-1           running checksum after this frame
//   20 checksum-2
//   24 page                 65,536 bytes
//
// Checksum: over consecutive pairs of 32-bit words (x0, x1), with wrapping additions,
//   s1 += x0 + s2;  s2 += x1 + s1;
// The words are read in the byte order the magic names. The first frame continues
// from the header's stored checksum, each later frame from the previous frame's
// stored checksum, over frame header bytes 0..7 and then the page.
#include "capture/wal_format.h"

namespace quorvel::capture {

namespace {

using base::ErrorKind;

std::unexpected<base::RuntimeError> format_contract(std::string message) {
  return base::fail(ErrorKind::ContractViolation, std::move(message));
}

}  // namespace

WalChecksum wal_checksum(WalChecksum checksum, base::ByteView bytes, bool big_endian) {
  std::uint32_t s1 = checksum.s1;
  std::uint32_t s2 = checksum.s2;
  const std::uint8_t* p = bytes.data();
  const std::size_t pairs = bytes.size() / 8;
  if (big_endian) {
    for (std::size_t i = 0; i < pairs; ++i, p += 8) {
      s1 += base::get_u32_be(p) + s2;
      s2 += base::get_u32_be(p + 4) + s1;
    }
  } else {
    for (std::size_t i = 0; i < pairs; ++i, p += 8) {
      s1 += base::get_u32_le(p) + s2;
      s2 += base::get_u32_le(p + 4) + s1;
    }
  }
  return WalChecksum{s1, s2};
}

base::Result<WalHeader> wal_parse_header(base::ByteView wal, bool validate) {
  if (wal.size() < kWalHeaderSize) return format_contract("WAL header is incomplete");
  const std::uint8_t* p = wal.data();
  const std::uint32_t magic = base::get_u32_be(p);
  if (magic != kWalMagicLittleEndian && magic != kWalMagicBigEndian) {
    return format_contract("WAL header has an unrecognized magic number");
  }
  if (base::get_u32_be(p + 4) != kWalFormatVersion) {
    return format_contract("WAL header has an unsupported format version");
  }
  if (base::get_u32_be(p + 8) != kWalPageSize) {
    return format_contract("WAL header does not use 65,536-byte pages");
  }
  WalHeader header;
  header.big_endian = magic == kWalMagicBigEndian;
  header.salt1 = base::get_u32_be(p + 16);
  header.salt2 = base::get_u32_be(p + 20);
  header.stored_checksum = WalChecksum{base::get_u32_be(p + 24), base::get_u32_be(p + 28)};
  if (validate &&
      wal_checksum(WalChecksum{}, wal.first(24), header.big_endian) != header.stored_checksum) {
    return format_contract("WAL header checksum is invalid");
  }
  return header;
}

base::Result<WalFrame> wal_capture_parse_frame(base::ByteView frame, const WalHeader& header,
                                               WalChecksum running, bool validate) {
  if (frame.size() != kWalFrameSize) return format_contract("WAL frame is incomplete");
  const std::uint8_t* p = frame.data();
  WalFrame parsed;
  parsed.page_number = base::get_u32_be(p);
  parsed.commit_size = base::get_u32_be(p + 4);
  if (parsed.page_number == 0) return format_contract("WAL frame page number must be positive");
  if (base::get_u32_be(p + 8) != header.salt1 || base::get_u32_be(p + 12) != header.salt2) {
    return format_contract("WAL frame salts do not match its header");
  }
  parsed.checksum = WalChecksum{base::get_u32_be(p + 16), base::get_u32_be(p + 20)};
  parsed.page = frame.subspan(kWalFrameHeaderSize);
  if (validate) {
    WalChecksum sum = wal_checksum(running, frame.first(8), header.big_endian);
    sum = wal_checksum(sum, parsed.page, header.big_endian);
    if (sum != parsed.checksum) return format_contract("WAL frame checksum is invalid");
  }
  return parsed;
}

base::Result<std::uint64_t> wal_frame_offset(std::uint64_t index) {
  std::uint64_t product = 0;
  std::uint64_t offset = 0;
  if (__builtin_mul_overflow(index, kWalFrameSize, &product) ||
      __builtin_add_overflow(product, kWalHeaderSize, &offset)) {
    return format_contract("WAL frame offset overflowed");
  }
  return offset;
}

}  // namespace quorvel::capture
