// The option records: sync policy, connection options, retention policy, Remote
// options, open options (with their shorter accepted sizes) and re-encryption
// options. Each table starts from the record's init values and changes what the
// case names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "application_abi/records.h"
#include "application_abi/validators.h"
#include "application_abi_test_support.h"

namespace quorvel::application_abi {
namespace {

using test::ErrorTexts;
using test::FailsWithError;
using test::invalid_argument_texts;

// The remedy that wrong_size() puts into its expected texts. This constant and kFlags are views,
// so they are turned into std::string where they are passed on.
constexpr std::string_view kInitialize = "Initialize the structure with the matching Application ABI function.";
constexpr std::string_view kFlags = "Set only documented option flags and retry.";

// Gives the texts expected when struct_size is refused: wrong_size("sync policy") expects the
// message "sync policy has the wrong structure size". A nested record is expected under its own
// name, so the open options tests use "connection options" and "sync policy" here too.
ErrorTexts wrong_size(const std::string& name) {
  return invalid_argument_texts(name + " has the wrong structure size", std::string(kInitialize));
}

// Runs `check` on records made from `initial` by each case's change.
template <class Record, class Value>
struct Case {
  // Streamed into the failure messages, since all cases of a table share the same assertion lines.
  std::string name;
  // Gets a copy of the initial record. It returns before the check runs, so a pointer it stores
  // must refer to data with static lifetime.
  std::function<void(Record&)> set;
  std::optional<ErrorTexts> refused;  // nullopt: accepted
  // Runs on accepted results alone. The empty default lets a refused case leave this member out.
  std::function<void(const Value&)> inspect = [](const Value&) {};
};

// Record and Value are named explicitly by the callers because they cannot be deduced from a
// braced list of cases; Check is deduced from the lambda. The return type has to stay void, as
// ASSERT_TRUE returns from the function without a value.
template <class Record, class Value, class Check>
void run_cases(const Record& initial, Check check, const std::vector<Case<Record, Value>>& cases) {
  for (const auto& c : cases) {
    // A fresh copy per case keeps the change of one case out of the next, so cases can be added or
    // reordered freely.
    Record record = initial;
    c.set(record);
    sdk::SdkResult<Value> checked = check(record);
    if (c.refused) {
      EXPECT_THAT(checked, FailsWithError(*c.refused)) << c.name;
    } else {
      // This has to be fatal, because inspect dereferences the result. An unexpected refusal
      // therefore ends the table and the later cases do not run, while a mismatch in a refused
      // case lets the loop go on. The error texts are evaluated only when the assertion fails.
      ASSERT_TRUE(checked.has_value()) << c.name << ": " << test::texts_of(checked.error());
      c.inspect(*checked);
    }
  }
}

// Automatic mode checks the range of single timers first and then the pairs: idle pull against
// active pull, retry maximum against retry initial. The pair cases sit one below the init value of
// the partner, 199 against 200 and 249 against 250. Manual mode drops the timers of the record and
// gives the default ones.
TEST(SyncPolicyRecord, AutomaticTimersAreCheckedAndManualIgnoresThem) {
  using C = Case<QuorvelSyncPolicyV1, sdk::SdkSyncPolicy>;
  // Both ends of the range share this refusal: 0, and 86400001, which is one above 24 * 60 * 60 *
  // 1000 = 86400000.
  const ErrorTexts timers = invalid_argument_texts("sync timers must be from 1 through 86400000 milliseconds",
                                                   "Correct the timer values and retry.");
  run_cases<QuorvelSyncPolicyV1, sdk::SdkSyncPolicy>(
      initial_sync_policy(), [](const QuorvelSyncPolicyV1& r) { return check_sync_policy_record(r); },
      {
          C{"init", [](auto&) {}, std::nullopt,
            [](const sdk::SdkSyncPolicy& p) {
              // The init values in SDK form. The first number is the outbound debounce, 200 is the
              // active pull interval and 250 the first retry delay, which the refused cases below
              // undercut or overshoot.
              EXPECT_EQ(p, (sdk::SdkSyncPolicy{sdk::SyncMode::Automatic, 30, 200, 1000, 250, 30000}));
            }},
          C{"manual with every timer 0",
            [](auto& r) {
              // Writes 40 bytes from outbound_debounce_ms onwards, which is five timers of eight
              // bytes. This relies on the timers lying side by side with that one first, so a
              // change to the record layout must be carried over here.
              std::memset(&r.outbound_debounce_ms, 0, 40);
              r.mode = QUORVEL_SYNC_MANUAL_V1;
            },
            std::nullopt,
            [](const sdk::SdkSyncPolicy& p) {
              // The zeros leave no trace: the timers equal those of the init case and the mode
              // alone differs.
              EXPECT_EQ(p, (sdk::SdkSyncPolicy{sdk::SyncMode::Manual, 30, 200, 1000, 250, 30000}));
            }},
          C{"wrong size", [](auto& r) { r.struct_size = 56; }, wrong_size("sync policy")},
          C{"mode 3", [](auto& r) { r.mode = 3; },
            invalid_argument_texts("sync policy mode is invalid", "Use automatic or manual synchronization.")},
          C{"timer 0", [](auto& r) { r.retry_initial_ms = 0; }, timers},
          C{"timer above a day", [](auto& r) { r.outbound_debounce_ms = 86'400'001; }, timers},
          C{"idle below active", [](auto& r) { r.idle_pull_interval_ms = 199; },
            invalid_argument_texts("idle_pull_interval_ms must be at least active_pull_interval_ms",
                                   "Correct the timer values and retry.")},
          C{"retry maximum below initial", [](auto& r) { r.retry_max_ms = 249; },
            invalid_argument_texts("retry_max_ms must be at least retry_initial_ms",
                                   "Correct the timer values and retry.")},
      });
}

// A disabled prefetch or checkpoint mode switches off the checks on its own fields, so values that
// are refused in automatic mode pass. The timeout and the row limit depend on no mode.
TEST(ConnectionOptionsRecord, PoliciesBoundsAndTheFieldsOfDisabledModes) {
  using C = Case<QuorvelConnectionOptionsV1, sdk::ConnectionOptions>;
  // Expected both for a soft limit of 0 and for soft 11 over forced 10. Equal limits of 10 and 10
  // are accepted.
  const ErrorTexts checkpoint_limits = invalid_argument_texts(
      "checkpoint limits must be positive and forced must not be below soft", "Correct the checkpoint limits and retry.");
  // One text covers two fields, so a timeout of 86400001 and a maximum_rows of 0 give the same
  // refusal.
  const ErrorTexts bounds = invalid_argument_texts("connection timeout or result limit is outside the supported bounds",
                                                   "Use a timeout up to one day and a positive maximum_rows.");
  run_cases<QuorvelConnectionOptionsV1, sdk::ConnectionOptions>(
      initial_connection_options(),
      [](const QuorvelConnectionOptionsV1& r) { return check_connection_options_record(r); },
      {
          C{"init", [](auto&) {}, std::nullopt,
            [](const sdk::ConnectionOptions& o) { EXPECT_EQ(o, sdk::ConnectionOptions{}); }},
          C{"wrong size", [](auto& r) { r.struct_size = 72; }, wrong_size("connection options")},
          C{"reserved before a bad prefetch mode",
            [](auto& r) {
              // Two faults in one record fix the order of the checks: the reserved field is
              // reported, so it is looked at before the prefetch mode.
              r.reserved = 1;
              r.prefetch_mode = 9;
            },
            invalid_argument_texts("connection options reserved field must be zero",
                                   "Initialize the options before setting documented fields.")},
          C{"prefetch budget 0", [](auto& r) { r.prefetch_memory_budget_bytes = 0; },
            invalid_argument_texts("prefetch memory budget must be positive", "Raise the memory budget and retry.")},
          C{"prefetch disabled with budget 0",
            [](auto& r) {
              // The budget of 0 would be refused in automatic mode. The target of 7 is there to
              // show that it is dropped and not copied.
              r.prefetch_mode = QUORVEL_POLICY_DISABLED_V1;
              r.prefetch_memory_budget_bytes = 0;
              r.prefetch_target_bytes = 7;
            },
            std::nullopt,
            [](const sdk::ConnectionOptions& o) {
              // The target comes back as 0 although the record said 7, so the SDK does not see a
              // leftover target of a disabled prefetch.
              EXPECT_FALSE(o.automatic_prefetch);
              EXPECT_EQ(o.prefetch_target_bytes, 0u);
            }},
          C{"prefetch with a target",
            [](auto& r) {
              // Values other than the init ones show that target and budget are both carried over
              // unchanged.
              r.prefetch_target_bytes = 4096;
              r.prefetch_memory_budget_bytes = 8192;
            },
            std::nullopt,
            [](const sdk::ConnectionOptions& o) {
              EXPECT_TRUE(o.automatic_prefetch);
              EXPECT_EQ(o.prefetch_target_bytes, 4096u);
              EXPECT_EQ(o.prefetch_memory_budget_bytes, 8192u);
            }},
          C{"prefetch mode 3", [](auto& r) { r.prefetch_mode = 3; },
            invalid_argument_texts("prefetch policy mode is invalid", "Use automatic or disabled prefetching.")},
          C{"checkpoint soft equal to forced",
            [](auto& r) {
              // The border case: forced may equal soft, it just must not be below it.
              r.checkpoint_soft_bytes = 10;
              r.checkpoint_forced_bytes = 10;
            },
            std::nullopt,
            [](const sdk::ConnectionOptions& o) {
              EXPECT_EQ(o.checkpoint, (sdk::CheckpointPolicy{true, 10, 10}));
            }},
          C{"checkpoint soft above forced",
            [](auto& r) {
              // One byte past the border of the case before, 11 over 10, which is enough for a
              // refusal.
              r.checkpoint_soft_bytes = 11;
              r.checkpoint_forced_bytes = 10;
            },
            checkpoint_limits},
          C{"checkpoint soft 0", [](auto& r) { r.checkpoint_soft_bytes = 0; }, checkpoint_limits},
          C{"checkpoint disabled with bad limits",
            [](auto& r) {
              // The same limits as in the refused case above, 11 over 10, now pass because the
              // mode is disabled.
              r.checkpoint_mode = QUORVEL_POLICY_DISABLED_V1;
              r.checkpoint_soft_bytes = 11;
              r.checkpoint_forced_bytes = 10;
            },
            std::nullopt, [](const sdk::ConnectionOptions& o) { EXPECT_FALSE(o.checkpoint.automatic); }},
          C{"checkpoint mode 0", [](auto& r) { r.checkpoint_mode = 0; },
            invalid_argument_texts("checkpoint policy mode is invalid", "Use automatic or disabled checkpointing.")},
          C{"timeout of a day", [](auto& r) { r.timeout_ms = 86'400'000; }, std::nullopt,
            [](const sdk::ConnectionOptions& o) { EXPECT_EQ(o.busy_timeout_ms, 86'400'000u); }},
          C{"timeout above a day", [](auto& r) { r.timeout_ms = 86'400'001; }, bounds},
          C{"no rows", [](auto& r) { r.maximum_rows = 0; }, bounds},
      });
}

// First the retention policy by itself, then the Remote options that embed one. The second half
// changes a single options record step by step, so its statements depend on their order.
TEST(RetentionAndRemoteOptions, BoundsFlagsAndDefaults) {
  using R = Case<QuorvelRetentionPolicyV1, sdk::ExchangeRetention>;
  // Used twice: for the policy checked directly and for the same fault inside Remote options,
  // which has to pass through with its texts unchanged.
  const ErrorTexts bounds = invalid_argument_texts("retention keep_last must be positive and collect_at must be greater",
                                                   "Correct the retention bounds and retry.");
  run_cases<QuorvelRetentionPolicyV1, sdk::ExchangeRetention>(
      initial_retention_policy(),
      [](const QuorvelRetentionPolicyV1& r) { return check_retention_policy_record(r); },
      {
          R{"init", [](auto&) {}, std::nullopt,
            [](const sdk::ExchangeRetention& p) { EXPECT_EQ(p, (sdk::ExchangeRetention{10, 20})); }},
          R{"(1, 2)",
            [](auto& r) {
              // The smallest pair that is accepted: keep_last must be at least 1, and collect_at
              // at least one more than that.
              r.keep_last = 1;
              r.collect_at = 2;
            },
            std::nullopt, [](const sdk::ExchangeRetention& p) { EXPECT_EQ(p, (sdk::ExchangeRetention{1, 2})); }},
          R{"(10, 10)", [](auto& r) { r.collect_at = 10; }, bounds},
          R{"(0, 5)",
            [](auto& r) {
              // Here collect_at is greater than keep_last, so the refusal comes from keep_last
              // being 0. The (10, 10) case tests the other half of the rule.
              r.keep_last = 0;
              r.collect_at = 5;
            },
            bounds},
          R{"reserved", [](auto& r) { r.reserved = 2; },
            invalid_argument_texts("retention policy reserved field must be zero",
                                   "Initialize the policy before setting documented fields.")},
          R{"wrong size", [](auto& r) { r.struct_size = 32; }, wrong_size("retention policy")},
      });

  // A null record is accepted and means the defaults, unlike the re-encryption options, where null
  // is refused.
  const sdk::RemoteSettings defaults = check_remote_options_record(nullptr).value();
  EXPECT_EQ(defaults.read_concurrency, 32u);
  EXPECT_EQ(defaults.write_concurrency, 16u);
  EXPECT_EQ(defaults.retention, (sdk::ExchangeRetention{10, 20}));

  QuorvelRemoteOptionsV1 options;
  quorvel_remote_options_init_v1(&options);
  const sdk::RemoteSettings initial = check_remote_options_record(&options).value();
  // This also shows that the init function sets the retention flag, because a record without it
  // gives no retention at all, as the next step shows.
  EXPECT_EQ(initial.retention, defaults.retention);

  // With the flag clear, the bounds keep_last 10 and collect_at 1 are not checked, though they
  // would be refused otherwise.
  options.flags = 0;
  options.retention.collect_at = 1;  // ignored without the flag
  options.read_concurrency = 0;      // copied unchecked: the SDK checks it
  options.write_concurrency = 1000;
  const sdk::RemoteSettings unbounded = check_remote_options_record(&options).value();
  // A clear flag means no retention, which differs from the default of 10 and 20 that a null
  // record gives.
  EXPECT_EQ(unbounded.retention, std::nullopt);
  EXPECT_EQ(unbounded.read_concurrency, 0u);
  EXPECT_EQ(unbounded.write_concurrency, 1000u);

  // Nothing but the flag changes: collect_at is still 1 from above, and now that it is read it is
  // refused.
  options.flags = QUORVEL_REMOTE_RETENTION_V1;
  EXPECT_THAT(check_remote_options_record(&options), FailsWithError(bounds));
  // Replaces the retention flag, so the bad bounds are inactive again and the unknown bit is what
  // gets refused.
  options.flags = 2;
  EXPECT_THAT(check_remote_options_record(&options),
              FailsWithError(invalid_argument_texts("remote options contain unknown flags", std::string(kFlags))));
  // The unknown flag is still set. Getting the size text shows that the size is checked before the
  // flags.
  options.struct_size = 24;
  EXPECT_THAT(check_remote_options_record(&options), FailsWithError(wrong_size("remote options")));
}

// An observer with an empty body. The tests need its address to make the field non-null and do not
// expect it to be called.
void observe(void*, QuorvelSyncResultV1) {}

// Both arrays end with the terminating zero of their literal, so sizeof is one too many for a
// slice length. The tests pass 10 for this text and 12 for kEngine.
const std::uint8_t kClientId[] = "client-one";
const std::uint8_t kEngine[] = "libduckdb.so";

// Runs the same expectations on a null pointer and on an init record, so the two ways of asking
// for defaults cannot drift apart.
TEST(OpenOptionsRecord, NullAndInitGiveTheDefaults) {
  for (const bool null_record : {true, false}) {
    const QuorvelOpenOptionsV1 initial = initial_open_options();
    const sdk::OpenOptions options = check_open_options_record(null_record ? nullptr : &initial).value();
    EXPECT_EQ(options.client_id, std::nullopt);
    EXPECT_EQ(options.encryption_key, std::nullopt);
    EXPECT_EQ(options.analytical_engine, std::nullopt);
    EXPECT_FALSE(options.sync_observer);
    EXPECT_EQ(options.sync_policy, sdk::kDefaultSyncPolicy);
    EXPECT_EQ(options.connection, sdk::ConnectionOptions{});
    // Written as shifts, the budgets are 1 GiB, 10 MiB and 256 MiB.
    EXPECT_EQ(options.local_budget_bytes, 1ull << 30);
    EXPECT_EQ(options.minimum_local_budget_bytes, 10ull << 20);
    EXPECT_EQ(options.local_compaction_bytes, 256ull << 20);
  }
}

// The size is matched against a fixed set, 192, 208, 224 and 240, and not treated as a minimum. An
// observer is read from 208 bytes on, an engine at 240 alone.
TEST(OpenOptionsRecord, ShorterRecordsAreReadForTheirOwnBytesOnly) {
  // A full record whose tail holds an observer and an engine; each shorter size
  // declares less of it, and what lies beyond the declared size is not read.
  QuorvelOpenOptionsV1 record = initial_open_options();
  // Needed for the engine to be taken: engine bytes without this flag are refused, as the flag
  // table below shows.
  record.flags = QUORVEL_OPEN_ANALYTICAL_ENGINE_V1;
  record.sync_observer = &observe;
  record.analytical_engine = kEngine;
  record.analytical_engine_length = 12;
  struct Size {
    std::uint32_t size;
    bool observer;
    bool engine;
  };
  // 192 ends before the observer, 208 includes it, 224 adds nothing that this test looks at, and
  // 240 reaches the engine.
  for (const Size& s : {Size{192, false, false}, Size{208, true, false}, Size{224, true, false}, Size{240, true, true}}) {
    QuorvelOpenOptionsV1 full = record;
    // The declared size must match the number of bytes copied below, or the check would read
    // beyond the heap block.
    full.struct_size = s.size;
    // The engine length of 12 stays in this copy. A check that read it with the flags at 0 would
    // refuse the record, so acceptance at the shorter sizes shows that the field was left alone.
    if (!s.engine) full.flags = 0;  // the engine itself lies beyond the record
    // Exactly the declared bytes on the heap, so a read past them is a fault.
    std::vector<std::uint8_t> bytes(s.size);
    std::memcpy(bytes.data(), &full, s.size);
    auto options = check_open_options_record(reinterpret_cast<const QuorvelOpenOptionsV1*>(bytes.data()));
    ASSERT_TRUE(options.has_value()) << s.size << ": " << test::texts_of(options.error());
    EXPECT_EQ(static_cast<bool>(options->sync_observer), s.observer) << s.size;
    EXPECT_EQ(options->analytical_engine.has_value(), s.engine) << s.size;
  }
  // Refused sizes lie below, between and above the accepted ones: 200 falls between 192 and 208,
  // 232 between 224 and 240, and 248 is past the largest.
  for (const std::uint32_t size : {0u, 200u, 232u, 248u}) {
    QuorvelOpenOptionsV1 sized = record;
    sized.struct_size = size;
    EXPECT_THAT(check_open_options_record(&sized), FailsWithError(wrong_size("open options"))) << size;
  }
}

// A field is taken when its flag is set. With the flag clear, leftover content is refused and not
// silently ignored: for the key a nonzero byte counts, even the last one, and for client ID and
// engine the length counts, not the pointer.
TEST(OpenOptionsRecord, FlagsAndTheirInactiveFields) {
  using C = Case<QuorvelOpenOptionsV1, sdk::OpenOptions>;
  run_cases<QuorvelOpenOptionsV1, sdk::OpenOptions>(
      initial_open_options(), [](const QuorvelOpenOptionsV1& r) { return check_open_options_record(&r); },
      {
          C{"flags 16", [](auto& r) { r.flags = 16; },
            invalid_argument_texts("open options contain unknown flags", std::string(kFlags))},
          // Bit 2 names no field: it is accepted and sets nothing, alone or with the others.
          C{"reserved flag bit 2", [](auto& r) { r.flags = 4; }, std::nullopt,
            [](const sdk::OpenOptions& o) {
              EXPECT_EQ(o.encryption_key, std::nullopt);
              EXPECT_EQ(o.client_id, std::nullopt);
              EXPECT_EQ(o.analytical_engine, std::nullopt);
            }},
          C{"reserved flag bit 2 beside the defined ones",
            [](auto& r) {
              // 15 is 1 + 2 + 4 + 8, the reserved bit together with the key, client ID and engine
              // flags, so all three fields must be filled and must come out.
              r.flags = 15;
              r.encryption_key[0] = 9;
              r.client_id = kClientId;
              r.client_id_length = 10;
              // A string literal has static lifetime, so the pointer is still good when the check
              // reads it after this lambda has returned.
              r.analytical_engine = reinterpret_cast<const std::uint8_t*>("libduckdb.so");
              r.analytical_engine_length = 12;
            },
            std::nullopt,
            [](const sdk::OpenOptions& o) {
              // Protects the dereference on the next line. A failure here leaves this lambda only,
              // and the remaining cases still run.
              ASSERT_TRUE(o.encryption_key.has_value());
              EXPECT_EQ((*o.encryption_key)[0], 9);
              EXPECT_EQ(o.client_id, "client-one");
              EXPECT_EQ(o.analytical_engine, "libduckdb.so");
            }},
          C{"key bytes without the flag", [](auto& r) { r.encryption_key[31] = 1; },
            invalid_argument_texts("encryption key bytes require the encryption-key flag",
                                   "Set the encryption-key flag or clear the inactive field.")},
          C{"key with the flag",
            [](auto& r) {
              // The flag makes the same kind of key bytes acceptable that the case before has
              // refused.
              r.flags = QUORVEL_OPEN_ENCRYPTION_KEY_V1;
              r.encryption_key[0] = 9;
            },
            std::nullopt,
            [](const sdk::OpenOptions& o) {
              ASSERT_TRUE(o.encryption_key.has_value());
              EXPECT_EQ((*o.encryption_key)[0], 9);
            }},
          C{"client ID pointer without the flag and length 0", [](auto& r) { r.client_id = kClientId; },
            std::nullopt, [](const sdk::OpenOptions& o) { EXPECT_EQ(o.client_id, std::nullopt); }},
          C{"client ID bytes without the flag", [](auto& r) { r.client_id_length = 3; },
            invalid_argument_texts("client ID bytes require the client-ID flag",
                                   "Set the client-ID flag or clear the inactive field.")},
          C{"client ID",
            [](auto& r) {
              r.flags = QUORVEL_OPEN_CLIENT_ID_V1;
              r.client_id = kClientId;
              r.client_id_length = 10;
            },
            std::nullopt, [](const sdk::OpenOptions& o) { EXPECT_EQ(o.client_id, "client-one"); }},
          C{"client ID without data",
            [](auto& r) {
              // The pointer keeps its init value, which is null. A set flag with a length of 10
              // then promises bytes that are not there, while the reverse, a pointer with length 0
              // and no flag, was accepted above.
              r.flags = QUORVEL_OPEN_CLIENT_ID_V1;
              r.client_id_length = 10;
            },
            invalid_argument_texts("client ID data is null for a nonempty slice", "Pass readable bytes and retry.")},
          C{"engine bytes without the flag", [](auto& r) { r.analytical_engine_length = 1; },
            invalid_argument_texts("analytical engine bytes require the analytical-engine flag",
                                   "Set the analytical-engine flag or clear the inactive field.")},
          C{"engine not UTF-8",
            [](auto& r) {
              // Static because the check reads the byte after this lambda has returned. 0xC3
              // starts a two-byte UTF-8 sequence, and with a length of 1 the second byte is
              // missing.
              static const std::uint8_t bad[] = {0xC3};
              r.flags = QUORVEL_OPEN_ANALYTICAL_ENGINE_V1;
              r.analytical_engine = bad;
              r.analytical_engine_length = 1;
            },
            invalid_argument_texts("analytical engine is not valid UTF-8", "Pass valid UTF-8 and retry.")},
          C{"sync policy refused unchanged", [](auto& r) { r.sync_policy.mode = 0; },
            invalid_argument_texts("sync policy mode is invalid", "Use automatic or manual synchronization.")},
          C{"connection options refused unchanged", [](auto& r) { r.connection.struct_size = 0; },
            wrong_size("connection options")},
          C{"sync policy checked before the connection",
            [](auto& r) {
              // Both nested records are broken, and the text expected is that of the sync policy,
              // which fixes the order of the two checks.
              r.sync_policy.struct_size = 0;
              r.connection.struct_size = 0;
            },
            wrong_size("sync policy")},
          C{"budgets copied unchecked",
            [](auto& r) {
              // A budget of 1 byte is far below the default minimum of 10 MiB and still passes, so
              // a refusal of such values is not to be expected from this validator.
              r.local_budget_bytes = 1;
              r.local_compaction_bytes = 0;
            },
            std::nullopt,
            [](const sdk::OpenOptions& o) {
              EXPECT_EQ(o.local_budget_bytes, 1u);
              EXPECT_EQ(o.local_compaction_bytes, 0u);
            }},
          C{"manual sync and a disabled checkpoint",
            [](auto& r) {
              // Changes one setting in each nested record to show that their converted values, and
              // not the defaults, end up in the open options.
              r.sync_policy.mode = QUORVEL_SYNC_MANUAL_V1;
              r.connection.checkpoint_mode = QUORVEL_POLICY_DISABLED_V1;
            },
            std::nullopt,
            [](const sdk::OpenOptions& o) {
              EXPECT_EQ(o.sync_policy.mode, sdk::SyncMode::Manual);
              EXPECT_FALSE(o.connection.checkpoint.automatic);
            }},
      });
}

// The check has two steps: the first takes a pointer and judges null and the size, the second
// takes a reference and judges flags and inactive fields. The table calls the second step
// directly.
TEST(ReencryptOptionsRecord, PresenceThenFlagsAndInactiveFields) {
  EXPECT_THAT(check_reencrypt_options_present(nullptr),
              FailsWithError(invalid_argument_texts("reencryption options are null",
                                                    "Pass initialized reencryption options and retry.")));
  QuorvelReencryptOptionsV1 options;
  quorvel_reencrypt_options_init_v1(&options);
  // Set after the init call, which would otherwise overwrite it with the right size.
  options.struct_size = 100;
  EXPECT_THAT(check_reencrypt_options_present(&options), FailsWithError(wrong_size("reencryption options")));

  using C = Case<QuorvelReencryptOptionsV1, ReencryptRequest>;
  run_cases<QuorvelReencryptOptionsV1, ReencryptRequest>(
      initial_reencrypt_options(),
      [](const QuorvelReencryptOptionsV1& r) { return check_reencrypt_options_record(r); },
      {
          C{"target key only", [](auto& r) { r.target_key[0] = 5; }, std::nullopt,
            [](const ReencryptRequest& q) {
              // The target key has no flag and is a plain array in the result, whereas source key
              // and revision are optional and stay empty without theirs.
              EXPECT_EQ(q.target_key[0], 5);
              EXPECT_EQ(q.source_key, std::nullopt);
              EXPECT_EQ(q.revision, std::nullopt);
            }},
          C{"flags 4", [](auto& r) { r.flags = 4; },
            invalid_argument_texts("reencryption options contain unknown flags", std::string(kFlags))},
          C{"source key without the flag", [](auto& r) { r.source_key[3] = 1; },
            invalid_argument_texts("source-key bytes require the source-key flag",
                                   "Set the source-key flag or clear the inactive field.")},
          C{"revision without the flag", [](auto& r) { r.revision[31] = 1; },
            invalid_argument_texts("revision bytes require the revision flag",
                                   "Set the revision flag or clear the inactive field.")},
          C{"both given",
            [](auto& r) {
              // These two are the flags with a field behind them here; the value 4 is refused as
              // unknown above.
              r.flags = QUORVEL_REENCRYPT_SOURCE_KEY_V1 | QUORVEL_REENCRYPT_REVISION_V1;
              r.source_key[0] = 7;
              r.revision[0] = 8;
            },
            std::nullopt,
            [](const ReencryptRequest& q) {
              // Both optionals must be filled before they are dereferenced below. The different
              // bytes 7 and 8 would reveal a mix-up of the two fields.
              ASSERT_TRUE(q.source_key && q.revision);
              EXPECT_EQ((*q.source_key)[0], 7);
              EXPECT_EQ((*q.revision)[0], 8);
            }},
      });
}

}  // namespace
}  // namespace quorvel::application_abi
