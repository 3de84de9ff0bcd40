// Shared pieces of the local-road benchmarks; see local_road_support.h.
//
// "TRB1" positional bindings, big-endian:
//   "TRB1" | "S" | u32 count | values
//   value: "I" i64 | "T" u64 length, UTF-8 | "B" u64 length, bytes | "N"
// "TRR2" rows, big-endian:
//   "TRR2" | u32 columns | columns x (u32 length, name) | u32 rows
//   | rows x (u32 values, values); values tagged as above, plus "F" f64 and
//   "O" one byte.
#include "local_road_support.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorvel::bench {

namespace {

// Reads a big-endian number: bytes 0, 0, 1, 2 give 258. The casts come before the shifts because a
// byte would otherwise promote to signed int, where a high byte of 128 or more shifted by 24 does
// not fit. The caller must have checked that four bytes are left.
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Folds in eight bytes, most significant first. It also serves for doubles, whose raw bits are
// returned as an integer; the bounds check is the caller's, as in get_u32.
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | p[i];
  return value;
}

// Takes the error record's message (releasing its buffer) and throws it.
[[noreturn]] void throw_abi_error(const char* what, uint32_t code, ErrorV1& error) {
  // The message is copied before its buffer is released, since the exception text is built from it
  // afterwards. A null data pointer gives length 0, so no bytes are read through it.
  std::string message(reinterpret_cast<const char*>(error.message.data),
                      error.message.data ? error.message.length : 0);
  quorvel_runtime_buffer_release_v1(error.message.token, nullptr);
  throw BenchError(std::string(what) + " failed with code " + std::to_string(code) + ": " +
                   message);
}

// Callers often write the runtime call itself as the `code` argument. That works because `error`
// is a reference: the call has filled the record by the time this body runs.
void check_abi(const char* what, uint32_t code, ErrorV1& error) {
  if (code != 0) throw_abi_error(what, code, error);
}

// SQLITE_ROW and SQLITE_DONE are successes of sqlite3_step, so they pass as SQLITE_OK does.
// Without a connection there is no stored message, and the text comes from the code alone.
void check_sqlite(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw BenchError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
}

}  // namespace

// ---- Sizing, clock and files ------------------------------------------------

std::uint64_t scaled(std::uint64_t full, std::uint64_t minimum) {
  double scale = 1.0;
  if (const char* text = std::getenv("QV_BENCH_SCALE")) {
    scale = std::strtod(text, nullptr);
    // Written as a negated test so that NaN is caught along with zero, negative numbers and text
    // that does not parse; all of them fall back to full size.
    if (!(scale > 0)) scale = 1.0;
  }
  // The product is rounded, then raised to the minimum. With scale 0.25, scaled(1024, 16) gives
  // 256; with 0.01 it gives 10.24, rounded to 10 and raised to 16.
  const auto value = static_cast<std::uint64_t>(std::llround(static_cast<double>(full) * scale));
  return std::max(value, minimum);
}

std::filesystem::path bench_root() {
  const char* base = std::getenv("QV_BENCH_DIR");
  return (base && *base) ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
}

// The process id keeps directories of concurrently running benchmarks apart, while the name
// separates those within one process. Two live objects with the same name in one process would
// share a path, and the second would erase the first's files.
ScratchDir::ScratchDir(std::string_view name)
    : path_(bench_root() /
            ("qv_local_road_" + std::to_string(::getpid()) + "_" + std::string(name))) {
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload keeps a filesystem failure from throwing out of the destructor, which
  // would end the program.
  std::filesystem::remove_all(path_, ignored);
}

std::uint64_t tree_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return std::filesystem::file_size(path, ec);
  // A path that does not exist counts as 0 bytes, so callers can add up side files such as a WAL
  // without testing for them first.
  if (!std::filesystem::is_directory(path, ec)) return 0;
  std::uint64_t total = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // A separate error code from the one steering the loop: a file whose size cannot be read is
    // left out of the total, but the walk goes on. An error in `ec` ends the walk with the sum so
    // far.
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      const auto size = it->file_size(size_ec);
      if (!size_ec) total += size;
    }
  }
  return total;
}

