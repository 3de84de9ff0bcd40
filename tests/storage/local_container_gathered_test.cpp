// A group commit writes its record gathered from the operations' own bytes. These
// tests hold that path to the single-buffer encoding: the same payload, offsets,
// fingerprint and CRC, and the same container bytes on disk; and they check the
// gathered write of the file seam itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "local_storage_test_helpers.h"
#include "platform/env.h"
#include "storage/filesystem_local_storage.h"
#include "storage/local_container_format.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"
#include "values/crypto.h"

namespace quorvel::storage {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using quorvel::testing::TempDir;
using namespace quorvel::storage::test;

// Byte i is seed + 7 * i + i / 251, cut to 8 bits. With seed 3 the bytes start 3, 10, 17, and byte
// 251 is 1761 mod 256 = 225. The i / 251 term shifts the sequence every 251 bytes, so it doesn't
// simply repeat every 256, and misplaced or swapped stretches show up in a comparison.
base::Bytes pattern(std::size_t size, std::uint8_t seed) {
  base::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return out;
}

// For values built as raw bytes, next to the text-based put helper used for the short ones.
LocalOperation put_bytes(std::string n, base::Bytes value) {
  return LocalOperation::put(name(std::move(n)), std::move(value));
}

// The label is only for failure traces; the id becomes the group id, so it has to differ between
// cases that share a store.
struct GroupCase {
  std::string label;
  std::string id;
  std::vector<LocalOperation> operations;
};

// The order counts as well as the content: the container test commits these groups one after
// another into a single store, where later groups overwrite, extend and delete names left by
// earlier ones.
std::vector<GroupCase> group_cases() {
  std::vector<GroupCase> cases;
  cases.push_back({"one small put", "g-small", {put("a", "xy")}});
  cases.push_back({"empty put", "g-empty", {put("a", "")}});
  cases.push_back({"delete only", "g-delete", {erase("a")}});
  // A Delete never carries value bytes, even when the caller left some behind.
  cases.push_back(
      {"delete with stray bytes", "g-stray", {{LocalOperationKind::Delete, name("a"), bytes("zz")}}});
  cases.push_back({"one page", "g-page", {put_bytes("branch/pieces/p", pattern(65536, 3))}});
  // Puts large values between short ones, empty ones and deletes, and touches "a" three times:
  // "1", then "23", then "4" must read back as "1234".
  cases.push_back({"mixed",
                   "g-mixed",
                   {put("a", "1"), append("a", "23"), erase("b"), put("c", ""), append("d", ""),
                    put_bytes("e", pattern(100000, 9)), erase("c"), append("a", "4"),
                    put_bytes("f", pattern(65536, 1)), put("g", "last")}});
  cases.push_back({"empty values around a page",
                   "g-around",
                   {erase("x"), put("y", ""), put_bytes("z", pattern(40000, 5)), erase("y"),
                    append("w", "")}});
  return cases;
}

// Slices are views and own nothing, so the operations they were laid out from must still be alive
// here.
base::Bytes joined(const container::GroupPayload& payload) {
  base::Bytes out;
  for (const base::ByteView slice : payload.slices) out.insert(out.end(), slice.begin(), slice.end());
  return out;
}

std::string text_of_view(base::ByteView bytes) { return std::string(base::as_text(bytes)); }

// Builds the expected record independently of the store: a header made from the group tag, the
// payload size and the payload's CRC, followed by the payload itself.
std::string record_of(const container::EncodedGroup& encoded) {
  const auto head = container::encode_record_header(container::kGroupTag, encoded.payload.size(),
                                                    container::crc32(encoded.payload));
  return std::string(head.begin(), head.end()) + text_of_view(encoded.payload);
}

// Lays out each group both ways and compares the bytes, then everything derived from them.
TEST(GatheredGroupPayloadTest, AgreesWithTheSingleBufferEncoding) {
  for (const GroupCase& c : group_cases()) {
    SCOPED_TRACE(c.label);
    QV_ASSERT_OK_AND_ASSIGN(auto encoded, container::encode_group_payload(gid(c.id), c.operations));
    QV_ASSERT_OK_AND_ASSIGN(auto payload,
                            container::lay_out_group_payload(gid(c.id), c.operations));
    EXPECT_EQ(joined(payload), encoded.payload);
    EXPECT_EQ(payload.size, encoded.payload.size());
    EXPECT_EQ(payload.value_offsets, encoded.value_offsets);
    // Empty values and deletes have no value bytes to contribute, and they must not leave an empty
    // slice behind.
    for (const base::ByteView slice : payload.slices) EXPECT_FALSE(slice.empty());

    // Both checksums run across the slices in order, so where one slice ends and the next begins
    // must not affect the result.
    EXPECT_EQ(container::payload_fingerprint(payload.slices), values::sha256(encoded.payload));
    EXPECT_EQ(container::payload_crc(payload.slices), container::crc32(encoded.payload));
  }
}

// Both encoders must refuse an empty group with the same error, so switching between them changes
// nothing for a caller.
TEST(GatheredGroupPayloadTest, RefusesWhatTheSingleBufferEncodingRefuses) {
  EXPECT_THAT(container::lay_out_group_payload(gid("g"), {}),
              FailsWith(ErrorKind::ContractViolation, "local operation group cannot be empty"));
  EXPECT_THAT(container::encode_group_payload(gid("g"), {}),
              FailsWith(ErrorKind::ContractViolation, "local operation group cannot be empty"));
}

// The file a store writes, group after group, is the header followed by the records
// of the single-buffer encoding; every value reads back, before and after a reopen.
TEST(GatheredGroupCommitTest, ContainerBytesMatchTheSingleBufferEncoding) {
  const std::vector<GroupCase> cases = group_cases();
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // Compaction would rewrite the container and spoil the byte comparison, so it is kept out of
    // the way.
    auto store = FilesystemLocalStorage::open(dir.path(), kNoCompaction);
    ASSERT_THAT(store, IsOk());
    // true means that the group was newly applied.
    EXPECT_THAT((*store)->commit(gid(c.id), c.operations), ::testing::Optional(true));
    QV_ASSERT_OK_AND_ASSIGN(auto encoded, container::encode_group_payload(gid(c.id), c.operations));
    // Each case gets a fresh directory, so the file is exactly the header and one record.
    EXPECT_EQ(read_file((*store)->container_path()), header_bytes() + record_of(encoded));
  }

