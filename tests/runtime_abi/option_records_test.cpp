/*
 * Pins the byte layout, the defaults and the checks of five versioned C option records. An init
 * export fills a record, a test changes a few fields, and a validator either returns a typed
 * settings value or fails with a ContractViolation and a message. The failure tables often break
 * two rules at once, so they fix the order of the checks as well as their wording. Code that adds
 * or moves a check has to keep that order, or a table case reports a different message. Upload
 * options are the one kind where a null record is accepted.
 */
#include "runtime_abi/option_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quorvel/runtime_abi.h"
#include "support/result_matchers.h"

namespace quorvel::runtime_abi {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;

// One expected little-endian value at an offset of a record's bytes.
struct Field {
  std::size_t offset;
  // At most 8, because the value is shifted right by 8 bits per byte and holds 64 bits. The offset
  // plus the width must also stay within the record size, as the write into the vector is
  // unchecked.
  std::size_t width;
  std::uint64_t value;
};

// The bytes a record must hold: every byte zero except the listed fields.
std::vector<std::uint8_t> expected_bytes(std::size_t size, const std::vector<Field>& fields) {
  std::vector<std::uint8_t> bytes(size, 0);
  for (const Field& field : fields) {
    for (std::size_t i = 0; i < field.width; ++i) {
      // The cast keeps the low 8 bits of the shifted value. For {48, 8, 30000}, which is 0x7530,
      // byte 48 becomes 0x30, byte 49 becomes 0x75 and bytes 50 to 55 stay zero.
      bytes[field.offset + i] = static_cast<std::uint8_t>(field.value >> (8 * i));
    }
  }
  return bytes;
}

// Runs an init export over garbage and returns the bytes it left.
template <class Record>
std::vector<std::uint8_t> init_bytes(void (*init)(Record*)) {
  Record record;
  // The nonzero filler exposes any byte that init leaves alone: it would come back as 0xAB where
  // the expected bytes hold a zero or a default.
  std::memset(&record, 0xAB, sizeof(record));
  init(&record);
  init(nullptr);  // ignored
  // The copy covers the whole record, so a record of another size already fails on the vector
  // length.
  std::vector<std::uint8_t> bytes(sizeof(record));
  std::memcpy(bytes.data(), &record, sizeof(record));
  return bytes;
}

// Each list starts with the record's own size at offset 0 and ABI version 1 at offset 4. A range
// that is not listed, such as bytes 12 to 15 of the sync policy, must be zero. The comparison uses
// raw memory, so it expects a little-endian host.
TEST(OptionRecordInitTest, WritesHeaderDefaultsAndZerosByteForByte) {
  EXPECT_EQ(init_bytes(&quorvel_runtime_sync_policy_init_v1), expected_bytes(56, {{0, 4, 56},
                                                                                  {4, 4, 1},
                                                                                  {8, 4, 1},
                                                                                  {16, 8, 30},
                                                                                  {24, 8, 200},
                                                                                  {32, 8, 1000},
                                                                                  {40, 8, 250},
                                                                                  {48, 8, 30000}}));
  // Bytes 16 to 31 must be zero, which leaves the retention bounds unset until the caller fills
  // both.
  EXPECT_EQ(init_bytes(&quorvel_runtime_exchange_options_init_v1),
            expected_bytes(32, {{0, 4, 32}, {4, 4, 1}, {8, 4, 16}, {12, 4, 16}}));
  // Only the kind, the two maximums of 128 and the fixed limit of 16 are nonzero. The adaptive
  // fields and the custom table pointer start out empty, as the fixed kind requires.
  EXPECT_EQ(init_bytes(&quorvel_runtime_upload_options_init_v1),
            expected_bytes(
                56, {{0, 4, 56}, {4, 4, 1}, {8, 4, 1}, {16, 4, 128}, {20, 4, 128}, {24, 4, 16}}));
  // Both keys, the revision and the client id start as zero bytes, so a fresh record does not
  // validate until a new key is written.
  EXPECT_EQ(init_bytes(&quorvel_runtime_key_rotation_options_init_v1),
            expected_bytes(136, {{0, 4, 136}, {4, 4, 1}, {8, 4, 2}, {16, 4, 16}, {20, 4, 16}}));
  EXPECT_EQ(init_bytes(&quorvel_runtime_duckdb_options_init_v1),
            expected_bytes(32, {{0, 4, 32}, {4, 4, 1}, {24, 4, 4}}));
}

// The sizes are literals and not sizeof, so a record that grows or shrinks fails here instead of
// moving the expectation along with it. They equal the values that init writes at offset 0.
TEST(OptionRecordInitTest, SizeExportsMatchTheRecords) {
  EXPECT_EQ(quorvel_runtime_sync_policy_size_v1(), 56u);
  EXPECT_EQ(quorvel_runtime_exchange_options_size_v1(), 32u);
  EXPECT_EQ(quorvel_runtime_upload_options_size_v1(), 56u);
  EXPECT_EQ(quorvel_runtime_key_rotation_options_size_v1(), 136u);
  EXPECT_EQ(quorvel_runtime_duckdb_options_size_v1(), 32u);
}

// A record mutation and the message the check must then report.
template <class Record>
struct CheckCase {
  // Shown in the output of a failing case through SCOPED_TRACE.
  std::string name;
  // Receives a record that init has just filled, so it sets only the fields that matter to the
  // case.
  std::function<void(Record&)> mutate;
  std::string message;
};

// Runs every case on its own fresh record, so no mutation leaks into the next case. The
// validator's type is a template parameter because the validators return different result types.
// Callers name Record explicitly, since it can't be deduced from the braced case list.
template <class Record, class Validate>
void expect_messages(void (*init)(Record*), const std::vector<CheckCase<Record>>& cases,
                     Validate validate) {
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    Record record;
    init(&record);
    // Has to follow init, which overwrites the whole record and would undo the mutation.
    test_case.mutate(record);
    // EXPECT instead of ASSERT lets the remaining cases run after one has failed.
    EXPECT_THAT(validate(&record), FailsWith(ErrorKind::ContractViolation, test_case.message));
  }
}

