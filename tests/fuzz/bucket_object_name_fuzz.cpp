// Names found in a bucket directory are outside input: the object name decoder and
// the staging name matcher must never crash, and every name the decoder accepts must
// be the canonical name of the key it yields. Input: a shard name, a NUL byte, a file
// name (no NUL: the whole input is the file name with an empty shard).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/filesystem_bucket_naming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view shard;
  std::string_view file = input;
  if (auto nul = input.find('\0'); nul != std::string_view::npos) {
    shard = input.substr(0, nul);
    file = input.substr(nul + 1);
  }
  (void)quorvel::storage::filesystem_bucket_is_staging_name(file);
  auto key = quorvel::storage::filesystem_bucket_decode_object_name(shard, file);
  if (key) {
    auto name = quorvel::storage::filesystem_bucket_object_name(key->text());
    if (name.shard != shard || name.file != file) std::abort();
    if (name.file.size() > quorvel::storage::kBucketMaxFileName) std::abort();
  }
  return 0;
}
