#include "storage/filesystem_local_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local_storage_test_helpers.h"
#include "support/allocation_faults.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace quorvel::storage {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using quorvel::testing::TempDir;
using namespace quorvel::storage::test;

std::unique_ptr<FilesystemLocalStorage> open_store(const std::string& root,
                                                   std::uint64_t threshold = kNoCompaction) {
  auto store = FilesystemLocalStorage::open(root, threshold);
  EXPECT_TRUE(store.has_value()) << base::to_string(store.error());
  return store ? std::move(*store) : nullptr;
}

std::string as_string(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// Container bytes built by hand.
std::string record(std::string_view tag, std::string_view payload) {
  auto head = container::encode_record_header(tag, payload.size(),
                                              container::crc32(base::as_bytes(payload)));
  return std::string(head.begin(), head.end()) + std::string(payload);
}
std::string group_payload(std::string id, std::vector<LocalOperation> ops) {
  auto encoded = container::encode_group_payload(gid(std::move(id)), ops);
  EXPECT_TRUE(encoded.has_value());
  return std::string(encoded->payload.begin(), encoded->payload.end());
}
std::string group_record(std::string id, std::vector<LocalOperation> ops) {
  return record("GRP1", group_payload(std::move(id), std::move(ops)));
}

// ---------------------------------------------------------------------------
// Contract behaviour

TEST(FilesystemLocalStorageTest, SameGroupTwiceIsAppliedOnce) {
  TempDir dir;
  auto store = open_store(dir.path());
  std::vector<LocalOperation> ops{put("a", "xy")};
  EXPECT_THAT(store->commit(gid("g1"), ops), ::testing::Optional(true));
  EXPECT_THAT(store->commit(gid("g1"), ops), ::testing::Optional(false));
  const auto c = store->counters();
  EXPECT_EQ(c.commit_requests, 2u);
  EXPECT_EQ(c.groups_applied, 1u);
  EXPECT_EQ(c.groups_already_applied, 1u);
  EXPECT_EQ(c.operations_applied, 1u);
  EXPECT_EQ(c.value_bytes_written, 2u);
}

TEST(FilesystemLocalStorageTest, ReusedIdentifierWithOtherContentCollides) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_THAT(store->commit(gid("g1"), std::vector{put("a", "xy")}), IsOk());
  auto collided = store->commit(gid("g1"), std::vector{put("a", "xz")});
  ASSERT_THAT(collided, FailsWith(ErrorKind::IdentityCollision, "identity collision: g1"));
  EXPECT_EQ(collided.error().detail, base::ErrorDetail(base::IdentifierDetail{"g1"}));
  EXPECT_THAT(store->read(name("a")), ::testing::Optional(bytes("xy")));
  // The store stays usable.
  EXPECT_THAT(store->commit(gid("g2"), std::vector{put("b", "1")}), ::testing::Optional(true));
}

TEST(FilesystemLocalStorageTest, OperationsOfAGroupSeeEachOther) {
  struct Case {
    const char* label;
    std::vector<LocalOperation> before;  // committed first (may be empty)
    std::vector<LocalOperation> group;
    std::optional<std::string> expected;  // value of "n", nothing when absent
  };
  const std::vector<Case> cases = {
      {"put then append joins", {}, {put("n", "ab"), append("n", "cd")}, "abcd"},
      {"delete then append keeps only appended", {put("n", "old")}, {erase("n"), append("n", "x")}, "x"},
      {"put then delete leaves absent", {}, {put("n", "v"), erase("n")}, std::nullopt},
      {"append to absent creates", {}, {append("n", "z")}, "z"},
      {"append to stored extends", {put("n", "12")}, {append("n", "3")}, "123"},
      {"empty put is present and empty", {}, {put("n", "")}, ""},
      {"empty append to absent creates empty", {}, {append("n", "")}, ""},
      {"delete of absent stays absent", {}, {erase("n")}, std::nullopt},
      {"put replaces", {put("n", "long value")}, {put("n", "s")}, "s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    for (int reopen = 0; reopen < 2; ++reopen) {
      auto store = open_store(dir.path());
      if (reopen == 0) {
        if (!c.before.empty()) {
          ASSERT_THAT(store->commit(gid("before"), c.before), IsOk());
        }
        ASSERT_THAT(store->commit(gid("group"), c.group), ::testing::Optional(true));
      }
      auto value = store->read(name("n"));
      if (c.expected) {
        EXPECT_THAT(value, ::testing::Optional(bytes(*c.expected)));
      } else {
        EXPECT_THAT(value, FailsWith(ErrorKind::Missing, "local value is missing: n"));
      }
      // Reopening finds the receipt: the group is not applied again.
      EXPECT_THAT(store->commit(gid("group"), c.group), ::testing::Optional(false));
    }
  }
}

TEST(FilesystemLocalStorageTest, EmptyAppendDoesNotCountValueBytes) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_THAT(store->commit(gid("g"), std::vector{append("n", "")}), IsOk());
  EXPECT_EQ(store->counters().value_bytes_written, 0u);
  auto names = store->list(prefix(""));
  ASSERT_THAT(names, IsOk());
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].str(), "n");
}

