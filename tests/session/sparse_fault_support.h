// Helpers of the sparse-session reliability tests:
// - ChosenPieceDamageBucket, a bucket wrapper that serves damaged bytes for one
//   piece ("pieces/<digest>") chosen among those the readers ask for;
// - an exchange registered over a wrapper around the filesystem bucket that a
//   PublishingWriter publishes into, so that a sparse session opened through the
//   ordinary open exports reads the writer's history through the faults;
// - SparseSession: the records of one sparse open (a directory or a host local
//   store of its own, optional key, optional prefetch options), open and close;
// - the prefetch status export with names for the values the tests read.
//
// Threads: the wrapper's state sits under its mutex; prefetch workers call it from
// their own threads.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "exchange_abi/exchange_handles.h"
#include "host_local_adapter_fixture.h"
#include "runtime_abi/option_records.h"
#include "sparse_session_support.h"
#include "storage/filesystem_bucket_storage.h"
#include "support/remote_bucket_wrappers.h"
#include "support/remote_piece_faults.h"

namespace quorvel::session::test {

// The long kill and fault rounds run only when QV_LONG_TESTS is 1.
inline bool long_tests() {
  const char* value = std::getenv("QV_LONG_TESTS");
  return value != nullptr && std::string(value) == "1";
}

inline constexpr std::uint32_t kUnavailableCode = 7;
inline constexpr std::uint32_t kKeyRequiredCode = 9;
inline constexpr std::uint32_t kWrongKeyOrCorruptCode = 10;
inline constexpr std::string_view kAmbiguousInstallation =
    "ambiguous local prefetch installation requires close and reopen";

// Serves damaged bytes for one piece chosen as the bucket sees them: the `nth`
// distinct piece key got (from 1). Every later get of that key is damaged too.
class ChosenPieceDamageBucket final : public testing::ForwardingBucket {
 public:
  enum class Damage {
    OtherPiece,  // the bytes of another piece: well formed, but not the digest's page
    Empty,       // no bytes at all
  };
  ChosenPieceDamageBucket(std::shared_ptr<storage::BucketStorageAdapter> target, std::uint64_t nth, Damage damage)
      : ForwardingBucket(std::move(target)), nth_(nth), damage_(damage) {}

  // The digest of the damaged piece, once chosen.
  std::optional<std::string> damaged_digest() const {
    std::lock_guard lock(mutex_);
    if (!damaged_key_) return std::nullopt;
    return damaged_key_->substr(kPiecePrefix.size());
  }

  base::Result<base::Bytes> get(const values::BucketKey& key) override {
    const std::string text(key.text());
    if (!text.starts_with(kPiecePrefix)) return ForwardingBucket::get(key);
    base::Result<base::Bytes> bytes = ForwardingBucket::get(key);
    if (!bytes) return bytes;
    std::lock_guard lock(mutex_);
    if (!damaged_key_ && seen_.insert(text).second) {
      if (!first_piece_) first_piece_ = *bytes;
      if (seen_.size() == nth_) damaged_key_ = text;
    }
    if (damaged_key_ != text) return bytes;
    return damage_ == Damage::OtherPiece ? *first_piece_ : base::Bytes{};
  }

 private:
  static constexpr std::string_view kPiecePrefix = "pieces/";

  const std::uint64_t nth_;
  const Damage damage_;
  mutable std::mutex mutex_;
  std::set<std::string> seen_;               // guarded by mutex_
  std::optional<base::Bytes> first_piece_;   // guarded by mutex_
  std::optional<std::string> damaged_key_;   // guarded by mutex_
};

// An exchange over `wrapper` (which forwards to the filesystem bucket at `root`),
// registered as the open export registers one; close and release it through the
// exports.
inline std::uint64_t open_wrapped_exchange(const std::string& root,
                                           std::shared_ptr<storage::BucketStorageAdapter> wrapper) {
  const ExchangeOptionsV1 record = exchange_abi::test::default_options();
  auto options = runtime_abi::validate_exchange_options_record(&record);
  EXPECT_TRUE(options.has_value());
  auto handle = exchange_abi::register_open_exchange(
      runtime_abi::BucketNamespace::filesystem(root + "/faulty"), std::move(wrapper), *options);
  EXPECT_TRUE(handle.has_value()) << (handle ? "" : handle.error().message);
  return handle ? *handle : 0;
}

inline std::shared_ptr<storage::BucketStorageAdapter> filesystem_bucket(const std::string& root) {
  auto store = storage::filesystem_bucket_open(root);
  EXPECT_TRUE(store.has_value());
  return std::shared_ptr<storage::BucketStorageAdapter>(std::move(*store));
}

// Prefetch options that fetch only what readers wait for: no statement and no
// background prefetch.
inline PrefetchOptionsV1 demand_only_prefetch() {
  PrefetchOptionsV1 record = prefetch_options();
  record.flags = QUORVEL_PREFETCH_ADAPTIVE_STARTING_LIMIT_V1;
  record.background_target = 0;
  record.statement_trace_value = 0;
  record.statement_trace_bound = 0;
  record.second_statement_trace_bound = 0;
  return record;
}

// The records of one sparse session over a directory of its own, or over a host
// local store when `host` is set (then the store's entries can be read after close).
struct SparseSession {
  explicit SparseSession(std::uint32_t profile, bool host = false) : options(dir.path(), profile) {
    attachment = attachment_options(profile);
    sparse = sparse_options();
    prefetch = prefetch_options();
    if (host) store = test_local_store_new();
  }
  ~SparseSession() {
    if (session != 0) {
      EXPECT_THAT(close_and_release(), Succeeds());
    }
    if (store != nullptr) test_local_store_free(store);
  }
  SparseSession(const SparseSession&) = delete;
  SparseSession& operator=(const SparseSession&) = delete;

