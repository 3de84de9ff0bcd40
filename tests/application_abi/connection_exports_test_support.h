// Helpers of the Connection and Transaction export tests: an export call's error
// record read back as exact texts, a local Database opened through the exports
// with its Connections and Transactions, and rows read back from the rows
// registry.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application_abi/entries.h"
#include "application_abi/registries.h"
#include "quorvel/application_abi_v1.h"
#include "support/temp_dir.h"

namespace quorvel::application_abi::conn_tx_test {

// One call as its error record shows it: category 0 and empty texts on success.
struct CallResult {
  std::uint32_t category = 0;
  std::string code;
  std::string message;
  std::string remediation;
  bool operator==(const CallResult&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const CallResult& result) {
  return out << "{" << result.category << ", " << result.code << ", \"" << result.message << "\", \""
             << result.remediation << "\"}";
}

inline const CallResult kOk{};

// A handle that names nothing registered.
inline constexpr std::uint64_t kUnknownHandle = 0xFFFF'FFFF'FFFF'FF00ull;

inline CallResult invalid_argument_result(std::string message, std::string remediation) {
  return CallResult{1, "invalid_argument", std::move(message), std::move(remediation)};
}
inline CallResult invalid_state_result(std::string message, std::string remediation) {
  return CallResult{1, "invalid_state", std::move(message), std::move(remediation)};
}
inline CallResult internal_failure_result(std::string message) {
  return CallResult{4, "internal_failure", std::move(message), "Preserve the error details and report this failure."};
}
inline CallResult live_handle_result(std::string message) {
  return invalid_argument_result(std::move(message), "Pass a live handle and retry.");
}

// An SDK result as an export's error record would show it.
template <class T>
CallResult result_of(const sdk::SdkResult<T>& result) {
  if (result) return kOk;
  const sdk::SdkError& error = result.error();
  return CallResult{sdk::application_error_category(error.category), std::string(error.code), error.message,
                    std::string(error.remediation)};
}

inline std::string buffer_text(const QuorvelBuffer& buffer) {
  if (buffer.length == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

// Runs `call(QuorvelErrorV1*)` with a record full of garbage (the export must reset
// it), checks that its status agrees with the record, reads the texts and releases
// the record's buffers.
template <class Call>
CallResult run(Call&& call) {
  QuorvelErrorV1 record;
  std::memset(&record, 0xA5, sizeof record);
  const std::uint32_t status = call(&record);
  EXPECT_EQ(record.struct_size, 96u);
  EXPECT_EQ(record.abi_version, 1u);
  CallResult result{record.category, buffer_text(record.code), buffer_text(record.message),
                    buffer_text(record.remediation)};
  EXPECT_EQ(status, result.category == 0 ? 0u : 1u) << result;
  EXPECT_EQ(quorvel_error_release_v1(&record), 0u);
  return result;
}

// SQL text of a string literal or std::string for the exports' (pointer, length).
struct Sql {
  explicit Sql(std::string_view text) : data(text.data()), length(text.size()) {}
  const char* data;
  std::uint64_t length;
};

// The rows registered under `handle`, copied out, and the handle released.
inline sdk::SdkRows take_rows(std::uint64_t handle) {
  auto rows = rows_registry_lookup(handle);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message);
  if (!rows) return {};
  sdk::SdkRows copy = **rows;
  EXPECT_TRUE(rows_registry_remove(handle).has_value());
  return copy;
}

inline std::vector<std::string> column_names(const sdk::SdkRows& rows) { return *rows.columns; }

// The integers of a result's first column.
inline std::vector<std::int64_t> first_column_integers(const sdk::SdkRows& rows) {
  std::vector<std::int64_t> values;
  for (const auto& row : rows.rows) {
    if (!row.empty() && row[0].kind() == sdk::SdkValueKind::Integer) values.push_back(std::get<std::int64_t>(row[0].value));
  }
  return values;
}

inline QuorvelValueV1 integer_value(std::int64_t value) {
  QuorvelValueV1 record;
  quorvel_value_init_v1(&record);
  record.kind = QUORVEL_VALUE_INTEGER_V1;
  record.integer_value = value;
  return record;
}

// A Database opened through quorvel_open_v1 (local, manual synchronisation) in a
// directory of its own, with helpers that run the Database exports this family
// needs: connect, transaction begin, execute and query. At the end every handle it
// made is released through its exports (Transactions, then Connections, then the
// Database), and whatever a test left unreleasable (a poisoned entry) is taken out
// of its registry, so that dropping the last references closes the runtime
// connections and then the session.
class AbiDatabase {
 public:
  AbiDatabase() {
    const std::string path = dir_.path() + "/db";
    QuorvelOpenOptionsV1 options;
    quorvel_open_options_init_v1(&options);
    options.sync_policy.mode = QUORVEL_SYNC_MANUAL_V1;
    EXPECT_EQ(run([&](QuorvelErrorV1* error) {
                return quorvel_open_v1(reinterpret_cast<const std::uint8_t*>(path.data()), path.size(), 0, &options,
                                       &handle_, error);
              }),
              kOk);
  }

  ~AbiDatabase() {
    for (const std::uint64_t transaction : transactions_) {
      (void)quorvel_transaction_release_v1(transaction, nullptr);
      (void)transaction_registry().remove(transaction);
    }
    for (const std::uint64_t connection : connections_) {
      (void)quorvel_connection_close_v1(connection, nullptr);
      (void)quorvel_connection_release_v1(connection, nullptr);
      (void)connection_registry().remove(connection);
    }
    if (handle_ != 0) {
      (void)quorvel_database_close_v1(handle_, nullptr);
      (void)quorvel_database_release_v1(handle_, nullptr);
      (void)database_registry().remove(handle_);
    }
  }

  AbiDatabase(const AbiDatabase&) = delete;
  AbiDatabase& operator=(const AbiDatabase&) = delete;

  std::uint64_t handle() const { return handle_; }

  std::shared_ptr<DatabaseEntry> entry() const {
    auto entry = database_registry_lookup(handle_);
    EXPECT_TRUE(entry.has_value());
    return entry ? *entry : nullptr;
  }

  std::uint64_t explicit_connections() const {
    auto locked = lock_entry(entry());
    return locked ? (*locked)->explicit_connections : ~0ull;
  }

  // A new Connection (0 when the connect failed); options null for the defaults.
  std::uint64_t connect(const QuorvelConnectionOptionsV1* options = nullptr) {
    std::uint64_t connection = 0;
    EXPECT_EQ(run([&](QuorvelErrorV1* error) { return quorvel_database_connect_v1(handle_, options, &connection, error); }),
              kOk);
    if (connection != 0) remember_connection(connection);
    return connection;
  }

  // A Transaction on the Database's own connection; its handle goes to *out.
  CallResult begin_transaction(std::uint32_t mode, std::uint64_t* out) {
    const CallResult result =
        run([&](QuorvelErrorV1* error) { return quorvel_database_transaction_begin_v1(handle_, mode, out, error); });
    if (*out != 0) remember_transaction(*out);
    return result;
  }

  CallResult execute(std::string_view sql) {
    QuorvelExecuteResultV1 result;
    return run([&](QuorvelErrorV1* error) {
      return quorvel_database_execute_v1(handle_, sql.data(), sql.size(), nullptr, &result, sizeof result, error);
    });
  }

  // The integers of a query's first column, read on the Database's own connection.
  std::vector<std::int64_t> integers(std::string_view sql, std::uint32_t engine = QUORVEL_QUERY_SQLITE_V1) {
    std::uint64_t rows = 0;
    EXPECT_EQ(run([&](QuorvelErrorV1* error) {
                return quorvel_database_query_with_engine_v1(handle_, sql.data(), sql.size(), nullptr, engine, &rows,
                                                             error);
              }),
              kOk);
    return rows == 0 ? std::vector<std::int64_t>{} : first_column_integers(take_rows(rows));
  }

  // Handles made outside these helpers, released at the end as well.
  void remember_transaction(std::uint64_t transaction) { transactions_.push_back(transaction); }
  void remember_connection(std::uint64_t connection) { connections_.push_back(connection); }

 private:
  ::quorvel::testing::TempDir dir_;
  std::uint64_t handle_ = 0;
  std::vector<std::uint64_t> connections_;
  std::vector<std::uint64_t> transactions_;
};

// Poisons an entry's lock the way a panic inside an export does: the lock is
// dropped while an exception unwinds.
template <class Fields>
void poison_entry(const std::shared_ptr<GuardedEntry<Fields>>& entry) {
  try {
    auto locked = lock_entry(entry);
    ASSERT_TRUE(locked.has_value());
    throw std::runtime_error("panic inside the entry lock");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace quorvel::application_abi::conn_tx_test