TEST(FilesystemLocalStorageTest, ListIsByteOrderedAndFilteredByPrefix) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_THAT(store->commit(gid("g"), std::vector{put("a/c", "1"), put("a/b/c", "2"), put("a/b", "3"),
                                                  put("ab", "4"), put("b", "5")}),
              IsOk());
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {"a/b", "a/b/c", "a/c", "ab", "b"}},
      {"a/", {"a/b", "a/b/c", "a/c"}},
      {"a/b", {"a/b", "a/b/c"}},
      {"a", {"a/b", "a/b/c", "a/c", "ab"}},
      {"c", {}},
  };
  for (const auto& [p, expected] : cases) {
    auto names = store->list(prefix(p));
    ASSERT_THAT(names, IsOk());
    std::vector<std::string> got;
    for (const auto& n : *names) got.push_back(n.str());
    EXPECT_EQ(got, expected) << "prefix " << p;
  }
  EXPECT_EQ(store->counters().lists, cases.size());
}

TEST(FilesystemLocalStorageTest, EncodingLimitsAreCheckedBeforeAnythingElse) {
  TempDir dir;
  auto store = open_store(dir.path());
  EXPECT_THAT(store->commit(gid("g"), std::vector<LocalOperation>{}),
              FailsWith(ErrorKind::ContractViolation, "local operation group cannot be empty"));
  EXPECT_EQ(store->counters().commit_requests, 0u);
  EXPECT_THAT(store->commit(gid("g"), std::vector{put("a", "1")}), ::testing::Optional(true));
}

TEST(FilesystemLocalStorageTest, ClosedStoreRefusesButStillCounts) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_THAT(store->commit(gid("g"), std::vector{put("a", "xy")}), IsOk());
  ASSERT_THAT(store->read(name("a")), IsOk());
  EXPECT_THAT(store->close(), IsOk());
  EXPECT_THAT(store->close(), IsOk());
  const auto closed = FailsWith(ErrorKind::StorageUnavailable, "local storage is closed");
  EXPECT_THAT(store->read(name("a")), closed);
  EXPECT_THAT(store->list(prefix("")), closed);
  EXPECT_THAT(store->commit(gid("h"), std::vector{put("a", "1")}), closed);
  EXPECT_EQ(store->counters().reads, 1u);
  EXPECT_EQ(store->counters().value_bytes_read, 2u);
  // The owner lock is free again.
  EXPECT_NE(open_store(dir.path()), nullptr);
}

TEST(FilesystemLocalStorageTest, ValuesSpanningAppendsReadJoinedInOrder) {
  TempDir dir;
  auto store = open_store(dir.path());
  for (int i = 0; i < 5; ++i) {
    ASSERT_THAT(store->commit(gid("g" + std::to_string(i)), std::vector{append("log", std::to_string(i))}),
                IsOk());
  }
  EXPECT_EQ(store->value_location(name("log"))->extents.size(), 5u);
  EXPECT_THAT(store->read(name("log")), ::testing::Optional(bytes("01234")));
  store.reset();
  store = open_store(dir.path());
  EXPECT_THAT(store->read(name("log")), ::testing::Optional(bytes("01234")));
}

// read_into gives read's value whatever the buffer held before (longer, shorter,
// with stale bytes, or empty), for values of one extent, of several and empty ones,
// and read's failures.
TEST(FilesystemLocalStorageTest, ReadIntoGivesReadsValueWhateverTheBufferHeld) {
  TempDir dir;
  auto store = open_store(dir.path());
  for (int i = 0; i < 5; ++i) {
    ASSERT_THAT(store->commit(gid("g" + std::to_string(i)), std::vector{append("log", std::to_string(i))}),
                IsOk());
  }
  ASSERT_THAT(store->commit(gid("h"), std::vector{put("a", "xyz"), put("e", "")}), IsOk());
  const std::vector<std::string> before = {"", "q", "0123456789abcdef", std::string(4096, '\xff')};
  const std::vector<std::pair<std::string, std::string>> values = {{"log", "01234"}, {"a", "xyz"}, {"e", ""}};
  for (const std::string& held : before) {
    for (const auto& [key, value] : values) {
      base::Bytes buffer = bytes(held);
      ASSERT_THAT(store->read_into(name(key), buffer), IsOk()) << key;
      EXPECT_EQ(as_string(buffer), value) << key << " after " << held.size() << " bytes";
    }
  }
  // Every buffer in turn, as a caller reading many values passes them.
  base::Bytes reused;
  for (const auto& [key, value] : values) {
    ASSERT_THAT(store->read_into(name(key), reused), IsOk());
    EXPECT_EQ(as_string(reused), value);
  }
  const auto reads = store->counters().reads;
  base::Bytes buffer = bytes("stale");
  EXPECT_THAT(store->read_into(name("n"), buffer), FailsWith(ErrorKind::Missing, "local value is missing: n"));
  EXPECT_EQ(store->counters().reads, reads);
  ASSERT_THAT(store->close(), IsOk());
  EXPECT_THAT(store->read_into(name("a"), buffer), FailsWith(ErrorKind::StorageUnavailable, "local storage is closed"));
}

