// Named threads. The library keeps the name of every thread it starts (up to 64
// bytes, longer than any of its own) in storage of the thread's own
// (current_thread_name) and gives the kernel that name cut to its 15-byte limit;
// naming allocates nothing, and a name the kernel refuses never stops a thread.
//
// Thread starts go through a ThreadSpawner so that a test can refuse or count them;
// start_named_thread is the real one. Any thread may call these functions.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/env.h"

namespace quorvel::platform {

// The most bytes of a thread name the kernel keeps.
inline constexpr std::size_t kKernelThreadNameBytes = 15;
// The most bytes of a thread name the library keeps.
inline constexpr std::size_t kLibraryThreadNameBytes = 64;

// Records `name` (its first 64 bytes) as the calling thread's library name and sets
// the kernel name to its first 15 bytes. Never throws and allocates nothing.
void name_current_thread(const std::string& name);

// The library's name of the calling thread, or empty when it was never named.
std::string_view current_thread_name();

using ThreadBody = std::move_only_function<void()>;

// Starts a thread that names itself `name` and then runs `body`, which must not
// throw (a pool's body catches what its work throws). When the system cannot start
// it, the IoError carries the system's error text. No memory for the thread or for
// the copies of its name and body is the caller's std::bad_alloc: the call that
// wanted the thread runs out of memory.
IoResult<std::thread> start_named_thread(const std::string& name, ThreadBody body);

// The hook through which pools start their threads; start_named_thread by default.
using ThreadSpawner = std::function<IoResult<std::thread>(const std::string& name, ThreadBody body)>;

}  // namespace quorvel::platform
