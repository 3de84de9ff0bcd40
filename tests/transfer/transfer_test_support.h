// Test doubles for the transfer pools: a bucket wrapper that injects faults and
// latency into the real filesystem bucket store and counts what reaches it, a
// spawner that counts (and can refuse) thread starts, and a hand-driven clock.
// Thread-safe: the pools call them from their workers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "platform/threads.h"
#include "storage/filesystem_bucket_storage.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"
#include "values/domain.h"

namespace quorvel::transfer::testing {

inline values::BucketKey key(const std::string& text) {
  auto parsed = values::parse_bucket_key(text);
  if (!parsed) throw std::invalid_argument("not a bucket key: " + text);
  return std::move(*parsed);
}

inline base::Bytes bytes_of(const std::string& text) { return base::to_bytes(text); }

// Wraps a bucket adapter. Per key it can fail a get or a put with a chosen error,
// panic, or wait; every put and get can be delayed; it counts calls per key and the
// most puts in flight at once.
class FaultBucket final : public storage::BucketStorageAdapter {
 public:
  explicit FaultBucket(std::shared_ptr<storage::BucketStorageAdapter> target)
      : target_(std::move(target)) {}

  // Configuration; set before the pool runs.
  std::map<std::string, base::RuntimeError> failing_gets;
  std::map<std::string, base::RuntimeError> failing_puts;
  std::set<std::string> panicking_gets;
  std::set<std::string> panicking_puts;
  std::chrono::microseconds delay{0};
  std::function<void(const std::string&)> before_get;  // runs inside get, before the read
  std::function<void(const std::string&)> before_put;  // runs inside put, before the write
  std::function<void(const std::string&)> after_put;   // runs inside put, after the write

  base::Result<base::Bytes> get(const values::BucketKey& name) override {
    count(gets_, name.str());
    if (before_get) before_get(name.str());
    pause();
    if (panicking_gets.contains(name.str())) throw std::runtime_error("get panicked");
    if (auto found = failing_gets.find(name.str()); found != failing_gets.end())
      return base::fail(found->second);
    return target_->get(name);
  }

  base::Result<> put(const values::BucketKey& name, base::ByteView data) override {
    const int now = ++puts_in_flight_;
    int seen = max_puts_in_flight_.load();
    while (now > seen && !max_puts_in_flight_.compare_exchange_weak(seen, now)) {
    }
    struct Leave {
      FaultBucket& bucket;
      ~Leave() {
        --bucket.puts_in_flight_;
        ++bucket.puts_returned_;
      }
    } leave{*this};
    count(puts_, name.str());
    if (before_put) before_put(name.str());
    pause();
    if (panicking_puts.contains(name.str())) throw std::runtime_error("put panicked");
    auto found = failing_puts.find(name.str());
    base::Result<> written =
        found != failing_puts.end() ? base::fail(found->second) : target_->put(name, data);
    if (after_put) after_put(name.str());
    return written;
  }

  base::Result<bool> exists(const values::BucketKey& name) override { return target_->exists(name); }
  base::Result<std::vector<values::BucketKey>> list(const values::BucketKeyPrefix& prefix) override {
    return target_->list(prefix);
  }
  base::Result<> delete_object(const values::BucketKey& name) override {
    return target_->delete_object(name);
  }
  base::Result<base::Bytes> head_get() override { return target_->head_get(); }
  base::Result<bool> head_swap(std::optional<base::ByteView> expected, base::ByteView bytes) override {
    return target_->head_swap(expected, bytes);
  }
  base::Result<base::Bytes> floor_get() override { return target_->floor_get(); }
  base::Result<bool> floor_swap(std::optional<base::ByteView> expected, base::ByteView bytes) override {
    return target_->floor_swap(expected, bytes);
  }
  base::Result<std::optional<storage::BucketCellPair>> cell_pair() override {
    return target_->cell_pair();
  }
  base::Result<> close() override { return target_->close(); }
  storage::BucketCounterSnapshot counters() override { return target_->counters(); }