// A read whose buffer cannot be allocated is that read's out-of-memory failure, not
// storage that became unavailable: the store stays usable and the value reads again.
TEST(FilesystemLocalStorageTest, AReadBufferThatCannotBeAllocatedIsOutOfMemory) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_THAT(store->commit(gid("g1"), std::vector{put("a", std::string(300, 'v'))}), IsOk());
  bool fired = true;
  std::uint64_t failures = 0;
  for (std::uint64_t nth = 1; fired && nth < 100; ++nth) {
    base::Result<base::Bytes> read;
    {
      quorvel::testing::FailingAllocation failing(nth);
      read = store->read(name("a"));
      fired = failing.fired();
    }
    if (fired) {
      ++failures;
      EXPECT_THAT(read, FailsWith(ErrorKind::InternalFailure, std::string(base::kOutOfMemoryMessage))) << nth;
    }
    EXPECT_THAT(store->read(name("a")), ::testing::Optional(bytes(std::string(300, 'v')))) << nth;
  }
  EXPECT_FALSE(fired);
  EXPECT_GE(failures, 1u);
}

TEST(FilesystemLocalStorageTest, GroupRecordMatchesTheDocumentedBytes) {
  const std::string payload = group_payload("g1", {put("a", "xy")});
  const std::string expected("\x00\x02\x00\x00\x00\x01g1\x01\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02"
                             "axy",
                             22);
  EXPECT_EQ(payload, expected);
  TempDir dir;
  auto store = open_store(dir.path());
  EXPECT_EQ(store->projected_snapshot_bytes(), 8u);
  ASSERT_THAT(store->commit(gid("g1"), std::vector{put("a", "xy")}), IsOk());
  EXPECT_EQ(store->projected_snapshot_bytes(), 57u);
  EXPECT_EQ(read_file(store->container_path()), header_bytes() + record("GRP1", expected));
  EXPECT_EQ(container::crc32(base::as_bytes("123456789")), 0xCBF43926u);
}

// The library CRC agrees with the plain bytewise definition at every length around
// its folding widths and at every alignment, whether fed at once or in pieces, and
// gives the published check values.
TEST(FilesystemLocalStorageTest, Crc32MatchesBytewiseDefinition) {
  auto bytewise = [](base::ByteView bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    }
    return ~c;
  };
  const std::pair<std::string_view, std::uint32_t> known[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const auto& [text, crc] : known) {
    EXPECT_EQ(container::crc32(base::as_bytes(text)), crc) << text;
  }
  base::Bytes data((64u << 10) + 16);
  std::uint32_t x = 12345;
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  for (std::size_t offset : {0u, 1u, 3u, 7u, 13u}) {
    for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u,
                               127u, 128u, 129u, 255u, 256u, 257u, 1000u, 4090u, 64u << 10,
                               (64u << 10) + 3}) {
      const base::ByteView view = base::ByteView(data).subspan(offset, length);
      const std::uint32_t expected = bytewise(view);
      EXPECT_EQ(container::crc32(view), expected) << offset << "+" << length;
      for (std::size_t split : {std::size_t{0}, std::size_t{1}, length / 3, length}) {
        if (split > length) continue;
        container::Crc32 crc;
        crc.update(view.first(split));
        crc.update(view.subspan(split));
        EXPECT_EQ(crc.value(), expected) << offset << "+" << length << " split " << split;
      }
    }
  }
  // Many small updates, as a gathered payload feeds them.
  container::Crc32 pieces;
  for (std::size_t at = 0; at < data.size(); at += 5) {
    pieces.update(base::ByteView(data).subspan(at, std::min<std::size_t>(5, data.size() - at)));
  }
  EXPECT_EQ(pieces.value(), bytewise(data));
}

// Recovery checks CRCs of ranges from prefix CRCs: combining the CRCs of two parts
// gives the CRC of the whole, and a CRC resumed from a value continues it.
TEST(FilesystemLocalStorageTest, Crc32CombinesAndResumes) {
  base::Bytes data(4099);
  std::uint32_t x = 777;
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  data.resize((1u << 20) + 5, 0);  // a long run of zeros shifts by a large length
  const base::ByteView all(data);
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{4099},
                            data.size() - 1, data.size()}) {
    SCOPED_TRACE(split);
    const base::ByteView a = all.first(split), b = all.subspan(split);
    EXPECT_EQ(container::crc32_combine(container::crc32(a), container::crc32(b), b.size()),
              container::crc32(all));
    container::Crc32 resumed(container::crc32(a));
    resumed.update(b);
    EXPECT_EQ(resumed.value(), container::crc32(all));
  }
  // Shifts by lengths far beyond any test buffer compose like the lengths add up.
  const std::uint32_t c = container::crc32(all);
  for (std::uint64_t n : {std::uint64_t{1} << 32, (std::uint64_t{1} << 40) + 12345,
                          std::uint64_t{0xFFFFFFFFFFFFull}}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(container::crc32_combine(container::crc32_combine(c, 0, n), 0, n + 7),
              container::crc32_combine(c, 0, 2 * n + 7));
  }
}

