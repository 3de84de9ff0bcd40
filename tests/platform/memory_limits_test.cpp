// The memory limits of the process: the control-group files and lines as the
// kernel writes them, and the least limit chosen.
#include "platform/memory_limits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::platform::test {
namespace {

// A value is a limit only when the text is a whole decimal number that fits 64 bits, with or
// without the trailing newline. Empty text, a sign, trailing letters and the word max all give
// nullopt.
TEST(MemoryLimitsTest, ControlGroupLimitFiles) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> expected;
  };
  // The 23-digit entry exceeds the 64-bit maximum of about 1.8e19, so it must give nullopt and not
  // a wrapped number, while 9223372036854771712 still fits and comes back unchanged.
  const std::vector<Case> cases = {
      {"536870912\n", 536870912},
      {"536870912", 536870912},
      {"9223372036854771712\n", 9223372036854771712ull},
      {"max\n", std::nullopt},
      {"", std::nullopt},
      {"12ab\n", std::nullopt},
      {"-1\n", std::nullopt},
      {"99999999999999999999999\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_control_group_memory_limit(c.text), c.expected) << c.text;
}

TEST(MemoryLimitsTest, ControlGroupPathsOfTheProcess) {
  // Each line is hierarchy:controllers:path. The v2 lookup takes the line with an empty controller
  // list, the v1 lookup the one listing memory, wherever they stand.
  const std::string_view hybrid = "4:memory:/jobs/a1\n1:cpu,cpuacct:/\n0::/user.slice/job\n";
  EXPECT_EQ(control_group_v2_path(hybrid), std::optional<std::string_view>("/user.slice/job"));
  EXPECT_EQ(control_group_v1_memory_path(hybrid), std::optional<std::string_view>("/jobs/a1"));
  EXPECT_EQ(control_group_v2_path("0::/\n"), std::optional<std::string_view>("/"));
  EXPECT_EQ(control_group_v1_memory_path("0::/\n"), std::nullopt);
  EXPECT_EQ(control_group_v1_memory_path("7:cpu,memory,pids:/x"), std::optional<std::string_view>("/x"));
  // Controllers are compared as whole names between commas, so memory_pressure does not count as
  // memory.
  EXPECT_EQ(control_group_v1_memory_path("7:memory_pressure:/x\n"), std::nullopt);
  EXPECT_EQ(control_group_v2_path("3:memory:/x\n"), std::nullopt);
  EXPECT_EQ(control_group_v2_path(""), std::nullopt);
}

TEST(MemoryLimitsTest, TheUsableMemoryIsTheLeastKnownLimit) {
  // With no limit known the answer is nullopt, not zero.
  EXPECT_EQ(usable_memory_bytes({}), std::nullopt);
  EXPECT_EQ(usable_memory_bytes({.physical = 100}), 100u);
  EXPECT_EQ(usable_memory_bytes({.physical = 100, .control_group = 40, .address_space = 70, .data = 90}), 40u);
  EXPECT_EQ(usable_memory_bytes({.physical = 100, .data = 30}), 30u);
  EXPECT_EQ(usable_memory_bytes({.address_space = 20}), 20u);
}

TEST(MemoryLimitsTest, TheProcessLimitsAreReadable) {
  const ProcessMemoryLimits limits = read_process_memory_limits();
  ASSERT_TRUE(limits.physical.has_value());
  const std::optional<std::uint64_t> usable = usable_memory_bytes(limits);
  ASSERT_TRUE(usable.has_value());
  // The real figures depend on the machine, so only the relation is checked: a minimum that
  // includes physical cannot exceed it.
  EXPECT_LE(*usable, *limits.physical);
}

}  // namespace
}  // namespace quorvel::platform::test
