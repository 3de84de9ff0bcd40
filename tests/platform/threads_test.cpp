#include "platform/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/allocation_faults.h"
#include "support/child_process.h"
#include "support/thread_exit_registrations.h"

namespace quorvel::platform {
namespace {

std::string kernel_name() {
  char name[32] = {};
  EXPECT_EQ(pthread_getname_np(pthread_self(), name, sizeof(name)), 0);
  return name;
}

TEST(NamedThreadTest, KeepsTheFullNameAndGivesTheKernelFifteenBytes) {
  struct Case {
    std::string name, kernel;
  };
  const Case cases[] = {
      {"quorvel-runtime-immutable-write-12", "quorvel-runtime"},
      {"quorvel_runtime-transfer-0", "quorvel_runtime"},
      {"short", "short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string library, kernel;
    auto thread = start_named_thread(c.name, [&] {
      library = std::string(current_thread_name());
      kernel = kernel_name();
    });
    ASSERT_TRUE(thread);
    thread->join();
    EXPECT_EQ(library, c.name);
    EXPECT_EQ(kernel, c.kernel);
  }
}

TEST(NamedThreadTest, AThreadNeverNamedHasNoLibraryName) {
  std::string library = "unset";
  auto thread = start_named_thread("named", [] {});
  ASSERT_TRUE(thread);
  thread->join();
  std::thread plain([&] { library = std::string(current_thread_name()); });
  plain.join();
  EXPECT_EQ(library, "");
}

// Naming a thread allocates nothing: with every allocation of the library's
// threads failing, the thread still runs its body under its full name (run in a
// child: an escaping exception would end the process).
TEST(NamedThreadTest, AThreadWithoutMemoryStillRunsUnderItsFullName) {
  if (!testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  const std::string found = testing::run_in_child([]() -> std::string {
    const std::string name = "quorvel_runtime-a-name-longer-than-any-inline-text";
    bool ran = false;
    std::array<char, kLibraryThreadNameBytes> library{};
    std::size_t library_size = 0;
    testing::FailingAllocationOnOtherThreads fault(1);
    auto thread = start_named_thread(name, [&] {
      ran = true;
      const std::string_view kept = current_thread_name();
      library_size = kept.copy(library.data(), library.size());
    });
    if (!thread) return "the start failed: " + thread.error().message;
    thread->join();
    if (fault.fired()) return "the thread's naming allocated";
    if (!ran) return "the body did not run";
    if (std::string_view(library.data(), library_size) != name) return "the thread lost its library name";
    return {};
  });
  EXPECT_EQ(found, "");
}

// A thread-local with a destructor has the C runtime register that destructor at a
// thread's first use, and the runtime aborts the process when it has no memory for
// the registration: naming a thread and reading its name register none. A name
// longer than the library keeps is cut to its first 64 bytes.
TEST(NamedThreadTest, NamingAThreadRegistersNoThreadExitDestructor) {
  const std::string long_name(100, 'n');
  std::uint64_t registrations = 1;
  std::string library;
  auto thread = start_named_thread(long_name, [&] {
    library = std::string(current_thread_name());
    registrations = testing::this_thread_exit_registrations();
  });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_EQ(registrations, 0u);
  EXPECT_EQ(library, long_name.substr(0, kLibraryThreadNameBytes));
}

}  // namespace
}  // namespace quorvel::platform
