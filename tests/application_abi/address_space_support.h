// What the address-space limit tests share: calls on a Database that insert large
// blobs, and running a body in a forked child whose address space (RLIMIT_AS) is
// capped a little above what it already maps, so that an abort or a signal is a
// test failure rather than a lost run.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "quorvel/application_abi_v1.h"

namespace quorvel::application_abi::address_space {

inline constexpr std::uint64_t kMiB = 1u << 20;

inline std::string text_of(const QuorvelBuffer& slice) {
  return std::string(reinterpret_cast<const char*>(slice.data), slice.length);
}

inline bool long_tests() {
  const char* value = std::getenv("QV_LONG_TESTS");
  return value != nullptr && std::string(value) == "1";
}

// quorvel_database_execute_v1 or quorvel_transaction_execute_v1.
using ExecuteExport = std::uint32_t (*)(std::uint64_t, const char*, std::uint64_t, const QuorvelBindingsV1*,
                                        QuorvelExecuteResultV1*, std::uint32_t, QuorvelErrorV1*);

inline std::uint32_t execute(std::uint64_t target, const std::string& sql, const QuorvelBindingsV1* bindings,
                             QuorvelErrorV1* error, ExecuteExport run = &quorvel_database_execute_v1) {
  QuorvelExecuteResultV1 result;
  quorvel_execute_result_init_v1(&result);
  return run(target, sql.data(), sql.size(), bindings, &result, sizeof result, error);
}

// Inserts row `id` of b(id, v) with `bytes` bytes of `id` as its blob, through the
// Database or a Transaction (`run`).
inline std::uint32_t insert_blob(std::uint64_t target, std::int64_t id, std::size_t bytes, QuorvelErrorV1* error,
                                 ExecuteExport run = &quorvel_database_execute_v1) {
  const std::vector<std::uint8_t> blob(bytes, static_cast<std::uint8_t>(id));
  QuorvelBindingV1 items[2];
  quorvel_binding_init_v1(&items[0]);
  quorvel_binding_init_v1(&items[1]);
  items[0].value.kind = QUORVEL_VALUE_INTEGER_V1;
  items[0].value.integer_value = id;
  items[1].value.kind = QUORVEL_VALUE_BLOB_V1;
  items[1].value.data = blob.data();
  items[1].value.length = blob.size();
  QuorvelBindingsV1 bindings;
  quorvel_bindings_init_v1(&bindings);
  bindings.items = items;
  bindings.count = 2;
  return execute(target, "INSERT INTO b(id, v) VALUES (?1, ?2)", &bindings, error, run);
}

// How many bytes of address space this process maps now.
inline std::uint64_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// How a limited child ended, and the lines its body wrote.
struct LimitedRun {
  bool signaled = false;
  int exit_code = 0;
  std::vector<std::string> lines;
};

// Runs `body(lines)` in a forked child under RLIMIT_AS = what it maps now +
// `headroom`; the lines come back through the file `report`. A limit that cannot
// be set is reported as the line "setrlimit failed".
template <class Body>
LimitedRun run_limited(const std::string& report, std::uint64_t headroom, Body body) {
  const pid_t child = fork();
  if (child == 0) {
    std::vector<std::string> lines;
    const rlimit limit{mapped_bytes() + headroom, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) lines.emplace_back("setrlimit failed");
    body(lines);
    std::ofstream out(report, std::ios::trunc);
    for (const std::string& line : lines) out << line << '\n';
    out.close();
    std::_Exit(0);
  }
  LimitedRun result;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  result.signaled = WIFSIGNALED(status);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(report);
  for (std::string line; std::getline(in, line);) result.lines.push_back(line);
  return result;
}

}  // namespace quorvel::application_abi::address_space
