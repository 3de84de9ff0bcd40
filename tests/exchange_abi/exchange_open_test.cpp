// The two exchange-open exports: the options record's rules in order, the root text
// and host record checks, the handle output on every failure, and the bucket
// namespaces (symbolic links, separators, host identity).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exchange_abi/exchange_abi_test_support.h"
#include "runtime_abi/registered_exchange.h"
#include "support/temp_dir.h"

namespace quorvel::exchange_abi::test {
namespace {

namespace rt = runtime_abi;

TEST(ExchangeOptionsInitTest, WritesTheDefaultsAndIgnoresNull) {
  // The null call yields nothing to compare, so returning from it without a crash is the whole
  // check.
  quorvel_runtime_exchange_options_init_v1(nullptr);
  ExchangeOptionsV1 options;
  // Filling the record with 0xAB first means a field that the init call skipped would still hold a
  // wrong value. Without the fill, a retention field could pass as 0 just because the stack
  // happened to be zero there.
  std::memset(&options, 0xAB, sizeof options);
  quorvel_runtime_exchange_options_init_v1(&options);
  EXPECT_EQ(options.struct_size, 32u);
  EXPECT_EQ(options.abi_version, 1u);
  EXPECT_EQ(options.immutable_read_concurrency, 16u);
  EXPECT_EQ(options.immutable_write_concurrency, 16u);
  EXPECT_EQ(options.retention_target, 0u);
  EXPECT_EQ(options.retention_high_watermark, 0u);
}

TEST(ExchangeOpenTest, OptionsAreCheckedInOrderAndEveryFailureLeavesTheHandleZero) {
  struct Case {
    const char* name;
    void (*edit)(ExchangeOptionsV1&);
    const char* message;  // null: accepted
  };
  // Several rows break two rules at once, and the expected message tells which rule is checked
  // first. The size row sets struct_size 31 and abi_version 2 and must get the size message; the
  // read 0 row also zeroes the write concurrency and must get the read message; the write 0 row
  // leaves target 1 with watermark 0 and must get the write message. A new rule needs a row like
  // these to pin its place in the order.
  const Case cases[] = {
      {"size", [](ExchangeOptionsV1& o) { o.struct_size = 31; o.abi_version = 2; },
       "exchange options have the wrong structure size"},
      {"version", [](ExchangeOptionsV1& o) { o.abi_version = 2; o.immutable_read_concurrency = 0; },
       "exchange options have an unsupported ABI version"},
      {"read 0", [](ExchangeOptionsV1& o) { o.immutable_read_concurrency = 0; o.immutable_write_concurrency = 0; },
       "immutable read concurrency must be between 1 and 256"},
      {"read 257", [](ExchangeOptionsV1& o) { o.immutable_read_concurrency = 257; },
       "immutable read concurrency must be between 1 and 256"},
      {"write 0", [](ExchangeOptionsV1& o) { o.immutable_write_concurrency = 0; o.retention_target = 1; },
       "immutable write concurrency must be between 1 and 128"},
      {"write 129", [](ExchangeOptionsV1& o) { o.immutable_write_concurrency = 129; },
       "immutable write concurrency must be between 1 and 128"},
      {"target only", [](ExchangeOptionsV1& o) { o.retention_target = 10; },
       "retention target and high watermark must both be zero or both be positive"},
      {"watermark only", [](ExchangeOptionsV1& o) { o.retention_high_watermark = 20; },
       "retention target and high watermark must both be zero or both be positive"},
      {"equal", [](ExchangeOptionsV1& o) { o.retention_target = 5; o.retention_high_watermark = 5; },
       "retention high watermark must exceed its target"},
      {"above", [](ExchangeOptionsV1& o) { o.retention_target = 6; o.retention_high_watermark = 5; },
       "retention high watermark must exceed its target"},
      {"maxima", [](ExchangeOptionsV1& o) { o.immutable_read_concurrency = 256; o.immutable_write_concurrency = 128; },
       nullptr},
      {"retention 2 3", [](ExchangeOptionsV1& o) { o.retention_target = 2; o.retention_high_watermark = 3; },
       nullptr},
  };
  testing::MemoryBucket bucket;
  quorvel::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy of the defaults, so a broken field cannot carry over into the
    // next row.
    ExchangeOptionsV1 options = default_options();
    c.edit(options);
    // Both exports get the same edited record, which holds them to the same rule order and the
    // same messages.
    for (bool host : {true, false}) {
      const OpenOutcome opened = host ? open_host(bucket, options) : open_filesystem(dir.path(), options);
      if (c.message == nullptr) {
        // A fatal assertion, because the lines after it use the handle and would have nothing to
        // close if the open had failed.
        ASSERT_THAT(opened.call, Succeeds());
        EXPECT_NE(opened.handle, 0u);
        close_and_release(opened.handle);
      } else {
        EXPECT_THAT(opened.call, FailsWithCode(kContractViolation, c.message));
        EXPECT_EQ(opened.handle, 0u);
      }
    }
  }
}

TEST(ExchangeOpenTest, NullOutputsOptionsAndRootTextsAreRefused) {
  const ExchangeOptionsV1 options = default_options();
  const std::string root = "/tmp";
  const auto* root_bytes = reinterpret_cast<const std::uint8_t*>(root.data());
  // The starting value 99 is nonzero, so a later zero can only have been written by the export.
  std::uint64_t handle = 99;
  // The handle output comes first, then the options, then the root.
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_exchange_open_filesystem_v1(nullptr, nullptr, 4, nullptr, e);
              }),
              FailsWithCode(kContractViolation, "exchange handle output is null"));
  // The options and the bucket record are null here too, so this message shows that the output
  // pointer is checked ahead of both.
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_exchange_open_with_bucket_v1(nullptr, nullptr, nullptr, e);
              }),
              FailsWithCode(kContractViolation, "exchange handle output is null"));
  struct Case {
    const ExchangeOptionsV1* options;
    const std::uint8_t* root;
    std::uint64_t length;
    const char* message;
  };
  // A slash followed by 0xff, a byte that cannot occur in UTF-8, so the text is nonempty and not
  // null and fails on its encoding alone.
  const std::uint8_t not_utf8[] = {0x2f, 0xff, 0xfe};
  // The first row has null options and a null root of length 4, and the options message must win.
  // The next two rows differ just in length: a null pointer is an error of its own with length 4,
  // while with length 0 the root counts as empty. The fourth row points at real text with length
  // 0, so the length decides and not the pointer.
  const Case cases[] = {
      {nullptr, nullptr, 4, "exchange options are null"},
      {&options, nullptr, 4, "bucket root data is null for a nonempty slice"},
      {&options, nullptr, 0, "bucket root must not be empty"},
      {&options, root_bytes, 0, "bucket root must not be empty"},
      {&options, not_utf8, sizeof not_utf8, "bucket root is not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The previous row left the handle at zero, so without this reset the check below would pass
    // even if the export never wrote the output.
    handle = 99;
    EXPECT_THAT(call_export([&](ErrorV1* e) {
                  return quorvel_runtime_exchange_open_filesystem_v1(c.options, c.root, c.length, &handle, e);
                }),
                FailsWithCode(kContractViolation, c.message));
    EXPECT_EQ(handle, 0u);
  }
}

