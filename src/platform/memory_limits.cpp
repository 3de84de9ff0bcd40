/*
 * Gathers the separate ceilings on this process's memory and reduces them to one figure.
 * read_process_memory_limits queries the system afresh on each call and fills a
 * ProcessMemoryLimits, from which usable_memory_bytes takes the minimum. For the control group,
 * the text of /proc/self/cgroup is parsed into a group path, and the limit files from that group
 * up to the mount are read in turn. A source that cannot be read or parsed gives an absent value,
 * which drops out of the minimum instead of counting as zero.
 */
#include "platform/memory_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace quorvel::platform {
namespace {

// Folds one value into a running minimum that starts absent: 8, then absent, then 5 leaves 5.
void take_least(std::optional<std::uint64_t>& least, std::optional<std::uint64_t> value) {
  if (!value) return;
  least = least ? std::min(*least, *value) : *value;
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> limit_in_file(const std::string& path) {
  const std::optional<std::string> text = read_small_file(path);
  if (!text) return std::nullopt;
  return parse_control_group_memory_limit(*text);
}

// Reads the soft limit, which is the one the kernel enforces. RLIM_INFINITY becomes absent, so it
// does not enter a minimum as a number.
std::optional<std::uint64_t> resource_limit(int resource) {
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::optional<std::uint64_t> physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  const auto count = static_cast<std::uint64_t>(pages);
  const auto size = static_cast<std::uint64_t>(page_size);
  // Dividing first keeps the product from wrapping, and size is above zero by now. For example,
  // 4194304 pages of 4096 bytes pass and give 17179869184.
  if (count > UINT64_MAX / size) return std::nullopt;
  return count * size;
}

// Every group from the process's own up to the mount's root limits it, so the
// least limit on that path is the one that holds. A group directory the process
// cannot see (a namespaced mount shows its own group as the root) is skipped.
void take_limits_on_path(std::optional<std::uint64_t>& least, const std::string& mount, std::string_view group,
                         const std::string& file) {
  std::string directory = mount + std::string(group);
  while (directory.size() > mount.size() && directory.back() == '/') directory.pop_back();
  // With mount /sys/fs/cgroup and group /a/b this reads the file in /sys/fs/cgroup/a/b, then in
  // /sys/fs/cgroup/a, then in /sys/fs/cgroup, where the size check ends the walk.
  while (true) {
    take_least(least, limit_in_file(directory + "/" + file));
    if (directory.size() <= mount.size()) break;
    const std::size_t slash = directory.rfind('/');
    if (slash == std::string::npos || slash < mount.size()) break;
    directory.resize(slash);
  }
}

std::optional<std::uint64_t> control_group_limit() {
  std::optional<std::uint64_t> least;
  const std::optional<std::string> groups = read_small_file("/proc/self/cgroup");
  if (!groups) return least;
  // The path is a view into groups, so that text must outlive the calls below.
  if (const std::optional<std::string_view> path = control_group_v2_path(*groups)) {
    take_limits_on_path(least, "/sys/fs/cgroup", *path, "memory.max");
    take_limits_on_path(least, "/sys/fs/cgroup/unified", *path, "memory.max");
  }
  // Tested as well as v2, not instead of it: both hierarchies can be mounted at once, and a limit
  // in either one counts.
  if (const std::optional<std::string_view> path = control_group_v1_memory_path(*groups)) {
    take_limits_on_path(least, "/sys/fs/cgroup/memory", *path, "memory.limit_in_bytes");
  }
  return least;
}

}  // namespace

std::optional<std::uint64_t> usable_memory_bytes(const ProcessMemoryLimits& limits) {
  std::optional<std::uint64_t> least;
  for (const std::optional<std::uint64_t>& limit :
       {limits.physical, limits.control_group, limits.address_space, limits.data}) {
    take_least(least, limit);
  }
  return least;
}

std::optional<std::uint64_t> parse_control_group_memory_limit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty() || text == "max") return std::nullopt;
  std::uint64_t value = 0;
  // from_chars takes no sign or leading space and reports overflow as an error. The end check also
  // rejects trailing text, so "4096\n" gives 4096 but "4096 kB" gives no limit.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string_view> control_group_v2_path(std::string_view proc_self_cgroup) {
  while (!proc_self_cgroup.empty()) {
    const std::size_t end = proc_self_cgroup.find('\n');
    const std::string_view line = proc_self_cgroup.substr(0, end);
    // Dropping three characters keeps the slash: "0::/a/b" gives "/a/b", ready to append to a
    // mount.
    if (line.starts_with("0::/")) return line.substr(3);
    if (end == std::string_view::npos) break;
    proc_self_cgroup.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> control_group_v1_memory_path(std::string_view proc_self_cgroup) {
  while (!proc_self_cgroup.empty()) {
    const std::size_t end = proc_self_cgroup.find('\n');
    const std::string_view line = proc_self_cgroup.substr(0, end);
    // "<id>:<controllers, comma-separated>:<path>"
    const std::size_t first = line.find(':');
    // Only the first two colons separate fields, so a path may contain colons itself.
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second != std::string_view::npos) {
      std::string_view controllers = line.substr(first + 1, second - first - 1);
      while (!controllers.empty()) {
        const std::size_t comma = controllers.find(',');
        // Whole names are compared, so "cpu,memory" matches at its second entry while a longer
        // name that merely contains "memory" does not.
        if (controllers.substr(0, comma) == "memory") return line.substr(second + 1);
        if (comma == std::string_view::npos) break;
        controllers.remove_prefix(comma + 1);
      }
    }
    if (end == std::string_view::npos) break;
    proc_self_cgroup.remove_prefix(end + 1);
  }
  return std::nullopt;
}

ProcessMemoryLimits read_process_memory_limits() {
  ProcessMemoryLimits limits;
  limits.physical = physical_memory();
  limits.control_group = control_group_limit();
  limits.address_space = resource_limit(RLIMIT_AS);
  limits.data = resource_limit(RLIMIT_DATA);
  return limits;
}

}  // namespace quorvel::platform
