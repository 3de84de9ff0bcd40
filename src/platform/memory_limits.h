// The memory this process may really use: the machine's physical memory, the
// memory limit of the control group the process runs in (a container's limit) and
// the process's own address-space and data-segment limits. A cache that sizes
// itself from the machine alone would count memory a container never gets.
//
// Pure functions apart from read_process_memory_limits, which reads sysconf,
// getrlimit and the control-group files of /proc and /sys; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::platform {

// Each limit in bytes; absent when it is unknown or unlimited.
struct ProcessMemoryLimits {
  std::optional<std::uint64_t> physical;       // sysconf(_SC_PHYS_PAGES) * page size
  std::optional<std::uint64_t> control_group;  // the least memory.max (or v1 limit) on the group's path
  std::optional<std::uint64_t> address_space;  // RLIMIT_AS
  std::optional<std::uint64_t> data;           // RLIMIT_DATA
  bool operator==(const ProcessMemoryLimits&) const = default;
};

// The least of the known limits; absent when none is known.
std::optional<std::uint64_t> usable_memory_bytes(const ProcessMemoryLimits& limits);

// A control group's memory limit file ("memory.max" of cgroup v2, or
// "memory.limit_in_bytes" of v1): a decimal byte count, possibly followed by a
// newline. "max", an empty text and anything that does not parse are no limit.
std::optional<std::uint64_t> parse_control_group_memory_limit(std::string_view text);

// The directory of this process's control group below the cgroup v2 mount, from
// the text of /proc/self/cgroup (the "0::<path>" line); absent without one.
std::optional<std::string_view> control_group_v2_path(std::string_view proc_self_cgroup);

// The path of this process's group in the cgroup v1 memory hierarchy, from the
// text of /proc/self/cgroup (the line whose controllers include "memory").
std::optional<std::string_view> control_group_v1_memory_path(std::string_view proc_self_cgroup);

// The limits of this process as the system reports them now.
ProcessMemoryLimits read_process_memory_limits();

}  // namespace quorvel::platform
