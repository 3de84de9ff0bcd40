// The init and size functions of every shared record, as one table: each size
// function answers the record's size, each init function writes exactly the
// record's init bytes over a record full of 0xFF and ignores a null pointer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "application_abi_test_support.h"

namespace quorvel::application_abi {
namespace {

// Little-endian field writers for the expected init bytes.
void put32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  // The value is copied in the host's own byte order, the order in which the init functions store
  // their integer fields, so both sides compare byte for byte. memcpy also works at any offset,
  // aligned or not. Nothing checks the bounds: the vector must already hold offset + 4 bytes.
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}
void put64(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint64_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// The init bytes of the records that are embedded in others.
void sync_policy_at(std::vector<std::uint8_t>& b, std::size_t at) {
  // The first field is the record's own struct_size, which an embedded record carries too. The
  // last write covers bytes 40 to 47 and so ends exactly at 48.
  put32(b, at, 48);
  put32(b, at + 4, 1);
  put64(b, at + 8, 30);
  put64(b, at + 16, 200);
  put64(b, at + 24, 1000);
  put64(b, at + 32, 250);
  put64(b, at + 40, 30000);
}
void connection_options_at(std::vector<std::uint8_t>& b, std::size_t at) {
  // Bytes 12 to 15 and 32 to 39 are not written here, so they keep the zeros of the vector the
  // test passes in and are expected to be zero.
  put32(b, at, 64);
  put32(b, at + 4, 1);
  put32(b, at + 8, 1);
  put64(b, at + 16, 5000);
  put64(b, at + 24, 1'000'000);
  put64(b, at + 40, 64ull << 20);
  put64(b, at + 48, 64ull << 20);
  put64(b, at + 56, 128ull << 20);
}
void retention_at(std::vector<std::uint8_t>& b, std::size_t at) {
  // Bytes 4 to 7 stay zero; the two 64-bit values fill the rest up to 24.
  put32(b, at, 24);
  put64(b, at + 8, 10);
  put64(b, at + 16, 20);
}
void value_at(std::vector<std::uint8_t>& b, std::size_t at) {
  put32(b, at, 48);
  put32(b, at + 4, 1);
}
void error_at(std::vector<std::uint8_t>& b, std::size_t at) {
  // Only the size and the field after it are nonzero; the other 88 bytes of a fresh error record
  // are expected to be zero.
  put32(b, at, 96);
  put32(b, at + 4, 1);
}

// One row of the table. The size is a literal rather than a sizeof, so a changed record layout
// fails the test instead of moving the expectation along with it.
struct RecordFunctions {
  std::string name;
  std::uint32_t size;
  std::function<std::uint32_t()> size_function;
  std::function<void(void*)> init_function;
  std::function<void(std::vector<std::uint8_t>&)> init_bytes;  // beyond struct_size, over zeros
};

// Erases the record type so that init functions of different records fit one table column. The
// returned function holds the plain function pointer by value, and its argument must point to
// storage large enough for a Record, or be null.
template <class Record>
std::function<void(void*)> init_of(void (*init)(Record*)) {
  return [init](void* record) { init(static_cast<Record*>(record)); };
}

std::vector<RecordFunctions> record_functions() {
  // For records whose init bytes are all zero after struct_size.
  const auto none = [](std::vector<std::uint8_t>&) {};
  return {
      {"value", 48, quorvel_value_size_v1, init_of(quorvel_value_init_v1),
       [](auto& b) { put32(b, 4, 1); }},
      {"binding", 72, quorvel_binding_size_v1, init_of(quorvel_binding_init_v1),
       [](auto& b) { value_at(b, 24); }},
      {"bindings", 24, quorvel_bindings_size_v1, init_of(quorvel_bindings_init_v1),
       [](auto& b) { put32(b, 4, 1); }},
      {"open options", 240, quorvel_open_options_size_v1, init_of(quorvel_open_options_init_v1),
       [](auto& b) {
         // The embedded records lie back to back: the sync policy takes bytes 80 to 127 and the
         // connection options 128 to 191. Whatever is not written, such as bytes 32 to 79 and 192
         // to 239, must be zero, so without further flags or keys a fresh record carries none.
         put64(b, 8, 1ull << 30);
         put64(b, 16, 10ull << 20);
         put64(b, 24, 256ull << 20);
         sync_policy_at(b, 80);
         connection_options_at(b, 128);
       }},
      {"sync policy", 48, quorvel_sync_policy_size_v1, init_of(quorvel_sync_policy_init_v1),
       [](auto& b) { sync_policy_at(b, 0); }},
      {"connection options", 64, quorvel_connection_options_size_v1, init_of(quorvel_connection_options_init_v1),
       [](auto& b) { connection_options_at(b, 0); }},
      {"remote options", 40, quorvel_remote_options_size_v1, init_of(quorvel_remote_options_init_v1),
       [](auto& b) {
         put32(b, 4, 1);
         put32(b, 8, 32);
         put32(b, 12, 16);
         // The embedded policy starts at 16 and is 24 bytes long, which completes the 40 bytes of
         // the record.
         retention_at(b, 16);
       }},
      {"retention policy", 24, quorvel_retention_policy_size_v1, init_of(quorvel_retention_policy_init_v1),
       [](auto& b) { retention_at(b, 0); }},
      {"reencryption options", 104, quorvel_reencrypt_options_size_v1, init_of(quorvel_reencrypt_options_init_v1),
       none},
      {"execute result", 24, quorvel_execute_result_size_v1, init_of(quorvel_execute_result_init_v1), none},
      {"checkpoint result", 16, quorvel_checkpoint_result_size_v1, init_of(quorvel_checkpoint_result_init_v1), none},
      {"statement admission", 16, quorvel_statement_admission_size_v1, init_of(quorvel_statement_admission_init_v1),
       none},
      {"collection report", 104, quorvel_collection_report_size_v1, init_of(quorvel_collection_report_init_v1),
       none},
      {"conflict resolution", 72, quorvel_conflict_resolution_size_v1, init_of(quorvel_conflict_resolution_init_v1),
       none},
      {"key rotation report", 152, quorvel_key_rotation_report_size_v1, init_of(quorvel_key_rotation_report_init_v1),
       none},
      {"sync result", 184, quorvel_sync_result_size_v1, init_of(quorvel_sync_result_init_v1),
       [](auto& b) { error_at(b, 88); }},
      {"error", 96, quorvel_error_size_v1, init_of(quorvel_error_init_v1), [](auto& b) { put32(b, 4, 1); }},
  };
}

// Compares whole records as raw bytes, so reserved fields and padding count as well as the named
// fields. A new record needs only a new row in the table.
TEST(RecordFunctions, SizesAndInitValuesOfEveryRecord) {
  for (const RecordFunctions& record : record_functions()) {
    EXPECT_EQ(record.size_function(), record.size) << record.name;
    std::vector<std::uint8_t> expected(record.size, 0);
    put32(expected, 0, record.size);
    record.init_bytes(expected);

    // Starting from 0xFF exposes any byte the init function skips: it would stay 0xFF where zero
    // or a set value is expected.
    std::vector<std::uint8_t> written(record.size, 0xFF);
    record.init_function(written.data());
    EXPECT_EQ(written, expected) << record.name;
    record.init_function(nullptr);
  }
}

// A freshly initialized record owns nothing, so releasing it must succeed and leave its init bytes
// as they are. A null pointer counts as nothing to release and also answers 0.
TEST(RecordFunctions, ReleaseOfFreshRecordsChangesNothing) {
  QuorvelSyncResultV1 result;
  quorvel_sync_result_init_v1(&result);
  QuorvelSyncResultV1 fresh = result;
  EXPECT_EQ(quorvel_sync_result_release_v1(&result), 0u);
  EXPECT_EQ(std::memcmp(&result, &fresh, sizeof fresh), 0);
  // Twice is harmless.
  EXPECT_EQ(quorvel_sync_result_release_v1(&result), 0u);

  QuorvelConflictResolutionV1 resolution;
  quorvel_conflict_resolution_init_v1(&resolution);
  EXPECT_EQ(quorvel_conflict_resolution_release_v1(&resolution), 0u);
  EXPECT_EQ(resolution.struct_size, 72u);

  EXPECT_EQ(quorvel_sync_result_release_v1(nullptr), 0u);
  EXPECT_EQ(quorvel_conflict_resolution_release_v1(nullptr), 0u);
}

// struct_size is checked before anything is released: on a mismatch the call answers 1 and does
// not write to the record. The sizes used are 183 instead of 184 and 64 instead of 72.
TEST(RecordFunctions, ReleaseLeavesRecordsOfAnotherSizeUntouched) {
  QuorvelSyncResultV1 result;
  quorvel_sync_result_init_v1(&result);
  result.struct_size = 183;
  // A nonzero list handle gives the release something to clear, so the memcmp below would notice
  // if it were touched despite the wrong size.
  result.replayed_list = 12345;
  const QuorvelSyncResultV1 result_copy = result;
  EXPECT_EQ(quorvel_sync_result_release_v1(&result), 1u);
  EXPECT_EQ(std::memcmp(&result, &result_copy, sizeof result), 0);

  QuorvelConflictResolutionV1 resolution;
  quorvel_conflict_resolution_init_v1(&resolution);
  resolution.struct_size = 64;
  resolution.kept_list = 12345;
  const QuorvelConflictResolutionV1 resolution_copy = resolution;
  EXPECT_EQ(quorvel_conflict_resolution_release_v1(&resolution), 1u);
  EXPECT_EQ(std::memcmp(&resolution, &resolution_copy, sizeof resolution), 0);
}

}  // namespace
}  // namespace quorvel::application_abi