// ---------------------------------------------------------------------------
// SyncPolicyV1

TEST(SyncPolicyCheckTest, FreshRecordIsAnAutomaticPolicyWithTheDefaultTimers) {
  SyncPolicyV1 record;
  quorvel_runtime_sync_policy_init_v1(&record);
  EXPECT_EQ(record.mode, 1u);
  // The macro declares policy here, and the second use below assigns to the same variable.
  QV_ASSERT_OK_AND_ASSIGN(SyncPolicy policy, validate_sync_policy(&record));
  EXPECT_EQ(policy, (SyncPolicy{SyncMode::Automatic, 30, 200, 1000, 250, 30000}));

  // Only the mode changes, so the default timers must be accepted for a manual policy too. The
  // literal 2 pins the number behind the constant, which is part of the binary contract.
  record.mode = QUORVEL_SYNC_MODE_MANUAL_V1;
  EXPECT_EQ(record.mode, 2u);
  QV_ASSERT_OK_AND_ASSIGN(policy, validate_sync_policy(&record));
  EXPECT_EQ(policy.mode, SyncMode::Manual);
}

// The order is size, version, reserved field, mode, timer ranges, then the comparisons between
// timers. The "maximum retry" case shows the last step: a maximum of 0 is out of range and also
// below the initial interval, yet the range message wins.
TEST(SyncPolicyCheckTest, ReportsTheFirstBrokenRuleInOrder) {
  using R = SyncPolicyV1;
  // Shared ending of the five timer messages. The upper bound is one day: 24 * 60 * 60 * 1000 =
  // 86400000.
  const std::string range = " must be between 1 and 86400000 milliseconds";
  expect_messages<R>(
      &quorvel_runtime_sync_policy_init_v1,
      {
          {"size before everything",
           [](R& r) {
             // All three fields are wrong, and the size must be the one reported.
             r.struct_size = 48;
             r.abi_version = 9;
             r.mode = 0;
           },
           "sync policy has the wrong structure size"},
          {"version",
           [](R& r) {
             r.abi_version = 2;
             r.reserved = 1;
           },
           "sync policy has an unsupported ABI version"},
          {"reserved before mode",
           [](R& r) {
             r.reserved = 1;
             r.mode = 0;
           },
           "sync policy reserved field must be zero"},
          {"mode 0", [](R& r) { r.mode = 0; }, "sync policy mode is unknown"},
          {"mode 3", [](R& r) { r.mode = 3; }, "sync policy mode is unknown"},
          {"debounce zero",
           [](R& r) {
             // Both timers are out of range; the debounce is checked first.
             r.outbound_debounce_ms = 0;
             r.active_pull_interval_ms = 0;
           },
           "sync outbound debounce" + range},
          {"debounce above a day", [](R& r) { r.outbound_debounce_ms = 86400001; },
           "sync outbound debounce" + range},
          {"active pull", [](R& r) { r.active_pull_interval_ms = 0; },
           "sync active pull interval" + range},
          {"idle pull", [](R& r) { r.idle_pull_interval_ms = 86400001; },
           "sync idle pull interval" + range},
          {"initial retry", [](R& r) { r.initial_retry_interval_ms = 0; },
           "sync initial retry interval" + range},
          {"maximum retry", [](R& r) { r.maximum_retry_interval_ms = 0; },
           "sync maximum retry interval" + range},
          {"idle below active",
           [](R& r) {
             // Both values lie within the allowed range, so only their relation is left to fail:
             // 400 is less than 500.
             r.active_pull_interval_ms = 500;
             r.idle_pull_interval_ms = 400;
           },
           "sync idle pull interval must be at least the active pull interval"},
          {"maximum below initial",
           [](R& r) {
             // One millisecond too short, the closest pair that still breaks the rule.
             r.initial_retry_interval_ms = 300;
             r.maximum_retry_interval_ms = 299;
           },
           "sync maximum retry interval must be at least the initial retry interval"},
      },
      [](const R* r) { return validate_sync_policy(r); });
  // A null record is an error here and does not select the defaults.
  EXPECT_THAT(validate_sync_policy(nullptr),
              FailsWith(ErrorKind::ContractViolation, "sync policy is null"));
}

