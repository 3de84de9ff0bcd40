// The ordered encoding window; see publication_encoding_window.h.
#include "exchange/publication_encoding_window.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

namespace quorvel::exchange {

PieceEncodingWindow::PieceEncodingWindow(std::size_t count, PieceEncoding encoding, Encode encode)
    : count_(count),
      threads_(std::clamp<std::size_t>(encoding.threads, 1, std::max<std::size_t>(count, 1))),
      window_(threads_ * kWindowPerThread),
      encode_(std::move(encode)),
      group_(std::move(encoding.spawner)) {}

PieceEncodingWindow::~PieceEncodingWindow() { stop(); }

void PieceEncodingWindow::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  space_.notify_all();
  group_.join_all();
}

void PieceEncodingWindow::start() {
  started_ = true;
  if (threads_ <= 1) {
    inline_ = true;
    return;
  }
  for (std::size_t n = 0; n < threads_; ++n) {
    // A thread the system refuses, or has no memory for, leaves the work to the
    // encoders there are.
    try {
      auto started = group_.start("quorvel_runtime-piece-encode-" + std::to_string(n), [this] { work(); });
      if (!started) break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  // Without any encoder the drawing thread does the work; with some, they share it.
  if (group_.size() == 0) inline_ = true;
}

void PieceEncodingWindow::work() {
  // Whatever throws here (the encoding, or keeping its result) ends this encoder
  // and is rethrown on the drawing thread, which would otherwise wait for a result
  // no encoder will deliver.
  try {
    for (;;) {
      std::size_t position = 0;
      {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] {
          return stopping_ || claimed_ >= count_ || claimed_ < handed_ + window_;
        });
        if (stopping_ || claimed_ >= count_) return;
        position = claimed_++;
      }
      base::Result<transfer::UploadObject> result = encode_(position);
      bool failed = false;
      {
        std::lock_guard lock(mutex_);
        failed = !result.has_value();
        results_.emplace(position, std::move(result));
        // Nothing after a failure will be handed out.
        if (failed) stopping_ = true;
      }
      ready_.notify_one();
      if (failed) space_.notify_all();
    }
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      if (!panic_) panic_ = std::current_exception();
      stopping_ = true;
    }
    space_.notify_all();
    ready_.notify_one();
  }
}

base::Result<std::optional<transfer::UploadObject>> PieceEncodingWindow::next() {
  if (taken_ >= count_) return std::optional<transfer::UploadObject>();
  if (!started_) start();
  const std::size_t position = taken_++;
  if (inline_) {
    QV_ASSIGN_OR_RETURN(transfer::UploadObject object, encode_(position));
    return std::optional<transfer::UploadObject>(std::move(object));
  }

  std::optional<base::Result<transfer::UploadObject>> result;
  {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return panic_ != nullptr || results_.contains(position); });
    if (auto found = results_.find(position); found != results_.end()) {
      result.emplace(std::move(found->second));
      results_.erase(found);
    }
    handed_ = taken_;
  }
  space_.notify_one();
  if (!result) {
    // An encoder panicked before this position was ready: join the others, then
    // rethrow on the drawing thread.
    stop();
    std::exception_ptr panic;
    {
      std::lock_guard lock(mutex_);
      panic = panic_;
    }
    std::rethrow_exception(panic);
  }
  if (!*result) {
    taken_ = count_;
    return base::fail(std::move(*result).error());
  }
  return std::optional<transfer::UploadObject>(std::move(**result));
}

}  // namespace quorvel::exchange
