// Helpers of the Connection and Transaction export tests: an export call's error
// record read back as exact texts, a Database registered in the Application ABI's
// registries over a real local session, explicit Connections and Database-bound
// Transactions made the way the Database exports make them (the frame's gate and
// registration helpers around the SDK operation), and rows read back from the
// rows registry.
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
#include "application_abi/transaction_exports_owner.h"
#include "application_abi/validators.h"
#include "quorvel/application_abi_v1.h"
#include "sdk/connection_ops.h"
#include "sdk/database_ops.h"
#include "sdk/open_database.h"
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

// A registered Database over a local session (manual synchronisation) in a
// directory of its own, with helpers that make Connections and Database-bound
// Transactions and run statements on the Database's own connection. On
// destruction every handle it made is removed from its registry; dropping the last
// references closes the runtime connections and then the session.
class AbiDatabase {
 public:
  explicit AbiDatabase(sdk::ConnectionOptions connection = {}) {
    sdk::OpenOptions options;
    options.local_budget_bytes = 64ull << 20;
    options.minimum_local_budget_bytes = 1ull << 20;
    options.local_compaction_bytes = 8ull << 20;
    options.sync_policy = sdk::SdkSyncPolicy{sdk::SyncMode::Manual, 30, 200, 1000, 250, 30000};
    options.connection = connection;
    auto opened = sdk::open_database(dir_.path() + "/db", nullptr, std::move(options));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
    if (!opened) return;
    auto inserted = database_registry_insert(*opened, nullptr);
    EXPECT_TRUE(inserted.has_value());
    if (inserted) handle_ = *inserted;
  }

  ~AbiDatabase() {
    for (const std::uint64_t transaction : transactions_) (void)transaction_registry().remove(transaction);
    for (const std::uint64_t connection : connections_) (void)connection_registry().remove(connection);
    if (handle_ != 0) (void)database_registry().remove(handle_);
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

  // A new Connection as the connect export makes it: the database gate, the SDK
  // connect, the explicit-connection count raised, the entry registered.
  std::uint64_t connect(const sdk::ConnectionOptions& options = {}) {
    auto locked = gate_database(handle_);
    EXPECT_TRUE(locked.has_value()) << (locked ? "" : locked.error().message);
    if (!locked) return 0;
    auto connection = sdk::database_connect(*(*locked)->database, options);
    EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().message);
    if (!connection) return 0;
    EXPECT_TRUE(raise_counter((*locked)->explicit_connections, kDatabaseConnectionOverflow).has_value());
    const std::shared_ptr<DatabaseEntry> entry = locked->entry();
    (void)std::move(*locked).unlock();
    auto inserted = connection_registry_insert(std::move(*connection), entry);
    EXPECT_TRUE(inserted.has_value());
    if (!inserted) return 0;
    remember_connection(*inserted);
    return *inserted;
  }

  // A Transaction on the Database's own connection as its begin export makes it.
  sdk::SdkResult<std::uint64_t> begin_transaction(std::uint32_t mode) {
    QV_ASSIGN_OR_RETURN(const sdk::TransactionMode sdk_mode, check_transaction_mode(mode));
    QV_ASSIGN_OR_RETURN(auto locked, gate_database(handle_));
    QV_TRY(sdk::database_begin_transaction(*locked->database, sdk_mode));
    QV_ASSIGN_OR_RETURN(const std::uint64_t transaction, register_begun_transaction(locked));
    remember_transaction(transaction);
    return transaction;
  }

  // A statement on the Database's own connection, through the database gate.
  sdk::SdkResult<sdk::ExecuteOutcome> execute(std::string_view sql) {
    QV_ASSIGN_OR_RETURN(auto locked, gate_database(handle_));
    return sdk::database_execute(*locked->database, sql, sdk::SdkBindings::positional());
  }

  // The integers of a query's first column, read on the Database's own connection.
  sdk::SdkResult<std::vector<std::int64_t>> integers(std::string_view sql) {
    QV_ASSIGN_OR_RETURN(auto locked, gate_database(handle_));
    QV_ASSIGN_OR_RETURN(const sdk::SdkRows rows, sdk::database_query(*locked->database, sql,
                                                                     sdk::SdkBindings::positional(),
                                                                     sdk::QueryEngine::Sqlite));
    return first_column_integers(rows);
  }

  // Handles the test made itself (through the begin exports), removed at the end.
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
