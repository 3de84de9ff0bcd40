// Counts the thread-exit destructors the C++ runtime registers: each first use, on
// a thread, of a thread_local whose type has a destructor registers one, and the C
// runtime aborts the process when it has no memory for that registration. Linking
// this file replaces the registration entry point of the test binary's own code
// with one that counts and then registers as before.
#pragma once

#include <cstdint>

namespace quorvel::testing {

// Registrations made by the calling thread so far.
std::uint64_t this_thread_exit_registrations();
// Registrations made by every thread of the process so far.
std::uint64_t all_thread_exit_registrations();

}  // namespace quorvel::testing
