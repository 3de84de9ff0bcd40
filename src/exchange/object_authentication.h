// How the exchange trusts what it reads from the bucket. Immutable objects live under
// five prefixes, each key the prefix, "/" and 64 lowercase hexadecimal characters
// (values::bucket_object_key builds them):
//
//   prefix      content (canonical JSON unless noted)   digest in the key
//   revisions   Revision record                          SHA-256 of the stored bytes
//   manifests   Manifest record                          SHA-256 of the stored bytes
//   chunks      Chunk record (1 to 256 piece digests)    SHA-256 of the stored bytes
//   pieces      piece envelope (binary)                  SHA-256 of the plaintext page
//   proofs      AncestryProof record                     SHA-256 of the stored bytes
//
// Records are checked against their name before they are decoded; pieces are
// checked by the piece codec against the digest of their plaintext. Stateless; any
// thread may call these.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "exchange/retained_history.h"
#include "values/domain.h"

namespace quorvel::exchange {

// integrity_error "content-addressed object digest disagrees with its name" unless
// the SHA-256 of the bytes, exactly as fetched, is `digest`.
base::Result<> check_object_content(const values::Digest& digest, base::ByteView bytes);

// Authenticates the fetched bytes of "revisions/<digest>", in this order: the content
// check; the revision decodes; its engine profile is the reader's (else
// contract_violation "remote revision uses a different SQLite engine profile"); its
// key identity agrees with the reader's key (a sealed revision needs the key it was
// sealed with, a plaintext one refuses a configured key). Wire errors are converted.
base::Result<RetainedRevisionRef> authenticate_revision(const values::Digest& digest,
                                                        base::ByteView bytes,
                                                        values::EngineProfile engine_profile,
                                                        const std::optional<EncryptionKey>& key);

// How a reader reads the plain recipes of the revisions it authenticates.
enum class RecipeReading {
  Build,     // built while the record is read (decode_revision)
  OnDemand,  // form-checked only; built on first use (decode_revision_keeping_record)
};

// authenticate_revision with the same verdicts, taking the fetched bytes over. With
// OnDemand the revision keeps them until its recipes are first asked for, and a
// large record is hashed on a thread of its own while it is read (the content
// check's verdict still comes first).
base::Result<RetainedRevisionRef> authenticate_revision(const values::Digest& digest, base::Bytes&& bytes,
                                                        RecipeReading reading,
                                                        values::EngineProfile engine_profile,
                                                        const std::optional<EncryptionKey>& key);

}  // namespace quorvel::exchange