// Fills whole 8-byte words first, then spends one engine draw on each leftover byte. Size 11 takes
// one word and three single draws, so the size affects which values later calls get from the same
// engine.
void Payload::fill(std::string& out, std::size_t size) {
  out.resize(size);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const std::uint64_t word = engine_();
    std::memcpy(out.data() + i, &word, 8);
  }
  for (; i < size; ++i) out[i] = static_cast<char>(engine_());
}

// Nearest-rank percentile, sorting the samples in place on first use. With four samples, p = 50
// gives rank 2 and so index 1, the second smallest. p = 0 gives rank 0, raised to 1, so the
// smallest sample is returned; no samples give 0.
double Latencies::percentile(double p) {
  if (samples_.empty()) return 0;
  if (!sorted_) {
    std::sort(samples_.begin(), samples_.end());
    sorted_ = true;
  }
  const double rank = std::ceil(p / 100.0 * static_cast<double>(samples_.size()));
  const auto index = static_cast<std::size_t>(std::max(rank, 1.0)) - 1;
  return samples_[std::min(index, samples_.size() - 1)];
}

// ---- "TRB1" and "TRR2" ------------------------------------------------------

void Trb1::clear() {
  // Lays down the nine-byte header: the magic in bytes 0 to 3, 'S' in byte 4 and a zero count in
  // bytes 5 to 8. integer() and bytes() rewrite the count at offset 5, so this layout and their
  // index must change together.
  buffer_.assign({'T', 'R', 'B', '1', 'S', 0, 0, 0, 0});
  count_ = 0;
}

void Trb1::put_u64(std::uint64_t value) {
  for (int i = 0; i < 8; ++i) buffer_.push_back(static_cast<std::uint8_t>(value >> (56 - 8 * i)));
}

Trb1& Trb1::integer(std::int64_t value) {
  buffer_.push_back('I');
  put_u64(static_cast<std::uint64_t>(value));
  ++count_;
  // The count in the header is brought up to date after each value, so the buffer is a complete
  // record at every point and needs no finishing call. A count of 258 is stored as 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) buffer_[5 + i] = static_cast<std::uint8_t>(count_ >> (24 - 8 * i));
  return *this;
}

Trb1& Trb1::bytes(char tag, std::string_view value) {
  buffer_.push_back(static_cast<std::uint8_t>(tag));
  put_u64(value.size());
  buffer_.insert(buffer_.end(), value.begin(), value.end());
  ++count_;
  for (int i = 0; i < 4; ++i) buffer_[5 + i] = static_cast<std::uint8_t>(count_ >> (24 - 8 * i));
  return *this;
}

// Walks the rows once without keeping them, returning the row count and a checksum. Integers and
// doubles add their 64 bits, text and blobs add only their length, and NULL adds nothing; sums
// wrap modulo 2^64. PlainStatement::run() uses the same scheme, so a query returning the single
// integer 1048576 gives that checksum on both sides. A change here must be made there too.
Trr2Summary read_trr2(const std::uint8_t* data, std::uint64_t length) {
  Trr2Summary summary;
  // A statement may produce no row buffer at all; that counts as zero rows and not as a malformed
  // record.
  if (data == nullptr || length == 0) return summary;
  const std::uint8_t* p = data;
  const std::uint8_t* end = data + length;
  // Compares against the bytes left instead of forming p + n, because a pointer beyond the end of
  // the buffer is undefined even if it is never read.
  auto need = [&](std::uint64_t n) {
    if (static_cast<std::uint64_t>(end - p) < n) throw BenchError("truncated TRR2 rows");
  };
  need(8);
  if (std::memcmp(p, "TRR2", 4) != 0) throw BenchError("rows without the TRR2 magic");
  const std::uint32_t columns = get_u32(p + 4);
  p += 8;
  for (std::uint32_t c = 0; c < columns; ++c) {
    need(4);
    const std::uint32_t n = get_u32(p);
    need(4 + static_cast<std::uint64_t>(n));
    p += 4 + n;
  }
  need(4);
  summary.rows = get_u32(p);
  p += 4;
  for (std::uint64_t r = 0; r < summary.rows; ++r) {
    need(4);
    const std::uint32_t values = get_u32(p);
    p += 4;
    for (std::uint32_t v = 0; v < values; ++v) {
      need(1);
      const std::uint8_t tag = *p++;
      switch (tag) {
        case 'I':
        case 'F':
          need(8);
          summary.checksum += get_u64(p);
          p += 8;
          break;
        case 'T':
        case 'B': {
          need(8);
          const std::uint64_t n = get_u64(p);
          need(8 + n);
          summary.checksum += n;
          p += 8 + n;
          break;
        }
        case 'O':
          need(1);
          summary.checksum += *p++;
          break;
        case 'N':
          break;
        default:
          throw BenchError("unknown TRR2 value tag");
      }
    }
  }
  return summary;
}

