// AnalyticalReaderPool is the set of analytical readers one analytical query reads
// through: connection owners of the session ("quorvel_runtime-connection-owner")
// whose read-only SQLite connections were each pinned, while every other call of the
// session waited, inside a read transaction on the session's database. So all rows
// of one query, whichever reader returns them, come from one snapshot. Readers are
// addressed by index, 0 to the reader count - 1.
//
// Opening takes readers that an earlier query of the session left idle (the
// session's reader pool, at most 64) before it spawns new owners, and registers new
// readers in the session's connection registry as analytical readers, so that
// session close closes them. Shutting the pool down (explicitly, or when the last
// reference goes) cleans every reader up and gives the clean ones back to the
// session's idle list; a reader that cannot be cleaned is closed.
//
// AnalyticalCursor is one open read cursor on one reader, owned by the one caller
// that reads it; dropping it while open closes it quietly.
//
// Threads: every function may be called from any thread but an owner thread of the
// session, concurrently, including threads the library did not start (DuckDB's
// worker threads): each request is one job on the reader's owner, counted as an
// active call of the session while it runs. Requests to one reader run one at a
// time in arrival order; different readers work in parallel. Every function is
// noexcept: a failure, even an unexpected exception, comes back as an error.
//
// Lock order: the exclusive hold of the session call guard (open only), then one at a time and
// briefly: the connection registry, the remote-reader template, the idle list, the
// pool's reader list, an owner's queue lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "owner/analytical_reader.h"
#include "owner/connection_owner.h"
#include "owner/session_call_guard.h"
#include "session/session_runtime.h"
#include "values/sql_codec.h"

namespace quorvel::analytics {

// The most readers one pool has.
inline constexpr std::uint64_t kAnalyticalReaderLimit = 64;

// One reader: its connection owner.
using AnalyticalReader = std::shared_ptr<owner::ConnectionOwner>;
using owner::AnalyticalBatch;
using owner::AnalyticalColumns;
using owner::kAnalyticalBatchRowLimit;

class AnalyticalReaderPool {
 public:
  AnalyticalReaderPool(std::vector<session::ConnectionRuntime> readers, std::shared_ptr<session::ReaderPool> idle,
                       std::shared_ptr<owner::SessionCallGuard> call_guard, std::uint64_t reader_count);
  AnalyticalReaderPool(const AnalyticalReaderPool&) = delete;
  AnalyticalReaderPool& operator=(const AnalyticalReaderPool&) = delete;
  // Shuts the pool down; its error has nobody to go to.
  ~AnalyticalReaderPool();

  std::uint64_t reader_count() const { return reader_count_; }

 private:
  friend base::Result<AnalyticalReader> analytical_reader_at(const AnalyticalReaderPool& pool,
                                                             std::uint64_t index) noexcept;
  friend base::Result<> analytical_reader_shutdown(AnalyticalReaderPool& pool) noexcept;

  mutable std::mutex mutex_;
  // Reader i serves index i; emptied by the shutdown. Guarded by mutex_.
  std::vector<session::ConnectionRuntime> readers_;
  const std::shared_ptr<session::ReaderPool> idle_;
  const std::shared_ptr<owner::SessionCallGuard> call_guard_;
  const std::uint64_t reader_count_;
};
using AnalyticalReaderPoolRef = std::shared_ptr<AnalyticalReaderPool>;

class AnalyticalCursor {
 public:
  AnalyticalCursor() = default;
  AnalyticalCursor(AnalyticalReader reader, std::uint64_t identity)
      : reader_(std::move(reader)), identity_(identity), open_(true) {}
  AnalyticalCursor(AnalyticalCursor&& other) noexcept;
  AnalyticalCursor& operator=(AnalyticalCursor&& other) noexcept;
  AnalyticalCursor(const AnalyticalCursor&) = delete;
  AnalyticalCursor& operator=(const AnalyticalCursor&) = delete;
  // Closes an open cursor quietly.
  ~AnalyticalCursor();

  // The cursor's key in its reader's cursor table.
  std::uint64_t identity() const { return identity_; }
  // True from creation until close, exhaustion or a failed batch.
  bool is_open() const { return open_; }
  const AnalyticalReader& reader() const { return reader_; }

 private:
  friend base::Result<AnalyticalBatch> next_analytical_batch(AnalyticalCursor& cursor,
                                                             std::uint64_t batch_size) noexcept;
  friend base::Result<AnalyticalColumns> next_analytical_columns(AnalyticalCursor& cursor, std::uint64_t batch_size,
                                                                 sqlite::ColumnBatch buffer) noexcept;
  friend base::Result<> analytical_cursor_close(AnalyticalCursor& cursor) noexcept;