// ---------------------------------------------------------------------------
// Open

TEST(FilesystemLocalStorageTest, OpenRefusals) {
  TempDir dir;
  EXPECT_THAT(FilesystemLocalStorage::open(dir.path(), 0),
              FailsWith(ErrorKind::ContractViolation, "local compaction threshold must be positive"));
  EXPECT_THAT(FilesystemLocalStorage::open("", 1),
              FailsWith(ErrorKind::StorageUnavailable,
                        "local storage failed during open root: cannot make an empty path absolute"));

  // A root that exists as a file (directly or through a link) cannot be created.
  const auto not_a_directory = FailsWith(ErrorKind::StorageUnavailable,
                                         "local storage failed during open root: Not a directory");
  write_file(dir.file("plain"), "x");
  EXPECT_THAT(FilesystemLocalStorage::open(dir.file("plain"), 1), not_a_directory);

  ASSERT_EQ(::mkdir(dir.file("file_root").c_str(), 0777), 0);
  ASSERT_EQ(::rmdir(dir.file("file_root").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("plain").c_str(), dir.file("file_root").c_str()), 0);
  EXPECT_THAT(FilesystemLocalStorage::open(dir.file("file_root"), 1), not_a_directory);

  const std::string lock_link = dir.file("lock_link");
  ASSERT_EQ(::mkdir(lock_link.c_str(), 0777), 0);
  ASSERT_EQ(::symlink("/nonexistent", (lock_link + "/quorvel_runtime-local-v1.lock").c_str()), 0);
  EXPECT_THAT(FilesystemLocalStorage::open(lock_link, 1),
              FailsWith(ErrorKind::StorageUnavailable, "local owner lock is not a regular file"));

  const std::string bin_link = dir.file("bin_link");
  ASSERT_EQ(::mkdir(bin_link.c_str(), 0777), 0);
  ASSERT_EQ(::symlink("/nonexistent", (bin_link + "/quorvel_runtime-local-v1.bin").c_str()), 0);
  EXPECT_THAT(FilesystemLocalStorage::open(bin_link, 1),
              FailsWith(ErrorKind::StorageUnavailable, "local container is not a regular file"));
  // A failed open leaves nothing locked.
  ::unlink((bin_link + "/quorvel_runtime-local-v1.bin").c_str());
  EXPECT_NE(open_store(bin_link), nullptr);
}

TEST(FilesystemLocalStorageTest, SecondOpenIsRefusedAndRootSymlinkIsAccepted) {
  TempDir dir;
  const std::string root = dir.file("root");
  auto first = open_store(root);
  EXPECT_THAT(FilesystemLocalStorage::open(root, 1),
              FailsWith(ErrorKind::StorageUnavailable,
                        "local directory is already open by another database or snapshot"));
  ASSERT_THAT(first->commit(gid("g"), std::vector{put("a", "1")}), IsOk());
  first.reset();
  ASSERT_EQ(::symlink(root.c_str(), dir.file("alias").c_str()), 0);
  auto aliased = open_store(dir.file("alias"));
  EXPECT_THAT(aliased->read(name("a")), ::testing::Optional(bytes("1")));
}

TEST(FilesystemLocalStorageTest, LeftoverCompactionFileIsRemoved) {
  TempDir dir;
  { ASSERT_THAT(open_store(dir.path())->commit(gid("g"), std::vector{put("a", "1")}), IsOk()); }
  const std::string container_before = read_file(dir.file("quorvel_runtime-local-v1.bin"));
  write_file(dir.file("quorvel_runtime-local-v1.compact.tmp"), "partial snapshot");
  auto store = open_store(dir.path());
  EXPECT_NE(::access(dir.file("quorvel_runtime-local-v1.compact.tmp").c_str(), F_OK), 0);
  EXPECT_EQ(read_file(store->container_path()), container_before);
  EXPECT_THAT(store->read(name("a")), ::testing::Optional(bytes("1")));
}

// ---------------------------------------------------------------------------
// Recovery

// Writes `content` as the container of `dir` and opens it. When `error` is not empty
// the open must be refused with that integrity error and leave the file as it was.
base::Result<std::unique_ptr<FilesystemLocalStorage>> open_written_container(const TempDir& dir,
                                                                            const std::string& content,
                                                                            const std::string& error) {
  const std::string path = dir.file("quorvel_runtime-local-v1.bin");
  write_file(path, content);
  auto store = FilesystemLocalStorage::open(dir.path(), kNoCompaction);
  if (!error.empty()) {
    EXPECT_THAT(store, FailsWith(ErrorKind::Integrity, error));
    EXPECT_EQ(read_file(path), content) << "a refused container is left as it was";
  }
  return store;
}

struct RecoveryCase {
  const char* label;
  std::string content;
  // Expected error message (integrity_error), or empty for success.
  std::string error;
  std::size_t size_after = 0;  // container length after a successful open
  std::uint64_t tail_repairs = 0;
  std::uint64_t container_syncs = 0;
  std::vector<std::string> present;  // names that must be readable afterwards
};

