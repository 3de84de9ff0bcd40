// Channel<T> is an unbounded FIFO between threads, with any number of sending and
// receiving ends. Every end is a handle: copying one adds an end, destroying one
// removes it. A receive blocks until an item arrives or every sender is gone; a send
// fails once every receiver is gone. Closing a channel is dropping its last sender.
//
// Each end may be used by one thread at a time; distinct ends, and copies of one
// end, may be used from any threads at once. The channel's mutex is a leaf lock.
//
// A send that must not fail for want of memory (a worker reporting a completion
// its caller waits for) sends a Slot: the item's place in the queue, allocated
// beforehand where a failed allocation is still the caller's to report, and
// linked into the queue later without allocating. send_all links a whole list of
// items the same way.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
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
    std::list<T> items;         // guarded by mutex
    std::size_t senders = 0;    // guarded by mutex
    std::size_t receivers = 0;  // guarded by mutex
  };

 public:
  // The queue place of one item, made ahead (the only allocation of a slot's send).
  // The item is default-constructed and filled in before the slot is sent.
  class Slot {
   public:
    Slot() : node_(1) {}
    T& item() { return node_.front(); }

   private:
    friend class Channel;
    std::list<T> node_;  // exactly one element until sent, then none
  };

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

    // Queues the slot's item without allocating; false (the item dropped) when every
    // receiver is gone.
    bool send(Slot&& slot) noexcept { return link(slot.node_); }

    // Queues every item of `items` in order without allocating; false (the items
    // dropped) when every receiver is gone.
    bool send_all(std::list<T>&& items) noexcept { return link(items); }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    bool link(std::list<T>& nodes) noexcept {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return false;
      state_->items.splice(state_->items.end(), nodes);
      state_->ready.notify_all();
      return true;
    }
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