TEST(SyncPolicyCheckTest, BoundaryValuesPass) {
  SyncPolicyV1 record;
  quorvel_runtime_sync_policy_init_v1(&record);
  // Equal intervals satisfy "at least", so the comparison must not be strict.
  record.active_pull_interval_ms = 500;
  record.idle_pull_interval_ms = 500;
  // The largest allowed value; 86400001 is refused in the table above.
  record.outbound_debounce_ms = 86400000;
  // The smallest allowed value, used for both retry timers so that their equality is covered as
  // well.
  record.initial_retry_interval_ms = 1;
  record.maximum_retry_interval_ms = 1;
  EXPECT_THAT(validate_sync_policy(&record), IsOk());
}

// ---------------------------------------------------------------------------
// ExchangeOptionsV1

TEST(ExchangeOptionsCheckTest, FreshRecordHasNoRetention) {
  ExchangeOptionsV1 record;
  quorvel_runtime_exchange_options_init_v1(&record);
  QV_ASSERT_OK_AND_ASSIGN(ExchangeOptions options, validate_exchange_options_record(&record));
  // Zero in both retention fields is read as no retention and becomes nullopt, not bounds of zero.
  EXPECT_EQ(options, (ExchangeOptions{16, 16, std::nullopt}));

  // 11 is the lowest watermark that a target of 10 allows, because the watermark must be strictly
  // greater.
  record.retention_target = 10;
  record.retention_high_watermark = 11;
  // Both limits are inclusive and they differ: 256 for reads, 128 for writes.
  record.immutable_read_concurrency = 256;
  record.immutable_write_concurrency = 128;
  QV_ASSERT_OK_AND_ASSIGN(options, validate_exchange_options_record(&record));
  EXPECT_EQ(options, (ExchangeOptions{256, 128, RetentionBounds{10, 11}}));
}

// In the "target only" case the watermark of 0 is also below the target of 10, but the rule that
// both are zero or both positive is checked before the comparison and gives the message.
TEST(ExchangeOptionsCheckTest, ReportsTheFirstBrokenRuleInOrder) {
  using R = ExchangeOptionsV1;
  expect_messages<R>(
      &quorvel_runtime_exchange_options_init_v1,
      {
          {"size",
           [](R& r) {
             r.struct_size = 40;
             r.abi_version = 0;
           },
           "exchange options have the wrong structure size"},
          {"version",
           [](R& r) {
             r.abi_version = 0;
             r.immutable_read_concurrency = 0;
           },
           "exchange options have an unsupported ABI version"},
          {"read zero",
           [](R& r) {
             // With both limits at zero, the read limit is reported first.
             r.immutable_read_concurrency = 0;
             r.immutable_write_concurrency = 0;
           },
           "immutable read concurrency must be between 1 and 256"},
          {"read 257", [](R& r) { r.immutable_read_concurrency = 257; },
           "immutable read concurrency must be between 1 and 256"},
          {"write zero", [](R& r) { r.immutable_write_concurrency = 0; },
           "immutable write concurrency must be between 1 and 128"},
          {"write 129", [](R& r) { r.immutable_write_concurrency = 129; },
           "immutable write concurrency must be between 1 and 128"},
          {"target only", [](R& r) { r.retention_target = 10; },
           "retention target and high watermark must both be zero or both be positive"},
          {"watermark only", [](R& r) { r.retention_high_watermark = 10; },
           "retention target and high watermark must both be zero or both be positive"},
          {"watermark equal",
           [](R& r) {
             // Equality is refused here, unlike for the sync timers, where equal values pass.
             r.retention_target = 10;
             r.retention_high_watermark = 10;
           },
           "retention high watermark must exceed its target"},
          {"watermark below",
           [](R& r) {
             r.retention_target = 10;
             r.retention_high_watermark = 9;
           },
           "retention high watermark must exceed its target"},
      },
      [](const R* r) { return validate_exchange_options_record(r); });
  EXPECT_THAT(validate_exchange_options_record(nullptr),
              FailsWith(ErrorKind::ContractViolation, "exchange options are null"));
}