TEST(FilesystemLocalStorageTest, RecoveryCases) {
  const std::string h = header_bytes();
  const std::string a = group_record("ga", {put("a", "va")});
  const std::string b = group_record("gb", {put("b", "vb")});
  std::string a_bad_crc = a;
  a_bad_crc[a_bad_crc.size() - 1] ^= 0x01;
  std::string snap_bad_crc = record("SNP1", std::string("\x00\x00\x00\x00\x00\x00\x00\x00", 8));
  snap_bad_crc[15] ^= 0x01;
  const std::string conflicting = group_record("ga", {put("a", "other")});
  const std::vector<RecoveryCase> cases = {
      {"empty file", "", "", 22, 0, 1, {}},
      {"one zero byte", std::string(1, '\0'), "", 22, 0, 1, {}},
      {"22 zero bytes", std::string(22, '\0'), "", 22, 0, 1, {}},
      {"partial header", h.substr(0, 10), "local container header is invalid"},
      {"wrong header", "X" + h.substr(1), "local container header is invalid"},
      {"header only", h, "", 22, 0, 0, {}},
      {"header plus GR", h + "GR", "", 22, 1, 1, {}},
      {"header plus 7 zeros", h + std::string(7, '\0'), "", 22, 1, 1, {}},
      {"torn tag after a record", h + a + "GRP1" + "x", "", 22 + a.size(), 1, 1, {"a"}},
      {"SNP prefix", h + "SNP", "local snapshot record is incomplete"},
      {"garbage first record", h + "XXXXXXXX", "local group record header is invalid"},
      {"garbage after a record is cut", h + a + "XXXXXXXX", "", 22 + a.size(), 1, 1, {"a"}},
      {"long garbage after a record is cut", h + a + std::string(40, 'Z'), "", 22 + a.size(), 1, 1, {"a"}},
      {"unknown tag at first position then zeros", h + "GRX" + std::string(30, '\0'),
       "local group record header is invalid"},
      {"GR then zeros at first position", h + "GR" + std::string(30, '\0'), "", 22, 1, 1, {}},
      {"bad CRC on the last record is cut", h + a + b.substr(0, b.size() - 1) + char(b.back() ^ 1), "",
       22 + a.size(), 1, 1, {"a"}},
      {"bad CRC on a snapshot", h + snap_bad_crc, "local group record checksum is invalid"},
      {"snapshot cut short", h + record("SNP1", std::string(8, '\0')).substr(0, 20),
       "local snapshot record is incomplete"},
      {"duplicate group is skipped", h + a + a, "", 22 + 2 * a.size(), 0, 0, {"a"}},
      {"conflicting duplicate", h + a + conflicting, "local group identifier has conflicting records"},
      {"zero payload length last", h + a + std::string("GRP1") + std::string(12, '\0'), "",
       22 + a.size(), 1, 1, {"a"}},
      {"CRC-valid but malformed group", h + record("GRP1", "junk-junk-junk-junk"),
       "local group record is malformed"},
      {"CRC-valid but malformed snapshot", h + record("SNP1", "\x00\x00\x00\x01\x00\x00\x00\x00"),
       "local snapshot record is malformed"},
      // A damaged record followed by a complete valid record is corruption, not a torn tail.
      {"bad CRC in the middle", h + a_bad_crc + b, "local group record checksum is invalid"},
      {"garbage in the middle", h + a + "XXXXXXXXXXXXXXXXXXXX" + b, "local group record header is invalid"},
      {"zero length in the middle", h + a + std::string("GRP1") + std::string(12, '\0') + b,
       "local group record header is invalid"},
  };
  for (const RecoveryCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir.file("quorvel_runtime-local-v1.bin");
    auto store = open_written_container(dir, c.content, c.error);
    if (!c.error.empty()) continue;
    ASSERT_THAT(store, IsOk());
    EXPECT_EQ(read_file(path).size(), c.size_after);
    EXPECT_EQ((*store)->counters().tail_repairs, c.tail_repairs);
    EXPECT_EQ((*store)->counters().container_syncs, c.container_syncs);
    for (const std::string& n : c.present) EXPECT_THAT((*store)->read(name(n)), IsOk()) << n;
    if (c.size_after >= 22) {
      EXPECT_EQ(read_file(path).substr(0, 22), h);
    }
  }
}

TEST(FilesystemLocalStorageTest, TornLastRecordIsCutAtEveryLength) {
  const std::string h = header_bytes();
  const std::string a = group_record("ga", {put("a", "va"), append("log", "1")});
  const std::string b = group_record("gb", {put("b", "vb"), append("log", "2")});
  for (std::size_t keep = 0; keep < b.size(); ++keep) {
    SCOPED_TRACE(keep);
    TempDir dir;
    write_file(dir.file("quorvel_runtime-local-v1.bin"), h + a + b.substr(0, keep));
    auto store = open_store(dir.path());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(read_file(store->container_path()), h + a);
    EXPECT_EQ(store->counters().tail_repairs, keep == 0 ? 0u : 1u);
    EXPECT_THAT(store->read(name("log")), ::testing::Optional(bytes("1")));
    EXPECT_THAT(store->read(name("b")), FailsWith(ErrorKind::Missing, "local value is missing: b"));
    // The lost group can be committed again; the torn bytes left no receipt.
    EXPECT_THAT(store->commit(gid("gb"), std::vector{put("b", "vb"), append("log", "2")}),
                ::testing::Optional(true));
  }
}