TEST(ExchangeOpenTest, HostRecordChecks) {
  testing::MemoryBucket bucket;
  const ExchangeOptionsV1 options = default_options();
  struct Case {
    const char* message;
    void (*edit)(BucketAdapterV1&);
  };
  // Each row spoils one field of an otherwise unchanged record, so this table pins the messages
  // but not the order of the checks.
  const Case cases[] = {
      {"bucket adapter has the wrong structure size", [](BucketAdapterV1& r) { r.struct_size = 103; }},
      {"bucket adapter has an unsupported ABI version", [](BucketAdapterV1& r) { r.abi_version = 2; }},
      {"bucket adapter is missing a required callback", [](BucketAdapterV1& r) { r.floor_swap = nullptr; }},
  };
  std::uint64_t handle = 99;
  // The null record is tested outside the table because the edits there need a record to change.
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_exchange_open_with_bucket_v1(&options, nullptr, &handle, e);
              }),
              FailsWithCode(kContractViolation, "bucket adapter is null"));
  EXPECT_EQ(handle, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    BucketAdapterV1 record = bucket.record();
    c.edit(record);
    handle = 99;
    EXPECT_THAT(call_export([&](ErrorV1* e) {
                  return quorvel_runtime_exchange_open_with_bucket_v1(&options, &record, &handle, e);
                }),
                FailsWithCode(kContractViolation, c.message));
    EXPECT_EQ(handle, 0u);
  }
}