// ---------------------------------------------------------------------------
// UploadOptionsV1

std::uint32_t policy_limit(void*, std::uint64_t* limit, HostErrorV1*) {
  *limit = 4;
  return 0;
}
std::uint32_t policy_observe(void*, std::uint64_t* limit, HostErrorV1*, TransferObservationV1) {
  *limit = 4;
  return 0;
}

ConcurrencyPolicyV1 host_policy() {
  // Static, so the pointer stored in the table stays valid after the function returns, and every
  // table holds the same address.
  static int user_data = 0;
  return ConcurrencyPolicyV1{40, 1, &user_data, &policy_limit, &policy_observe, &policy_limit};
}

// Turns a fresh record into a valid adaptive one with ordered bounds, 2 <= 8 <= 32. It leaves the
// flags and the starting limit at the zeros from init, so a case that needs a starting limit must
// set both.
void make_adaptive(UploadOptionsV1& r) {
  r.policy_kind = QUORVEL_UPLOAD_POLICY_ADAPTIVE_V1;
  // Init sets this to 16, and an adaptive record with a nonzero fixed limit is refused.
  r.fixed_limit = 0;
  r.adaptive_minimum_limit = 2;
  r.adaptive_base_limit = 8;
  r.adaptive_maximum_limit = 32;
  r.adaptive_sample_window = 4;
}

// Upload options are optional, so null succeeds with an empty optional. The other four validators
// refuse null.
TEST(UploadOptionsCheckTest, NullRecordMeansNoUploadOptions) {
  QV_ASSERT_OK_AND_ASSIGN(auto options, validate_upload_options(nullptr));
  EXPECT_FALSE(options.has_value());
}

TEST(UploadOptionsCheckTest, FreshRecordIsAFixedPolicyOfSixteen) {
  UploadOptionsV1 record;
  quorvel_runtime_upload_options_init_v1(&record);
  QV_ASSERT_OK_AND_ASSIGN(auto options, validate_upload_options(&record));
  // Has to stop the test when it fails, since the next lines dereference the optional. The check
  // on the variant below does the same job for std::get, which would throw on another alternative.
  ASSERT_TRUE(options.has_value());
  ASSERT_TRUE(std::holds_alternative<FixedConcurrencySettings>(options->concurrency));
  EXPECT_EQ(std::get<FixedConcurrencySettings>(options->concurrency).limit, 16u);
  EXPECT_EQ(options->concurrency_maximum, 128u);
  EXPECT_EQ(options->pending_object_maximum, 128u);
}

TEST(UploadOptionsCheckTest, AdaptiveStartsAtTheMinimumUnlessAStartingLimitIsGiven) {
  UploadOptionsV1 record;
  quorvel_runtime_upload_options_init_v1(&record);
  make_adaptive(record);
  QV_ASSERT_OK_AND_ASSIGN(auto options, validate_upload_options(&record));
  // A copy rather than a reference, as options is assigned again further down.
  auto adaptive = std::get<AdaptiveConcurrencySettings>(options->concurrency);
  EXPECT_EQ(adaptive, (AdaptiveConcurrencySettings{2, 8, 32, 4, std::nullopt}));
  // Without a starting limit the policy begins at the minimum, 2, and not at the base limit, 8.
  EXPECT_EQ(adaptive.start_limit(), 2u);

  record.flags = QUORVEL_UPLOAD_ADAPTIVE_STARTING_LIMIT_V1;
  // Equal to the maximum, which is still inside the bounds; 33 is refused in the table below.
  record.adaptive_starting_limit = 32;
  QV_ASSERT_OK_AND_ASSIGN(options, validate_upload_options(&record));
  adaptive = std::get<AdaptiveConcurrencySettings>(options->concurrency);
  EXPECT_EQ(adaptive.start_limit(), 32u);
}

