// File names of the filesystem bucket store: where an object of a key lives, which
// stripe lock serialises its writers, the names of staging files, and the decoding of
// object file names back into keys for list. Pure functions; any thread may call them.
//
// Object file names. The key's bytes are written as lowercase hexadecimal, two
// characters per byte. When hex + ".obj" fits in one 255-byte file name (hex shorter
// than 252 characters, keys of up to 125 bytes), the object is the file hex + ".obj"
// directly in "objects". Otherwise the first (length - 250) characters name a shard
// directory inside "objects" and the file in it is the last 250 characters + ".obj".
// Every key the system itself writes (74 bytes at most) is stored unsharded; keys of
// 126 bytes or more are sharded, so that no file name exceeds 255 bytes.
//
// Stripe of a key: the first four hex characters of SHA-256(key) read as a number,
// modulo 64; its lock file is "object-" + two decimal digits + ".lock".
//
// Staging names: "write-" pid "-" sequence "-" SHA-256(target file name) ".tmp".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "values/domain.h"

namespace quorvel::storage {

inline constexpr std::size_t kBucketStripeCount = 64;
// The longest file name the store creates (the limit of common Linux file systems).
inline constexpr std::size_t kBucketMaxFileName = 255;
// Characters of a sharded object's hex text kept in its file name.
inline constexpr std::size_t kBucketShardedStemSize = 250;

// Where an object lives below "objects": an optional shard directory and a file name.
struct BucketObjectName {
  std::string shard;  // empty: directly in "objects"
  std::string file;   // ends in ".obj"
  bool operator==(const BucketObjectName&) const = default;
};

BucketObjectName filesystem_bucket_object_name(std::string_view key);

// The key stored under (shard, file), or nothing when the name is not the canonical
// name of a valid BucketKey (such files are invisible to list).
std::optional<values::BucketKey> filesystem_bucket_decode_object_name(std::string_view shard,
                                                                      std::string_view file);

// The stripe number (0 to 63) of a key, and its lock file name "object-NN.lock".
std::size_t filesystem_bucket_stripe(std::string_view key);
std::string filesystem_bucket_stripe_lock_name(std::size_t stripe);

// "write-<pid>-<sequence>-<sha256 hex of target_file>.tmp".
std::string filesystem_bucket_staging_name(std::uint64_t pid, std::uint64_t sequence,
                                           std::string_view target_file);

// Whether a name in "staging" is a leftover of this store: "write-" digits "-" digits
// ".tmp", or "write-" digits "-" digits "-" digest ".tmp" (each run of digits at least
// one ASCII digit, the digest 64 lowercase hex characters).
bool filesystem_bucket_is_staging_name(std::string_view name);


}  // namespace quorvel::storage
