// Helpers of the sparse-open tests: a writer session that publishes a real SQLite
// database through an exchange opened by its export, the four sparse open exports
// called with records that the test may leave out or damage, and the exchange's
// attachment count read from its registry entry.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "exchange_abi/exchange_abi_test_support.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/registered_exchange.h"
#include "session_statement_support.h"
#include "session_sync_support.h"
#include "session_test_fixture.h"
#include "support/temp_dir.h"
#include "values/domain.h"

namespace quorvel::session::test {

inline constexpr std::uint32_t kHistoryRetiredCode = 13;

// The pages of the large published test database; QV_SPARSE_PAGES overrides the
// default. Under ThreadSanitizer, whose interest is the threads and not the size,
// the default is smaller: the 2,000 pages take most of a minute there.
inline std::uint64_t sparse_test_pages() {
  const char* text = std::getenv("QV_SPARSE_PAGES");
  if (text != nullptr) return std::strtoull(text, nullptr, 10);
#if defined(__SANITIZE_THREAD__)
  return 300;
#else
  return 2000;
#endif
}

// The exchange's current count of attached sparse sessions.
inline std::uint64_t attached_sessions(std::uint64_t exchange) {
  auto found = runtime_abi::lookup_exchange(exchange);
  EXPECT_TRUE(found.has_value());
  return found ? (*found)->attached_sessions() : ~0ull;
}

inline SparseOptionsV1 sparse_options() {
  SparseOptionsV1 record;
  quorvel_runtime_sparse_options_init_v1(&record);
  return record;
}
inline SparseOptionsV1 exact_revision_options(const values::Digest& revision) {
  SparseOptionsV1 record = sparse_options();
  record.flags = 1;
  const values::DigestRaw raw = values::digest_to_raw(revision);
  std::memcpy(record.revision, raw.data(), raw.size());
  return record;
}
inline PrefetchOptionsV1 prefetch_options() {
  PrefetchOptionsV1 record;
  quorvel_runtime_prefetch_options_init_v1(&record);
  return record;
}

// Which of the four sparse open exports a call goes to.
enum class SparseForm { plain, prefetch, host, host_prefetch };

// The records of one sparse open; a null pointer leaves the record out.
struct SparseOpenCall {
  SparseForm form = SparseForm::plain;
  const OpenOptionsV1* options = nullptr;
  const AttachmentOptionsV1* attachment = nullptr;
  const SparseOptionsV1* sparse = nullptr;
  const PrefetchOptionsV1* prefetch = nullptr;
  LocalAdapterV1* local_adapter = nullptr;
  std::uint64_t exchange = 0;
  std::uint64_t* out_session = nullptr;
};

inline CallOutcome call_sparse_open(const SparseOpenCall& c) {
  return call_export([&](ErrorV1* error) {
    switch (c.form) {
      case SparseForm::plain:
        return quorvel_runtime_session_open_sparse_v1(c.options, c.attachment, c.sparse, c.exchange, c.out_session,
                                                      error);
      case SparseForm::prefetch:
        return quorvel_runtime_session_open_sparse_prefetch_v1(c.options, c.attachment, c.sparse, c.prefetch,
                                                               c.exchange, c.out_session, error);
      case SparseForm::host:
        return quorvel_runtime_session_open_with_local_sparse_v1(c.options, c.attachment, c.sparse, c.local_adapter,
                                                                 c.exchange, c.out_session, error);
      case SparseForm::host_prefetch:
        return quorvel_runtime_session_open_with_local_sparse_prefetch_v1(
            c.options, c.attachment, c.sparse, c.prefetch, c.local_adapter, c.exchange, c.out_session, error);
    }
    return 0u;
  });
}

// A writer session on a directory of its own publishing into a filesystem bucket
// through an exchange opened by its export. Closes everything at the end (sessions
// bound to the exchange must be closed first).
class PublishingWriter {
 public:
  // With `key_fill`, the session seals its pieces under the key of 32 such bytes.
  explicit PublishingWriter(std::uint32_t profile, std::optional<std::uint8_t> key_fill = std::nullopt)
      : profile_(profile) {
    OpenOptions options(writer_dir_.path(), profile);
    if (key_fill) {
      options.record.flags |= 1;
      std::memset(options.record.encryption_key, *key_fill, sizeof options.record.encryption_key);
    }
    EXPECT_THAT(call_export([&](ErrorV1* error) {
                  return quorvel_runtime_session_open_v1(&options.record, &session_, error);
                }),
                Succeeds());
    const auto opened = exchange_abi::test::open_filesystem(bucket_root());
    EXPECT_THAT(opened.call, Succeeds());
    exchange_ = opened.handle;
  }
  ~PublishingWriter() {
    if (exchange_ != 0) exchange_abi::test::close_and_release(exchange_);
    EXPECT_THAT(close_session(session_), Succeeds());
    EXPECT_THAT(release_session(session_), Succeeds());
  }
  PublishingWriter(const PublishingWriter&) = delete;
  PublishingWriter& operator=(const PublishingWriter&) = delete;

  std::string bucket_root() const { return bucket_dir_.path() + "/bucket"; }
  std::uint64_t session() const { return session_; }
  std::uint64_t exchange() const { return exchange_; }
  std::uint32_t profile() const { return profile_; }

  // Appends `rows` rows of about 60,000 bytes each: one 65,536-byte page per row.
  void insert_page_rows(std::uint64_t rows) {
    execute_ok(session_, "CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v TEXT)");
    execute_ok(session_,
               "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(rows) +
                   ") INSERT INTO t (v) SELECT printf('%d', x) || hex(zeroblob(30000)) FROM n");
  }

  // Publishes everything local as one revision and returns it.
  values::Digest publish() {
    const auto prepared = prepare_sync(session_);
    EXPECT_THAT(prepared.call, Succeeds());
    const auto executed = exchange_abi::test::execute(exchange_, prepared.token);
    EXPECT_THAT(executed.call, Succeeds());
    EXPECT_EQ(executed.outcome.kind, QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
    EXPECT_THAT(apply_sync(session_, executed.outcome.outcome_token).call, Succeeds());
    release_outcome(executed.outcome.outcome_token);
    release_prepared(prepared.token);
    return raw_digest(executed.outcome.published_revision);
  }

  std::int64_t count() { return query_integer(session_, "SELECT count(*) FROM t"); }

 private:
  std::uint32_t profile_;
  quorvel::testing::TempDir writer_dir_;
  quorvel::testing::TempDir bucket_dir_;
  std::uint64_t session_ = 0;
  std::uint64_t exchange_ = 0;
};

}  // namespace quorvel::session::test