TEST(UploadOptionsCheckTest, CustomPolicyCopiesTheHostTable) {
  const ConcurrencyPolicyV1 table = host_policy();
  UploadOptionsV1 record;
  quorvel_runtime_upload_options_init_v1(&record);
  record.policy_kind = QUORVEL_UPLOAD_POLICY_CUSTOM_V1;
  // The default fixed limit must be cleared for a custom policy as well, or the record is refused
  // for mixing in built-in values.
  record.fixed_limit = 0;
  record.custom_policy = &table;
  QV_ASSERT_OK_AND_ASSIGN(auto options, validate_upload_options(&record));
  const auto& custom = std::get<CustomConcurrencySettings>(options->concurrency);
  // Pointer values are compared: the host's user data is handed on by address, not duplicated.
  EXPECT_EQ(custom.table.user_data, table.user_data);
  EXPECT_EQ(custom.table.start, table.start);
  EXPECT_EQ(custom.table.observe, table.observe);
}

TEST(UploadOptionsCheckTest, ReportsTheFirstBrokenRuleInOrder) {
  using R = UploadOptionsV1;
  // Static storage lets the lambdas below use both tables without capturing them.
  static const ConcurrencyPolicyV1 table = host_policy();
  static ConcurrencyPolicyV1 incomplete = host_policy();
  // A single missing callback is enough to make the table incomplete.
  incomplete.reset = nullptr;
  // A local object, so the cases that call it have to capture it, hence their [=].
  auto custom = [](R& r) {
    r.policy_kind = QUORVEL_UPLOAD_POLICY_CUSTOM_V1;
    r.fixed_limit = 0;
    r.custom_policy = &table;
  };
  expect_messages<R>(
      &quorvel_runtime_upload_options_init_v1,
      {
          {"size",
           [](R& r) {
             r.struct_size = 48;
             r.policy_kind = 9;
           },
           "upload options have the wrong structure size"},
          {"version",
           [](R& r) {
             r.abi_version = 3;
             r.policy_kind = 9;
           },
           "upload options have an unsupported ABI version"},
          {"fixed with flags", [](R& r) { r.flags = 1; },
           "fixed upload options contain non-fixed values"},
          {"fixed with adaptive field", [](R& r) { r.adaptive_sample_window = 1; },
           "fixed upload options contain non-fixed values"},
          {"fixed with custom pointer", [](R& r) { r.custom_policy = &table; },
           "fixed upload options contain non-fixed values"},
          {"fixed zero limit",
           [](R& r) {
             // The maximum is broken too, which shows that the policy's own settings are checked
             // before the upload maximums.
             r.fixed_limit = 0;
             r.upload_concurrency_maximum = 0;
           },
           "concurrency limit must be positive"},
          {"adaptive unknown flags",
           [](R& r) {
             make_adaptive(r);
             // 2 is not a known adaptive flag. The fixed limit of 16 is wrong as well, but the
             // flags are checked first.
             r.flags = 2;
             r.fixed_limit = 16;
           },
           "adaptive upload options contain unknown flags"},
          {"adaptive with default fixed limit",
           [](R& r) {
             // What a caller gets by switching the kind and leaving the fixed limit as init set
             // it.
             make_adaptive(r);
             r.fixed_limit = 16;
           },
           "adaptive upload options contain non-adaptive values"},
          {"adaptive with custom pointer",
           [](R& r) {
             make_adaptive(r);
             r.custom_policy = &table;
           },
           "adaptive upload options contain non-adaptive values"},
          {"starting limit without flag",
           [](R& r) {
             make_adaptive(r);
             // 4 would be a valid start between 2 and 32, so only the unset flag is at fault. The
             // zero minimum breaks a later rule and must not be reported.
             r.adaptive_starting_limit = 4;
             r.adaptive_minimum_limit = 0;
           },
           "adaptive starting limit is present without its flag"},
          {"adaptive zero window",
           [](R& r) {
             make_adaptive(r);
             r.adaptive_sample_window = 0;
           },
           "adaptive concurrency settings must be positive"},
          {"adaptive base above maximum",
           [](R& r) {
             make_adaptive(r);
             // One above the maximum of 32.
             r.adaptive_base_limit = 33;
           },
           "adaptive concurrency bounds are not ordered"},
          {"adaptive minimum above base",
           [](R& r) {
             make_adaptive(r);
             // One above the base limit of 8.
             r.adaptive_minimum_limit = 9;
           },
           "adaptive concurrency bounds are not ordered"},
          {"adaptive starting limit below minimum",
           [](R& r) {
             make_adaptive(r);
             r.flags = 1;
             // One below the minimum of 2. The flag has to be set, or the missing flag would be
             // reported instead.
             r.adaptive_starting_limit = 1;
           },
           "adaptive concurrency starting limit is outside bounds"},
          {"adaptive starting limit above maximum",
           [](R& r) {
             make_adaptive(r);
             r.flags = 1;
             r.adaptive_starting_limit = 33;
           },
           "adaptive concurrency starting limit is outside bounds"},
          {"custom with fixed limit",
           [=](R& r) {
             custom(r);
             r.fixed_limit = 16;
           },
           "custom upload options contain built-in policy values"},
          {"custom with flags",
           [=](R& r) {
             custom(r);
             // The same bit is valid for an adaptive policy, but a custom policy takes no flags.
             r.flags = 1;
           },
           "custom upload options contain built-in policy values"},
          {"custom null table",
           [=](R& r) {
             custom(r);
             r.custom_policy = nullptr;
           },
           "concurrency policy is null"},
          {"custom incomplete table",
           [=](R& r) {
             custom(r);
             r.custom_policy = &incomplete;
           },
           "concurrency policy is missing a required callback"},
          {"kind 0", [](R& r) { r.policy_kind = 0; }, "upload policy kind is invalid"},
          {"kind 4", [](R& r) { r.policy_kind = 4; }, "upload policy kind is invalid"},
          {"concurrency maximum zero",
           [](R& r) {
             // Both maximums are zero, and the concurrency maximum is checked first.
             r.upload_concurrency_maximum = 0;
             r.upload_pending_object_maximum = 0;
           },
           "upload concurrency maximum must be between 1 and 128"},
          {"concurrency maximum 129", [](R& r) { r.upload_concurrency_maximum = 129; },
           "upload concurrency maximum must be between 1 and 128"},
          {"pending maximum zero", [](R& r) { r.upload_pending_object_maximum = 0; },
           "upload pending-object maximum must be between 1 and 128"},
          {"pending maximum 129", [](R& r) { r.upload_pending_object_maximum = 129; },
           "upload pending-object maximum must be between 1 and 128"},
      },
      [](const R* r) { return validate_upload_options(r); });
}

