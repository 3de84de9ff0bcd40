// Collection raced against real publications: writer sessions publish through the
// exchange exports (prepare, execute, apply; a lost race resolved by the conflict
// rebase and published again), each through an exchange of its own over one
// filesystem bucket, while a collector collects through the collect export of yet
// another exchange with keep_last 1 to 3, all at once on threads of this process.
// The publication path is the real one: its retries after a lost swap or a head
// reopened under it (the complete upload), its retained-history cache and its
// extension. Afterwards the bucket holds a sound history (every retained revision
// with all its objects, opened with the key), and every row each writer committed is
// in the head exactly once.
//
// Short by default; QV_LONG_TESTS=1 runs more writers and rounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rebase_application_support.h"
#include "rebase_test_support.h"
#include "support/remote_collection_publisher.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace quorvel::rebase::test {
namespace {

// The runtime's retry kinds, those automatic sync backs off from and tries again:
// storage_unavailable, unavailable, sync_deferred.
constexpr std::uint32_t kStorageUnavailableCode = 4;
constexpr std::uint32_t kUnavailableCode = 7;
constexpr std::uint32_t kSyncDeferredCode = 14;
// How long one publication, resolution or resync may keep being deferred or lost.
constexpr auto kPatience = std::chrono::seconds(120);

bool long_run() {
  const char* value = std::getenv("QV_LONG_TESTS");
  return value != nullptr && std::string(value) == "1";
}

// A WAL session sealing under `key`, with its own client ID.
std::uint64_t open_sealed_writer(const std::string& root, const std::string& client,
                                 const quorvel::testing::FixtureKey& key) {
  session::test::OpenOptions options(root, session::test::kWalProfile);
  options.client_text = client;
  options.record.client_id = reinterpret_cast<const std::uint8_t*>(options.client_text.data());
  options.record.client_id_len = options.client_text.size();
  options.record.flags |= QUORVEL_OPEN_ENCRYPTION_KEY_V1;
  std::memcpy(options.record.encryption_key, key.data(), key.size());
  std::uint64_t handle = 0;
  EXPECT_THAT(call_export([&](ErrorV1* error) { return quorvel_runtime_session_open_v1(&options.record, &handle, error); }),
              Succeeds());
  return handle;
}

// Every answer of a retry kind: a head in its cleaning tenure, cells that did not
// settle, a rebase target collected while it was read, a bucket briefly
// unavailable. Anything else fails the test.
bool retryable(const CallOutcome& call) {
  return call.returned != 0 &&
         (call.code == kStorageUnavailableCode || call.code == kUnavailableCode || call.code == kSyncDeferredCode);
}

// One writer: a session and an exchange of its own.
class RacingWriter {
 public:
  RacingWriter(int id, const std::string& root, const std::string& bucket, const quorvel::testing::FixtureKey& key)
      : id_(id) {
    session_ = open_sealed_writer(root, "racer-" + std::to_string(id), key);
    const auto opened = exchange_abi::test::open_filesystem(bucket);
    EXPECT_THAT(opened.call, Succeeds());
    exchange_ = opened.handle;
  }
  ~RacingWriter() {
    if (exchange_ != 0) exchange_abi::test::close_and_release(exchange_);
    if (session_ != 0) {
      EXPECT_THAT(session::test::close_session(session_), Succeeds());
      EXPECT_THAT(session::test::release_session(session_), Succeeds());
    }
  }
  RacingWriter(const RacingWriter&) = delete;
  RacingWriter& operator=(const RacingWriter&) = delete;

  std::uint64_t session() const { return session_; }

  // Commits one row and publishes everything pending; false (with a failure
  // recorded) when a call failed for another reason than a deferral.
  bool commit_and_publish(int seq) {
    execute_ok(session_, "INSERT INTO t (w, s) VALUES (" + std::to_string(id_) + ", " + std::to_string(seq) + ")");
    return publish();
  }

  // Moves onto the head (nothing pending).
  bool follow() {
    for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < deadline;) {
      const TokenOutcome prepared = prepare_resync_export(session_, exchange_);
      if (retryable(prepared.call)) {
        pause();
        continue;
      }
      EXPECT_THAT(prepared.call, Succeeds());
      if (prepared.call.returned != 0) return false;
      const ApplyOutcome applied = apply_rebase_export(session_, prepared.token);
      release_rebase(prepared.token);
      EXPECT_THAT(applied.call, Succeeds());
      return applied.call.returned == 0;
    }
    ADD_FAILURE() << "writer " << id_ << " never followed the head";
    return false;
  }