// The fixture of the corruption fault: header, A, B with one byte flipped, C. Cutting
// at B would drop C, a group that was acknowledged; open must refuse instead and leave
// the file byte for byte as it was, whichever byte of B is damaged.
TEST(FilesystemLocalStorageTest, DamagedMiddleRecordFailsAndChangesNothing) {
  const std::string h = header_bytes();
  const std::string a = group_record("ga", {put("a", "va")});
  const std::string b = group_record("gb", {put("b", "some value of b"), append("log", "b")});
  const std::string c = group_record("gc", {put("c", "vc")});
  for (std::size_t i = 0; i < b.size(); ++i) {
    SCOPED_TRACE(i);
    std::string damaged = b;
    damaged[i] = static_cast<char>(damaged[i] ^ 0xFF);
    const std::string content = h + a + damaged + c;
    // A damaged tag or length reads as a bad header, anything else as a bad checksum,
    // unless the damaged length still ends inside the file.
    std::string expected = "local group record checksum is invalid";
    if (i < 4) expected = "local group record header is invalid";
    if (i >= 4 && i < 12) {
      const std::uint64_t length = base::get_u64_be(reinterpret_cast<const std::uint8_t*>(damaged.data() + 4));
      if (length == 0 || 22 + a.size() + 16 + length > content.size()) {
        expected = "local group record header is invalid";
      }
    }
    TempDir dir;
    const std::string path = dir.file("quorvel_runtime-local-v1.bin");
    write_file(path, content);
    EXPECT_THAT(FilesystemLocalStorage::open(dir.path(), kNoCompaction),
                FailsWith(ErrorKind::Integrity, expected));
    EXPECT_EQ(read_file(path), content);
  }
}

// A torn last record whose value holds a complete, valid record (a value may hold any
// bytes) is still a torn tail: the embedded record lies inside the torn record's own
// payload and does not make the damage look like corruption.
TEST(FilesystemLocalStorageTest, TornRecordWithEmbeddedRecordIsStillCut) {
  const std::string h = header_bytes();
  const std::string a = group_record("ga", {put("a", "va")});
  const std::string inner = group_record("inner", {put("x", "y")});
  const std::string b = group_record("gb", {put("blob", "prefix" + inner + "suffix bytes")});
  const std::size_t inner_end = b.find(inner) + inner.size();
  for (std::size_t keep : {inner_end, inner_end + 3, b.size() - 1}) {
    SCOPED_TRACE(keep);
    TempDir dir;
    write_file(dir.file("quorvel_runtime-local-v1.bin"), h + a + b.substr(0, keep));
    auto store = open_store(dir.path());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(read_file(store->container_path()), h + a);
  }
  // Its CRC damaged with the record complete: still nothing after it, still cut.
  std::string complete_bad = b;
  complete_bad[complete_bad.size() - 1] ^= 0x01;
  TempDir dir;
  write_file(dir.file("quorvel_runtime-local-v1.bin"), h + a + complete_bad);
  auto store = open_store(dir.path());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(read_file(store->container_path()), h + a);
}

