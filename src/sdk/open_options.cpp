// The checks and derivations of the open options.
#include "sdk/open_options.h"

#include <unistd.h>

#include <climits>
#include <vector>

#include "base/utf8.h"
#include "sdk/open_sync_event.h"

namespace quorvel::sdk {

namespace {

// Turns the options of an open into either the first rule they break or the values the session
// needs. The checks stop at the first failure, so a caller with several bad options learns of one
// per attempt. build_session_options validates nothing and copies what it is given, so the checks
// belong before it, as in open_snapshot. The path functions work on text and share one splitter.
// No state is kept between calls.
std::unexpected<SdkError> caller_failure(std::string message, std::string_view remediation) {
  return std::unexpected(
      sdk_error(error_code::kInvalidArgument, std::move(message), remediation, ErrorCategory::Caller));
}

// The components of a path: "/"-separated, empty ones dropped, "." dropped except
// as the first component (as a path library counts them).
std::vector<std::string_view> path_components(std::string_view path) {
  // The views point into the characters of path, so they are valid only as long as those are.
  std::vector<std::string_view> components;
  std::size_t start = 0;
  // After a trailing slash start equals the size, which yields one last empty component that is
  // dropped; after a final name start is size + 1 and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    // "./a/./b" gives ".", "a", "b"; the kept leading "." lets a caller tell "./x" from the bare
    // name "x".
    if (!component.empty() && (component != "." || components.empty())) components.push_back(component);
    start = end + 1;
  }
  return components;
}

}  // namespace

SdkResult<void> check_open_option_bounds(const OpenOptions& options) {
  // A busy timeout of 0 and one of exactly a day both pass.
  if (options.connection.busy_timeout_ms > kMaximumTimeoutMs || options.connection.maximum_rows == 0) {
    return caller_failure("connection timeout or result limit is outside the supported bounds",
                          "Use a timeout up to one day and a positive maximum_rows.");
  }
  if (options.local_budget_bytes < options.minimum_local_budget_bytes) {
    return caller_failure("local_budget_bytes must be at least minimum_local_budget_bytes",
                          "Raise the local budget or lower the minimum and retry.");
  }
  if (options.local_compaction_bytes == 0) {
    return caller_failure("local_compaction_bytes must be positive", "Raise the compaction threshold and retry.");
  }
  return {};
}

SdkResult<void> check_open_encryption_key(const OpenOptions& options) {
  if (!options.encryption_key) return {};
  // One nonzero byte is enough to accept the key; leaving the loop means that every byte was zero.
  for (const std::uint8_t byte : *options.encryption_key) {
    if (byte != 0) return {};
  }
  return std::unexpected(
      sdk_error(error_code::kInvalidState, "encryption_key: encryption key must not be all zero bytes"));
}

SdkResult<SdkSyncPolicy> validate_sync_timers(std::uint64_t outbound_debounce_ms, std::uint64_t active_pull_interval_ms,
                                              std::uint64_t idle_pull_interval_ms, std::uint64_t retry_initial_ms,
                                              std::uint64_t retry_max_ms) {
  constexpr std::string_view kRemediation = "Correct the timer values and retry.";
  for (const std::uint64_t timer :
       {outbound_debounce_ms, active_pull_interval_ms, idle_pull_interval_ms, retry_initial_ms, retry_max_ms}) {
    // The range is checked for all five timers before any pair is compared, so a zero timer is
    // reported as out of range, not as a wrong order.
    if (timer < 1 || timer > kMaximumTimeoutMs) {
      return caller_failure("sync timers must be from 1 through 86400000 milliseconds", kRemediation);
    }
  }
  if (idle_pull_interval_ms < active_pull_interval_ms) {
    return caller_failure("idle_pull_interval_ms must be at least active_pull_interval_ms", kRemediation);
  }
  if (retry_max_ms < retry_initial_ms) {
    return caller_failure("retry_max_ms must be at least retry_initial_ms", kRemediation);
  }
  // The values are matched to fields by position and share one type, so a swapped pair would
  // compile unnoticed.
  return SdkSyncPolicy{SyncMode::Automatic, outbound_debounce_ms, active_pull_interval_ms, idle_pull_interval_ms,
                       retry_initial_ms, retry_max_ms};
}

// The busy timeout and maximum_rows are not carried over; open_snapshot_session applies them
// itself.
OpenSettings build_session_options(const OpenOptions& options, bool bound_to_remote) {
  OpenSettings settings;
  settings.local_budget_bytes = options.local_budget_bytes;
  settings.minimum_local_budget_bytes = options.minimum_local_budget_bytes;
  settings.local_compaction_bytes = options.local_compaction_bytes;
  settings.engine_profile = options.engine_profile;
  settings.encryption_key = options.encryption_key;
  settings.sync_policy = options.sync_policy;
  settings.connection.checkpoint = options.connection.checkpoint;
  if (bound_to_remote && options.connection.automatic_prefetch) {
    settings.connection.prefetch = PrefetchRequest{options.connection.prefetch_target_bytes,
                                                   options.connection.prefetch_memory_budget_bytes};
  }
  if (bound_to_remote && options.sync_observer) settings.observer = wrap_sync_observer(options.sync_observer);
  return settings;
}

std::optional<std::string> lexical_absolute_path(std::string_view path) {
  std::string absolute;
  if (!path.starts_with('/')) {
    char cwd[PATH_MAX];
    // A working directory that does not fit the buffer fails here too and gives nullopt.
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
    absolute = cwd;
  }
  for (const std::string_view component : path_components(path)) {
    if (component == ".") continue;
    // The test avoids a double slash when the working directory is "/". From "/work",
    // "../lib//x.so" becomes "/work/../lib/x.so".
    if (absolute.empty() || absolute.back() != '/') absolute.push_back('/');
    absolute.append(component);
  }
  // Reached with nothing appended for inputs such as "/" or "/.", which mean the root.
  if (absolute.empty()) absolute = "/";
  return absolute;
}

AnalyticalEnginePath resolve_analytical_engine_path(std::string_view analytical_engine) {
  AnalyticalEnginePath path{std::string(analytical_engine), std::string(analytical_engine)};
  // "libduckdb.so" has one component and stays bare, while "./libduckdb.so" has two and is
  // resolved.
  if (analytical_engine.starts_with('/') || path_components(analytical_engine).size() <= 1) return path;
  std::optional<std::string> absolute = lexical_absolute_path(analytical_engine);
  // Only resolved changes; given keeps the application's spelling, which with_given_path puts back
  // into error messages.
  if (absolute && base::is_utf8(std::string_view(*absolute))) path.resolved = std::move(*absolute);
  return path;
}

// Of the clean-up error only the message survives: "busy" with step "close" and clean-up message
// "io" reads "busy (close also failed: io)".
SdkError append_failure_note(SdkError error, std::string_view step, const SdkError& cleanup) {
  error.message += " (";
  error.message.append(step);
  error.message += " also failed: ";
  error.message += cleanup.message;
  error.message += ")";
  return error;
}

}  // namespace quorvel::sdk
