// Session close closes the session's DuckDB analytical handles before anything
// else of the close. Those handles live in the analytics layer, above this one:
// it installs its closing function here when it registers its first handle, so a
// process that never opened one has nothing to close and no closer.
//
// Any thread. The closer is installed once and never removed; it is called under
// the closing session's engine lifecycle lock, which the handle registration also
// holds, so a handle registered for a session is always seen by its close.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace quorvel::session {

using SessionDuckDbCloser = base::Result<> (*)(std::uint64_t session);

// Installs the closer (the first installation wins; later ones are ignored).
void install_session_duckdb_closer(SessionDuckDbCloser closer);

// Runs the installed closer for `session`; succeeds when none is installed.
base::Result<> close_session_duckdb_handles_on_close(std::uint64_t session);

}  // namespace quorvel::session