 private:
  bool publish() {
    for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < deadline;) {
      const auto prepared = session::test::prepare_sync(session_);
      EXPECT_THAT(prepared.call, Succeeds());
      if (prepared.call.returned != 0) return false;
      const auto executed = exchange_abi::test::execute(exchange_, prepared.token);
      session::test::release_buffer(executed.outcome.conflict_reason);
      if (retryable(executed.call)) {
        session::test::release_prepared(prepared.token);
        pause();
        continue;
      }
      EXPECT_THAT(executed.call, Succeeds());
      if (executed.call.returned != 0) {
        session::test::release_prepared(prepared.token);
        return false;
      }
      const std::uint64_t outcome = executed.outcome.outcome_token;
      bool done = false;
      bool failed = false;
      if (executed.outcome.kind == QUORVEL_SYNC_OUTCOME_PUBLISHED_V1) {
        const auto applied = session::test::apply_sync(session_, outcome);
        EXPECT_THAT(applied.call, Succeeds());
        failed = applied.call.returned != 0;
        done = true;
      } else {
        failed = !resolve(prepared.token, outcome);
      }
      session::test::release_outcome(outcome);
      session::test::release_prepared(prepared.token);
      if (failed) return false;
      if (done) return true;
    }
    ADD_FAILURE() << "writer " << id_ << " never published";
    return false;
  }

  // The conflict rebase of a lost publication, retried while deferred.
  bool resolve(std::uint64_t prepared, std::uint64_t outcome) {
    for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < deadline;) {
      const TokenOutcome rebase = prepare_rebase_export(session_, exchange_, prepared, outcome);
      if (retryable(rebase.call)) {
        pause();
        continue;
      }
      EXPECT_THAT(rebase.call, Succeeds()) << "writer " << id_;
      if (rebase.call.returned != 0) return false;
      const ApplyOutcome applied = apply_rebase_export(session_, rebase.token);
      release_rebase(rebase.token);
      EXPECT_THAT(applied.call, Succeeds());
      EXPECT_THAT(applied.details.quarantined, ::testing::IsEmpty());
      return applied.call.returned == 0;
    }
    ADD_FAILURE() << "writer " << id_ << " never resolved its conflict";
    return false;
  }

  void pause() { std::this_thread::sleep_for(std::chrono::microseconds(200 + random_() % 2000)); }

  int id_;
  std::uint64_t session_ = 0;
  std::uint64_t exchange_ = 0;
  std::mt19937 random_{static_cast<unsigned>(id_ + 1)};
};

TEST(CollectionRaceTest, CollectionBesideRealPublicationsKeepsEveryCommittedRowOnceInASoundHistory) {
  const int writers = long_run() ? 4 : 3;
  const int rounds = long_run() ? 24 : 6;
  const quorvel::testing::FixtureKey key = quorvel::testing::fixture_key(23);
  quorvel::testing::TempDir dir;
  const std::string bucket = dir.path() + "/bucket";

  std::vector<std::unique_ptr<RacingWriter>> racers;
  for (int id = 0; id < writers; ++id) {
    racers.push_back(std::make_unique<RacingWriter>(id, dir.path() + "/writer-" + std::to_string(id), bucket, key));
  }
  // Writer 0 publishes the table; the others start from it.
  execute_ok(racers[0]->session(), "CREATE TABLE t (w INTEGER NOT NULL, s INTEGER NOT NULL, pad BLOB)");
  ASSERT_TRUE(racers[0]->commit_and_publish(0));
  for (int id = 1; id < writers; ++id) ASSERT_TRUE(racers[id]->follow());

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> collections{0};
  std::thread collector([&] {
    const auto opened = exchange_abi::test::open_filesystem(bucket);
    EXPECT_THAT(opened.call, Succeeds());
    std::mt19937 random(7);
    while (!stop.load()) {
      const auto began = std::chrono::steady_clock::now();
      const auto collected = exchange_abi::test::collect(opened.handle, 1 + random() % 3);
      EXPECT_THAT(collected.call, Succeeds());
      if (collected.call.returned == 0 && collected.report.deferred == 0) collections.fetch_add(1);
      // The head stays open at least as long as the tenure lasted, however slow the
      // build (sanitizers), so the writers keep a fair chance to publish.
      std::this_thread::sleep_for(std::chrono::steady_clock::now() - began +
                                  std::chrono::microseconds(1000 + random() % 8000));
    }
    exchange_abi::test::close_and_release(opened.handle);
  });
  std::vector<std::thread> threads;
  for (int id = 0; id < writers; ++id) {
    threads.emplace_back([&, id] {
      for (int seq = 1; seq <= rounds; ++seq) {
        if (!racers[id]->commit_and_publish(seq)) return;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  stop.store(true);
  collector.join();

  auto store = quorvel::testing::open_stress_bucket(bucket);
  ASSERT_TRUE(store.has_value());
  auto audit = quorvel::testing::audit_bucket(*store, key);
  ASSERT_TRUE(audit.has_value()) << base::to_string(audit.error());

  ASSERT_TRUE(racers[0]->follow());
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> rows;
  for (const auto& row : execute_ok(racers[0]->session(), "SELECT w, s, count(*) FROM t GROUP BY w, s").rows) {
    rows[{std::get<std::int64_t>(row.at(0).value), std::get<std::int64_t>(row.at(1).value)}] =
        std::get<std::int64_t>(row.at(2).value);
  }
  for (int id = 0; id < writers; ++id) {
    for (int seq = 1; seq <= rounds; ++seq) {
      const std::pair<std::int64_t, std::int64_t> row(id, seq);
      EXPECT_EQ(rows[row], 1) << "row w" << id << "-s" << seq;
    }
  }
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(writers * rounds + 1));
  RecordProperty("collections", static_cast<int>(collections.load()));
  RecordProperty("retained_revisions", static_cast<int>(audit->retained_revisions));
}

}  // namespace
}  // namespace quorvel::rebase::test
