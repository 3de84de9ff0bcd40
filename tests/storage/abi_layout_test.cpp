// The host records as a host compiler lays them out: sizes and field offsets read
// through offsetof, and the init state the runtime hands each record in.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "quorvel/runtime_abi.h"
#include "storage/host_errors.h"

namespace quorvel::storage {
namespace {

// One row of the offset table. The name travels with both numbers so that the loop over the table
// can say which field moved.
struct Field {
  std::string name;
  std::size_t offset, expected;
};

// Stringizing gives the row its name, so the record and field are spelled once:
// QV_FIELD(HostErrorV1, message, 16) becomes Field{"HostErrorV1.message", offsetof(HostErrorV1,
// message), 16}.
#define QV_FIELD(record, field, at) Field{#record "." #field, offsetof(record, field), at}

// Sizes catch what the offset table cannot: a field appended at the end, or changed tail padding,
// moves no earlier field. The two checks meet at the last field: BucketAdapterV1.counters starts
// at 96 and takes 8 bytes, which gives 104. The totals assume 8-byte pointers.
TEST(AbiLayoutTest, RecordSizes) {
  EXPECT_EQ(sizeof(HostErrorV1), 32u);
  EXPECT_EQ(sizeof(LocalOperationV1), 40u);
  EXPECT_EQ(sizeof(LocalCounterSnapshotV1), 104u);
  EXPECT_EQ(sizeof(LocalAdapterV1), 64u);
  EXPECT_EQ(sizeof(BucketCounterSnapshotV1), 136u);
  EXPECT_EQ(sizeof(BucketAdapterV1), 104u);
  EXPECT_EQ(sizeof(TransferObservationV1), 24u);
  EXPECT_EQ(sizeof(ConcurrencyPolicyV1), 40u);
}

// Swapping two fields of equal width keeps sizeof unchanged, so only this table notices it.
// LocalOperationV1 starts with kind at offset 0, while the other records listed here keep their
// first 8 bytes for something ahead of the first listed field.
TEST(AbiLayoutTest, FieldOffsets) {
  const std::vector<Field> fields = {
      QV_FIELD(HostErrorV1, sqlite_primary, 8),      QV_FIELD(HostErrorV1, sqlite_extended, 12),
      QV_FIELD(HostErrorV1, message, 16),            QV_FIELD(HostErrorV1, message_len, 24),
      QV_FIELD(LocalOperationV1, kind, 0),           QV_FIELD(LocalOperationV1, reserved, 4),
      QV_FIELD(LocalOperationV1, name, 8),           QV_FIELD(LocalOperationV1, name_len, 16),
      QV_FIELD(LocalOperationV1, value, 24),         QV_FIELD(LocalOperationV1, value_len, 32),
      QV_FIELD(LocalCounterSnapshotV1, counters, 8), QV_FIELD(LocalAdapterV1, user_data, 8),
      QV_FIELD(LocalAdapterV1, read, 16),            QV_FIELD(LocalAdapterV1, list, 24),
      QV_FIELD(LocalAdapterV1, commit, 32),          QV_FIELD(LocalAdapterV1, close, 40),
      QV_FIELD(LocalAdapterV1, counters, 48),        QV_FIELD(LocalAdapterV1, destroy, 56),
      QV_FIELD(BucketCounterSnapshotV1, counters, 8), QV_FIELD(BucketAdapterV1, user_data, 8),
      QV_FIELD(BucketAdapterV1, get, 16),            QV_FIELD(BucketAdapterV1, put, 24),
      QV_FIELD(BucketAdapterV1, exists, 32),         QV_FIELD(BucketAdapterV1, list, 40),
      QV_FIELD(BucketAdapterV1, delete_object, 48),  QV_FIELD(BucketAdapterV1, head_get, 56),
      QV_FIELD(BucketAdapterV1, head_swap, 64),      QV_FIELD(BucketAdapterV1, floor_get, 72),
      QV_FIELD(BucketAdapterV1, floor_swap, 80),     QV_FIELD(BucketAdapterV1, cell_pair, 88),
      QV_FIELD(BucketAdapterV1, counters, 96),       QV_FIELD(TransferObservationV1, duration, 8),
      QV_FIELD(TransferObservationV1, saturated, 16), QV_FIELD(TransferObservationV1, outcome, 20),
      QV_FIELD(ConcurrencyPolicyV1, user_data, 8),   QV_FIELD(ConcurrencyPolicyV1, start, 16),
      QV_FIELD(ConcurrencyPolicyV1, observe, 24),    QV_FIELD(ConcurrencyPolicyV1, reset, 32),
  };
  // EXPECT rather than ASSERT lets one run report every field that moved.
  for (const Field& field : fields) EXPECT_EQ(field.offset, field.expected) << field.name;
}

#undef QV_FIELD

// Each field first gets a value that differs from the expected one, so a field that
// prefill_host_error left alone would show up here.
TEST(AbiLayoutTest, HostErrorIsPrefilled) {
  HostErrorV1 record;
  record.struct_size = 1;
  record.abi_version = 9;
  record.sqlite_primary = 3;
  record.sqlite_extended = 4;
  record.message = reinterpret_cast<const std::uint8_t*>("x");
  record.message_len = 1;
  prefill_host_error(record);
  // This is the size that RecordSizes pins for HostErrorV1, so the two numbers must change
  // together.
  EXPECT_EQ(record.struct_size, 32u);
  EXPECT_EQ(record.abi_version, 1u);
  EXPECT_EQ(record.sqlite_primary, 0);
  EXPECT_EQ(record.sqlite_extended, 0);
  EXPECT_EQ(record.message, nullptr);
  EXPECT_EQ(record.message_len, 0u);
}

}  // namespace
}  // namespace quorvel::storage
