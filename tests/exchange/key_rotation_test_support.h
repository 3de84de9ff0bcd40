// The key-rotation tests' request: the source fixture's key and engine profile, a
// new key of its own, four reads and four writes at a time.
#pragma once

#include <optional>
#include <utility>

#include "exchange/key_rotation.h"
#include "support/remote_fixture.h"

namespace quorvel::exchange::testing {

// The key every rotation of these tests seals its target with.
inline const EncryptionKey kNewKey = quorvel::testing::fixture_key(9);

// Rotates `source` to kNewKey; `expected` pins the source revision the rotation must
// copy (absent: the source's current head).
inline KeyRotationRequest request_for(const quorvel::testing::RemoteFixture& source,
                                      std::optional<values::Digest> expected = std::nullopt) {
  return KeyRotationRequest{.client_id = "rotator",
                            .new_key = kNewKey,
                            .source_key = source.options().key,
                            .engine_profile = source.options().engine_profile,
                            .read_concurrency = 4,
                            .write_concurrency = 4,
                            .expected_revision = std::move(expected)};
}

}  // namespace quorvel::exchange::testing
