/*
 * Carries a check's text from a forked child to its parent over a pipe, then uses the child's wait
 * status to add what the text can't tell: a signal or a bad exit.
 */
#include "support/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quorvel::testing {

std::string run_in_child(const std::function<std::string()>& check) {
  int channel[2];
  if (pipe(channel) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child < 0) {
    close(channel[0]);
    close(channel[1]);
    return "fork failed";
  }
  if (child == 0) {
    close(channel[0]);
    std::string found;
    try {
      found = check();
    } catch (...) {
      found = "an exception escaped the check";
    }
    for (std::size_t sent = 0; sent < found.size();) {
      const ssize_t wrote = write(channel[1], found.data() + sent, found.size() - sent);
      if (wrote <= 0) break;
      sent += static_cast<std::size_t>(wrote);
    }
    close(channel[1]);
    // _Exit skips atexit handlers, static destructors and stdio flushing, which the child
    // inherited from the parent and must not run a second time.
    std::_Exit(found.empty() ? 0 : 1);
  }
  // The parent must drop its own copy of the write end, or read would never see end of file.
  close(channel[1]);
  std::string found;
  char buffer[512];
  // Drains the pipe before waitpid: a child blocked on a full pipe would never exit.
  for (;;) {
    const ssize_t got = read(channel[0], buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    found.append(buffer, static_cast<std::size_t>(got));
  }
  close(channel[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    if (!found.empty()) found += "; ";
    found += "the child died of signal " + std::to_string(WTERMSIG(status));
  } else if (found.empty() && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    // A check that itself exits with code 3 and sends no text gives the raw wait status, 768 on
    // Linux.
    found = "the child ended with status " + std::to_string(status);
  }
  return found;
}

}  // namespace quorvel::testing