// ---- quorvel -----------------------------------------------------------------

QuorvelDb::QuorvelDb(const std::filesystem::path& root, std::uint64_t local_budget_bytes)
    : root_(root) {
  std::filesystem::create_directories(root_);
  // A named string, because the options keep only a raw pointer into it; it has to live until the
  // open call has returned.
  const std::string root_text = root_.string();
  static constexpr std::string_view kClient = "bench-client";
  OpenOptionsV1 options;
  // The initializer must run before the fields are assigned, or it would overwrite them.
  quorvel_runtime_open_options_init_v1(&options);  // WAL profile
  options.root = reinterpret_cast<const std::uint8_t*>(root_text.data());
  options.root_len = root_text.size();
  options.client_id = reinterpret_cast<const std::uint8_t*>(kClient.data());
  options.client_id_len = kClient.size();
  options.local_budget_bytes = local_budget_bytes;
  ErrorV1 error;
  quorvel_runtime_error_init_v1(&error);
  const char* validation = std::getenv("QV_BENCH_WAL_VALIDATION");
  if (validation != nullptr && std::string_view(validation) == "off") {
    // The configured open with WAL frame validation off and the default
    // checkpoint policy: shows what the validation of the plain open costs.
    AttachmentOptionsV1 attachment;
    quorvel_runtime_attachment_options_init_v1(&attachment);
    attachment.wal_validation = QUORVEL_WAL_VALIDATION_OFF_V1;
    check_abi("quorvel session open",
              quorvel_runtime_session_open_configured_v1(&options, &attachment, &session_, &error),
              error);
    return;
  }
  check_abi("quorvel session open", quorvel_runtime_session_open_v1(&options, &session_, &error),
            error);
}

QuorvelDb::~QuorvelDb() {
  try {
    close();
  } catch (const BenchError&) {
    // Nothing more to do in a destructor; the scratch directory goes anyway.
  }
}

void QuorvelDb::close() {
  if (session_ == 0) return;
  const std::uint64_t session = session_;
  // Cleared before the calls that can throw, so a later close(), including the destructor's,
  // returns at once and does not use the same handle again.
  session_ = 0;
  ErrorV1 error;
  quorvel_runtime_error_init_v1(&error);
  check_abi("quorvel session close", quorvel_runtime_session_close_v1(session, &error), error);
  check_abi("quorvel session release", quorvel_runtime_session_release_v1(session, &error), error);
}

// Takes over the buffer behind `rows` and releases it on both paths, so callers must not touch it
// afterwards. The summary holds plain numbers and stays valid.
Trr2Summary QuorvelDb::take_rows(RuntimeBuffer& rows) {
  Trr2Summary summary;
  try {
    summary = read_trr2(rows.data, rows.length);
  } catch (...) {
    // No error record is passed here: a failed release must not replace the parsing exception that
    // is being rethrown.
    quorvel_runtime_buffer_release_v1(rows.token, nullptr);
    throw;
  }
  ErrorV1 error;
  quorvel_runtime_error_init_v1(&error);
  check_abi("buffer release", quorvel_runtime_buffer_release_v1(rows.token, &error), error);
  return summary;
}