  TempDir dir;
  // Grows by one record per group, in commit order, and is compared with the whole file at the
  // end.
  std::string expected = header_bytes();
  // A model of what the store should hold, updated next to each commit and reused after the
  // reopen.
  std::map<std::string, std::string> live;
  {
    auto store = FilesystemLocalStorage::open(dir.path(), kNoCompaction);
    ASSERT_THAT(store, IsOk());
    for (const GroupCase& c : cases) {
      SCOPED_TRACE(c.label);
      ASSERT_THAT((*store)->commit(gid(c.id), c.operations), ::testing::Optional(true));
      QV_ASSERT_OK_AND_ASSIGN(auto encoded,
                              container::encode_group_payload(gid(c.id), c.operations));
      expected += record_of(encoded);
      for (const LocalOperation& op : c.operations) {
        // For the delete with stray bytes this is "zz", which the Delete branch ignores.
        const std::string value = text_of_view(op.value);
        switch (op.kind) {
          case LocalOperationKind::Put: live[op.name.str()] = value; break;
          // Indexing creates an absent name, so appending an empty value to "d" leaves a readable
          // empty value, as the store must.
          case LocalOperationKind::Append: live[op.name.str()] += value; break;
          case LocalOperationKind::Delete: live.erase(op.name.str()); break;
        }
      }
      // Reads back every live name after each group, so damage to a value written by an earlier
      // group is caught too.
      for (const auto& [n, value] : live) {
        EXPECT_THAT((*store)->read(name(n)), ::testing::Optional(bytes(value))) << n;
      }
    }
    EXPECT_EQ(read_file((*store)->container_path()), expected);
  }
  // The first store has gone out of scope by now, so these values can only come from the file.
  auto reopened = FilesystemLocalStorage::open(dir.path(), kNoCompaction);
  ASSERT_THAT(reopened, IsOk());
  for (const auto& [n, value] : live) {
    EXPECT_THAT((*reopened)->read(name(n)), ::testing::Optional(bytes(value))) << n;
  }
  // The receipts kept the same fingerprints: every group is already applied.
  for (const GroupCase& c : cases) {
    // false means already applied. The same id with the same operations has to match the receipt
    // rebuilt from the file.
    EXPECT_THAT((*reopened)->commit(gid(c.id), c.operations), ::testing::Optional(false))
        << c.label;
  }
}

