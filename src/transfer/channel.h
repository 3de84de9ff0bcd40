// Channel<T> is an unbounded FIFO between threads, with any number of sending and
// receiving ends. Every end is a handle: copying one adds an end, destroying one
// removes it. A receive blocks until an item arrives or every sender is gone; a send
// fails once every receiver is gone. Closing a channel is dropping its last sender.
//
// Each end may be used by one thread at a time; distinct ends, and copies of one
// end, may be used from any threads at once. The channel's mutex is a leaf lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel::transfer {

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;     // guarded by mutex
    std::size_t senders = 0;    // guarded by mutex
    std::size_t receivers = 0;  // guarded by mutex
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->ready.notify_all();
    }

    // Queues the item; false (the item dropped) when every receiver is gone.
    bool send(T item) {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return false;
      state_->items.push_back(std::move(item));
      state_->ready.notify_one();
      return true;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    void attach() {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(const Receiver& other) : state_(other.state_) { attach(); }
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(const Receiver&) = delete;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }

    // The oldest item, waiting for one; nullopt once the channel is empty and every
    // sender is gone.
    std::optional<T> receive() {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    void attach() {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace quorvel::transfer
