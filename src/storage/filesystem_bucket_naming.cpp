// File names of the filesystem bucket store; see filesystem_bucket_naming.h.
#include "storage/filesystem_bucket_naming.h"

#include <cstdio>

#include "base/bytes.h"
#include "values/crypto.h"
#include "base/utf8.h"

namespace quorvel::storage {

namespace {

constexpr std::string_view kObjectSuffix = ".obj";
constexpr std::string_view kStagingPrefix = "write-";
constexpr std::string_view kStagingSuffix = ".tmp";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case digits are not canonical
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Consumes one run of at least one ASCII digit from the front of `text`.
bool take_digits(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  if (n == 0) return false;
  text.remove_prefix(n);
  return true;
}

bool take_literal(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

}  // namespace

BucketObjectName filesystem_bucket_object_name(std::string_view key) {
  std::string hex = base::hex_lower(base::as_bytes(key));
  // Shard whenever the plain name would not fit in one file name.
  if (hex.size() + kObjectSuffix.size() <= kBucketMaxFileName) {
    return BucketObjectName{std::string(), hex + std::string(kObjectSuffix)};
  }
  std::size_t split = hex.size() - kBucketShardedStemSize;
  return BucketObjectName{hex.substr(0, split), hex.substr(split) + std::string(kObjectSuffix)};
}

std::optional<values::BucketKey> filesystem_bucket_decode_object_name(std::string_view shard,
                                                                      std::string_view file) {
  if (!file.ends_with(kObjectSuffix)) return std::nullopt;
  std::string hex(shard);
  hex.append(file.substr(0, file.size() - kObjectSuffix.size()));
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  // No key is longer than 160 bytes; refuse longer names before decoding them.
  if (hex.size() / 2 > values::kMaxBucketKeyBytes) return std::nullopt;
  std::string key;
  key.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = hex_value(hex[i]);
    int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key.push_back(static_cast<char>((high << 4) | low));
  }
  if (!base::is_utf8(key)) return std::nullopt;
  auto parsed = values::parse_bucket_key(key);
  if (!parsed) return std::nullopt;
  // Only the canonical name of a key counts: a key stored under another split (or
  // an unsharded name where the rule shards) is not an object of this store.
  BucketObjectName canonical = filesystem_bucket_object_name(parsed->text());
  if (canonical.shard != shard || canonical.file != file) return std::nullopt;
  return std::move(*parsed);
}

std::size_t filesystem_bucket_stripe(std::string_view key) {
  values::Sha256 digest = values::sha256(base::as_bytes(key));
  // The first four hex characters are the first two bytes; modulo 64 keeps the low
  // six bits.
  unsigned number = (unsigned{digest[0]} << 8) | unsigned{digest[1]};
  return number % kBucketStripeCount;
}

std::string filesystem_bucket_stripe_lock_name(std::size_t stripe) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "object-%02zu.lock", stripe);
  return buffer;
}

std::string filesystem_bucket_staging_name(std::uint64_t pid, std::uint64_t sequence,
                                           std::string_view target_file) {
  values::Sha256 digest = values::sha256(base::as_bytes(target_file));
  std::string name(kStagingPrefix);
  name += std::to_string(pid);
  name += '-';
  name += std::to_string(sequence);
  name += '-';
  name += base::hex_lower(digest);
  name += kStagingSuffix;
  return name;
}

bool filesystem_bucket_is_staging_name(std::string_view name) {
  if (!take_literal(name, kStagingPrefix)) return false;
  if (!take_digits(name)) return false;
  if (!take_literal(name, "-")) return false;
  if (!take_digits(name)) return false;
  if (name == kStagingSuffix) return true;
  if (!take_literal(name, "-")) return false;
  if (name.size() != values::Digest::kTextSize + kStagingSuffix.size()) return false;
  if (!name.ends_with(kStagingSuffix)) return false;
  return values::parse_digest_str(name.substr(0, values::Digest::kTextSize)).has_value();
}

}  // namespace quorvel::storage