  AnalyticalReader reader_;
  std::uint64_t identity_ = 0;
  bool open_ = false;
};

// Opens a pool on the session a Runtime ABI session handle names: the handle's
// lookup errors, "engine lifecycle lock is poisoned", contract_violation "session
// handle is closed", the active-local-operation error, "open engine has no session
// runtime", then open_analytical_readers. Afterwards, whatever the open gave, a
// local change that attaching new readers produced is reported to automatic sync;
// when that report fails the new pool is shut down and the report's error returned.
// The open is admitted like a connection call (a runtime lease waits for it); the
// engine lifecycle lock is held only for the checks, never while the open waits for
// the session's calls, one of which may wait in SQLite for a connection whose next
// call needs that lock.
base::Result<AnalyticalReaderPoolRef> open_analytical_readers_on_session(std::uint64_t session,
                                                                         std::uint64_t reader_count) noexcept;

// Opens a pool of `reader_count` readers on the session runtime, in this order:
// contract_violation "analytical reader count must be between 1 and 64"; the
// exclusive hold of the session call guard (every running session call has left,
// new ones wait until the readers are pinned; "quorvel session is closed"); the
// connection registry's poison and closed checks; the database owner's replay check
// (contract_violation "analytical reads require completed local replay" while a
// rebase is under way); the remote-reader template's poison check; idle readers
// taken from the session (most recently returned first); "session connection
// identity space is exhausted"; new reader owners spawned; every reader pinned (all
// pins queued before the first is awaited); the new readers registered. A failure
// after the idle readers were taken closes every reader obtained. The caller must
// not be inside a call of the same session: the open waits until every call left.
base::Result<AnalyticalReaderPoolRef> open_analytical_readers(session::SessionRuntime& runtime,
                                                              std::uint64_t reader_count) noexcept;

// The reader at `index`: contract_violation "analytical reader is outside the
// snapshot" at or above the reader count, storage_unavailable "analytical read
// snapshot is closed" after the shutdown.
base::Result<AnalyticalReader> analytical_reader_at(const AnalyticalReaderPool& pool, std::uint64_t index) noexcept;

// Runs one read-only statement on reader `index` and gives all its rows
// (owner::analytical_reader_execute).
base::Result<values::SqlRows> request_analytical_rows(const AnalyticalReaderPool& pool, std::uint64_t index,
                                                      std::string_view sql,
                                                      const values::SqlBindings& bindings) noexcept;

// Opens a cursor over a read-only statement on reader `index`
// (owner::open_analytical_cursor).
base::Result<AnalyticalCursor> request_analytical_cursor(const AnalyticalReaderPool& pool, std::uint64_t index,
                                                         std::string_view sql,
                                                         const values::SqlBindings& bindings) noexcept;

// The next batch of at most `batch_size` rows: storage_unavailable "analytical
// cursor is closed" for a cursor no longer open, contract_violation "analytical
// batch size must be between 1 and 65536", then the reader's answer. Every failure
// and an exhausted batch close the cursor.
base::Result<AnalyticalBatch> next_analytical_batch(AnalyticalCursor& cursor, std::uint64_t batch_size) noexcept;

// The next batch column by column, read into `buffer` (whose memory is reused): the
// refusals of next_analytical_batch, then the reader's answer
// (owner::analytical_cursor_next_columns, which reads the following batch ahead
// while the caller consumes this one). Every failure and an exhausted batch close
// the cursor.
base::Result<AnalyticalColumns> next_analytical_columns(AnalyticalCursor& cursor, std::uint64_t batch_size,
                                                        sqlite::ColumnBatch buffer) noexcept;

// Closes the cursor: nothing to do for a cursor no longer open or a reader whose
// owner was closed; otherwise the reader finalizes it.
base::Result<> analytical_cursor_close(AnalyticalCursor& cursor) noexcept;
void analytical_cursor_close_quietly(AnalyticalCursor& cursor) noexcept;

// Cleans every reader up and returns the clean ones to the session's idle list
// (while it is open and has room; the others are closed). After it every index
// answers "analytical read snapshot is closed". On a closed session the readers are
// closed and the session's closed error is not reported. A reader whose clean-up
// fails is closed; the first such failure is returned ("analytical reader cleanup
// failed ({clean-up error}); closing it also failed ({closing error})" when the
// close failed too), else the first closing error. The pool's requests must have
// ended: a reader given back may serve the next query at once (dropping the last
// reference to the pool, which every scan holds, guarantees this).
base::Result<> analytical_reader_shutdown(AnalyticalReaderPool& pool) noexcept;

}  // namespace quorvel::analytics
