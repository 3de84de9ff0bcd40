// Shared pieces of the Application ABI benchmark; see application_abi_support.h.
#include "application_abi_support.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include "storage/filesystem_bucket_storage.h"
#include "values/domain.h"
#include "values/piece_codec.h"

#ifndef QV_BENCH_DUCKDB_LIBRARY
// A build can pass its own path as a compile definition; this fallback only keeps duckdb_library()
// compiling when it does not.
#define QV_BENCH_DUCKDB_LIBRARY ""
#endif

namespace quorvel::bench {

namespace {

// Makes an owned copy, so the text outlives the release of the buffer. A zero length returns early
// and data is not read.
std::string text_of(const QuorvelBuffer& buffer) {
  return buffer.length == 0 ? std::string() : std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

// Borrows the string's storage: the pointer holds only while the string is alive and unchanged, so
// callers keep the text in a named variable or parameter across the ABI call.
const std::uint8_t* bytes_of(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

}  // namespace

// Any nonzero result throws, and the error record is not looked at when the result is 0. `what`
// becomes the start of the message, which is why execute() and query() pass the SQL itself.
void check(std::uint32_t result, QuorvelErrorV1& error, std::string_view what) {
  if (result == 0) return;
  // Both texts must be copied before the release below, because the exception carries them after
  // the record's buffers are gone.
  const std::string message = text_of(error.code) + ": " + text_of(error.message);
  quorvel_error_release_v1(&error);
  throw BenchError(std::string(what) + " failed: " + message);
}

// ---- Remote and Database ----------------------------------------------------

AppRemote::AppRemote(const std::filesystem::path& bucket) {
  const std::string path = bucket.string();
  QuorvelErrorV1 error;
  // If this throws, the constructor has not finished and the destructor does not run, so no close
  // is tried on a handle that was never opened.
  check(quorvel_remote_from_directory_v1(path.c_str(), path.size(), nullptr, &handle_, &error), error, "remote");
}

AppRemote::AppRemote(const BucketAdapterV1& adapter) {
  QuorvelErrorV1 error;
  check(quorvel_remote_from_storage_v1(&adapter, nullptr, &handle_, &error), error, "remote from storage");
}

// Close comes first, and the || means release is tried only after close returned 0. A failure in
// either gives back the error record and is otherwise dropped, since throwing from a destructor
// would end the process.
AppRemote::~AppRemote() {
  QuorvelErrorV1 error;
  if (quorvel_remote_close_v1(handle_, &error) != 0 || quorvel_remote_release_v1(handle_, &error) != 0)
    quorvel_error_release_v1(&error);
}

AppDatabase::AppDatabase(const std::filesystem::path& dir, std::uint64_t remote, std::uint64_t budget_bytes,
                         const std::string& duckdb_library) {
  const std::string path = dir.string();
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.sync_policy.mode = QUORVEL_SYNC_MANUAL_V1;
  options.local_budget_bytes = budget_bytes;
  // The options borrow the library path, so `duckdb_library` has to stay alive until
  // quorvel_open_v1 returns; the reference parameter ensures that. Without a path the engine flag
  // stays unset.
  if (!duckdb_library.empty()) {
    options.flags |= QUORVEL_OPEN_ANALYTICAL_ENGINE_V1;
    options.analytical_engine = bytes_of(duckdb_library);
    options.analytical_engine_length = duckdb_library.size();
  }
  QuorvelErrorV1 error;
  check(quorvel_open_v1(bytes_of(path), path.size(), remote, &options, &handle_, &error), error, "open");
}

// Follows the same close-then-release order as ~AppRemote and likewise swallows errors.
AppDatabase::~AppDatabase() {
  QuorvelErrorV1 error;
  if (quorvel_database_close_v1(handle_, &error) != 0 || quorvel_database_release_v1(handle_, &error) != 0)
    quorvel_error_release_v1(&error);
}

void AppDatabase::execute(std::string_view sql) {
  QuorvelExecuteResultV1 result;
  QuorvelErrorV1 error;
  check(quorvel_database_execute_v1(handle_, sql.data(), sql.size(), nullptr, &result, sizeof result, &error), error,
        sql);
}

// The returned handle has to end in read_all_values(), which releases it, or in a direct
// quorvel_rows_release_v1 as in query_integer().
std::uint64_t AppDatabase::query(std::string_view sql, std::uint32_t engine) {
  std::uint64_t rows = 0;
  QuorvelErrorV1 error;
  check(quorvel_database_query_with_engine_v1(handle_, sql.data(), sql.size(), nullptr, engine, &rows, &error), error,
        sql);
  return rows;
}

std::int64_t AppDatabase::query_integer(std::string_view sql) {
  const std::uint64_t rows = query(sql);
  QuorvelValueV1 value;
  QuorvelErrorV1 error;
  check(quorvel_rows_value_v1(rows, 0, 0, &value, sizeof value, &error), error, "value");
  check(quorvel_rows_release_v1(rows, &error), error, "rows release");
  // The integer sits in the value record itself, so it can still be read after the rows are
  // released.
  return value.integer_value;
}

AppSync AppDatabase::sync() {
  QuorvelSyncResultV1 result;
  QuorvelErrorV1 error;
  check(quorvel_database_sync_v1(handle_, &result, sizeof result, &error), error, "sync");
  AppSync sync{result.outcome, {}};
  // The revision is copied into the array of 32 bytes before the result is released, so the
  // returned AppSync owns everything it holds.
  std::memcpy(sync.revision.data(), result.revision, 32);
  quorvel_sync_result_release_v1(&result);
  return sync;
}

QuorvelDatabaseStatusV1 AppDatabase::status() {
  QuorvelDatabaseStatusV1 status;
  QuorvelErrorV1 error;
  check(quorvel_database_status_v1(handle_, &status, sizeof status, &error), error, "status");
  return status;
}

// Takes over the handle: after a normal return the caller must not release it again. A row holding
// the integer 7 and the text 'abc' adds 7 + 3 = 10. The sum is unsigned, so negative integers and
// overflow wrap modulo 2^64 and the total is useful only as a checksum.
std::uint64_t read_all_values(std::uint64_t rows) {
  QuorvelErrorV1 error;
  std::uint64_t count = 0;
  check(quorvel_rows_row_count_v1(rows, &count, &error), error, "row count");
  std::uint64_t columns = 0;
  check(quorvel_rows_column_name_count_v1(rows, &columns, &error), error, "column count");
  std::uint64_t sum = 0;
  QuorvelValueV1 value;
  for (std::uint64_t row = 0; row < count; ++row) {
    for (std::uint64_t column = 0; column < columns; ++column) {
      check(quorvel_rows_value_v1(rows, row, column, &value, sizeof value, &error), error, "value");
      sum += value.kind == QUORVEL_VALUE_INTEGER_V1 ? static_cast<std::uint64_t>(value.integer_value) : value.length;
    }
  }
  check(quorvel_rows_release_v1(rows, &error), error, "rows release");
  return sum;
}

// ---- The counting host bucket ----------------------------------------------

namespace {

// Callbacks return 0 for success. Only host_failure() can return kHostMissing, so a malformed key,
// reported by fail_text(), is not mistaken for an absent object.
constexpr std::uint32_t kHostMissing = 2;
constexpr std::uint32_t kHostFailure = 1;

// The message of the last failure on this thread, kept for the runtime to copy.
std::uint32_t host_failure(HostErrorV1* error, const base::RuntimeError& failure) {
  // The error record only points at this text, so it must outlive the return. One string per
  // thread keeps concurrent callbacks from overwriting each other; the next failure reported here
  // on the same thread replaces it.
  thread_local std::string message;
  message = failure.message;
  error->message = bytes_of(message);
  error->message_len = message.size();
  return failure.kind == base::ErrorKind::Missing ? kHostMissing : kHostFailure;
}

std::uint32_t fail_text(HostErrorV1* error, const std::string& text) {
  thread_local std::string message;
  message = text;
  error->message = bytes_of(message);
  error->message_len = message.size();
  return kHostFailure;
}

// The callers pass bytes from a local result that dies when the callback returns, so the receiver
// has to be done with them, or have copied them, before emit returns.
std::uint32_t emit_bytes(HostEmitV1 emit, void* context, const base::Bytes& bytes) {
  return emit(context, bytes.data(), bytes.size());
}

// Keeps "nothing expected" apart from "empty content expected": has = 0 gives nullopt, while has =
// 1 with len = 0 gives an empty view. The view borrows the caller's bytes.
std::optional<base::ByteView> expected_of(std::uint8_t has, const std::uint8_t* bytes, std::uint64_t len) {
  if (has == 0) return std::nullopt;
  return base::ByteView(bytes, len);
}

}  // namespace

CountingBucket::CountingBucket(const std::filesystem::path& bucket) {
  auto opened = storage::filesystem_bucket_open(bucket.string());
  if (!opened) throw BenchError("bucket open: " + opened.error().message);
  // The header only forward-declares the adapter type; the shared_ptr picks up its deleter here,
  // where the type is complete.
  store_ = std::shared_ptr<storage::BucketStorageAdapter>(std::move(*opened));
}

CountingBucket::~CountingBucket() { (void)store_->close(); }

BucketAdapterV1 CountingBucket::record() {
  BucketAdapterV1 r{};
  r.struct_size = 104;
  r.abi_version = 1;
  // Each callback gets this pointer back and turns it into the object through self(), so the
  // record is tied to this object's address.
  r.user_data = this;
  r.get = &get_cb;
  r.put = &put_cb;
  r.exists = &exists_cb;
  r.list = &list_cb;
  r.delete_object = &delete_cb;
  r.head_get = &head_get_cb;
  r.head_swap = &head_swap_cb;
  r.floor_get = &floor_get_cb;
  r.floor_swap = &floor_swap_cb;
  r.cell_pair = nullptr;
  r.counters = &counters_cb;
  return r;
}

std::uint32_t CountingBucket::get_cb(void* user_data, const std::uint8_t* key, std::uint64_t len, HostEmitV1 emit,
                                     void* context, HostErrorV1* error) {
  CountingBucket& bucket = self(user_data);
  auto parsed = values::parse_bucket_key(std::string(reinterpret_cast<const char*>(key), len));
  if (!parsed) return fail_text(error, "bad bucket key");
  // Counted after the key parses but before the store is read: a malformed key is not counted,
  // while a get of a missing object is. Piece gets are a subset, so one get under pieces/ and one
  // elsewhere give gets 2 and piece gets 1.
  bucket.gets_.fetch_add(1);
  if (parsed->str().starts_with("pieces/")) bucket.piece_gets_.fetch_add(1);
  {
    // The lock covers only the append. Holding it through the sleep and read below would make
    // concurrent gets queue behind one another and distort the simulated latency.
    std::lock_guard<std::mutex> lock(bucket.keys_mutex_);
    bucket.gotten_keys_.push_back(parsed->str());
  }
  // Sleeps on the calling thread, so gets issued in parallel overlap their delays and sequential
  // ones add them up.
  if (const std::int64_t delay = bucket.get_delay_us_.load(); delay > 0)
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
  auto bytes = bucket.store_->get(*parsed);
  if (!bytes) return host_failure(error, bytes.error());
  emit_bytes(emit, context, *bytes);
  return 0;
}

// Swaps the log for an empty one under the lock, so a concurrent get lands in either this batch or
// the next, not both. The get counters are not reset.
std::vector<std::string> CountingBucket::take_gotten_keys() {
  std::lock_guard<std::mutex> lock(keys_mutex_);
  return std::exchange(gotten_keys_, {});
}

std::vector<std::uint8_t> CountingBucket::read_object(const std::string& key) const {
  auto parsed = values::parse_bucket_key(key);
  if (!parsed) throw BenchError("bad bucket key " + key);
  auto bytes = store_->get(*parsed);
  if (!bytes) throw BenchError("get " + key + ": " + bytes.error().message);
  // `*bytes` is an lvalue, so the explicit move is what avoids copying the whole object.
  return std::move(*bytes);
}

std::uint32_t CountingBucket::put_cb(void* user_data, const std::uint8_t* key, std::uint64_t key_len,
                                     const std::uint8_t* bytes, std::uint64_t len, HostErrorV1* error) {
  auto parsed = values::parse_bucket_key(std::string(reinterpret_cast<const char*>(key), key_len));
  if (!parsed) return fail_text(error, "bad bucket key");
  auto put = self(user_data).store_->put(*parsed, base::ByteView(bytes, len));
  return put ? 0 : host_failure(error, put.error());
}

// Absence is an answer here, not an error: the flag is set to 0 and the callback still returns 0.
std::uint32_t CountingBucket::exists_cb(void* user_data, const std::uint8_t* key, std::uint64_t len,
                                        std::uint32_t* exists, HostErrorV1* error) {
  auto parsed = values::parse_bucket_key(std::string(reinterpret_cast<const char*>(key), len));
  if (!parsed) return fail_text(error, "bad bucket key");
  auto found = self(user_data).store_->exists(*parsed);
  if (!found) return host_failure(error, found.error());
  *exists = *found ? 1 : 0;
  return 0;
}

std::uint32_t CountingBucket::list_cb(void* user_data, const std::uint8_t* prefix, std::uint64_t len, HostEmitV1 emit,
                                      void* context, HostErrorV1* error) {
  auto parsed = values::parse_bucket_key_prefix(std::string_view(reinterpret_cast<const char*>(prefix), len));
  if (!parsed) return fail_text(error, "bad bucket key prefix");
  auto keys = self(user_data).store_->list(*parsed);
  if (!keys) return host_failure(error, keys.error());
  for (const values::BucketKey& key : *keys) {
    // A nonzero result from emit means the receiver wants no more keys; the listing stops early
    // and still counts as a success.
    if (emit(context, bytes_of(key.str()), key.str().size()) != 0) break;
  }
  return 0;
}

std::uint32_t CountingBucket::delete_cb(void* user_data, const std::uint8_t* key, std::uint64_t len,
                                        HostErrorV1* error) {
  auto parsed = values::parse_bucket_key(std::string(reinterpret_cast<const char*>(key), len));
  if (!parsed) return fail_text(error, "bad bucket key");
  auto deleted = self(user_data).store_->delete_object(*parsed);
  return deleted ? 0 : host_failure(error, deleted.error());
}

std::uint32_t CountingBucket::head_get_cb(void* user_data, HostEmitV1 emit, void* context, HostErrorV1* error) {
  auto bytes = self(user_data).store_->head_get();
  if (!bytes) return host_failure(error, bytes.error());
  emit_bytes(emit, context, *bytes);
  return 0;
}

std::uint32_t CountingBucket::floor_get_cb(void* user_data, HostEmitV1 emit, void* context, HostErrorV1* error) {
  auto bytes = self(user_data).store_->floor_get();
  if (!bytes) return host_failure(error, bytes.error());
  emit_bytes(emit, context, *bytes);
  return 0;
}

// Losing the swap is a normal outcome: the callback returns 0 with *swapped = 0. A nonzero return
// is kept for a store that could not carry out the operation.
std::uint32_t CountingBucket::head_swap_cb(void* user_data, std::uint8_t has_expected, const std::uint8_t* expected,
                                           std::uint64_t expected_len, const std::uint8_t* bytes, std::uint64_t len,
                                           std::uint32_t* swapped, HostErrorV1* error) {
  auto result = self(user_data).store_->head_swap(expected_of(has_expected, expected, expected_len),
                                                  base::ByteView(bytes, len));
  if (!result) return host_failure(error, result.error());
  *swapped = *result ? 1 : 0;
  return 0;
}

std::uint32_t CountingBucket::floor_swap_cb(void* user_data, std::uint8_t has_expected, const std::uint8_t* expected,
                                            std::uint64_t expected_len, const std::uint8_t* bytes, std::uint64_t len,
                                            std::uint32_t* swapped, HostErrorV1* error) {
  auto result = self(user_data).store_->floor_swap(expected_of(has_expected, expected, expected_len),
                                                   base::ByteView(bytes, len));
  if (!result) return host_failure(error, result.error());
  *swapped = *result ? 1 : 0;
  return 0;
}

void CountingBucket::counters_cb(void* user_data, BucketCounterSnapshotV1* snapshot) {
  // Only slot 0 is written, with the total object gets; piece gets are available through
  // piece_gets() alone.
  snapshot->counters[0] = self(user_data).gets_.load();
}

// ---- The publication limit and the sizes -------------------------------------

double page_limit_seconds(const std::vector<std::string>& pages) {
  constexpr std::size_t kThreads = 16;
  // The clock starts before the threads are created, so their start-up and joining are part of the
  // measured time.
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  std::atomic<std::size_t> output{0};
  for (std::size_t t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads run; the rest is
    // captured by reference and stays valid because every thread is joined before the function
    // returns.
    threads.emplace_back([&, t] {
      std::size_t bytes = 0;
      // Strides split the pages without a shared queue. With 40 pages, thread 0 takes 0, 16 and 32
      // and thread 8 takes 8 and 24; with fewer than 16 pages, some threads do nothing.
      for (std::size_t i = t; i < pages.size(); i += kThreads) {
        const base::ByteView page(bytes_of(pages[i]), pages[i].size());
        const values::Digest digest = values::digest_of_bytes(page);
        bytes += digest.str().size();
        // A page that fails to encode adds only its digest length and does not stop the run.
        auto encoded = values::encode_plain_piece(page);
        if (encoded) bytes += encoded->size();
      }
      // Each thread adds its total once at the end, which keeps contention on the atomic out of
      // the page loop.
      output += bytes;
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Reading the total keeps the work observable, and an empty page list ends here as an error
  // instead of a meaningless time.
  if (output.load() == 0) throw BenchError("the limit encoded nothing");
  return seconds_since(start);
}

// Only whole pages are returned, because a short read at the end fails the stream and ends the
// loop. A file of 150,000 bytes gives 2 pages and drops the last 18,928 bytes. A file that cannot
// be opened gives an empty list, which page_limit_seconds() rejects.
std::vector<std::string> file_pages(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> pages;
  std::string page(65536, '\0');
  while (in.read(page.data(), static_cast<std::streamsize>(page.size()))) pages.push_back(page);
  return pages;
}

std::uint64_t scaled_count(const char* name, std::uint64_t fallback) {
  // A count from the environment is used as given, with a floor of 1: "500" gives 500, while "0"
  // and "abc" both give 1. Only the fallback goes through scaled().
  if (const char* text = std::getenv(name)) return std::max<std::uint64_t>(1, std::strtoull(text, nullptr, 10));
  return scaled(fallback, 1);
}

std::string duckdb_library() {
  // A variable that is set but empty counts as unset, so the build's path applies.
  if (const char* path = std::getenv("QUORVEL_DUCKDB_LIBRARY"); path != nullptr && *path != '\0') return path;
  return QV_BENCH_DUCKDB_LIBRARY;
}

}  // namespace quorvel::bench
