// Named threads; see threads.h.
#include "platform/threads.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace quorvel::platform {
namespace {

thread_local std::string this_thread_name;

}  // namespace

void name_current_thread(const std::string& name) {
  // The kernel's copy needs no allocation; the library's may fail for want of
  // memory, and then the thread runs without it, as it would with a refused name.
  char kernel_name[kKernelThreadNameBytes + 1] = {};
  std::memcpy(kernel_name, name.data(), std::min(name.size(), kKernelThreadNameBytes));
  (void)pthread_setname_np(pthread_self(), kernel_name);
  try {
    this_thread_name = name;
  } catch (const std::bad_alloc&) {
    this_thread_name.clear();
  }
}

std::string_view current_thread_name() { return this_thread_name; }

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
