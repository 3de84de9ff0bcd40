// One exchange step with nothing to publish, through the public Runtime ABI and
// libquorvel.so, against a filesystem bucket under $QV_BENCH_DIR (or /tmp) whose
// head one publication of a small session set:
// - BM_EnsureCurrent: quorvel_runtime_exchange_ensure_current_v1, the step of a sync
//   operation that froze nothing (no pending maintenance: one head and one floor
//   read);
// - BM_ExecutePublished: quorvel_runtime_exchange_execute_v1 of a prefix the head
//   already names (the cells read, the prefix found published, an outcome token
//   registered and released), what a retried step after a lost acknowledgement costs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "quorvel/runtime_abi.h"

namespace {

void check(std::uint32_t code, const char* what) {
  if (code == 0) return;
  std::fprintf(stderr, "%s failed with code %u\n", what, code);
  std::exit(1);
}

const std::uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// A session with one published commit and an exchange over its bucket; the
// prepared-sync token is kept (not applied) so that it can be executed again.
struct PublishedBucket {
  PublishedBucket() {
    const char* base = std::getenv("QV_BENCH_DIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/qv-exchange-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::exit(1);
    dir = pattern;
    const std::string session_root = dir + "/session";
    const std::string bucket_root = dir + "/bucket";
    const std::string client = "bench-1";

    OpenOptionsV1 open;
    quorvel_runtime_open_options_init_v1(&open);
    open.root = bytes(session_root);
    open.root_len = session_root.size();
    open.client_id = bytes(client);
    open.client_id_len = client.size();
    open.engine_profile = 2;
    check(quorvel_runtime_session_open_v1(&open, &session, nullptr), "session open");
    for (std::string_view sql : {"CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)",
                                 "INSERT INTO t (v) VALUES ('one')"}) {
      RuntimeBuffer rows{};
      check(quorvel_runtime_session_execute_v1(session, bytes(sql), sql.size(), nullptr, 0, &rows, nullptr),
            "execute");
      check(quorvel_runtime_buffer_release_v1(rows.token, nullptr), "buffer release");
    }
    check(quorvel_runtime_session_prepare_sync_v1(session, QUORVEL_SYNC_LIMIT_NONE_V1, &prepared, nullptr),
          "prepare");

    ExchangeOptionsV1 options;
    quorvel_runtime_exchange_options_init_v1(&options);
    check(quorvel_runtime_exchange_open_filesystem_v1(&options, bytes(bucket_root), bucket_root.size(),
                                                      &exchange, nullptr),
          "exchange open");
    SyncOutcomeV1 outcome;
    check(quorvel_runtime_exchange_execute_v1(exchange, prepared, &outcome, sizeof outcome, nullptr),
          "first execute");
    if (outcome.kind != QUORVEL_SYNC_OUTCOME_PUBLISHED_V1) std::exit(1);
    check(quorvel_runtime_outcome_release_v1(outcome.outcome_token, nullptr), "outcome release");
  }
  ~PublishedBucket() {
    quorvel_runtime_prepared_release_v1(prepared, nullptr);
    quorvel_runtime_exchange_close_v1(exchange, nullptr);
    quorvel_runtime_exchange_release_v1(exchange, nullptr);
    quorvel_runtime_session_close_v1(session, nullptr);
    quorvel_runtime_session_release_v1(session, nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::string dir;
  std::uint64_t session = 0;
  std::uint64_t prepared = 0;
  std::uint64_t exchange = 0;
};

PublishedBucket& fixture() {
  static PublishedBucket* bucket = new PublishedBucket();
  return *bucket;
}

void BM_EnsureCurrent(benchmark::State& state) {
  const std::uint64_t exchange = fixture().exchange;
  for (auto _ : state) check(quorvel_runtime_exchange_ensure_current_v1(exchange, nullptr), "ensure current");
}
BENCHMARK(BM_EnsureCurrent);

void BM_ExecutePublished(benchmark::State& state) {
  PublishedBucket& bucket = fixture();
  SyncOutcomeV1 outcome;
  for (auto _ : state) {
    check(quorvel_runtime_exchange_execute_v1(bucket.exchange, bucket.prepared, &outcome, sizeof outcome, nullptr),
          "execute");
    check(quorvel_runtime_outcome_release_v1(outcome.outcome_token, nullptr), "outcome release");
  }
}
BENCHMARK(BM_ExecutePublished);

}  // namespace
