/*
 * Checks the validators that turn the C option records for opening, attachment, sparse reads and
 * prefetch into internal settings, or refuse them as a ContractViolation with an exact message.
 * The cases start from a record filled by its init function, change a few fields and validate it.
 * The rule tables pair such a change with the expected message, and entries that break several
 * rules at once fix which rule answers first. Text fields hold a pointer and a length into the
 * test's own strings, so those strings have to live until validation has returned.
 */
#include "runtime_abi/open_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "runtime_abi_test_support.h"
#include "support/result_matchers.h"

namespace quorvel::runtime_abi {
namespace {

using base::ErrorKind;
using ::quorvel::testing::FailsWith;
using ::quorvel::testing::IsOk;
using test::bytes_of;


// Sets pointer and length together so the two cannot disagree. The length leaves out the
// terminator and stops at the first NUL, so this helper cannot express text with a NUL inside. The
// text must outlive the use of the record.
void set_text(const std::uint8_t*& data, std::uint64_t& length, const char* text) {
  data = bytes_of(text);
  length = std::strlen(text);
}

// Open options that pass: defaults plus a root and a client_id.
OpenOptionsV1 valid_open_options() {
  OpenOptionsV1 record;
  // Init fills the record with defaults, so it has to run before the two texts are set, or it
  // would overwrite them.
  init_open_options(&record);
  set_text(record.root, record.root_len, "/data/app");
  set_text(record.client_id, record.client_id_len, "client-1");
  return record;
}

// ---------------------------------------------------------------------------
// OpenOptionsV1

TEST(OpenOptionsTest, FreshDefaultsRequireARoot) {
  OpenOptionsV1 record;
  init_open_options(&record);
  // No client_id has been set either, yet the message names root, because root is checked first.
  EXPECT_THAT(validate_open_options(&record),
              FailsWith(ErrorKind::ContractViolation, "root must not be empty"));
}

TEST(OpenOptionsTest, RootAndClientIdGiveTheDefaultConfiguration) {
  const OpenOptionsV1 record = valid_open_options();
  QV_ASSERT_OK_AND_ASSIGN(const OpenConfiguration config, validate_open_options(&record));
  EXPECT_EQ(config.root, "/data/app");
  EXPECT_EQ(config.client_id.str(), "client-1");
  // The defaults carry no database path, so it is derived from the root.
  EXPECT_EQ(config.database_path, "/data/app/quorvel_runtime-engine");
  EXPECT_EQ(config.engine_profile, values::EngineProfile::WalExclusiveV1);
  // The sizes are powers-of-two units: 1 GiB for the budget, 10 MiB for its minimum and 256 MiB
  // for compaction. The checkpoint limits further down are 64 MiB and 128 MiB.
  EXPECT_EQ(config.local_budget_bytes, 1073741824u);
  EXPECT_EQ(config.minimum_local_budget_bytes, 10485760u);
  EXPECT_EQ(config.local_setting, 100u);
  EXPECT_EQ(config.local_compaction_bytes, 268435456u);
  EXPECT_FALSE(config.encryption_key.has_value());
  // This has to be an ASSERT: the next lines dereference the optional, which is undefined when it
  // is empty.
  ASSERT_TRUE(config.connection_settings.checkpoint_policy.has_value());
  EXPECT_EQ(config.connection_settings.checkpoint_policy->soft_limit, 67108864u);
  EXPECT_EQ(config.connection_settings.checkpoint_policy->forced_threshold, 134217728u);
  // WAL validation is on when a database is opened without attachment options, while the
  // attachment record's own defaults leave it off.
  EXPECT_TRUE(config.connection_settings.wal_validation);
}

TEST(OpenOptionsTest, FieldsArePassedOnAndDatabasePathIsKeptAsGiven) {
  OpenOptionsV1 record = valid_open_options();
  // A given path is taken as it stands and is not joined to the root, even when it is relative.
  set_text(record.database_path, record.database_path_len, "relative/db.sqlite");
  // The four numbers differ from one another, so two swapped fields would be noticed. They are
  // also tiny, which shows that validation sets no practical lower limit on them; only a
  // compaction threshold of zero is refused.
  record.local_budget_bytes = 5;
  record.minimum_local_budget_bytes = 3;
  record.local_setting = 7;
  record.local_compaction_bytes = 1;
  record.engine_profile = QUORVEL_ENGINE_PROFILE_ROLLBACK_V1;
  QV_ASSERT_OK_AND_ASSIGN(const OpenConfiguration config, validate_open_options(&record));
  EXPECT_EQ(config.database_path, "relative/db.sqlite");
  EXPECT_EQ(config.local_budget_bytes, 5u);
  EXPECT_EQ(config.minimum_local_budget_bytes, 3u);
  EXPECT_EQ(config.local_setting, 7u);
  EXPECT_EQ(config.local_compaction_bytes, 1u);
  EXPECT_EQ(config.engine_profile, values::EngineProfile::RollbackV1);
}

// A separator is added only when the root does not already end in one. The root "/" is the edge
// case: it must give one leading slash, not two.
TEST(OpenOptionsTest, DefaultDatabasePathAddsOneSeparator) {
  EXPECT_EQ(default_database_path("/data/app/"), "/data/app/quorvel_runtime-engine");
  EXPECT_EQ(default_database_path("/data/app"), "/data/app/quorvel_runtime-engine");
  EXPECT_EQ(default_database_path("/"), "/quorvel_runtime-engine");
  EXPECT_EQ(default_database_path("rel"), "rel/quorvel_runtime-engine");
}

TEST(OpenOptionsTest, EncryptionKeyIsCopiedOnlyWithItsFlag) {
  OpenOptionsV1 record = valid_open_options();
  // The bytes run from 1 to 32, all different, so a key copied in part, shifted or reordered would
  // fail the memcmp below.
  for (std::size_t i = 0; i < 32; ++i) record.encryption_key[i] = static_cast<std::uint8_t>(i + 1);
  {
    // Flag clear: the key area is ignored.
    QV_ASSERT_OK_AND_ASSIGN(const OpenConfiguration config, validate_open_options(&record));
    EXPECT_FALSE(config.encryption_key.has_value());
  }
  // The flag is the only thing changed since the block above, so the key's appearance in the
  // configuration is due to the flag alone.
  record.flags = QUORVEL_OPEN_ENCRYPTION_KEY_V1;
  QV_ASSERT_OK_AND_ASSIGN(const OpenConfiguration config, validate_open_options(&record));
  ASSERT_TRUE(config.encryption_key.has_value());
  EXPECT_EQ(0, std::memcmp(config.encryption_key->data(), record.encryption_key, 32));
}

// An all-zero key is the init default and known to everyone: data sealed under it
// would be readable by anyone, so a supplied key of 32 zero bytes is refused.
TEST(OpenOptionsTest, AllZeroEncryptionKeyIsRefused) {
  OpenOptionsV1 record = valid_open_options();
  record.flags = QUORVEL_OPEN_ENCRYPTION_KEY_V1;
  EXPECT_THAT(validate_open_options(&record),
              FailsWith(ErrorKind::ContractViolation,
                        "encryption_key: encryption key must not be all zero bytes"));
  // One nonzero byte anywhere makes it a key.
  record.encryption_key[31] = 1;
  EXPECT_THAT(validate_open_options(&record), IsOk());
  // Without the flag the zero key is not read at all.
  std::memset(record.encryption_key, 0, 32);
  record.flags = 0;
  EXPECT_THAT(validate_open_options(&record), IsOk());
}

TEST(OpenOptionsTest, ClientIdTokenRule) {
  struct Case {
    const char* client_id;
    bool ok;
  };
  // 128 bytes is the longest accepted client_id and 129 the first refused. Both strings are
  // declared outside the table because its entries keep only their c_str() pointers.
  const std::string long_id(129, 'a');
  const std::string max_id(128, 'a');
  // Letters, digits and the marks - . : _ are accepted, but a leading hyphen is not, while a
  // leading digit is. The last entry, the bytes c3 a9, is well-formed UTF-8, so it gets past the
  // encoding check and is refused by the token rule, as the shared message shows.
  const std::vector<Case> cases = {
      {"aZ09-.:_x", true}, {"9", true},         {max_id.c_str(), true}, {"-a", false},
      {"", false},        {long_id.c_str(), false}, {"a b", false},      {"a/b", false},
      {"\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    OpenOptionsV1 record = valid_open_options();
    set_text(record.client_id, record.client_id_len, c.client_id);
    if (c.ok) {
      EXPECT_THAT(validate_open_options(&record), IsOk()) << c.client_id;
    } else {
      EXPECT_THAT(validate_open_options(&record),
                  FailsWith(ErrorKind::ContractViolation,
                            "client_id: client_id is not a portable non-empty token"))
          << c.client_id;
    }
  }
}

// One rule check: mutate spoils a record that would otherwise pass, message is the full expected
// text, and name identifies the entry when it fails.
struct OpenCase {
  const char* name;
  std::function<void(OpenOptionsV1&)> mutate;
  const char* message;
};

TEST(OpenOptionsTest, EveryRuleHasItsMessageInOrder) {
  // Entries with two broken rules fix the order: the size comes first, and further on compaction,
  // root, client_id, engine_profile, database_path and the key follow one another. The UTF-8
  // entries use different kinds of bad input: ff and c0 never occur in UTF-8, and ed a0 80 would
  // encode the surrogate U+D800, which is not allowed.
  const std::vector<OpenCase> cases = {
      {"size", [](OpenOptionsV1& r) { r.struct_size = 120; },
       "open options have the wrong structure size"},
      {"size before everything",
       [](OpenOptionsV1& r) {
         // Five rules are broken at once and only the size may be reported. The size has to come
         // first because the layout of all other fields depends on it.
         r.struct_size = 120;
         r.abi_version = 2;
         r.flags = 2;
         r.local_compaction_bytes = 0;
         r.root_len = 0;
       },
       "open options have the wrong structure size"},
      {"version", [](OpenOptionsV1& r) { r.abi_version = 2; },
       "open options have an unsupported ABI version"},
      {"version zero", [](OpenOptionsV1& r) { r.abi_version = 0; },
       "open options have an unsupported ABI version"},
      {"flags", [](OpenOptionsV1& r) { r.flags = 2; }, "open options contain unknown flags"},
      {"high flag", [](OpenOptionsV1& r) { r.flags = 0x80000001u; },
       "open options contain unknown flags"},
      {"compaction", [](OpenOptionsV1& r) { r.local_compaction_bytes = 0; },
       "local compaction threshold must be positive"},
      {"compaction before root",
       [](OpenOptionsV1& r) {
         // Both values are refused on their own, so the message tells which of the two checks runs
         // first.
         r.local_compaction_bytes = 0;
         r.root_len = 0;
       },
       "local compaction threshold must be positive"},
      {"root null", [](OpenOptionsV1& r) { r.root = nullptr; },
       "root data is null for a nonempty slice"},
      {"root utf8", [](OpenOptionsV1& r) { set_text(r.root, r.root_len, "/data/\xff"); },
       "root is not UTF-8"},
      {"root empty", [](OpenOptionsV1& r) { r.root_len = 0; }, "root must not be empty"},
      {"root before client", [](OpenOptionsV1& r) {
         r.root_len = 0;
         r.client_id_len = 0;
       },
       "root must not be empty"},
      {"client null", [](OpenOptionsV1& r) { r.client_id = nullptr; },
       "client_id data is null for a nonempty slice"},
      {"client utf8", [](OpenOptionsV1& r) { set_text(r.client_id, r.client_id_len, "a\xc0"); },
       "client_id is not UTF-8"},
      {"profile 0", [](OpenOptionsV1& r) { r.engine_profile = 0; }, "engine_profile is invalid"},
      {"profile 3", [](OpenOptionsV1& r) { r.engine_profile = 3; }, "engine_profile is invalid"},
      {"client before profile",
       [](OpenOptionsV1& r) {
         // A zero length fails the client_id token rule, and 3 is no known profile; the client_id
         // message must win.
         r.client_id_len = 0;
         r.engine_profile = 3;
       },
       "client_id: client_id is not a portable non-empty token"},
      {"path null",
       [](OpenOptionsV1& r) {
         // A null pointer is an error only together with a nonzero length, so both fields are set.
         // With length 0 the path would count as not given.
         r.database_path = nullptr;
         r.database_path_len = 4;
       },
       "database_path data is null for a nonempty slice"},
      {"path utf8", [](OpenOptionsV1& r) { set_text(r.database_path, r.database_path_len, "\xed\xa0\x80"); },
       "database_path is not UTF-8"},
      {"profile before path",
       [](OpenOptionsV1& r) {
         // Here the path would fail the null rule as well, so the profile message shows that
         // engine_profile is checked before the path is looked at.
         r.engine_profile = 0;
         r.database_path = nullptr;
         r.database_path_len = 4;
       },
       "engine_profile is invalid"},
      {"zero key",
       [](OpenOptionsV1& r) { r.flags = QUORVEL_OPEN_ENCRYPTION_KEY_V1; },
       "encryption_key: encryption key must not be all zero bytes"},
      {"path before key",
       [](OpenOptionsV1& r) {
         r.flags = QUORVEL_OPEN_ENCRYPTION_KEY_V1;
         r.database_path = nullptr;
         r.database_path_len = 1;
       },
       "database_path data is null for a nonempty slice"},
  };
  for (const OpenCase& c : cases) {
    // A new record for each entry keeps the changes from piling up; otherwise an earlier broken
    // field could answer for a later one.
    OpenOptionsV1 record = valid_open_options();
    c.mutate(record);
    EXPECT_THAT(validate_open_options(&record), FailsWith(ErrorKind::ContractViolation, c.message))
        << c.name;
  }
  // The null record stands outside the table because a mutation needs a record to work on.
  EXPECT_THAT(validate_open_options(nullptr),
              FailsWith(ErrorKind::ContractViolation, "open options are null"));
}

// A root, client_id or database_path longer than its limit fails with the limit's
// error before a byte is read or copied: each length below runs far past its short
// text. The null rule still comes first.
TEST(OpenOptionsTest, LengthsBeyondTheirLimitFailBeforeTheBytesAreRead) {
  // 2^28 is 268435456 bytes, far more than any of the short texts behind these lengths.
  constexpr std::uint64_t k256MiB = std::uint64_t{1} << 28;
  // An oversized client_id is answered with its token message, while root and database_path have a
  // message of their own for length. The entry with 2^64 - 1 matters for the comparison itself: a
  // check that added one to the length would wrap round to 0 and let it pass.
  const std::vector<OpenCase> cases = {
      {"root over the path limit", [](OpenOptionsV1& r) { r.root_len = platform::kMaxPathBytes + 1; },
       "root is too long"},
      {"root of 256 MiB", [](OpenOptionsV1& r) { r.root_len = k256MiB; }, "root is too long"},
      {"root of 2^64 - 1", [](OpenOptionsV1& r) { r.root_len = UINT64_MAX; }, "root is too long"},
      {"null root of 256 MiB",
       [](OpenOptionsV1& r) {
         // Pointer and length are both wrong here, and the null message must win over the length
         // limit.
         r.root = nullptr;
         r.root_len = k256MiB;
       },
       "root data is null for a nonempty slice"},
      {"client_id of 129 bytes", [](OpenOptionsV1& r) { r.client_id_len = 129; },
       "client_id: client_id is not a portable non-empty token"},
      {"client_id of 256 MiB", [](OpenOptionsV1& r) { r.client_id_len = k256MiB; },
       "client_id: client_id is not a portable non-empty token"},
      {"database_path over the path limit",
       [](OpenOptionsV1& r) { set_text(r.database_path, r.database_path_len, "/data/app/db");
         // set_text first supplies a real pointer, so the null rule cannot answer in place of the
         // length limit; only then is the length raised past the end of the text.
         r.database_path_len = platform::kMaxPathBytes + 1; },
       "database_path is too long"},
      {"database_path of 256 MiB",
       [](OpenOptionsV1& r) { set_text(r.database_path, r.database_path_len, "/data/app/db");
         r.database_path_len = k256MiB; },
       "database_path is too long"},
  };
  for (const OpenCase& c : cases) {
    OpenOptionsV1 record = valid_open_options();
    c.mutate(record);
    EXPECT_THAT(validate_open_options(&record), FailsWith(ErrorKind::ContractViolation, c.message))
        << c.name;
  }
  // The longest path passes.
  const std::string longest = "/" + std::string(platform::kMaxPathBytes - 1, 'r');
  OpenOptionsV1 record = valid_open_options();
  // The slash and kMaxPathBytes - 1 letters add up to exactly the limit, so the limit itself is
  // still allowed and one byte more is the first length refused.
  set_text(record.root, record.root_len, longest.c_str());
  QV_ASSERT_OK_AND_ASSIGN(const OpenConfiguration config, validate_open_options(&record));
  EXPECT_EQ(config.root, longest);
}

TEST(OpenOptionsTest, EmptyTextIgnoresItsPointer) {
  OpenOptionsV1 record = valid_open_options();
  // A length of zero means "not given" whatever the pointer says, so the default path is derived
  // from the root and the text "ignored" never appears.
  record.database_path = bytes_of("ignored");
  record.database_path_len = 0;
  QV_ASSERT_OK_AND_ASSIGN(const OpenConfiguration config, validate_open_options(&record));
  EXPECT_EQ(config.database_path, "/data/app/quorvel_runtime-engine");
}

// ---------------------------------------------------------------------------
// AttachmentOptionsV1

AttachmentOptionsV1 default_attachment() {
  AttachmentOptionsV1 record;
  init_attachment_options(&record);
  return record;
}

TEST(AttachmentOptionsTest, DefaultsGiveThePolicyWithoutWalValidation) {
  const AttachmentOptionsV1 record = default_attachment();
  QV_ASSERT_OK_AND_ASSIGN(const AttachmentSettings settings, validate_attachment_options(&record));
  ASSERT_TRUE(settings.checkpoint_policy.has_value());
  // The defaults switch the checkpoint policy on, with a soft limit of 64 MiB and a forced
  // threshold of 128 MiB.
  EXPECT_EQ(*settings.checkpoint_policy, (CheckpointPolicySettings{67108864, 134217728}));
  EXPECT_FALSE(settings.wal_validation);
}

TEST(AttachmentOptionsTest, AcceptedSettings) {
  struct Case {
    std::uint32_t wal_validation, flags;
    std::uint64_t soft, forced;
    AttachmentSettings expected;
  };
  // A wal_validation of 1 means off and 2 means on; flag 1 switches the checkpoint policy on. In
  // the second entry the forced threshold 1 lies below the soft limit 5, which would be refused if
  // the limits were read, but without the flag they are not. Equal limits such as 10 and 10 are
  // allowed, and the last entry takes both ends of the range.
  const std::vector<Case> cases = {
      {1, 0, 0, 0, AttachmentSettings{std::nullopt, false}},
      {2, 0, 5, 1, AttachmentSettings{std::nullopt, true}},  // limits not read
      {2, 1, 10, 10, AttachmentSettings{CheckpointPolicySettings{10, 10}, true}},
      {1, 1, 1, UINT64_MAX, AttachmentSettings{CheckpointPolicySettings{1, UINT64_MAX}, false}},
  };
  for (const Case& c : cases) {
    AttachmentOptionsV1 record = default_attachment();
    record.wal_validation = c.wal_validation;
    record.flags = c.flags;
    record.checkpoint_soft_limit = c.soft;
    record.forced_checkpoint_threshold = c.forced;
    QV_ASSERT_OK_AND_ASSIGN(const AttachmentSettings settings,
                            validate_attachment_options(&record));
    EXPECT_EQ(settings, c.expected) << c.soft << " " << c.forced;
  }
}

// Same shape as OpenCase, but the mutation works on attachment options, whose defaults already
// pass without any further field being set.
struct AttachmentCase {
  const char* name;
  std::function<void(AttachmentOptionsV1&)> mutate;
  const char* message;
};

TEST(AttachmentOptionsTest, EveryRuleHasItsMessageInOrder) {
  // The combined entries fix the order as size before version, flags before wal_validation,
  // wal_validation before the soft limit, and the soft limit before the forced threshold.
  const std::vector<AttachmentCase> cases = {
      {"size", [](AttachmentOptionsV1& r) { r.struct_size = 40; },
       "attachment options have the wrong structure size"},
      {"size first",
       [](AttachmentOptionsV1& r) {
         r.struct_size = 0;
         r.abi_version = 0;
       },
       "attachment options have the wrong structure size"},
      {"version", [](AttachmentOptionsV1& r) { r.abi_version = 2; },
       "attachment options have an unsupported ABI version"},
      {"flags", [](AttachmentOptionsV1& r) { r.flags = 3; },
       "attachment options contain unknown flags"},
      {"flags before wal",
       [](AttachmentOptionsV1& r) {
         // Flag value 2 is unknown and a wal_validation of 0 is invalid, so the message shows
         // which is looked at first.
         r.flags = 2;
         r.wal_validation = 0;
       },
       "attachment options contain unknown flags"},
      {"wal 0", [](AttachmentOptionsV1& r) { r.wal_validation = 0; }, "wal_validation is invalid"},
      {"wal 3", [](AttachmentOptionsV1& r) { r.wal_validation = 3; }, "wal_validation is invalid"},
      {"wal before limits",
       [](AttachmentOptionsV1& r) {
         // The policy flag is still set from the defaults, so the zero soft limit would be refused
         // too if wal_validation did not stop the check earlier.
         r.wal_validation = 3;
         r.checkpoint_soft_limit = 0;
       },
       "wal_validation is invalid"},
      {"soft", [](AttachmentOptionsV1& r) { r.checkpoint_soft_limit = 0; },
       "checkpoint soft limit must be a positive integer"},
      {"soft before forced",
       [](AttachmentOptionsV1& r) {
         r.checkpoint_soft_limit = 0;
         r.forced_checkpoint_threshold = 0;
       },
       "checkpoint soft limit must be a positive integer"},
      {"forced", [](AttachmentOptionsV1& r) { r.forced_checkpoint_threshold = 0; },
       "forced checkpoint threshold must be a positive integer"},
      {"order",
       [](AttachmentOptionsV1& r) {
         // Both limits are positive, so only their relation is wrong: 9 is below 10, while 10 and
         // 10 would pass.
         r.checkpoint_soft_limit = 10;
         r.forced_checkpoint_threshold = 9;
       },
       "forced checkpoint threshold must not be below the soft limit"},
  };
  for (const AttachmentCase& c : cases) {
    AttachmentOptionsV1 record = default_attachment();
    c.mutate(record);
    EXPECT_THAT(validate_attachment_options(&record),
                FailsWith(ErrorKind::ContractViolation, c.message))
        << c.name;
  }
  EXPECT_THAT(validate_attachment_options(nullptr),
              FailsWith(ErrorKind::ContractViolation, "attachment options are null"));
}

TEST(ConfiguredOpenTest, AttachmentReplacesTheDefaultConnectionSettings) {
  const OpenOptionsV1 open = valid_open_options();
  AttachmentOptionsV1 attachment = default_attachment();
  // Clearing the flag drops the checkpoint policy. The open defaults have a policy and WAL
  // validation on, so both members of the expected settings differ from them, which shows a full
  // replacement rather than a merge.
  attachment.flags = 0;
  QV_ASSERT_OK_AND_ASSIGN(const OpenConfiguration config,
                          validate_configured_open(&open, &attachment));
  EXPECT_EQ(config.connection_settings, (AttachmentSettings{std::nullopt, false}));
  EXPECT_EQ(config.root, "/data/app");
}

TEST(ConfiguredOpenTest, OpenOptionsAreCheckedFirst) {
  OpenOptionsV1 open = valid_open_options();
  // Both records are now invalid. Root is reported first, and once the open options are repaired
  // below, the attachment's own error comes through.
  open.root_len = 0;
  AttachmentOptionsV1 attachment = default_attachment();
  attachment.wal_validation = 9;
  EXPECT_THAT(validate_configured_open(&open, &attachment),
              FailsWith(ErrorKind::ContractViolation, "root must not be empty"));
  open = valid_open_options();
  EXPECT_THAT(validate_configured_open(&open, &attachment),
              FailsWith(ErrorKind::ContractViolation, "wal_validation is invalid"));
  // A null attachment record is refused; it does not mean "use the defaults".
  EXPECT_THAT(validate_configured_open(&open, nullptr),
              FailsWith(ErrorKind::ContractViolation, "attachment options are null"));
}

// ---------------------------------------------------------------------------
// SparseOptionsV1

TEST(SparseOptionsTest, DefaultsFollowTheRemoteHead) {
  SparseOptionsV1 record;
  init_sparse_options(&record);
  QV_ASSERT_OK_AND_ASSIGN(const auto revision, validate_sparse_options(&record));
  // An empty optional stands for following the remote head; a value would pin one revision.
  EXPECT_FALSE(revision.has_value());
}

TEST(SparseOptionsTest, ExactRevisionIsPinnedAsItsDigest) {
  SparseOptionsV1 record;
  init_sparse_options(&record);
  record.flags = QUORVEL_SPARSE_EXACT_REVISION_V1;
  // Any 32 bytes are accepted here, the all-zero digest included.
  QV_ASSERT_OK_AND_ASSIGN(const auto zero, validate_sparse_options(&record));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->str(), std::string(64, '0'));
  // Each byte becomes two lowercase hex digits, byte 0 first: ab, then sixty zeros for the 30
  // bytes between, then 01, making 64 characters. Setting the first and the last byte shows up a
  // reversed order or a lost leading zero.
  record.revision[0] = 0xab;
  record.revision[31] = 0x01;
  QV_ASSERT_OK_AND_ASSIGN(const auto revision, validate_sparse_options(&record));
  ASSERT_TRUE(revision.has_value());
  EXPECT_EQ(revision->str(), "ab" + std::string(60, '0') + "01");
}

TEST(SparseOptionsTest, EveryRuleHasItsMessageInOrder) {
  struct Case {
    const char* name;
    std::function<void(SparseOptionsV1&)> mutate;
    const char* message;
  };
  // Flags are checked before the reserved field, and that before the revision. The last entry sets
  // byte 31 with the flag clear, so the zero check has to look at the whole digest and not only at
  // its beginning.
  const std::vector<Case> cases = {
      {"size", [](SparseOptionsV1& r) { r.struct_size = 32; },
       "sparse options have the wrong structure size"},
      {"version", [](SparseOptionsV1& r) { r.abi_version = 7; },
       "sparse options have an unsupported ABI version"},
      {"flags", [](SparseOptionsV1& r) { r.flags = 2; }, "sparse options contain unknown flags"},
      {"flags before reserved",
       [](SparseOptionsV1& r) {
         r.flags = 4;
         r.reserved = 1;
       },
       "sparse options contain unknown flags"},
      {"reserved", [](SparseOptionsV1& r) { r.reserved = 1; },
       "sparse options reserved field must be zero"},
      {"reserved before revision",
       [](SparseOptionsV1& r) {
         // A nonzero revision byte without the flag breaks a rule too, but the reserved field is
         // reported first.
         r.reserved = 1;
         r.revision[5] = 1;
       },
       "sparse options reserved field must be zero"},
      {"revision without flag", [](SparseOptionsV1& r) { r.revision[31] = 1; },
       "sparse revision must be zero when exact revision is disabled"},
  };
  for (const Case& c : cases) {
    SparseOptionsV1 record;
    init_sparse_options(&record);
    c.mutate(record);
    EXPECT_THAT(validate_sparse_options(&record),
                FailsWith(ErrorKind::ContractViolation, c.message))
        << c.name;
  }
  EXPECT_THAT(validate_sparse_options(nullptr),
              FailsWith(ErrorKind::ContractViolation, "sparse options are null"));
}

// ---------------------------------------------------------------------------
// PrefetchOptionsV1

PrefetchOptionsV1 default_prefetch() {
  PrefetchOptionsV1 record;
  init_prefetch_options(&record);
  return record;
}

// Fixed kind with the adaptive fields cleared.
PrefetchOptionsV1 fixed_prefetch(std::uint32_t limit) {
  PrefetchOptionsV1 record = default_prefetch();
  record.policy_kind = QUORVEL_PREFETCH_POLICY_FIXED_V1;
  // The flags are assigned, not added to, which drops the starting-limit flag of the defaults. The
  // statement and background flags stay because the statement values of the defaults are still in
  // the record and would be refused without their flag.
  record.flags = QUORVEL_PREFETCH_STATEMENT_V1 | QUORVEL_PREFETCH_BACKGROUND_V1;
  record.fixed_limit = limit;
  // A fixed policy accepts no leftovers: all five adaptive fields must be zero, or the record is
  // refused as containing adaptive values.
  record.adaptive_minimum_limit = 0;
  record.adaptive_base_limit = 0;
  record.adaptive_maximum_limit = 0;
  record.adaptive_sample_window = 0;
  record.adaptive_starting_limit = 0;
  return record;
}

TEST(PrefetchOptionsTest, DefaultsPass) {
  const PrefetchOptionsV1 record = default_prefetch();
  QV_ASSERT_OK_AND_ASSIGN(const PrefetchConfiguration config, validate_prefetch_options(&record));
  EXPECT_EQ(config.statement, (StatementPrefetchSettings{8, 128, 2048}));
  EXPECT_TRUE(config.background.has_value());
  const auto* adaptive = std::get_if<AdaptivePrefetchConcurrency>(&config.concurrency);
  // The pointer is null when the variant holds the fixed policy, so the test has to stop here
  // before the members are read.
  ASSERT_NE(adaptive, nullptr);
  EXPECT_EQ(adaptive->minimum, 1u);
  EXPECT_EQ(adaptive->base, 16u);
  EXPECT_EQ(adaptive->maximum, 128u);
  EXPECT_EQ(adaptive->sample_window, 8u);
  // The defaults also set the starting-limit flag, so the start is the given 16; without the flag
  // it would be the minimum, 1.
  EXPECT_EQ(adaptive->start_limit(), 16u);
  EXPECT_EQ(config.background_target, 0u);
  // 64 MiB is 67108864 bytes, or 1024 times the smallest accepted budget of 65536.
  EXPECT_EQ(config.memory_budget_bytes, 64u * 1024 * 1024);
  EXPECT_EQ(config.prefetch_concurrency, 128u);
  EXPECT_EQ(config.pending_page_maximum, 4096u);
}

TEST(PrefetchOptionsTest, FixedKindWithAdaptiveFieldsZeroedPasses) {
  const PrefetchOptionsV1 record = fixed_prefetch(4);
  QV_ASSERT_OK_AND_ASSIGN(const PrefetchConfiguration config, validate_prefetch_options(&record));
  EXPECT_EQ(std::get<FixedPrefetchConcurrency>(config.concurrency).limit, 4u);
}

TEST(PrefetchOptionsTest, AdaptiveWithoutStartingLimitStartsAtMinimum) {
  PrefetchOptionsV1 record = default_prefetch();
  // Only the background flag is left, so the statement values and the starting limit must all be
  // zero; any of them left over would be refused.
  record.flags = QUORVEL_PREFETCH_BACKGROUND_V1;
  record.adaptive_starting_limit = 0;
  record.statement_trace_value = 0;
  record.statement_trace_bound = 0;
  record.second_statement_trace_bound = 0;
  // A minimum of 3 tells the two possible sources apart: the start limit must come out as 3 and
  // not as the base limit, which is still 16.
  record.adaptive_minimum_limit = 3;
  record.background_target = 77;
  QV_ASSERT_OK_AND_ASSIGN(const PrefetchConfiguration config, validate_prefetch_options(&record));
  EXPECT_FALSE(config.statement.has_value());
  EXPECT_TRUE(config.background.has_value());
  EXPECT_EQ(config.background_target, 77u);
  const auto& adaptive = std::get<AdaptivePrefetchConcurrency>(config.concurrency);
  EXPECT_FALSE(adaptive.starting_limit.has_value());
  EXPECT_EQ(adaptive.start_limit(), 3u);
}

TEST(PrefetchOptionsTest, SchedulerBoundEdges) {
  struct Case {
    std::uint64_t budget;
    std::uint32_t concurrency, pending;
    const char* message;  // nullptr: passes
  };
  // The accepted ranges are a budget of at least 65536 bytes, a concurrency of 1 to 256 and a
  // pending-page maximum of 1 to 65536, each tried at its edge and one step beyond. The last two
  // entries break several at once and show the order: budget, then concurrency, then pending
  // pages.
  const std::vector<Case> cases = {
      {65536, 1, 1, nullptr},
      {65535, 128, 4096, "prefetch memory budget must contain at least one page"},
      {0, 128, 4096, "prefetch memory budget must contain at least one page"},
      {65536, 256, 65536, nullptr},
      {65536, 257, 4096, "absolute prefetch concurrency is outside safe bounds"},
      {65536, 0, 4096, "absolute prefetch concurrency is outside safe bounds"},
      {65536, 128, 65537, "pending-page maximum is outside safe bounds"},
      {65536, 128, 0, "pending-page maximum is outside safe bounds"},
      {0, 0, 0, "prefetch memory budget must contain at least one page"},
      {65536, 0, 0, "absolute prefetch concurrency is outside safe bounds"},
  };
  for (const Case& c : cases) {
    PrefetchOptionsV1 record = default_prefetch();
    record.memory_budget_bytes = c.budget;
    record.prefetch_concurrency = c.concurrency;
    record.pending_page_maximum = c.pending;
    if (c.message == nullptr) {
      EXPECT_THAT(validate_prefetch_options(&record), IsOk()) << c.budget;
    } else {
      EXPECT_THAT(validate_prefetch_options(&record),
                  FailsWith(ErrorKind::ContractViolation, c.message))
          << c.budget << " " << c.concurrency << " " << c.pending;
    }
  }
}

// Holds a function that builds the whole record rather than a mutation, because the entries start
// from two different bases, the adaptive defaults and the fixed policy.
struct PrefetchCase {
  const char* name;
  std::function<PrefetchOptionsV1()> make;
  const char* message;
};

PrefetchOptionsV1 with_default(std::function<void(PrefetchOptionsV1&)> mutate) {
  PrefetchOptionsV1 record = default_prefetch();
  mutate(record);
  return record;
}

// Starts from a valid fixed policy with limit 4, so the change made by the caller is the only
// possible reason for a refusal.
PrefetchOptionsV1 with_fixed(std::function<void(PrefetchOptionsV1&)> mutate) {
  PrefetchOptionsV1 record = fixed_prefetch(4);
  mutate(record);
  return record;
}

TEST(PrefetchOptionsTest, EveryRuleHasItsMessageInOrder) {
  using R = PrefetchOptionsV1;
  // Flag 1 enables statement prefetch, 2 background prefetch and 4 the starting limit; the
  // defaults set all three. So 6 leaves out statement, 5 background and 3 the starting limit. The
  // three "disabled statement" entries each leave a different one of the three statement values
  // nonzero, so a check that forgot one of them would be caught.
  const std::vector<PrefetchCase> cases = {
      {"size", [] { return with_default([](R& r) { r.struct_size = 79; }); },
       "prefetch options have the wrong structure size"},
      {"version", [] { return with_default([](R& r) { r.abi_version = 2; }); },
       "prefetch options have an unsupported ABI version"},
      {"flags", [] { return with_default([](R& r) { r.flags = 8; }); },
       "prefetch options contain unknown flags"},
      {"flags before reserved",
       [] {
         return with_default([](R& r) {
           // 15 is the three known flags, 7, plus the unknown bit 8: known bits beside it do not
           // excuse an unknown one.
           r.flags = 15;
           r.reserved = 1;
         });
       },
       "prefetch options contain unknown flags"},
      {"reserved", [] { return with_default([](R& r) { r.reserved = 1; }); },
       "prefetch options reserved field must be zero"},
      {"reserved before statement",
       [] {
         return with_default([](R& r) {
           r.reserved = 1;
           r.statement_trace_bound = 0;
         });
       },
       "prefetch options reserved field must be zero"},
      {"trace bound", [] { return with_default([](R& r) { r.statement_trace_bound = 0; }); },
       "statement trace bounds must be positive"},
      {"second trace bound",
       [] { return with_default([](R& r) { r.second_statement_trace_bound = 0; }); },
       "statement trace bounds must be positive"},
      {"disabled statement value",
       [] { return with_default([](R& r) { r.flags = 6; r.statement_trace_bound = 0; r.second_statement_trace_bound = 0; }); },
       "disabled statement prefetch contains statement-policy values"},
      {"disabled statement bound",
       [] { return with_default([](R& r) { r.flags = 6; r.statement_trace_value = 0; r.second_statement_trace_bound = 0; }); },
       "disabled statement prefetch contains statement-policy values"},
      {"disabled statement second bound",
       [] { return with_default([](R& r) { r.flags = 6; r.statement_trace_value = 0; r.statement_trace_bound = 0; }); },
       "disabled statement prefetch contains statement-policy values"},
      {"statement before background",
       [] {
         return with_default([](R& r) {
           // With only flag 4 set, both statement and background prefetch are disabled. The
           // statement values of the defaults and the target of 1 are then both forbidden, and the
           // statement rule answers first.
           r.flags = 4;
           r.background_target = 1;
         });
       },
       "disabled statement prefetch contains statement-policy values"},
      {"disabled background target",
       [] {
         return with_default([](R& r) {
           r.flags = 5;
           r.background_target = 1;
         });
       },
       "disabled background prefetch has a nonzero target"},
      {"background before kind",
       [] {
         return with_default([](R& r) {
           // Flag value 5 leaves background off, so the target of 1 is forbidden, and 9 is no
           // policy kind. The target must be reported before the kind is looked at.
           r.flags = 5;
           r.background_target = 1;
           r.policy_kind = 9;
         });
       },
       "disabled background prefetch has a nonzero target"},
      {"fixed with default adaptive fields",
       [] {
         return with_default([](R& r) {
           // Switching the kind alone is not enough: the adaptive values of the defaults are still
           // there. The limit of 4 is valid, so it cannot be what is refused.
           r.policy_kind = 1;
           r.fixed_limit = 4;
         });
       },
       "fixed prefetch options contain adaptive values"},
      {"fixed with starting flag", [] { return with_fixed([](R& r) { r.flags |= 4; }); },
       "fixed prefetch options contain adaptive values"},
      {"fixed with minimum", [] { return with_fixed([](R& r) { r.adaptive_minimum_limit = 1; }); },
       "fixed prefetch options contain adaptive values"},
      {"fixed with base", [] { return with_fixed([](R& r) { r.adaptive_base_limit = 1; }); },
       "fixed prefetch options contain adaptive values"},
      {"fixed with maximum", [] { return with_fixed([](R& r) { r.adaptive_maximum_limit = 1; }); },
       "fixed prefetch options contain adaptive values"},
      {"fixed with window", [] { return with_fixed([](R& r) { r.adaptive_sample_window = 1; }); },
       "fixed prefetch options contain adaptive values"},
      {"fixed with starting", [] { return with_fixed([](R& r) { r.adaptive_starting_limit = 1; }); },
       "fixed prefetch options contain adaptive values"},
      {"fixed zero limit", [] { return fixed_prefetch(0); }, "concurrency limit must be positive"},
      {"fixed before budget",
       [] { return with_fixed([](R& r) { r.fixed_limit = 0; r.memory_budget_bytes = 0; }); },
       "concurrency limit must be positive"},
      {"adaptive fixed limit", [] { return with_default([](R& r) { r.fixed_limit = 1; }); },
       "adaptive prefetch options contain a fixed limit"},
      {"adaptive fixed limit first",
       [] {
         return with_default([](R& r) {
           // Three adaptive rules are broken: a fixed limit, a starting limit without its flag,
           // and a zero minimum. The fixed limit is reported first.
           r.fixed_limit = 1;
           r.flags = 3;
           r.adaptive_minimum_limit = 0;
         });
       },
       "adaptive prefetch options contain a fixed limit"},
      {"starting without flag", [] { return with_default([](R& r) { r.flags = 3; }); },
       "adaptive prefetch starting limit is present without its flag"},
      {"starting without flag before positivity",
       [] {
         return with_default([](R& r) {
           // The starting limit of 16 remains from the defaults while its flag is gone, and that
           // is reported before the zero minimum.
           r.flags = 3;
           r.adaptive_minimum_limit = 0;
         });
       },
       "adaptive prefetch starting limit is present without its flag"},
      {"minimum zero", [] { return with_default([](R& r) { r.adaptive_minimum_limit = 0; }); },
       "adaptive concurrency settings must be positive"},
      {"base zero", [] { return with_default([](R& r) { r.adaptive_base_limit = 0; }); },
       "adaptive concurrency settings must be positive"},
      {"maximum zero", [] { return with_default([](R& r) { r.adaptive_maximum_limit = 0; }); },
       "adaptive concurrency settings must be positive"},
      {"window zero", [] { return with_default([](R& r) { r.adaptive_sample_window = 0; }); },
       "adaptive concurrency settings must be positive"},
      {"minimum above base", [] { return with_default([](R& r) { r.adaptive_minimum_limit = 17; }); },
       "adaptive concurrency bounds are not ordered"},
      {"base above maximum", [] { return with_default([](R& r) { r.adaptive_base_limit = 129; }); },
       "adaptive concurrency bounds are not ordered"},
      {"ordering before starting",
       [] {
         return with_default([](R& r) {
           // The base of 129 exceeds the maximum of 128, and a starting limit of 0 lies below the
           // minimum of 1. The order of the bounds is checked first, since a start can only be
           // judged against bounds that make sense.
           r.adaptive_base_limit = 129;
           r.adaptive_starting_limit = 0;
         });
       },
       "adaptive concurrency bounds are not ordered"},
      {"starting below minimum",
       [] {
         return with_default([](R& r) {
           // The bounds 2, 16 and 128 are in order, so only the start of 1, just below the
           // minimum, is wrong.
           r.adaptive_minimum_limit = 2;
           r.adaptive_starting_limit = 1;
         });
       },
       "adaptive concurrency starting limit is outside bounds"},
      {"starting zero with flag", [] { return with_default([](R& r) { r.adaptive_starting_limit = 0; }); },
       "adaptive concurrency starting limit is outside bounds"},
      {"starting above maximum", [] { return with_default([](R& r) { r.adaptive_starting_limit = 129; }); },
       "adaptive concurrency starting limit is outside bounds"},
      {"kind 0", [] { return with_default([](R& r) { r.policy_kind = 0; }); },
       "prefetch policy kind is invalid"},
      {"kind 3", [] { return with_default([](R& r) { r.policy_kind = 3; }); },
       "prefetch policy kind is invalid"},
      {"kind before budget",
       [] {
         return with_default([](R& r) {
           // The budget is checked only after the policy has been accepted, so the invalid kind
           // hides the zero budget.
           r.policy_kind = 3;
           r.memory_budget_bytes = 0;
         });
       },
       "prefetch policy kind is invalid"},
  };
  for (const PrefetchCase& c : cases) {
    const PrefetchOptionsV1 record = c.make();
    // The full message is compared, not just the error kind, because each entry fails with
    // ContractViolation and the text alone tells the rules apart.
    EXPECT_THAT(validate_prefetch_options(&record),
                FailsWith(ErrorKind::ContractViolation, c.message))
        << c.name;
  }
  EXPECT_THAT(validate_prefetch_options(nullptr),
              FailsWith(ErrorKind::ContractViolation, "prefetch options are null"));
}

TEST(PrefetchOptionsTest, StartingLimitAtEitherBoundPasses) {
  // 1 and 128 are the default minimum and maximum, and both ends are allowed. A start of 1 also
  // lies below the base limit of 16, so the base does not restrict it.
  for (const std::uint32_t start : {1u, 128u}) {
    PrefetchOptionsV1 record = default_prefetch();
    record.adaptive_starting_limit = start;
    QV_ASSERT_OK_AND_ASSIGN(const PrefetchConfiguration config,
                            validate_prefetch_options(&record));
    EXPECT_EQ(std::get<AdaptivePrefetchConcurrency>(config.concurrency).start_limit(), start);
  }
}

}  // namespace
}  // namespace quorvel::runtime_abi