  void set_key(std::uint8_t fill) {
    options.record.flags |= 1;
    std::memset(options.record.encryption_key, fill, sizeof options.record.encryption_key);
  }

  CallOutcome open(std::uint64_t exchange, bool with_prefetch) {
    if (store == nullptr) {
      return call_sparse_open({with_prefetch ? SparseForm::prefetch : SparseForm::plain, &options.record,
                               &attachment, &sparse, &prefetch, nullptr, exchange, &session});
    }
    LocalAdapterV1 adapter;
    test_local_store_adapter(store, &adapter);
    if (commit != nullptr) adapter.commit = commit;
    return call_sparse_open({with_prefetch ? SparseForm::host_prefetch : SparseForm::host, &options.record,
                             &attachment, &sparse, &prefetch, &adapter, exchange, &session});
  }
  CallOutcome close_and_release() {
    CallOutcome closed = close_session(session);
    if (closed.returned != 0) return closed;
    CallOutcome released = release_session(session);
    if (released.returned == 0) session = 0;
    return released;
  }

  // Whether the host store holds the piece with this digest (only while no session
  // uses the store).
  bool store_holds_piece(const std::string& digest) const {
    const std::string name = "branch/pieces/" + digest;
    for (std::uint64_t i = 0; i < store->count; ++i) {
      const TestLocalEntry& entry = store->entries[i];
      if (std::string_view(reinterpret_cast<const char*>(entry.name), entry.name_len) == name) return true;
    }
    return false;
  }

  quorvel::testing::TempDir dir;
  OpenOptions options;
  AttachmentOptionsV1 attachment{};
  SparseOptionsV1 sparse{};
  PrefetchOptionsV1 prefetch{};
  TestLocalStore* store = nullptr;
  // With a host store: the commit callback in place of the store's own.
  decltype(LocalAdapterV1::commit) commit = nullptr;
  std::uint64_t session = 0;
};

// The statement's outcome; rows are released.
inline CallOutcome run_statement(std::uint64_t session, std::string_view sql) {
  RuntimeBuffer rows{};
  CallOutcome outcome = call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_execute_v1(session, text_bytes(sql), sql.size(), nullptr, 0, &rows, error);
  });
  release_buffer(rows);
  return outcome;
}

// The 22 values of the prefetch status, by position.
enum PrefetchValue : std::size_t {
  kConcurrencyLimit = 0,
  kActiveRequests = 1,
  kDemandAdmitted = 6,
  kDemandJoined = 7,
  kMemoryHits = 8,
  kSpeculativeAdmitted = 9,
  kBackgroundAdmitted = 10,
  kReadFailures = 14,
  kInstalledPages = 15,
  kInstallationsStarted = 17,
  kInstallationFailures = 18,
  kConcurrencyLowerings = 21,
};
inline constexpr std::uint32_t kBackgroundFetching = 2;

inline PrefetchStatusV1 prefetch_status(std::uint64_t session) {
  PrefetchStatusV1 status;
  quorvel_runtime_prefetch_status_init_v1(&status);
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_prefetch_status_v1(session, &status, sizeof status, error);
              }),
              Succeeds());
  return status;
}

// A summary of the writer's table (rows of insert_page_rows from one call): the row
// count, the bytes, the rows whose text starts with their own key, and the rows
// whose filler is intact.
inline constexpr std::string_view kContentDigestSql =
    "SELECT count(*) || ':' || sum(length(v)) || ':' || sum(CAST(substr(v, 1, length(v) - 60000) AS INTEGER) = k) "
    "|| ':' || sum(substr(v, -60000) = hex(zeroblob(30000))) FROM t";

inline std::string query_text(std::uint64_t session, std::string_view sql) {
  const values::SqlRows rows = execute_ok(session, sql);
  if (rows.rows.size() != 1 || rows.rows[0].size() != 1) return "<no single value>";
  const auto* text = std::get_if<std::string>(&rows.rows[0][0].value);
  return text ? *text : "<not text>";
}

}  // namespace quorvel::session::test
