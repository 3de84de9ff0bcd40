// Named threads; see threads.h.
#include "platform/threads.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <type_traits>
#include <utility>

namespace quorvel::platform {
namespace {

// The library's copy of the name, in storage of the thread's own that needs no
// allocation and no destructor: a thread-local with a destructor would have the C
// runtime register one at the thread's first use, and the runtime aborts the
// process when it has no memory for that.
struct ThreadName {
  char bytes[kLibraryThreadNameBytes];
  std::size_t size;
};
thread_local ThreadName this_thread_name{};
static_assert(std::is_trivially_destructible_v<ThreadName>);

}  // namespace

void name_current_thread(const std::string& name) {
  char kernel_name[kKernelThreadNameBytes + 1] = {};
  std::memcpy(kernel_name, name.data(), std::min(name.size(), kKernelThreadNameBytes));
  (void)pthread_setname_np(pthread_self(), kernel_name);
  ThreadName& kept = this_thread_name;
  kept.size = std::min(name.size(), kLibraryThreadNameBytes);
  std::memcpy(kept.bytes, name.data(), kept.size);
}

std::string_view current_thread_name() {
  const ThreadName& kept = this_thread_name;
  return std::string_view(kept.bytes, kept.size);
}

IoResult<std::thread> start_named_thread(const std::string& name, ThreadBody body) {
  try {
    return std::thread([name, body = std::move(body)]() mutable {
      name_current_thread(name);
      body();
    });
  } catch (const std::system_error& error) {
    return std::unexpected(IoError{error.code().value(), error.code().message()});
  }
}

}  // namespace quorvel::platform