// ---------------------------------------------------------------------------
// KeyRotationOptionsV1

void set_new_key(KeyRotationOptionsV1& r, std::uint8_t fill = 0x42) {
  // Fills the whole key with one byte value, so any nonzero fill gives a key that passes the
  // all-zero check.
  std::memset(r.new_key, fill, sizeof(r.new_key));
}

TEST(KeyRotationOptionsCheckTest, FreshRecordIsRefusedUntilANewKeyIsSet) {
  KeyRotationOptionsV1 record;
  quorvel_runtime_key_rotation_options_init_v1(&record);
  // The init default key is 32 zero bytes: sealing under it would protect nothing.
  EXPECT_THAT(validate_key_rotation_options(&record),
              FailsWith(ErrorKind::ContractViolation, "new encryption key must not be all zero"));

  set_new_key(record);
  QV_ASSERT_OK_AND_ASSIGN(KeyRotationOptions options, validate_key_rotation_options(&record));
  EXPECT_EQ(options.engine_profile, values::EngineProfile::WalExclusiveV1);
  EXPECT_EQ(options.read_concurrency, 16u);
  EXPECT_EQ(options.write_concurrency, 16u);
  // Init leaves the client id empty, and the validator then supplies this name.
  EXPECT_EQ(options.client_id.text(), "key-rotation");
  EXPECT_FALSE(options.source_key.has_value());
  EXPECT_FALSE(options.revision.has_value());
  EncryptionKey expected_key;
  expected_key.fill(0x42);
  EXPECT_EQ(options.new_key, expected_key);
}

TEST(KeyRotationOptionsCheckTest, AKeyWithASingleNonzeroByteIsAccepted) {
  KeyRotationOptionsV1 record;
  quorvel_runtime_key_rotation_options_init_v1(&record);
  // Only the last byte of the 32 is set, so a check that stops early would wrongly see a zero key.
  record.new_key[31] = 1;
  EXPECT_THAT(validate_key_rotation_options(&record), IsOk());
}

