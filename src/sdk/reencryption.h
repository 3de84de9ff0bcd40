// Administrative re-encryption: the data of one bucket copied into a distinct,
// fresh bucket under a new encryption key. The runtime does the work: it copies ONE
// revision of the source (its head, or the revision asked for) into the target as a
// genesis revision - pages and hot pieces, no history, no recipes - sealed under
// the new key, and publishes it as the target's head. This is the SDK's side: the
// checks, the request, and the choice of the source's SQLite engine profile.
//
// The engine profile must be the one the source's revisions were written with: it
// is the profile of the Databases and Snapshots opened on the source Remote when
// one was; otherwise wal-exclusive-v1 is tried first and, when the runtime refuses
// with "remote revision uses a different SQLite engine profile" (a refusal made
// while reading the source, before anything reaches the target), rollback-v1.
//
// Threads: takes no SDK lock; the Application ABI holds both Remote entries for the
// whole call. The runtime's transfer workers run while the caller blocks.
#pragma once

#include <optional>

#include "sdk/exchange_calls.h"
#include "sdk/sdk_error.h"
#include "sdk/sdk_objects.h"

namespace quorvel::sdk {

// The client identity the genesis revision of the target names.
inline constexpr std::string_view kKeyRotationClientId = "key-rotation";
// The runtime's refusal of a source written with the other engine profile.
inline constexpr std::string_view kDifferentEngineProfile = "remote revision uses a different SQLite engine profile";

// Failures: invalid_argument "source and target must be distinct Remote values"
// (for the same Remote object, whatever its state); remote_closed "remote is
// closed" for a closed source or target (before the runtime); the runtime's,
// mapped.
SdkResult<KeyRotationReport> reencrypt_remote(const Remote& source, const Remote& target,
                                              const EncryptionKey& target_key,
                                              const std::optional<EncryptionKey>& source_key,
                                              const std::optional<Revision>& revision);

}  // namespace quorvel::sdk
