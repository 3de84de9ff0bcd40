// Named sync points force a thread interleaving in a test instead of sleeping.
// Production code marks a place with QV_SYNC_POINT("owner:before-reply"); a test
// installs callbacks or ordering rules ("A must pass before B proceeds") and
// enables the registry. Disabled (the default) a sync point is one relaxed load.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::base {

class SyncPoints {
 public:
  static SyncPoints& instance();

  // Each pair (a, b): a thread reaching b waits until some thread has passed a.
  void load_dependencies(std::vector<std::pair<std::string, std::string>> dependencies);
  void set_callback(std::string name, std::function<void()> callback);
  void enable();
  // Disables and clears every rule, callback and record of passed points.
  void reset();

  void process(std::string_view name);
  bool enabled() const;

 private:
  SyncPoints() = default;
  struct State;
  State& state();
};

}  // namespace quorvel::base

#define QV_SYNC_POINT(name)                                                   \
  do {                                                                        \
    if (::quorvel::base::SyncPoints::instance().enabled())                    \
      ::quorvel::base::SyncPoints::instance().process(name);                  \
  } while (0)
