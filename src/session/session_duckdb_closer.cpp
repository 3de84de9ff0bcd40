/*
 * Keeps one process-wide function pointer in an atomic, so installing and calling the closer need
 * no lock here.
 */
#include "session/session_duckdb_closer.h"

#include <atomic>

namespace quorvel::session {
namespace {

constinit std::atomic<SessionDuckDbCloser> g_closer{nullptr};

}  // namespace

void install_session_duckdb_closer(SessionDuckDbCloser closer) {
  SessionDuckDbCloser none = nullptr;
  // Installing null leaves the slot empty, so a later closer can still win.
  g_closer.compare_exchange_strong(none, closer, std::memory_order_acq_rel);
}

base::Result<> close_session_duckdb_handles_on_close(std::uint64_t session) {
  const SessionDuckDbCloser closer = g_closer.load(std::memory_order_acquire);
  if (closer == nullptr) return {};
  return closer(session);
}

}  // namespace quorvel::session
