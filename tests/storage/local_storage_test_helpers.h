// Small helpers shared by the filesystem local store tests: validated names and
// identifiers from literals, byte strings, whole-file reads and writes, and the
// container header bytes.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "storage/local_container_format.h"
#include "storage/local_storage.h"
#include "values/domain.h"

namespace quorvel::storage::test {

// A compaction threshold no test reaches, so the store never compacts on its own.
inline constexpr std::uint64_t kNoCompaction = 1ull << 40;

inline values::LocalName name(std::string text) {
  auto parsed = values::parse_local_name(std::move(text));
  EXPECT_TRUE(parsed.has_value());
  return std::move(*parsed);
}

inline values::GroupId gid(std::string text) {
  auto parsed = values::parse_group_id(std::move(text));
  EXPECT_TRUE(parsed.has_value());
  return std::move(*parsed);
}

inline values::LocalNamePrefix prefix(std::string_view text) {
  auto parsed = values::parse_local_name_prefix(text);
  EXPECT_TRUE(parsed.has_value());
  return std::move(*parsed);
}

inline base::Bytes bytes(std::string_view text) { return base::to_bytes(text); }

inline LocalOperation put(std::string n, std::string_view value) {
  return LocalOperation::put(name(std::move(n)), bytes(value));
}
inline LocalOperation append(std::string n, std::string_view value) {
  return LocalOperation::append(name(std::move(n)), bytes(value));
}
inline LocalOperation erase(std::string n) { return LocalOperation::erase(name(std::move(n))); }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The container header as text, for container bytes built by hand.
inline std::string header_bytes() {
  const auto& header = container::container_header();
  return std::string(header.begin(), header.end());
}

}  // namespace quorvel::storage::test
