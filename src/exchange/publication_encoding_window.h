// PieceEncodingWindow runs an encoding function over the positions 0 .. count-1 on a
// few encoder threads and hands the results out strictly in position order. Encoders
// claim positions in order and run at most `window` positions ahead of the one the
// drawing thread takes next, so a bounded number of results waits in memory. This is
// how a publication keeps compression and sealing off the write executor's single
// drawing thread while still yielding its pieces in list order.
//
// The window is wide (kWindowPerThread positions per encoder) so that an encoder the
// system deschedules while it holds the next position does not stall the others:
// with 16 encoders at most 128 encoded pieces (each at most a page plus its
// envelope) wait.
//
// Threads: one drawing thread calls next(); encoder threads
// "quorvel_runtime-piece-encode-<n>" start at the first next() (none for a single
// position or a single thread: the drawing thread then encodes itself, as it also
// does when no encoder could start). The destructor stops the encoders after their
// current position and joins them. An encoding function that throws ends the
// window: the drawing thread gets the exception rethrown from next().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "base/result.h"
#include "platform/threads.h"
#include "transfer/immutable_write_pool.h"
#include "transfer/worker_group.h"

namespace quorvel::exchange {

struct PieceEncoding {
  std::size_t threads = 1;  // 1: encode on the drawing thread
  platform::ThreadSpawner spawner = platform::start_named_thread;
};

// Positions each encoder may run ahead of the drawing thread.
inline constexpr std::size_t kWindowPerThread = 8;

class PieceEncodingWindow {
 public:
  using Encode = std::function<base::Result<transfer::UploadObject>(std::size_t position)>;

  PieceEncodingWindow(std::size_t count, PieceEncoding encoding, Encode encode);
  ~PieceEncodingWindow();
  PieceEncodingWindow(const PieceEncodingWindow&) = delete;
  PieceEncodingWindow& operator=(const PieceEncodingWindow&) = delete;

  // The result of the next position, nothing once every position was handed out.
  // After an error result nothing further is encoded.
  base::Result<std::optional<transfer::UploadObject>> next();

 private:
  void start();
  void work();
  void stop();

  const std::size_t count_;
  const std::size_t threads_;
  const std::size_t window_;
  const Encode encode_;
  bool started_ = false;
  bool inline_ = false;      // the drawing thread encodes
  std::size_t taken_ = 0;    // the next position next() hands out (drawing thread)

  std::mutex mutex_;
  std::condition_variable space_;  // encoders wait for a position to claim
  std::condition_variable ready_;  // the drawing thread waits for its position
  // Guarded by mutex_.
  std::size_t claimed_ = 0;  // the next position an encoder claims
  std::size_t handed_ = 0;   // mirror of taken_ for the encoders' window
  bool stopping_ = false;
  std::map<std::size_t, base::Result<transfer::UploadObject>> results_;
  std::exception_ptr panic_;

  transfer::WorkerGroup group_;  // last: joined before the state above goes
};

}  // namespace quorvel::exchange
