// Named threads; see threads.h.
#include "platform/threads.h"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace quorvel::platform {
namespace {

thread_local std::string this_thread_name;

}  // namespace

void name_current_thread(const std::string& name) {
  this_thread_name = name;
  const std::string kernel_name = name.substr(0, kKernelThreadNameBytes);
  (void)pthread_setname_np(pthread_self(), kernel_name.c_str());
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
