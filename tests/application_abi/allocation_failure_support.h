// What the failed-allocation sweeps of the Application ABI share: the error texts
// of a failed call, findings collected as lines inside a forked child, calls on a
// Database that report their failures as findings, the check that a new Database
// still works in the process after a trial, and running a sweep in a forked child
// whose death or hang is a finding naming the trial it was in.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/application_abi_v1.h"

namespace quorvel::application_abi::allocation_failure {

// ---- Error records --------------------------------------------------------------

struct Texts {
  std::uint32_t category = 0;
  std::string code;
  std::string message;
  std::string remediation;
  bool operator==(const Texts&) const = default;
};

inline std::string describe(const Texts& texts) {
  return "{" + std::to_string(texts.category) + ", " + texts.code + ", \"" + texts.message + "\", \"" +
         texts.remediation + "\"}";
}

inline std::string text_of(const QuorvelBuffer& buffer) {
  if (buffer.length == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

// The record's texts; the record's buffers are given back.
inline Texts take(QuorvelErrorV1& record) {
  Texts texts{record.category, text_of(record.code), text_of(record.message), text_of(record.remediation)};
  (void)quorvel_error_release_v1(&record);
  return texts;
}

inline const Texts kOutOfMemory{4, "internal_failure", "out of memory in the quorvel Application ABI",
                                "Free memory or make the request smaller, then retry."};

// ---- Findings -------------------------------------------------------------------

// What a sweep found, as lines of text; empty when everything held. Inside a
// forked child GoogleTest's assertions would go nowhere, so the checks add lines.
struct Findings {
  std::vector<std::string> lines;
  void add(const std::string& line) { lines.push_back(line); }
  bool empty() const { return lines.empty(); }
  std::string text() const {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
  }
};

// ---- Calls on a Database ----------------------------------------------------------

inline const std::uint8_t* bytes(const std::string& text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

inline QuorvelOpenOptionsV1 manual_options() {
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.sync_policy.mode = QUORVEL_SYNC_MANUAL_V1;
  return options;
}

// True for status 0; otherwise a finding that names `what` and the error's texts.
inline bool check_ok(std::uint32_t status, QuorvelErrorV1& error, const std::string& what, Findings& findings) {
  if (status == 0) return true;
  findings.add(what + " failed: " + describe(take(error)));
  return false;
}

inline std::uint32_t execute_sql(std::uint64_t database, const std::string& sql, QuorvelErrorV1* error) {
  QuorvelExecuteResultV1 result;
  quorvel_execute_result_init_v1(&result);
  return quorvel_database_execute_v1(database, sql.data(), sql.size(), nullptr, &result, sizeof result, error);
}

inline bool execute(std::uint64_t database, const std::string& sql, Findings& findings) {
  QuorvelErrorV1 error;
  return check_ok(execute_sql(database, sql, &error), error, sql, findings);
}

inline std::string insert_sql(std::int64_t value) { return "INSERT INTO t VALUES (" + std::to_string(value) + ")"; }

// quorvel_database_query_v1 or quorvel_snapshot_query_v1.
using QueryExport = std::uint32_t (*)(std::uint64_t, const char*, std::uint64_t, const QuorvelBindingsV1*,
                                      std::uint64_t*, QuorvelErrorV1*);

// The integers of the first column of a result, in order; nullopt (with a finding)
// when one could not be read. The result is released.
inline std::optional<std::vector<std::int64_t>> integers_of(std::uint64_t rows, Findings& findings) {
  QuorvelErrorV1 error;
  std::uint64_t count = 0;
  std::vector<std::int64_t> values;
  bool read = check_ok(quorvel_rows_row_count_v1(rows, &count, &error), error, "row count", findings);
  for (std::uint64_t row = 0; read && row < count; ++row) {
    QuorvelValueV1 value;
    quorvel_value_init_v1(&value);
    read = check_ok(quorvel_rows_value_v1(rows, row, 0, &value, sizeof value, &error), error, "row value", findings);
    if (read) values.push_back(value.integer_value);
  }
  (void)check_ok(quorvel_rows_release_v1(rows, &error), error, "rows release", findings);
  if (!read) return std::nullopt;
  return values;
}

// The integers of t, in order, on a Database (or, with `run`, a Snapshot); nullopt
// (with a finding) on failure.
inline std::optional<std::vector<std::int64_t>> read_rows(std::uint64_t target, Findings& findings,
                                                          QueryExport run = &quorvel_database_query_v1) {
  const std::string sql = "SELECT x FROM t ORDER BY x";
  QuorvelErrorV1 error;
  std::uint64_t rows = 0;
  if (!check_ok(run(target, sql.data(), sql.size(), nullptr, &rows, &error), error, "query", findings))
    return std::nullopt;
  return integers_of(rows, findings);
}

inline std::string rows_text(const std::vector<std::int64_t>& rows) {
  std::string text = "{";
  for (std::size_t i = 0; i < rows.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(rows[i]);
  return text + "}";
}

// ---- After a trial ------------------------------------------------------------------

// A Database in a directory of its own: open, write, read, a further Connection, a
// refusal with all its texts, close and release. Fails when a registry or a
// process-wide lock was left unusable.
inline void check_process_health(const std::string& directory, Findings& findings) {
  std::filesystem::remove_all(directory);
  Findings found;
  QuorvelErrorV1 error;
  std::uint64_t database = 0;
  const QuorvelOpenOptionsV1 options = manual_options();
  if (check_ok(quorvel_open_v1(bytes(directory), directory.size(), 0, &options, &database, &error), error, "open",
               found) &&
      execute(database, "CREATE TABLE t(x INTEGER PRIMARY KEY)", found) && execute(database, insert_sql(1), found)) {
    const std::optional<std::vector<std::int64_t>> rows = read_rows(database, found);
    if (rows && *rows != std::vector<std::int64_t>{1}) found.add("a new Database reads the wrong rows");
    std::uint64_t connection = 0;
    if (check_ok(quorvel_database_connect_v1(database, nullptr, &connection, &error), error, "connect", found)) {
      (void)check_ok(quorvel_connection_close_v1(connection, &error), error, "connection close", found);
      (void)check_ok(quorvel_connection_release_v1(connection, &error), error, "connection release", found);
    }
    if (execute_sql(database, "INSERT INTO missing VALUES (1)", &error) == 0) {
      found.add("an insert into a missing table succeeded");
    } else {
      const Texts refused = take(error);
      if (refused.code != "sqlite_error" || refused.message.empty() || refused.remediation.empty())
        found.add("a refusal came back as " + describe(refused));
    }
  }
  if (database != 0) {
    (void)check_ok(quorvel_database_close_v1(database, &error), error, "close", found);
    (void)check_ok(quorvel_database_release_v1(database, &error), error, "release", found);
  }
  for (const std::string& line : found.lines) findings.add("a new Database afterwards: " + line);
  std::filesystem::remove_all(directory);
}

// ---- Sweeps in a child --------------------------------------------------------------

inline void note_progress(const std::string& progress_file, const std::string& line) {
  std::ofstream out(progress_file, std::ios::trunc);
  out << line;
}

// Runs `body` in a forked child; the child's findings come back through a file. A
// child that dies (an abort, a watchdog's included) is a finding that names the
// last progress line it wrote.
inline Findings run_in_child(const std::string& root, const std::function<Findings(const std::string&)>& body) {
  const std::string progress = root + "/progress";
  const std::string report = root + "/report";
  const pid_t child = fork();
  if (child < 0) return Findings{{"fork failed"}};
  if (child == 0) {
    // Whatever happens, the child never returns into the test runner.
    Findings found;
    try {
      found = body(progress);
    } catch (...) {
      found.add("an exception escaped the sweep");
    }
    {
      std::ofstream out(report, std::ios::trunc);
      out << found.text();
    }
    std::_Exit(found.empty() ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  Findings findings;
  std::ifstream in(report);
  for (std::string line; std::getline(in, line);) findings.add(line);
  if (WIFSIGNALED(status)) {
    std::ifstream last(progress);
    std::stringstream text;
    text << last.rdbuf();
    findings.add("the child died of signal " + std::to_string(WTERMSIG(status)) + " during: " + text.str());
  } else if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && findings.empty())) {
    findings.add("the child ended with status " + std::to_string(status));
  }
  return findings;
}

inline bool long_tests() {
  const char* value = std::getenv("QV_LONG_TESTS");
  return value != nullptr && std::string(value) == "1";
}

}  // namespace quorvel::application_abi::allocation_failure