  int gets_of(const std::string& name) { return lookup(gets_, name); }
  int puts_of(const std::string& name) { return lookup(puts_, name); }
  int total_gets() { return total(gets_); }
  int total_puts() { return total(puts_); }
  int max_puts_in_flight() const { return max_puts_in_flight_.load(); }
  int puts_in_flight() const { return puts_in_flight_.load(); }
  std::uint64_t puts_returned() const { return puts_returned_.load(); }
  // The threads that called get.
  std::set<std::thread::id> get_threads() {
    std::lock_guard lock(mutex_);
    return get_threads_;
  }

 private:
  void count(std::map<std::string, int>& counts, const std::string& name) {
    std::lock_guard lock(mutex_);
    ++counts[name];
    if (&counts == &gets_) get_threads_.insert(std::this_thread::get_id());
  }
  int lookup(std::map<std::string, int>& counts, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto found = counts.find(name);
    return found == counts.end() ? 0 : found->second;
  }
  int total(std::map<std::string, int>& counts) {
    std::lock_guard lock(mutex_);
    int sum = 0;
    for (const auto& [name, n] : counts) sum += n;
    return sum;
  }
  void pause() const {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
  }

  std::shared_ptr<storage::BucketStorageAdapter> target_;
  std::mutex mutex_;
  std::map<std::string, int> gets_;  // guarded by mutex_
  std::map<std::string, int> puts_;  // guarded by mutex_
  std::set<std::thread::id> get_threads_;  // guarded by mutex_
  std::atomic<int> puts_in_flight_{0};
  std::atomic<int> max_puts_in_flight_{0};
  std::atomic<std::uint64_t> puts_returned_{0};
};

// A filesystem bucket in a temporary directory under a FaultBucket.
struct BucketFixture {
  quorvel::testing::TempDir dir;
  std::shared_ptr<storage::BucketStorageAdapter> store = open_store(dir.path());
  FaultBucket bucket{store};

  static std::shared_ptr<storage::BucketStorageAdapter> open_store(const std::string& root) {
    auto opened = storage::filesystem_bucket_open(root);
    if (!opened) throw std::runtime_error(base::to_string(opened.error()));
    return std::shared_ptr<storage::BucketStorageAdapter>(std::move(*opened));
  }

  void store_object(const std::string& name, const std::string& text) {
    auto stored = store->put(key(name), bytes_of(text));
    if (!stored) throw std::runtime_error(base::to_string(stored.error()));
  }
};

// Starts real named threads, counting starts and live bodies; refuses the start
// numbered `refuse_at` (1-based) with EAGAIN's text.
class CountingSpawner {
 public:
  std::optional<int> refuse_at;

  platform::ThreadSpawner spawner() {
    return [this](const std::string& name, platform::ThreadBody body) -> platform::IoResult<std::thread> {
      const int attempt = ++attempts_;
      if (refuse_at && attempt == *refuse_at) {
        return std::unexpected(platform::io_error_from_errno(11));
      }
      {
        std::lock_guard lock(mutex_);
        names_.push_back(name);
      }
      return platform::start_named_thread(name, [this, body = std::move(body)]() mutable {
        ++live_;
        {
          std::lock_guard lock(mutex_);
          seen_names_.insert(std::string(platform::current_thread_name()));
        }
        struct Leave {
          std::atomic<int>& live;
          ~Leave() { --live; }
        } leave{live_};
        body();
      });
    };
  }

  int attempts() const { return attempts_.load(); }
  int live() const { return live_.load(); }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }
  // The library names the started threads saw for themselves.
  std::set<std::string> seen_names() {
    std::lock_guard lock(mutex_);
    return seen_names_;
  }

 private:
  std::atomic<int> attempts_{0};
  std::atomic<int> live_{0};
  std::mutex mutex_;
  std::vector<std::string> names_;     // guarded by mutex_
  std::set<std::string> seen_names_;   // guarded by mutex_
};

// A clock that moves only when told to.
class ManualClock final : public platform::Clock {
 public:
  explicit ManualClock(std::uint64_t start = 1000) : now_(start) {}
  std::uint64_t monotonic_nanos() override { return now_.load(); }
  std::uint64_t unix_millis() override { return 0; }
  std::uint64_t boot_nanos() override { return now_.load(); }
  void set(std::uint64_t now) { now_.store(now); }

 private:
  std::atomic<std::uint64_t> now_;
};

inline std::string system_text(int code) { return platform::io_error_from_errno(code).message; }

}  // namespace quorvel::transfer::testing
