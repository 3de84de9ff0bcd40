// What the rollback and the WAL capture tests build their traffic from: the page
// size of the test databases and the statements recorded into a bracket.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "capture/capture_bracket.h"

namespace quorvel::capture::test {

inline constexpr std::uint64_t kPage = 65536;

// A captured statement with `params` as its encoded bindings (none when empty).
inline CapturedStatement statement(std::string sql, std::string params = "") {
  return CapturedStatement{std::move(sql), base::to_bytes(params)};
}

}  // namespace quorvel::capture::test
