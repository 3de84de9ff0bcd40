#include "platform/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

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

}  // namespace
}  // namespace quorvel::platform