TEST(ExchangeOpenTest, ASymbolicLinkNamesTheSameFilesystemBucket) {
  quorvel::testing::TempDir dir;
  const std::string real = dir.path() + "/bucket";
  const std::string link = dir.path() + "/link";
  const OpenOutcome first = open_filesystem(real);
  ASSERT_THAT(first.call, Succeeds());
  std::filesystem::create_directory_symlink(real, link);
  // The root text combines a link with doubled trailing separators, so one open covers both ways
  // of spelling the same directory.
  const OpenOutcome second = open_filesystem(link + "//");
  ASSERT_THAT(second.call, Succeeds());
  // A sibling directory serves as the counterexample: without it, namespaces that always compared
  // equal would pass.
  const OpenOutcome other = open_filesystem(dir.path() + "/other");
  ASSERT_THAT(other.call, Succeeds());

  auto a = rt::lookup_exchange(first.handle);
  auto b = rt::lookup_exchange(second.handle);
  auto c = rt::lookup_exchange(other.handle);
  // Stops the test before the dereferences below, which are not valid on a failed lookup.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ((*a)->bucket_namespace(), (*b)->bucket_namespace());
  EXPECT_NE((*a)->bucket_namespace(), (*c)->bucket_namespace());
  // The expected value goes through canonical because the temporary directory's own path may
  // contain links, and then the plain text of real would not match. canonical throws on a missing
  // path, so the bucket directory must exist by now; the test does not create it itself.
  EXPECT_EQ((*a)->bucket_namespace().filesystem_root(), std::filesystem::canonical(real).string());
  // The first two handles share a bucket namespace but are separate exchanges, so each needs its
  // own close and release.
  for (std::uint64_t handle : {first.handle, second.handle, other.handle}) close_and_release(handle);
}

TEST(BucketNamespaceTest, Equality) {
  testing::MemoryBucket one;
  testing::MemoryBucket two;
  const BucketAdapterV1 record = one.record();
  BucketAdapterV1 other_callbacks = one.record();
  // Differs from record in the get callback alone, with the same user data. The function is there
  // to be compared and is not called in this test.
  other_callbacks.get = [](void*, const std::uint8_t*, std::uint64_t, HostEmitV1, void*, HostErrorV1*) -> std::uint32_t {
    return 2;
  };
  // Changes two optional parts, the cell pair and the counters, which must not count towards host
  // identity.
  BucketAdapterV1 different_extras = one.record(/*with_cell_pair=*/true);
  different_extras.counters = nullptr;
  struct Case {
    rt::BucketNamespace a, b;
    bool equal;
    const char* name;
  };
  // The filesystem rows compare by path component: "/a//b/" equals "/a/b", but "/a/bc" does not,
  // although "/a/b" is a textual prefix of it. A relative "a/b" stays distinct from the absolute
  // path.
  const Case cases[] = {
      {rt::BucketNamespace::filesystem("/a/b"), rt::BucketNamespace::filesystem("/a//b/"), true, "separators"},
      {rt::BucketNamespace::filesystem("/a/b"), rt::BucketNamespace::filesystem("/a/bc"), false, "component"},
      {rt::BucketNamespace::filesystem("/a/b"), rt::BucketNamespace::filesystem("a/b"), false, "relative"},
      {rt::BucketNamespace::host(record), rt::BucketNamespace::host(one.record()), true, "same host"},
      {rt::BucketNamespace::host(record), rt::BucketNamespace::host(different_extras), true,
       "cell_pair and counters"},
      {rt::BucketNamespace::host(record), rt::BucketNamespace::host(two.record()), false, "user data"},
      {rt::BucketNamespace::host(record), rt::BucketNamespace::host(other_callbacks), false, "callback"},
      {rt::BucketNamespace::host(record), rt::BucketNamespace::filesystem("/a"), false, "forms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Equality is checked in both directions, which matters most for the forms row, where a host
    // namespace meets a filesystem one and either may be the left operand.
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

}  // namespace
}  // namespace quorvel::exchange_abi::test
