// The requests a query sends to its readers; see analytical_reader_pool.h. Each is
// one session call: it enters the session call guard the reader is anchored to,
// queues one job on the reader's owner, waits for the reply and leaves the guard.
#include <mutex>
#include <string>
#include <utility>

#include "analytics/readers/analytical_reader_pool.h"
#include "analytics/readers/reader_no_throw.h"

namespace quorvel::analytics {
namespace {

using base::ErrorKind;

std::unexpected<base::RuntimeError> cursor_closed() {
  return base::fail(ErrorKind::StorageUnavailable, "analytical cursor is closed");
}

}  // namespace

AnalyticalCursor::AnalyticalCursor(AnalyticalCursor&& other) noexcept
    : reader_(std::move(other.reader_)), identity_(other.identity_), open_(std::exchange(other.open_, false)) {}

AnalyticalCursor& AnalyticalCursor::operator=(AnalyticalCursor&& other) noexcept {
  if (this == &other) return *this;
  analytical_cursor_close_quietly(*this);
  reader_ = std::move(other.reader_);
  identity_ = other.identity_;
  open_ = std::exchange(other.open_, false);
  return *this;
}

AnalyticalCursor::~AnalyticalCursor() { analytical_cursor_close_quietly(*this); }

base::Result<AnalyticalReader> analytical_reader_at(const AnalyticalReaderPool& pool, std::uint64_t index) noexcept {
  return detail::without_exceptions([&]() -> base::Result<AnalyticalReader> {
    if (index >= pool.reader_count_) {
      return base::fail(ErrorKind::ContractViolation, "analytical reader is outside the snapshot");
    }
    std::lock_guard lock(pool.mutex_);
    if (index >= pool.readers_.size()) {
      return base::fail(ErrorKind::StorageUnavailable, "analytical read snapshot is closed");
    }
    return pool.readers_[static_cast<std::size_t>(index)].owner;
  });
}

base::Result<values::SqlRows> request_analytical_rows(const AnalyticalReaderPool& pool, std::uint64_t index,
                                                      std::string_view sql,
                                                      const values::SqlBindings& bindings) noexcept {
  return detail::without_exceptions([&]() -> base::Result<values::SqlRows> {
    QV_ASSIGN_OR_RETURN(AnalyticalReader reader, analytical_reader_at(pool, index));
    return owner::connection_owner_call(*reader, [&](owner::ConnectionState& state) {
      return owner::analytical_reader_execute(state, sql, bindings);
    });
  });
}

base::Result<AnalyticalCursor> request_analytical_cursor(const AnalyticalReaderPool& pool, std::uint64_t index,
                                                         std::string_view sql,
                                                         const values::SqlBindings& bindings) noexcept {
  return detail::without_exceptions([&]() -> base::Result<AnalyticalCursor> {
    QV_ASSIGN_OR_RETURN(AnalyticalReader reader, analytical_reader_at(pool, index));
    QV_ASSIGN_OR_RETURN(const std::uint64_t identity,
                        owner::connection_owner_call(*reader, [&](owner::ConnectionState& state) {
                          // The cursor keeps its own copy of the bindings.
                          return owner::open_analytical_cursor(state, sql, bindings);
                        }));
    return AnalyticalCursor(std::move(reader), identity);
  });
}

base::Result<AnalyticalBatch> next_analytical_batch(AnalyticalCursor& cursor, std::uint64_t batch_size) noexcept {
  return detail::without_exceptions([&]() -> base::Result<AnalyticalBatch> {
    if (!cursor.open_) return cursor_closed();
    if (batch_size == 0 || batch_size > kAnalyticalBatchRowLimit) {
      // A failed batch closes its cursor; the reader is told too, so the cursor
      // does not stay in its table, where it would refuse the reader's executes and
      // count against its open cursors until the clean-up.
      analytical_cursor_close_quietly(cursor);
      return base::fail(ErrorKind::ContractViolation, "analytical batch size must be between 1 and 65536");
    }
    const std::uint64_t identity = cursor.identity_;
    base::Result<AnalyticalBatch> batch =
        owner::connection_owner_call(*cursor.reader_, [identity, batch_size](owner::ConnectionState& state) {
          return owner::analytical_cursor_next_batch(state, identity, batch_size);
        });
    // The reader dropped a failed or exhausted cursor from its table.
    if (!batch || batch->exhausted) cursor.open_ = false;
    return batch;
  });
}

base::Result<AnalyticalColumns> next_analytical_columns(AnalyticalCursor& cursor, std::uint64_t batch_size,
                                                        sqlite::ColumnBatch buffer) noexcept {
  return detail::without_exceptions([&]() -> base::Result<AnalyticalColumns> {
    if (!cursor.open_) return cursor_closed();
    if (batch_size == 0 || batch_size > kAnalyticalBatchRowLimit) {
      analytical_cursor_close_quietly(cursor);
      return base::fail(ErrorKind::ContractViolation, "analytical batch size must be between 1 and 65536");
    }
    const std::uint64_t identity = cursor.identity_;
    base::Result<AnalyticalColumns> batch = owner::connection_owner_call(
        *cursor.reader_, [identity, batch_size, buffer = std::move(buffer)](owner::ConnectionState& state) mutable {
          return owner::analytical_cursor_next_columns(state, identity, batch_size, std::move(buffer));
        });
    if (!batch || batch->exhausted) cursor.open_ = false;
    return batch;
  });
}

base::Result<> analytical_cursor_close(AnalyticalCursor& cursor) noexcept {
  return detail::without_exceptions([&]() -> base::Result<> {
    if (!cursor.open_) return {};
    cursor.open_ = false;
    // A reader whose owner was closed has finalized its cursors with its connection.
    if (!cursor.reader_ || !cursor.reader_->has_thread()) return {};
    const std::uint64_t identity = cursor.identity_;
    return owner::connection_owner_call(*cursor.reader_, [identity](owner::ConnectionState& state) {
      return owner::analytical_cursor_finalize(state, identity);
    });
  });
}

void analytical_cursor_close_quietly(AnalyticalCursor& cursor) noexcept { (void)analytical_cursor_close(cursor); }

}  // namespace quorvel::analytics
