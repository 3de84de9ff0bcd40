#include "platform/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "support/allocation_faults.h"
#include "support/child_process.h"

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

// Without memory for the library's copy of its name the thread still runs its
// body, unnamed to the library (run in a child: an escaping exception would end
// the process).
TEST(NamedThreadTest, AThreadWithoutMemoryForItsNameStillRuns) {
  if (!testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  const std::string found = testing::run_in_child([]() -> std::string {
    const std::string name = "quorvel_runtime-a-name-longer-than-any-inline-text";
    bool ran = false;
    std::string library = "unset";
    testing::FailingAllocationOnOtherThreads fault(1);
    auto thread = start_named_thread(name, [&] {
      ran = true;
      library = std::string(current_thread_name());
    });
    if (!thread) return "the start failed: " + thread.error().message;
    thread->join();
    if (!fault.fired()) return "the thread's naming did not allocate";
    if (!ran) return "the body did not run";
    if (!library.empty()) return "the thread kept a library name: " + library;
    return {};
  });
  EXPECT_EQ(found, "");
}

}  // namespace
}  // namespace quorvel::platform
