// The count of explicit Connections open on each Database, which keeps a
// Database from closing its runtime session under them.
//
// A Connection made by database_connect is counted against the session of its
// Database from its creation until its close succeeds or, when it is dropped
// without a close, until its last reference goes. Connections made any other way
// are not counted, and releasing one changes nothing. Sessions are told apart by
// their holder's identity (not its address), so a count never passes to another
// Database.
//
// Threads: any; one process-wide mutex, held only while the counts change.
#pragma once

#include <cstdint>
#include <memory>

#include "sdk/sdk_objects.h"

namespace quorvel::sdk {

// Counts `connection` as open on `session` and hands it out shared; dropping the
// last reference of a Connection still counted releases it first.
std::shared_ptr<Connection> track_database_connection(const std::shared_ptr<SessionHolder>& session,
                                                      std::unique_ptr<Connection> connection);

// Stops counting `connection` (its close succeeded); nothing when it is not
// counted.
void release_database_connection(const Connection& connection);

// The counted Connections open on `session`.
std::uint64_t open_database_connections(const std::shared_ptr<SessionHolder>& session);

}  // namespace quorvel::sdk