TEST(KeyRotationOptionsCheckTest, ReadsSourceKeyRevisionAndClientIdOnlyWhenGiven) {
  KeyRotationOptionsV1 record;
  quorvel_runtime_key_rotation_options_init_v1(&record);
  set_new_key(record, 0x11);
  // Without flag bit 0 a source key equal to the new key is ignored.
  std::memset(record.source_key, 0x11, sizeof(record.source_key));
  // The revision has its own flag, and these bytes are ignored as long as it is unset.
  std::memset(record.revision, 0xEE, sizeof(record.revision));
  EXPECT_THAT(validate_key_rotation_options(&record), IsOk());

  // The source key counts once its flag is set, so it must now differ from the new key's 0x11
  // bytes.
  std::memset(record.source_key, 0x22, sizeof(record.source_key));
  record.flags = QUORVEL_KEY_ROTATION_SOURCE_KEY_V1 | QUORVEL_KEY_ROTATION_REVISION_V1;
  record.engine_profile = 1;
  // Covers the punctuation a client id may contain: dash, dot, colon and underscore. The record
  // only points at this string, so it must outlive the validation.
  const std::string client = "host-1.a:b_c";
  record.client_id = reinterpret_cast<const std::uint8_t*>(client.data());
  record.client_id_len = client.size();
  QV_ASSERT_OK_AND_ASSIGN(KeyRotationOptions options, validate_key_rotation_options(&record));
  EXPECT_EQ(options.engine_profile, values::EngineProfile::RollbackV1);
  EXPECT_EQ(options.client_id.text(), client);
  ASSERT_TRUE(options.source_key.has_value());
  EXPECT_EQ((*options.source_key)[0], 0x22);
  ASSERT_TRUE(options.revision.has_value());
  // The revision is given as raw bytes and returned as hex text: each 0xEE byte becomes "ee", so
  // 32 bytes give 64 characters.
  EXPECT_EQ(options.revision->text(), std::string(64, 'e'));

  // An all-zero source key only opens existing data and stays accepted.
  std::memset(record.source_key, 0, sizeof(record.source_key));
  EXPECT_THAT(validate_key_rotation_options(&record), IsOk());
}

// The new key is still all zero in every case that doesn't set it, yet the header, flag, profile,
// concurrency and client id cases report their own messages. The key checks must therefore stay
// last.
TEST(KeyRotationOptionsCheckTest, ReportsTheFirstBrokenRuleInOrder) {
  using R = KeyRotationOptionsV1;
  static const std::string bad_token = "-starts-with-dash";
  static const std::string long_token(129, 'a');
  // 0xFF can't occur anywhere in UTF-8 text.
  static const std::uint8_t not_utf8[] = {'a', 0xFF};
  const std::string token_message = "client_id: client_id is not a portable non-empty token";
  expect_messages<R>(&quorvel_runtime_key_rotation_options_init_v1,
                     {
                         {"size",
                          [](R& r) {
                            r.struct_size = 128;
                            r.flags = 8;
                          },
                          "key-rotation options have the wrong structure size"},
                         {"version",
                          [](R& r) {
                            r.abi_version = 0;
                            r.flags = 8;
                          },
                          "key-rotation options have an unsupported ABI version"},
                         {"flags",
                          [](R& r) {
                            // A bit outside the two defined flags. The engine profile is invalid
                            // too, but the flags are checked first.
                            r.flags = 4;
                            r.engine_profile = 0;
                          },
                          "key-rotation options contain unknown flags"},
                         {"profile 0",
                          [](R& r) {
                            r.engine_profile = 0;
                            r.immutable_read_concurrency = 0;
                          },
                          "key-rotation engine_profile is invalid"},
                         {"profile 3", [](R& r) { r.engine_profile = 3; },
                          "key-rotation engine_profile is invalid"},
                         {"read concurrency", [](R& r) { r.immutable_read_concurrency = 257; },
                          "immutable read concurrency must be between 1 and 256"},
                         {"write concurrency", [](R& r) { r.immutable_write_concurrency = 0; },
                          "immutable write concurrency must be between 1 and 128"},
                         {"client_id null data",
                          [](R& r) {
                            // A null pointer is refused only together with a nonzero length; null
                            // with length 0 means that no client id was given.
                            r.client_id = nullptr;
                            r.client_id_len = 3;
                          },
                          "key-rotation client_id data is null for a nonempty slice"},
                         {"client_id not UTF-8",
                          [](R& r) {
                            r.client_id = not_utf8;
                            r.client_id_len = 2;
                          },
                          "key-rotation client_id is not UTF-8"},
                         {"client_id leading dash",
                          [](R& r) {
                            r.client_id = reinterpret_cast<const std::uint8_t*>(bad_token.data());
                            r.client_id_len = bad_token.size();
                          },
                          token_message},
                         {"client_id 129 bytes",
                          [](R& r) {
                            r.client_id = reinterpret_cast<const std::uint8_t*>(long_token.data());
                            r.client_id_len = long_token.size();
                          },
                          token_message},
                         {"client_id length of 256 MiB over a short text, never read",
                          [](R& r) {
                            r.client_id = not_utf8;
                            // The claimed length is 268435456 bytes over a two-byte array, so it
                            // must be refused before the data is touched. The array isn't valid
                            // UTF-8 either, and getting the token message shows that the length is
                            // checked before the encoding.
                            r.client_id_len = std::uint64_t{1} << 28;
                          },
                          token_message},
                         {"zero new key before the source comparison",
                          [](R& r) { r.flags = QUORVEL_KEY_ROTATION_SOURCE_KEY_V1; },
                          "new encryption key must not be all zero"},
                         {"source equals new key",
                          [](R& r) {
                            r.flags = QUORVEL_KEY_ROTATION_SOURCE_KEY_V1;
                            // A nonzero fill gets past the all-zero check, which comes first. In
                            // the case above, both keys are zero and equal, and the all-zero
                            // message wins.
                            set_new_key(r, 7);
                            std::memset(r.source_key, 7, sizeof(r.source_key));
                          },
                          "new encryption key must differ from the source key"},
                     },
                     [](const R* r) { return validate_key_rotation_options(r); });
  EXPECT_THAT(validate_key_rotation_options(nullptr),
              FailsWith(ErrorKind::ContractViolation, "key-rotation options are null"));
}