// ---------------------------------------------------------------------------
// The gathered write of the file seam.

std::vector<platform::WriteSlice> slices_of(const std::vector<std::string>& parts) {
  // The slices point into the strings of parts, so parts must outlive their use and stay
  // unmodified.
  std::vector<platform::WriteSlice> slices;
  for (const std::string& part : parts) slices.push_back({part.data(), part.size()});
  return slices;
}

std::string concatenation(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += part;
  return out;
}

// A failed open is recorded as a test failure and returned as null, since a helper that returns a
// value can't use a fatal assertion.
std::unique_ptr<platform::File> open_file(platform::FileSystem& fs, const std::string& path) {
  platform::OpenOptions options;
  options.write = true;
  options.create = true;
  auto file = fs.open(path, options);
  EXPECT_TRUE(file.has_value());
  return file ? std::move(*file) : nullptr;
}

// Many slices (more than one pwritev batch), empty ones among them, at an offset
// past the end of the file.
std::vector<std::string> many_parts() {
  std::vector<std::string> parts;
  // Every third part is empty; the others repeat one letter i % 50 + 1 times, so part 4 is
  // "eeeee". Varying lengths and letters make a dropped or reordered slice visible.
  for (int i = 0; i < 700; ++i) {
    parts.push_back(i % 3 == 0 ? std::string() : std::string(static_cast<std::size_t>(i % 50 + 1),
                                                             static_cast<char>('a' + i % 26)));
  }
  // One slice far larger than the rest ends the list.
  parts.push_back(std::string(200000, 'Z'));
  return parts;
}

TEST(GatheredWriteTest, PosixFileWritesTheConcatenation) {
  TempDir dir;
  auto fs = platform::posix_file_system();
  auto file = open_file(*fs, dir.file("f"));
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->write_at("0123456789", 10, 0).has_value());
  const std::vector<std::string> parts = many_parts();
  // Offset 4 lies inside the ten bytes already written: "0123" stays, "456789" is overwritten, and
  // the rest extends the file.
  ASSERT_TRUE(file->write_gathered(slices_of(parts), 4).has_value());
  EXPECT_EQ(read_file(dir.file("f")), "0123" + concatenation(parts));
  // An empty slice list succeeds and leaves the file as it was, even at offset 0.
  ASSERT_TRUE(file->write_gathered({}, 0).has_value());
  EXPECT_EQ(read_file(dir.file("f")), "0123" + concatenation(parts));
}

// A wrapper that records every write_at it sees.
class RecordingFile final : public platform::FileWrapper {
 public:
  RecordingFile(std::unique_ptr<platform::File> target, std::vector<std::string>& writes)
      : FileWrapper(std::move(target)), writes_(writes) {}
  // Copies the bytes before passing them on, so the record stays valid after the caller's buffer
  // is gone.
  platform::IoResult<> write_at(const void* data, std::size_t size, std::uint64_t offset) override {
    writes_.emplace_back(static_cast<const char*>(data), size);
    return target().write_at(data, size, offset);
  }

 private:
  // Owned by the test, which declares it before the file so that it lives longer.
  std::vector<std::string>& writes_;
};

// A wrapper sees a gathered write as one write_at of all its bytes, so test doubles
// that intercept write_at fail, tear or record it as a whole.
TEST(GatheredWriteTest, WrapperSeesOneWriteOfTheJoinedBytes) {
  TempDir dir;
  std::vector<std::string> writes;
  RecordingFile file(open_file(*platform::posix_file_system(), dir.file("f")), writes);
  const std::vector<std::string> parts = many_parts();
  ASSERT_TRUE(file.write_gathered(slices_of(parts), 0).has_value());
  // Comparing with a one-element vector checks the number of writes as well as their bytes.
  EXPECT_EQ(writes, std::vector<std::string>{concatenation(parts)});
  EXPECT_EQ(read_file(dir.file("f")), concatenation(parts));
}

}  // namespace
}  // namespace quorvel::storage
