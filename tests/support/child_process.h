// Runs a check in a forked child, for tests of failures that, handled wrongly, end
// the process (std::terminate on a joinable thread destroyed while unwinding, an
// exception escaping a thread): the child's abort is then the test's finding, not
// the end of the test binary.
#pragma once

#include <functional>
#include <string>

namespace quorvel::testing {

// Runs `check` in a forked child. The answer is what `check` returned (empty: all
// well), "an exception escaped the check" when one did, or "the child died of
// signal <n>" when it never returned. GoogleTest assertions inside the child go
// nowhere: a check reports through its text.
std::string run_in_child(const std::function<std::string()>& check);

}  // namespace quorvel::testing
