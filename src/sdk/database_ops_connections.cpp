// The process-wide count of explicit Connections open on each Database session.
#include "sdk/database_ops_connections.h"

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace quorvel::sdk {
namespace {

class ConnectionCounts {
 public:
  void track(const std::shared_ptr<SessionHolder>& session, const Connection* connection) {
    std::lock_guard lock(mutex_);
    // Both maps change or neither: an entry left in `tracked_` by a failed allocation
    // would later be found for another Connection at the same address and lower the
    // count of the wrong session.
    const auto counted = open_.try_emplace(session, 0).first;
    try {
      tracked_.insert_or_assign(connection, session);
    } catch (...) {
      if (counted->second == 0) open_.erase(counted);
      throw;
    }
    ++counted->second;
  }

  void release(const Connection* connection) {
    std::lock_guard lock(mutex_);
    const auto found = tracked_.find(connection);
    if (found == tracked_.end()) return;
    const auto count = open_.find(found->second);
    if (count != open_.end() && --count->second == 0) open_.erase(count);
    tracked_.erase(found);
  }

  std::uint64_t open(const std::shared_ptr<SessionHolder>& session) const {
    std::lock_guard lock(mutex_);
    const auto found = open_.find(session);
    return found == open_.end() ? 0 : found->second;
  }

 private:
  mutable std::mutex mutex_;
  // The weak references keep each holder's control block, so an identity is never
  // reused while it is counted.
  std::map<std::weak_ptr<SessionHolder>, std::uint64_t, std::owner_less<>> open_;
  std::unordered_map<const Connection*, std::weak_ptr<SessionHolder>> tracked_;
};

ConnectionCounts& counts() {
  static ConnectionCounts* instance = new ConnectionCounts();
  return *instance;
}

}  // namespace

std::shared_ptr<Connection> track_database_connection(const std::shared_ptr<SessionHolder>& session,
                                                      std::unique_ptr<Connection> connection) {
  counts().track(session, connection.get());
  return std::shared_ptr<Connection>(connection.release(), [](Connection* dropped) {
    counts().release(dropped);
    delete dropped;
  });
}

void release_database_connection(const Connection& connection) { counts().release(&connection); }

std::uint64_t open_database_connections(const std::shared_ptr<SessionHolder>& session) {
  return counts().open(session);
}

}  // namespace quorvel::sdk
