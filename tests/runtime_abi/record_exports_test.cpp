// The init and size exports of the session-open, statement-call and host callback
// records: each init writes exactly the header and defaults at their offsets and
// zeroes every other byte, whatever the memory held before.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quorvel/runtime_abi.h"

namespace {

// Little-endian writers into the expected image.
void put_u32(std::vector<std::uint8_t>& image, std::size_t offset, std::uint32_t value) {
  // Byte i takes bits 8*i to 8*i+7 whatever the host's byte order: 4096 (0x1000) becomes 00 10 00
  // 00. The index is unchecked, so offset + 4 must lie within the image.
  for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put_u64(std::vector<std::uint8_t>& image, std::size_t offset, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) image[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// One row drives all three tests. The size is a literal instead of a sizeof, so a record that
// grows or shrinks disagrees with its row instead of moving the expectation along with it.
struct InitCase {
  const char* name;
  std::size_t size;
  std::function<void(void*)> init;
  std::function<std::uint32_t()> size_fn;
  std::function<void(std::vector<std::uint8_t>&)> defaults;  // beyond the header
};

// A new record type is covered by the tests below once it has a row here. The lambdas cast from
// void* so that init functions with different parameter types fit one signature.
std::vector<InitCase> init_cases() {
  return {
      {"open options", 128,
       [](void* p) { quorvel_runtime_open_options_init_v1(static_cast<OpenOptionsV1*>(p)); },
       quorvel_runtime_open_options_size_v1,
       [](std::vector<std::uint8_t>& image) {
         // These five fields fill bytes 56 to 91. Bytes 8 to 55 and 92 to 127 are not written
         // here, so the test demands zero there.
         put_u64(image, 56, 1073741824);
         put_u64(image, 64, 10485760);
         put_u64(image, 72, 100);
         put_u64(image, 80, 268435456);
         put_u32(image, 88, 2);
       }},
      {"attachment options", 32,
       [](void* p) {
         quorvel_runtime_attachment_options_init_v1(static_cast<AttachmentOptionsV1*>(p));
       },
       quorvel_runtime_attachment_options_size_v1,
       [](std::vector<std::uint8_t>& image) {
         // Two 4-byte and two 8-byte fields run from offset 8 to the end at 32, leaving no gap
         // after the header.
         put_u32(image, 8, 1);
         put_u32(image, 12, 1);
         put_u64(image, 16, 67108864);
         put_u64(image, 24, 134217728);
       }},
      {"sparse options", 48,
       [](void* p) { quorvel_runtime_sparse_options_init_v1(static_cast<SparseOptionsV1*>(p)); },
       quorvel_runtime_sparse_options_size_v1, [](std::vector<std::uint8_t>&) {}},
      {"prefetch options", 80,
       [](void* p) {
         quorvel_runtime_prefetch_options_init_v1(static_cast<PrefetchOptionsV1*>(p));
       },
       quorvel_runtime_prefetch_options_size_v1,
       [](std::vector<std::uint8_t>& image) {
         // The fields cover bytes 8 to 79 without a gap: two of 4 bytes, two of 8, then twelve of
         // 4 from offset 32 on. The zero values change nothing in the image but keep the list
         // complete.
         put_u32(image, 8, 2);
         put_u32(image, 12, 7);
         put_u64(image, 16, 0);
         put_u64(image, 24, 67108864);
         put_u32(image, 32, 128);
         put_u32(image, 36, 4096);
         put_u32(image, 40, 0);
         put_u32(image, 44, 1);
         put_u32(image, 48, 16);
         put_u32(image, 52, 128);
         put_u32(image, 56, 8);
         put_u32(image, 60, 16);
         put_u32(image, 64, 8);
         put_u32(image, 68, 128);
         put_u32(image, 72, 2048);
         put_u32(image, 76, 0);
       }},
      {"statement call", 40,
       [](void* p) { quorvel_runtime_statement_call_init_v1(static_cast<StatementCallV1*>(p)); },
       quorvel_runtime_statement_call_size_v1, [](std::vector<std::uint8_t>&) {}},
      {"local counter snapshot", 104,
       [](void* p) {
         quorvel_runtime_local_counter_snapshot_init_v1(static_cast<LocalCounterSnapshotV1*>(p));
       },
       quorvel_runtime_local_counter_snapshot_size_v1, [](std::vector<std::uint8_t>&) {}},
      {"transfer observation", 24,
       [](void* p) {
         quorvel_runtime_transfer_observation_init_v1(static_cast<TransferObservationV1*>(p));
       },
       quorvel_runtime_transfer_observation_size_v1, [](std::vector<std::uint8_t>&) {}},
      {"local adapter", 64,
       [](void* p) { quorvel_runtime_local_adapter_init_v1(static_cast<LocalAdapterV1*>(p)); },
       quorvel_runtime_local_adapter_size_v1, [](std::vector<std::uint8_t>&) {}},
      {"bucket adapter", 104,
       [](void* p) { quorvel_runtime_bucket_adapter_init_v1(static_cast<BucketAdapterV1*>(p)); },
       quorvel_runtime_bucket_adapter_size_v1, [](std::vector<std::uint8_t>&) {}},
      {"concurrency policy", 40,
       [](void* p) {
         quorvel_runtime_concurrency_policy_init_v1(static_cast<ConcurrencyPolicyV1*>(p));
       },
       quorvel_runtime_concurrency_policy_size_v1, [](std::vector<std::uint8_t>&) {}},
      {"host error", 32,
       [](void* p) { quorvel_runtime_host_error_init_v1(static_cast<HostErrorV1*>(p)); },
       quorvel_runtime_host_error_size_v1, [](std::vector<std::uint8_t>&) {}},
  };
}

TEST(RecordExportsTest, InitWritesExactlyTheHeaderAndDefaults) {
  for (const InitCase& c : init_cases()) {
    // Room past the record shows that init writes nothing beyond it.
    std::vector<std::uint8_t> memory(c.size + 16, 0xA5);
    c.init(memory.data());

    // Starting from the same filler as the memory makes the 16 trailing bytes match only if init
    // left them alone.
    std::vector<std::uint8_t> expected(c.size + 16, 0xA5);
    // Zeroing has to come before the header and defaults, which it would otherwise erase. For a
    // 40-byte record, bytes 0 to 39 become zero and 40 to 55 stay 0xA5.
    std::fill(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(c.size), 0);
    // The header is the record size at offset 0 and the value 1 at offset 4, so a 40-byte record
    // starts 28 00 00 00 01 00 00 00.
    put_u32(expected, 0, static_cast<std::uint32_t>(c.size));
    put_u32(expected, 4, 1);
    c.defaults(expected);
    // Comparing whole images also catches filler left in padding, which a field-by-field check
    // would miss.
    EXPECT_EQ(memory, expected) << c.name;
  }
}

TEST(RecordExportsTest, SizeFunctionsReturnTheRecordSizes) {
  for (const InitCase& c : init_cases()) {
    EXPECT_EQ(c.size_fn(), c.size) << c.name;
  }
  // This record has no row in init_cases(), so its size is checked on its own.
  EXPECT_EQ(quorvel_runtime_local_operation_size_v1(), 40u);
}

TEST(RecordExportsTest, InitIgnoresANullPointer) {
  for (const InitCase& c : init_cases()) {
    // Casting a null void* gives a null record pointer, so the null reaches the export itself.
    c.init(nullptr);  // must not crash
  }
}

}  // namespace
