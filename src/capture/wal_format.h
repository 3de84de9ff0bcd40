// The SQLite write-ahead log as the WAL capture reads it: the 32-byte header, the
// 24-byte frame header and the running checksum in either byte order. The layout is
// written out at the top of wal_format.cpp. Pure functions over byte spans; any
// thread may call them.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"

namespace quorvel::capture {

inline constexpr std::uint32_t kWalMagicLittleEndian = 0x377f0682;
inline constexpr std::uint32_t kWalMagicBigEndian = 0x377f0683;
inline constexpr std::uint32_t kWalFormatVersion = 3007000;
inline constexpr std::uint64_t kWalPageSize = 65536;
inline constexpr std::uint64_t kWalHeaderSize = 32;
inline constexpr std::uint64_t kWalFrameHeaderSize = 24;
inline constexpr std::uint64_t kWalFrameSize = kWalFrameHeaderSize + kWalPageSize;  // 65,560

using WalHeaderBytes = std::array<std::uint8_t, kWalHeaderSize>;

// The running checksum (s1, s2).
struct WalChecksum {
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  bool operator==(const WalChecksum&) const = default;
};

// The decoded header fields the capture needs.
struct WalHeader {
  bool big_endian = false;  // magic 0x377f0683
  std::uint32_t salt1 = 0;
  std::uint32_t salt2 = 0;
  WalChecksum stored_checksum;
};

// One parsed frame: the page, its 1-based page number, the commit size (nonzero only
// in a commit frame) and the frame's stored checksum.
struct WalFrame {
  base::ByteView page;
  std::uint32_t page_number = 0;
  std::uint32_t commit_size = 0;
  WalChecksum checksum;
};

// Continues `checksum` over `bytes` (a multiple of 8 bytes), reading 32-bit words
// big-endian or little-endian.
WalChecksum wal_checksum(WalChecksum checksum, base::ByteView bytes, bool big_endian);

// Parses and checks the header in the first 32 bytes of `wal`. contract_violation:
// "WAL header is incomplete", "WAL header has an unrecognized magic number", "WAL
// header has an unsupported format version", "WAL header does not use 65,536-byte
// pages", and with `validate` "WAL header checksum is invalid".
base::Result<WalHeader> wal_parse_header(base::ByteView wal, bool validate);

// `wal_capture_parse_frame`: parses the 65,560 bytes of one frame continuing from
// `running`. contract_violation: "WAL frame page number must be positive", "WAL frame
// salts do not match its header", and with `validate` "WAL frame checksum is invalid".
// The page view points into `frame`.
base::Result<WalFrame> wal_capture_parse_frame(base::ByteView frame, const WalHeader& header,
                                               WalChecksum running, bool validate);

// Offset of frame `index`: 32 + index × 65,560; contract_violation "WAL frame offset
// overflowed" when it does not fit.
base::Result<std::uint64_t> wal_frame_offset(std::uint64_t index);

}  // namespace quorvel::capture