// A torn append whose header never reached the disk (zeros, or only the first bytes
// of the tag) while its payload did: the payload still starts with the group's head
// and operations, which tell where the torn record ends, so a complete record inside
// its value is the torn record's own bytes and the tail is cut. A valid record after
// the end the operations give is a later commit: that is corruption, and refused.
TEST(FilesystemLocalStorageTest, TornAppendWithLostHeaderIsCut) {
  const std::string h = header_bytes();
  const std::string a = group_record("ga", {put("a", "va")});
  const std::string inner = group_record("inner", {put("x", "y")});
  const std::string b = group_record("gb", {put("blob", "prefix" + inner + "suffix bytes")});
  const std::string plain = group_record("gp", {put("p", "vp")});
  const std::string later = group_record("gc", {put("c", "vc")});
  auto with_header = [](std::string head, const std::string& rec) {
    head.resize(container::kRecordHeaderSize, '\0');
    return head + rec.substr(container::kRecordHeaderSize);
  };
  const std::string lost = with_header("", b);
  struct Case {
    std::string label;
    std::string content;
    std::string error;  // empty: cut back to h + a
  };
  const std::vector<Case> cases = {
      {"zero header", h + a + lost, ""},
      {"zero header, payload torn too", h + a + lost.substr(0, lost.size() - 3), ""},
      {"only the tag", h + a + with_header("GRP1", b), ""},
      {"half the tag", h + a + with_header("GR", b), ""},
      {"zero header, then a later record", h + a + lost + later,
       "local group record header is invalid"},
      {"zero header of a plain record, then a later record", h + a + with_header("", plain) + later,
       "local group record header is invalid"},
      // With the group's head lost as well nothing tells the torn record's own bytes
      // from a later record: the embedded record makes it a refusal.
      {"zero header and group head",
       h + a + std::string(16 + 6 + 2, '\0') + lost.substr(16 + 6 + 2),
       "local group record header is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir.file("quorvel_runtime-local-v1.bin");
    auto store = open_written_container(dir, c.content, c.error);
    if (!c.error.empty()) continue;
    EXPECT_THAT(store, IsOk());
    if (!store) continue;
    EXPECT_EQ(read_file(path), h + a);
    EXPECT_EQ((*store)->counters().tail_repairs, 1u);
    EXPECT_THAT((*store)->read(name("a")), ::testing::Optional(bytes("va")));
    EXPECT_THAT((*store)->read(name("x")),
                FailsWith(ErrorKind::Missing, "local value is missing: x"));
  }
}

// A value may be planted full of record headers that each claim a 64 KiB payload
// inside the file. Whether such bytes sit in a torn record, after a damaged one or
// in a damaged record's place, recovery runs through a checksum a bounded number of
// bytes per candidate header, so its work stays a small multiple of the file size
// (each candidate checked from scratch would be about 3,000 times the file).
TEST(FilesystemLocalStorageTest, PlantedRecordHeadersKeepRecoveryLinear) {
  const std::string h = header_bytes();
  const std::string a = group_record("ga", {put("a", "va")});
  std::string planted;
  for (std::uint32_t i = 0; planted.size() < (256u << 10); ++i) {
    auto head = container::encode_record_header("GRP1", 64u << 10, i);
    planted.append(head.begin(), head.end());
  }
  const std::string b = group_record("gb", {put("blob", planted)});
  std::string b_bad_crc = b;
  b_bad_crc[15] ^= 0x01;
  const std::string short_bad = group_record("gs", {put("s", "vs")});
  std::string short_bad_crc = short_bad;
  short_bad_crc[15] ^= 0x01;
  struct Case {
    std::string label;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"torn value", h + a + b.substr(0, b.size() - 1)},
      {"complete value with a bad checksum", h + a + b_bad_crc},
      {"value with its header lost", h + a + std::string(16, '\0') + b.substr(16)},
      {"planted bytes after a damaged record", h + a + short_bad_crc + planted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    write_file(dir.file("quorvel_runtime-local-v1.bin"), c.content);
    auto store = open_store(dir.path());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(read_file(store->container_path()), h + a);
    EXPECT_LE(store->recovery_bytes_checksummed(), 8 * c.content.size());
  }
}

// ---------------------------------------------------------------------------
// Compaction

TEST(FilesystemLocalStorageTest, CompactionWritesOneSnapshotHoldingEveryReceipt) {
  TempDir dir;
  auto store = open_store(dir.path(), /*threshold=*/1);
  std::vector<std::vector<LocalOperation>> groups;
  std::map<std::string, std::string> expected;
  int compactions_seen = 0;
  for (int i = 0; i < 40; ++i) {
    // Overwritten values large enough that the log outgrows twice the live state.
    std::vector<LocalOperation> ops{put("k/" + std::to_string(i % 7),
                                        "value-" + std::to_string(i) + std::string(300, 'v')),
                                    append("log", std::to_string(i) + ",")};
    if (i % 5 == 4) ops.push_back(erase("k/" + std::to_string((i + 3) % 7)));
    groups.push_back(ops);
    const auto before = store->counters().compactions;
    ASSERT_THAT(store->commit(gid("g" + std::to_string(i)), ops), ::testing::Optional(true));
    for (const auto& op : ops) {
      if (op.kind == LocalOperationKind::Put) expected[op.name.str()] = as_string(op.value);
      if (op.kind == LocalOperationKind::Append) expected[op.name.str()] += as_string(op.value);
      if (op.kind == LocalOperationKind::Delete) expected.erase(op.name.str());
    }
    if (store->counters().compactions > before) {
      ++compactions_seen;
      // Header and exactly one SNP1 record; every value is one extent.
      const std::string file = read_file(store->container_path());
      ASSERT_EQ(file.substr(22, 4), "SNP1");
      EXPECT_EQ(base::get_u64_be(reinterpret_cast<const std::uint8_t*>(file.data() + 26)) + 38,
                file.size());
      EXPECT_EQ(store->projected_snapshot_bytes() + 38, file.size());
      for (const auto& [n, v] : expected) {
        EXPECT_LE(store->value_location(name(n))->extents.size(), 1u);
      }
    }
    for (const auto& [n, v] : expected) {
      ASSERT_THAT(store->read(name(n)), ::testing::Optional(bytes(v))) << n << " after " << i;
    }
  }
  EXPECT_GE(compactions_seen, 2);
  EXPECT_EQ(store->counters().compactions, static_cast<std::uint64_t>(compactions_seen));
  EXPECT_GT(store->counters().compaction_bytes_reclaimed, 0u);
  store.reset();

  store = open_store(dir.path(), 1);
  for (const auto& [n, v] : expected) EXPECT_THAT(store->read(name(n)), ::testing::Optional(bytes(v)));
  for (std::size_t i = 0; i < groups.size(); ++i) {
    EXPECT_THAT(store->commit(gid("g" + std::to_string(i)), groups[i]), ::testing::Optional(false)) << i;
  }
}

// Recovery leaves the fingerprints of replayed group records to be computed from
// the container when needed: a repeated identifier compares them, and a compaction
// writes them into its snapshot, from which a later open reads them.
TEST(FilesystemLocalStorageTest, ReceiptsReplayedAtOpenKeepTheirFingerprints) {
  TempDir dir;
  auto ops = [](int i) {
    return std::vector<LocalOperation>{put("k", "value-" + std::to_string(i) + std::string(300, 'v')),
                                       append("log/" + std::to_string(i % 3), std::to_string(i))};
  };
  auto store = open_store(dir.path());
  for (int i = 0; i < 10; ++i) {
    ASSERT_THAT(store->commit(gid("g" + std::to_string(i)), ops(i)), ::testing::Optional(true));
  }
  store.reset();

  store = open_store(dir.path());
  EXPECT_THAT(store->commit(gid("g3"), ops(3)), ::testing::Optional(false));
  EXPECT_THAT(store->commit(gid("g4"), ops(5)),
              FailsWith(ErrorKind::IdentityCollision, "identity collision: g4"));
  store.reset();

  // The next commit compacts: the snapshot takes every replayed receipt.
  store = open_store(dir.path(), /*threshold=*/1);
  ASSERT_THAT(store->commit(gid("g10"), ops(10)), ::testing::Optional(true));
  ASSERT_EQ(store->counters().compactions, 1u);
  EXPECT_THAT(store->commit(gid("g7"), ops(7)), ::testing::Optional(false));
  EXPECT_THAT(store->commit(gid("g8"), ops(1)),
              FailsWith(ErrorKind::IdentityCollision, "identity collision: g8"));
  store.reset();

  store = open_store(dir.path());
  for (int i = 0; i <= 10; ++i) {
    EXPECT_THAT(store->commit(gid("g" + std::to_string(i)), ops(i)), ::testing::Optional(false)) << i;
    EXPECT_THAT(store->commit(gid("g" + std::to_string(i)), ops(i + 1)),
                FailsWith(ErrorKind::IdentityCollision, "identity collision: g" + std::to_string(i)));
  }
}

// A commit leaves its group's fingerprint to be computed from the container when
// needed, as recovery does: in the same session a repeated identifier is compared
// against the appended payload, and a compaction that replaces the container first
// computes the fingerprint of every receipt still pointing into it.
TEST(FilesystemLocalStorageTest, ReceiptsOfAppendedGroupsKeepTheirFingerprints) {
  TempDir dir;
  auto ops = [](int i) {
    return std::vector<LocalOperation>{put("k", "value-" + std::to_string(i) + std::string(300, 'v')),
                                       append("log/" + std::to_string(i % 3), std::to_string(i))};
  };
  auto check_all = [&](FilesystemLocalStorage& store, int count) {
    for (int i = 0; i < count; ++i) {
      EXPECT_THAT(store.commit(gid("g" + std::to_string(i)), ops(i)), ::testing::Optional(false)) << i;
      EXPECT_THAT(store.commit(gid("g" + std::to_string(i)), ops(i + 1)),
                  FailsWith(ErrorKind::IdentityCollision, "identity collision: g" + std::to_string(i)));
    }
  };
  auto store = open_store(dir.path());
  for (int i = 0; i < 6; ++i) {
    ASSERT_THAT(store->commit(gid("g" + std::to_string(i)), ops(i)), ::testing::Optional(true));
  }
  check_all(*store, 6);
  store.reset();

  // Groups appended and compacted in one session: each compaction writes the
  // fingerprints of the receipts appended before it, read back after a reopen.
  TempDir compacting;
  store = open_store(compacting.path(), /*threshold=*/1);
  for (int i = 0; i < 12; ++i) {
    ASSERT_THAT(store->commit(gid("g" + std::to_string(i)), ops(i)), ::testing::Optional(true));
  }
  ASSERT_GE(store->counters().compactions, 1u);
  ASSERT_LT(store->counters().compactions, 12u);  // some groups were appended
  check_all(*store, 12);
  store.reset();
  store = open_store(compacting.path());
  check_all(*store, 12);
}

TEST(FilesystemLocalStorageTest, FirstCommitWithLittleDataAppends) {
  TempDir dir;
  auto store = open_store(dir.path(), 1);
  ASSERT_THAT(store->commit(gid("g1"), std::vector{put("a", "xy")}), IsOk());
  EXPECT_EQ(store->counters().compactions, 0u);
  EXPECT_EQ(read_file(store->container_path()).substr(22, 4), "GRP1");
}

}  // namespace
}  // namespace quorvel::storage
