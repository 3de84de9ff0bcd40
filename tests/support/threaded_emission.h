// A host list callback that hands its names to the runtime's emit function from
// several threads of its own, joined before it returns: the shape a host whose
// storage client lists on a thread pool takes. Header only; any thread may call it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/runtime_abi.h"

namespace quorvel::testing {

inline constexpr int kEmitThreads = 4;

enum class ListThreads {
  None,       // the host's own list, on the callback's thread
  Turns,      // kEmitThreads threads emit the names in order, taking turns
  Concurrent  // kEmitThreads threads each emit every name at once (never in order)
};

// Emits `names` through `emit` from kEmitThreads threads and joins them. In turns,
// name i comes from thread i % kEmitThreads once every name before it was emitted;
// concurrently, every thread emits every name as soon as all have started. Returns
// the last nonzero code an emit answered, or 0.
inline uint32_t emit_from_threads(ListThreads mode, const std::vector<std::string>& names, HostEmitV1 emit,
                                  void* context) {
  std::mutex mutex;
  std::condition_variable turn_changed;
  std::size_t turn = 0;  // guarded by mutex
  std::latch started(kEmitThreads);
  std::vector<uint32_t> codes(kEmitThreads, 0);
  auto emit_name = [&](const std::string& name) {
    return emit(context, reinterpret_cast<const uint8_t*>(name.data()), name.size());
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kEmitThreads; ++t) {
    threads.emplace_back([&, t] {
      started.arrive_and_wait();
      if (mode == ListThreads::Concurrent) {
        for (const std::string& name : names) {
          if (const uint32_t code = emit_name(name); code != 0) codes[t] = code;
        }
        return;
      }
      for (std::size_t i = static_cast<std::size_t>(t); i < names.size(); i += kEmitThreads) {
        std::unique_lock lock(mutex);
        turn_changed.wait(lock, [&] { return turn == i; });
        lock.unlock();
        if (const uint32_t code = emit_name(names[i]); code != 0) codes[t] = code;
        lock.lock();
        ++turn;
        turn_changed.notify_all();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const uint32_t code : codes) {
    if (code != 0) return code;
  }
  return 0;
}

}  // namespace quorvel::testing