Trr2Summary QuorvelDb::execute(std::string_view sql, const Trb1* bindings) {
  RuntimeBuffer rows{0, nullptr, 0};
  ErrorV1 error;
  quorvel_runtime_error_init_v1(&error);
  const uint32_t code = quorvel_runtime_session_execute_v1(
      session_, reinterpret_cast<const std::uint8_t*>(sql.data()), sql.size(),
      bindings ? bindings->data() : nullptr, bindings ? bindings->size() : 0, &rows, &error);
  // Checked before take_rows(), so the rows are parsed only after the call has succeeded.
  check_abi("quorvel execute", code, error);
  return take_rows(rows);
}

// Each call in the vector holds raw pointers to its SQL and bindings, all of which must still be
// alive and unmoved here. One checksum covers the rows handed back for the whole batch.
Trr2Summary QuorvelDb::transact(const std::vector<StatementCallV1>& calls) {
  RuntimeBuffer rows{0, nullptr, 0};
  ErrorV1 error;
  quorvel_runtime_error_init_v1(&error);
  const uint32_t code =
      quorvel_runtime_session_transact_v1(session_, calls.data(), calls.size(), 2, &rows, &error);
  check_abi("quorvel transact", code, error);
  return take_rows(rows);
}

BranchStatusV1 QuorvelDb::branch_status() {
  BranchStatusV1 status;
  quorvel_runtime_branch_status_init_v1(&status);
  ErrorV1 error;
  quorvel_runtime_error_init_v1(&error);
  check_abi("quorvel branch status",
            quorvel_runtime_session_branch_status_v1(session_, &status, sizeof status, &error),
            error);
  return status;
}

// Copies pointers, not bytes. Adding to or clearing `bindings` after this can move its buffer and
// leave the call dangling, so a batch needs a separate Trb1 for each call, kept unchanged until
// transact() returns.
StatementCallV1 QuorvelDb::call(std::string_view sql, const Trb1& bindings) {
  StatementCallV1 call;
  quorvel_runtime_statement_call_init_v1(&call);
  call.sql = reinterpret_cast<const std::uint8_t*>(sql.data());
  call.sql_len = sql.size();
  call.bindings = bindings.data();
  call.bindings_len = bindings.size();
  return call;
}

// ---- plain SQLite ------------------------------------------------------------

PlainStatement::PlainStatement(sqlite3* db, std::string_view sql) : db_(db) {
  // The persistent flag tells SQLite that the statement will be kept and reused many times. If
  // preparing fails, SQLite leaves the statement null, so the throw leaves nothing to finalize.
  check_sqlite(db_, sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                       SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr),
               "prepare");
}

PlainStatement::~PlainStatement() { sqlite3_finalize(stmt_); }

void PlainStatement::bind_int(int index, std::int64_t value) {
  check_sqlite(db_, sqlite3_bind_int64(stmt_, index, value), "bind");
}

// SQLITE_STATIC means SQLite does not copy the text: the caller's bytes must stay put until run()
// has stepped the statement and cleared its bindings. The same holds for bind_blob(), where it
// spares a copy of each large blob.
void PlainStatement::bind_text(int index, std::string_view value) {
  check_sqlite(db_,
               sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC,
                                   SQLITE_UTF8),
               "bind");
}

void PlainStatement::bind_blob(int index, std::string_view value) {
  check_sqlite(db_, sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_STATIC),
               "bind");
}