// ---------------------------------------------------------------------------
// DuckDbOptionsV1

TEST(DuckDbOptionsCheckTest, FreshRecordNeedsASource) {
  DuckDbOptionsV1 record;
  quorvel_runtime_duckdb_options_init_v1(&record);
  // Init can't supply a default library path, so the caller has to set a source before the record
  // validates.
  EXPECT_THAT(validate_duckdb_options(&record),
              FailsWith(ErrorKind::ContractViolation, "DuckDB source must not be empty"));

  const std::string path = "/opt/duckdb/libduckdb.so";
  // The record borrows the characters, so path must stay alive until validation is done.
  record.source = reinterpret_cast<const std::uint8_t*>(path.data());
  record.source_len = path.size();
  // The highest reader count allowed; the table below refuses 65.
  record.reader_count = 64;
  record.flags = 1;
  QV_ASSERT_OK_AND_ASSIGN(DuckDbOptions options, validate_duckdb_options(&record));
  EXPECT_EQ(options, (DuckDbOptions{path, 64, true}));
}

TEST(DuckDbOptionsCheckTest, ReportsTheFirstBrokenRuleInOrder) {
  using R = DuckDbOptionsV1;
  static const std::string path = "libduckdb.so";
  // 0xC3 opens a two-byte UTF-8 sequence, and with a length of 1 the second byte is missing.
  static const std::uint8_t not_utf8[] = {0xC3};
  // Gives the record a valid source. The reader count cases need it because an empty source is
  // reported before a bad count, as the "source empty" case shows with a count of 0.
  auto with_path = [](R& r) {
    r.source = reinterpret_cast<const std::uint8_t*>(path.data());
    r.source_len = path.size();
  };
  expect_messages<R>(
      &quorvel_runtime_duckdb_options_init_v1,
      {
          {"size",
           [](R& r) {
             r.struct_size = 24;
             r.flags = 2;
           },
           "DuckDB options have the wrong structure size"},
          {"version",
           [](R& r) {
             // Flag value 2 is unknown as well, but the version is checked before the flags.
             r.abi_version = 2;
             r.flags = 2;
           },
           "DuckDB options have an unsupported ABI version"},
          {"flags", [](R& r) { r.flags = 2; }, "DuckDB options contain unknown flags"},
          {"source null data", [](R& r) { r.source_len = 5; },
           "DuckDB source data is null for a nonempty slice"},
          {"source not UTF-8",
           [](R& r) {
             r.source = not_utf8;
             r.source_len = 1;
           },
           "DuckDB source is not UTF-8"},
          {"source empty", [](R& r) { r.reader_count = 0; }, "DuckDB source must not be empty"},
          {"readers zero",
           [=](R& r) {
             with_path(r);
             r.reader_count = 0;
           },
           "DuckDB reader count must be between 1 and 64"},
          {"readers 65",
           [=](R& r) {
             with_path(r);
             r.reader_count = 65;
           },
           "DuckDB reader count must be between 1 and 64"},
      },
      [](const R* r) { return validate_duckdb_options(r); });
  EXPECT_THAT(validate_duckdb_options(nullptr),
              FailsWith(ErrorKind::ContractViolation, "DuckDB options are null"));
}

}  // namespace
}  // namespace quorvel::runtime_abi