// Steps to the end, sums the rows as read_trr2() does, and leaves the statement ready for new
// bindings. The caller must bind every parameter again before the next run, as cleared ones read
// as NULL.
Trr2Summary PlainStatement::run() {
  Trr2Summary summary;
  int rc;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    ++summary.rows;
    const int columns = sqlite3_column_count(stmt_);
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(stmt_, c)) {
        case SQLITE_INTEGER:
          summary.checksum += static_cast<std::uint64_t>(sqlite3_column_int64(stmt_, c));
          break;
        case SQLITE_FLOAT: {
          const double real = sqlite3_column_double(stmt_, c);
          std::uint64_t bits;
          // Copies the bits of the double without converting its value, matching what get_u64()
          // reads from an 'F' value.
          std::memcpy(&bits, &real, 8);
          summary.checksum += bits;
          break;
        }
        case SQLITE_TEXT:
          // Fetching the text first makes sqlite3_column_bytes report the length of its UTF-8
          // form.
          sqlite3_column_text(stmt_, c);
          summary.checksum += static_cast<std::uint64_t>(sqlite3_column_bytes(stmt_, c));
          break;
        case SQLITE_BLOB:
          sqlite3_column_blob(stmt_, c);
          summary.checksum += static_cast<std::uint64_t>(sqlite3_column_bytes(stmt_, c));
          break;
        default:
          break;
      }
    }
  }
  // Reset and clearing come before the result is checked, so a failed step also leaves the
  // statement reusable and holding no pointers to the caller's data.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  check_sqlite(db_, rc, "step");
  return summary;
}

PlainDb::PlainDb(const std::filesystem::path& file) : file_(file) {
  const int rc = sqlite3_open_v2(file_.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails. Its message is copied first,
    // since closing the connection would free it.
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw BenchError("sqlite open: " + message);
  }
  // The page size has to come before WAL mode, which fixes it. On a database that already has
  // content this line does not change the page size.
  exec("PRAGMA page_size=65536");
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=FULL");
}

PlainDb::~PlainDb() { close(); }

void PlainDb::close() {
  if (db_ == nullptr) return;
  // With statements still unfinalized, this call succeeds but SQLite puts off the real close until
  // the last one is finalized. Destroy each PlainStatement first if the close is to be timed.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void PlainDb::exec(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message belongs to SQLite's allocator, so it is copied into a string and then freed
    // before the throw.
    const std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw BenchError(std::string("sqlite exec ") + sql + ": " + text);
  }
}

std::uint64_t PlainDb::bytes_on_disk() const {
  return tree_bytes(file_) + tree_bytes(file_.string() + "-wal") +
         tree_bytes(file_.string() + "-shm");
}

std::string machine_description() {
  std::ostringstream out;
  out << std::thread::hardware_concurrency() << " cores";
  struct stat info;
  if (::stat(bench_root().c_str(), &info) == 0) {
    // Name the block device the bench directory lives on, as /proc knows it.
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    // The mount table names devices as major:minor, so the directory's device number is put in
    // that form; device 8, 2 becomes "8:2".
    const std::string wanted =
        std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
    while (std::getline(mounts, line)) {
      std::istringstream fields(line);
      std::string id, parent, device, root, mount_point;
      fields >> id >> parent >> device >> root >> mount_point;
      if (device != wanted) continue;
      // The number of optional fields before the separator varies, so the type and source are
      // found by searching for it, not by counting. A line "29 1 8:2 / /data rw shared:1 - ext4
      // /dev/sda2 rw" yields "disk /dev/sda2 (ext4) at /data".
      const auto dash = line.find(" - ");
      if (dash != std::string::npos) {
        std::istringstream rest(line.substr(dash + 3));
        std::string type, source;
        rest >> type >> source;
        out << ", disk " << source << " (" << type << ") at " << mount_point;
      }
      break;
    }
  }
  return out.str();
}

BusyThreads::BusyThreads() {
  // hardware_concurrency() may return 0 when the count is unknown; at least one thread is started
  // even then.
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  try {
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        // Volatile makes every increment a real memory access, so the loop cannot be reduced to a
        // bare test of the flag.
        volatile std::uint64_t spins = 0;
        while (!stop_.load(std::memory_order_relaxed)) spins = spins + 1;
      });
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // ends the program, so the threads already started are stopped and joined here first.
    stop();
    throw;
  }
}

void BusyThreads::stop() {
  // Relaxed order is enough because the flag guards no other data, and join() does the
  // synchronizing. Joined threads are no longer joinable, so a repeated call does nothing more.
  stop_.store(true, std::memory_order_relaxed);
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace quorvel::bench
