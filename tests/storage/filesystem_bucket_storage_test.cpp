/*
 * Exercises the bucket store that keeps objects and two swappable cells as files in one directory,
 * mostly by comparing what its calls return with what lies on disk. The fixture opens a fresh
 * store for each of its tests, and some tests plant files behind the store's back or open a second
 * store on the same directory. The fault tests pass a wrapping file system into the open call, arm
 * it only after the open has succeeded, and then check the reported error, the remaining files and
 * a retry. The last tests check the naming functions without a store.
 */
#include "storage/filesystem_bucket_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "storage/filesystem_bucket_naming.h"
#include "support/fault_injection_fs.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace quorvel::storage {
namespace {

namespace fs = std::filesystem;
using base::Bytes;
using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using quorvel::testing::TempDir;

// The text must be a valid key. ASSERT macros need a function returning void, so a failed parse is
// only recorded here and does not stop the test.
values::BucketKey key(std::string text) {
  auto parsed = values::parse_bucket_key(std::move(text));
  EXPECT_TRUE(parsed.has_value());
  return std::move(*parsed);
}

// Unlike key(), this also takes the empty text, which the list tests use as the prefix that
// matches every key.
values::BucketKeyPrefix bucket_prefix(std::string_view text) {
  auto parsed = values::parse_bucket_key_prefix(text);
  EXPECT_TRUE(parsed.has_value());
  return std::move(*parsed);
}

// A valid key of exactly `size` bytes.
std::string key_of_size(std::size_t size, char fill = 'a') {
  // The size must be at least 1, because size - 1 is unsigned and would wrap at 0. A size of 1
  // gives "k" and a size of 3 gives "kaa".
  return "k" + std::string(size - 1, fill);
}

// Keeps the order of the listing, so comparing the result with a vector checks the sorting as well
// as the content.
std::vector<std::string> texts(const std::vector<values::BucketKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.str());
  return out;
}

// Writes past the store, for planting files that its own calls would not create.
void write_raw(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Members are destroyed in reverse order of declaration, so the store goes away before the
// temporary directory it works in. Keep store_ after dir_.
class FilesystemBucketStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.file("bucket");
    QV_ASSERT_OK_AND_ASSIGN(store_, filesystem_bucket_open(root_));
  }

  // Asks the store's own naming function, so the tests look where the store writes. The key "abc"
  // has no shard and maps to objects/616263.obj, two hex digits for each byte.
  fs::path object_path(std::string_view key_text) const {
    BucketObjectName name = filesystem_bucket_object_name(key_text);
    fs::path path = fs::path(root_) / "objects";
    if (!name.shard.empty()) path /= name.shard;
    return path / name.file;
  }

  TempDir dir_;
  std::string root_;
  std::unique_ptr<FilesystemBucketStorage> store_;
};

TEST_F(FilesystemBucketStorageTest, OpenLaysOutTheDirectory) {
  for (const char* sub : {"objects", "cells", "locks", "staging"}) {
    EXPECT_TRUE(fs::is_directory(fs::path(root_) / sub)) << sub;
  }
  // The stripe locks are numbered 00 to 63. Checking both ends and the absence of 64 pins their
  // number without looking at each one.
  EXPECT_TRUE(fs::is_regular_file(fs::path(root_) / "locks" / "object-00.lock"));
  EXPECT_TRUE(fs::is_regular_file(fs::path(root_) / "locks" / "object-63.lock"));
  EXPECT_FALSE(fs::exists(fs::path(root_) / "locks" / "object-64.lock"));
  EXPECT_TRUE(fs::is_regular_file(fs::path(root_) / "locks" / "head.lock"));
  EXPECT_TRUE(fs::is_regular_file(fs::path(root_) / "locks" / "floor.lock"));
  // Opening must not create the cell itself: an existing empty file would read as an empty value,
  // while a new bucket has to report the head as missing.
  EXPECT_FALSE(fs::exists(fs::path(root_) / "cells" / "head"));
  EXPECT_EQ(store_->objects_path(), root_ + "/objects");
}

// Round trip of keys across the naming boundaries: unsharded up to 125 bytes,
// sharded from 126 bytes on, so that no file name exceeds 255 bytes.
TEST_F(FilesystemBucketStorageTest, KeysOfEveryLengthRoundTrip) {
  struct Case {
    std::size_t size;
    std::size_t shard_size;  // 0: directly in "objects"
  };
  // A name takes two hex digits per key byte plus 4 for ".obj". 125 bytes give 254 and fit, 126
  // give 256 and do not. The shard takes the digits above 254, which is 2 * size - 250: 2 for 126
  // bytes, 50 for 150 and 70 for 160.
  const Case cases[] = {{1, 0},    {71, 0},   {74, 0},   {125, 0},  {126, 2},
                        {127, 4},  {128, 6},  {129, 8},  {150, 50}, {160, 70}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text = key_of_size(c.size);
    Bytes bytes = base::to_bytes("object of " + std::to_string(c.size));
    BucketObjectName name = filesystem_bucket_object_name(text);
    EXPECT_EQ(name.shard.size(), c.shard_size);
    EXPECT_LE(name.file.size(), kBucketMaxFileName);
    // Joining shard and file gives back the whole hex text, so the split drops nothing and the key
    // can be recovered from the path alone.
    EXPECT_EQ(name.shard + name.file, base::hex_lower(base::as_bytes(text)) + ".obj");

    ASSERT_THAT(store_->put(key(text), bytes), IsOk());
    EXPECT_TRUE(fs::is_regular_file(object_path(text)));
    QV_ASSERT_OK_AND_ASSIGN(Bytes read, store_->get(key(text)));
    EXPECT_EQ(read, bytes);
    QV_ASSERT_OK_AND_ASSIGN(bool present, store_->exists(key(text)));
    EXPECT_TRUE(present);
    QV_ASSERT_OK_AND_ASSIGN(auto listed, store_->list(bucket_prefix("")));
    EXPECT_THAT(texts(listed), ::testing::Contains(text));
    // The decoder must be the exact inverse of the naming function, since a listing has only
    // directory and file names to work from.
    auto decoded = filesystem_bucket_decode_object_name(name.shard, name.file);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->str(), text);

    ASSERT_THAT(store_->delete_object(key(text)), IsOk());
    QV_ASSERT_OK_AND_ASSIGN(present, store_->exists(key(text)));
    EXPECT_FALSE(present);
    // The error message is the bare key, unlike the conflict errors, which put a sentence before
    // it.
    EXPECT_THAT(store_->get(key(text)), FailsWith(ErrorKind::Missing, text));
  }
}

// A second put of a key succeeds only with identical bytes. It then counts as already present
// instead of replacing anything, which makes a retried put harmless.
TEST_F(FilesystemBucketStorageTest, PutIsImmutable) {
  const std::string text = "pieces/ab";
  Bytes first = base::to_bytes("first");
  ASSERT_THAT(store_->put(key(text), first), IsOk());
  ASSERT_THAT(store_->put(key(text), first), IsOk());
  EXPECT_THAT(store_->put(key(text), base::to_bytes("second")),
              FailsWith(ErrorKind::Conflict, "immutable bucket object disagrees: pieces/ab"));
  // A prefix of the stored bytes and an empty value disagree too.
  EXPECT_THAT(store_->put(key(text), base::to_bytes("firs")),
              FailsWith(ErrorKind::Conflict, "immutable bucket object disagrees: pieces/ab"));
  // An empty value must be compared like any other and not be taken for "nothing to write".
  EXPECT_THAT(store_->put(key(text), Bytes{}),
              FailsWith(ErrorKind::Conflict, "immutable bucket object disagrees: pieces/ab"));
  QV_ASSERT_OK_AND_ASSIGN(Bytes read, store_->get(key(text)));
  EXPECT_EQ(read, first);

  // All five puts count, the three refused ones included. Only the repeat with equal bytes counts
  // as already present.
  BucketCounterSnapshot counters = store_->counters();
  EXPECT_EQ(counters[kBucketPuts], 5u);
  EXPECT_EQ(counters[kBucketPutsAlreadyPresent], 1u);
  EXPECT_EQ(counters[kBucketGets], 1u);
}

// Length zero is a value of its own: get returns empty bytes instead of Missing, and a repeated
// empty put agrees with what is stored.
TEST_F(FilesystemBucketStorageTest, EmptyObjectsAreObjects) {
  ASSERT_THAT(store_->put(key("chunks/empty"), Bytes{}), IsOk());
  QV_ASSERT_OK_AND_ASSIGN(Bytes read, store_->get(key("chunks/empty")));
  EXPECT_TRUE(read.empty());
  EXPECT_THAT(store_->put(key("chunks/empty"), Bytes{}), IsOk());
  // One zero byte differs from no bytes, so the lengths must take part in the comparison.
  EXPECT_THAT(store_->put(key("chunks/empty"), Bytes{0}),
              FailsWith(ErrorKind::Conflict, "immutable bucket object disagrees: chunks/empty"));
}

TEST_F(FilesystemBucketStorageTest, LargeObjectsRoundTrip) {
  // That is 307207 bytes. The odd 7 at the end leaves a short last piece for any transfer in
  // power-of-two buffers larger than one byte.
  Bytes big(300 * 1024 + 7);
  // The factor 31 is odd, so the pattern runs through all 256 byte values before it repeats. It
  // starts with 7, 38, 69, and a piece shifted by a few bytes would not match.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
  ASSERT_THAT(store_->put(key("pieces/big"), big), IsOk());
  QV_ASSERT_OK_AND_ASSIGN(Bytes read, store_->get(key("pieces/big")));
  EXPECT_EQ(read, big);
}

// Objects from 64 MiB on are read in blocks on several threads: every byte must land
// at its place (each 8-byte word holds its own offset), the last block short.
TEST_F(FilesystemBucketStorageTest, ObjectsReadInParallelBlocksComeBackInOrder) {
  // 72 MiB puts the object above the 64 MiB from which reads are split, and the extra 13 bytes
  // keep its size from being a multiple of any larger block. Shrinking it below 64 MiB would make
  // this test cover the plain read only.
  Bytes big((std::size_t{72} << 20) + 13);
  for (std::size_t at = 0; at < big.size(); ++at) {
    const std::uint64_t word = at / 8;
    // Stores the word's index, lowest byte first. Bytes 8 to 15 hold 1, 0, 0 and so on, and bytes
    // 2056 and 2057 are both 1 because word 257 is 0x101. Whole words are therefore unique across
    // the object, and two swapped blocks cannot look alike.
    big[at] = static_cast<std::uint8_t>(word >> (8 * (at % 8)));
  }
  ASSERT_THAT(store_->put(key("revisions/big"), big), IsOk());
  QV_ASSERT_OK_AND_ASSIGN(Bytes read, store_->get(key("revisions/big")));
  ASSERT_EQ(read.size(), big.size());
  // EXPECT_TRUE on the comparison keeps the contents of the two large buffers out of a failure
  // message.
  EXPECT_TRUE(read == big);
}

TEST_F(FilesystemBucketStorageTest, AbsentObjects) {
  EXPECT_THAT(store_->get(key("pieces/none")), FailsWith(ErrorKind::Missing, "pieces/none"));
  QV_ASSERT_OK_AND_ASSIGN(bool present, store_->exists(key("pieces/none")));
  EXPECT_FALSE(present);
  // Deleting what is not there succeeds, so a delete can be repeated after an unclear outcome.
  EXPECT_THAT(store_->delete_object(key("pieces/none")), IsOk());
  // A sharded key whose shard directory was never made.
  EXPECT_THAT(store_->delete_object(key(key_of_size(140))), IsOk());
  EXPECT_THAT(store_->get(key(key_of_size(140))), FailsWith(ErrorKind::Missing, key_of_size(140)));
  BucketCounterSnapshot counters = store_->counters();
  // Both deletes count although neither removed a file, while the two failed gets do not count:
  // kBucketGets moves only when an object is returned.
  EXPECT_EQ(counters[kBucketDeletes], 2u);
  EXPECT_EQ(counters[kBucketExistsChecks], 1u);
  EXPECT_EQ(counters[kBucketGets], 0u);
}

TEST_F(FilesystemBucketStorageTest, ObjectPathThatIsNotAFile) {
  // Puts a directory exactly where the object's file would be. The store must tell this apart from
  // absence: exists fails instead of answering false, and get reports Unavailable instead of
  // Missing.
  fs::create_directories(object_path("pieces/dir"));
  EXPECT_THAT(store_->get(key("pieces/dir")),
              FailsWith(ErrorKind::Unavailable, "bucket path is not a regular file: pieces/dir"));
  EXPECT_THAT(store_->exists(key("pieces/dir")),
              FailsWith(ErrorKind::Unavailable, "bucket path is not a regular file: pieces/dir"));
  EXPECT_THAT(store_->put(key("pieces/dir"), base::to_bytes("x")),
              FailsWith(ErrorKind::Unavailable, "bucket path is not a regular file: pieces/dir"));
}

// A prefix is plain text and not a path component, so "pieces" also matches "piecesx", and
// "pieces/a/" leaves out "pieces/a" itself.
TEST_F(FilesystemBucketStorageTest, ListFiltersByPrefixInByteOrder) {
  // The slash sorts before "x", so everything below "pieces/" comes ahead of "piecesx", and the
  // capital "P" precedes all lower-case keys. The two long keys are 157 and 126 bytes and live in
  // shard directories, yet they must appear at their sorted place between the unsharded ones.
  const std::vector<std::string> stored = {
      "revisions/b", "pieces/b", "pieces/a", "piecesx", "pieces/a/c", "chunks/z",
      "P", "pieces/" + std::string(150, 'q'), "pieces/" + std::string(119, 'r')};
  for (const auto& text : stored) ASSERT_THAT(store_->put(key(text), base::to_bytes(text)), IsOk());

  struct Case {
    std::string prefix;
    std::vector<std::string> expected;
  };
  const std::string q = "pieces/" + std::string(150, 'q');  // sharded
  const std::string r = "pieces/" + std::string(119, 'r');  // sharded since 126 bytes
  const std::vector<Case> cases = {
      {"", {"P", "chunks/z", "pieces/a", "pieces/a/c", "pieces/b", q, r, "piecesx", "revisions/b"}},
      {"pieces/", {"pieces/a", "pieces/a/c", "pieces/b", q, r}},
      {"pieces", {"pieces/a", "pieces/a/c", "pieces/b", q, r, "piecesx"}},
      {"pieces/a", {"pieces/a", "pieces/a/c"}},
      {"pieces/a/", {"pieces/a/c"}},
      {"pieces/r", {r}},
      {"manifests/", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    QV_ASSERT_OK_AND_ASSIGN(auto listed, store_->list(bucket_prefix(c.prefix)));
    EXPECT_EQ(texts(listed), c.expected);
  }
  // Each call counts once, including the one for "manifests/" that found nothing.
  EXPECT_EQ(store_->counters()[kBucketLists], cases.size());
}

// A listing turns file names back into keys, so it may accept only the one spelling that the store
// itself produces for a key. Otherwise it would report keys that get cannot find, or the same key
// twice.
TEST_F(FilesystemBucketStorageTest, ListIgnoresFilesThatAreNotCanonicalObjects) {
  ASSERT_THAT(store_->put(key("pieces/a"), base::to_bytes("a")), IsOk());
  const fs::path objects = fs::path(root_) / "objects";
  // The text is 7069656365732f62. Its single letter digit, the f of the slash, is what makes the
  // upper-case copy differ.
  const std::string hex_b = base::hex_lower(base::as_bytes("pieces/b"));
  std::string upper = hex_b;
  // std::toupper is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<std::string> planted = {
      upper + ".obj",                                        // upper-case hex digits
      hex_b.substr(1) + ".obj",                              // odd length
      hex_b + ".tmp",                                        // another suffix
      base::hex_lower(base::as_bytes("_x")) + ".obj",        // not a valid key
      base::hex_lower(base::as_bytes("a//b")) + ".obj",      // not a valid key
      "ff" + hex_b + ".obj",                                 // not UTF-8
      ".obj",                                                // empty key
  };
  for (const auto& name : planted) write_raw(objects / name, "x");
  // A short key in a shard directory, and a sharded key split at the wrong place.
  fs::create_directories(objects / hex_b.substr(0, 2));
  // Decoded as a whole this would be "pieces/b", but that key is short enough to belong directly
  // in "objects", so the place alone rules it out.
  write_raw(objects / hex_b.substr(0, 2) / (hex_b.substr(2) + ".obj"), "x");
  std::string long_hex = base::hex_lower(base::as_bytes(key_of_size(140)));
  fs::create_directories(objects / long_hex.substr(0, 10));
  write_raw(objects / long_hex.substr(0, 10) / (long_hex.substr(10) + ".obj"), "x");
  // Symbolic links and deeper directories.
  fs::create_symlink(objects / (upper + ".obj"),
                     objects / (base::hex_lower(base::as_bytes("pieces/link")) + ".obj"));
  // A directory named like a shard may hold another directory. The listing has to pass over it
  // without failing.
  fs::create_directories(objects / "ab" / "cd");

  QV_ASSERT_OK_AND_ASSIGN(auto listed, store_->list(bucket_prefix("")));
  EXPECT_EQ(texts(listed), std::vector<std::string>{"pieces/a"});
}

// Runs one script over both cells, so head and floor are held to the same rules.
TEST_F(FilesystemBucketStorageTest, CellSwapsCompareAndReplace) {
  struct Cell {
    const char* name;
    // Pointers to members let the loop call head_get or floor_get, and the matching swap, through
    // the same code.
    base::Result<Bytes> (FilesystemBucketStorage::*get)();
    base::Result<bool> (FilesystemBucketStorage::*swap)(std::optional<base::ByteView>, base::ByteView);
  };
  const Cell cells[] = {
      {"head", &FilesystemBucketStorage::head_get, &FilesystemBucketStorage::head_swap},
      {"floor", &FilesystemBucketStorage::floor_get, &FilesystemBucketStorage::floor_swap},
  };
  Bytes a = base::to_bytes("a"), b = base::to_bytes("b"), c = base::to_bytes("c");
  for (const Cell& cell : cells) {
    SCOPED_TRACE(cell.name);
    auto& s = *store_;
    EXPECT_THAT((s.*cell.get)(), FailsWith(ErrorKind::Missing, cell.name));
    // The cell must be absent for a swap without expectation; an expectation fails
    // on an absent cell.
    EXPECT_EQ((s.*cell.swap)(a, b), base::Result<bool>(false));
    // std::nullopt means "the cell must not exist yet". It works once, and the next line shows it
    // failing on the cell just created.
    EXPECT_EQ((s.*cell.swap)(std::nullopt, a), base::Result<bool>(true));
    EXPECT_EQ((s.*cell.swap)(std::nullopt, b), base::Result<bool>(false));
    EXPECT_EQ((s.*cell.get)(), base::Result<Bytes>(a));
    // Wrong, prefix and empty expectations leave the cell unchanged.
    EXPECT_EQ((s.*cell.swap)(c, b), base::Result<bool>(false));
    // Empty bytes are an expectation about content and differ from std::nullopt. They fail here
    // because the cell holds "a".
    EXPECT_EQ((s.*cell.swap)(Bytes{}, b), base::Result<bool>(false));
    EXPECT_EQ((s.*cell.get)(), base::Result<Bytes>(a));
    EXPECT_EQ((s.*cell.swap)(a, b), base::Result<bool>(true));
    EXPECT_EQ((s.*cell.get)(), base::Result<Bytes>(b));
    // A cell can be swapped to an empty value and still exists afterwards: the next read returns
    // empty bytes and not Missing.
    EXPECT_EQ((s.*cell.swap)(b, Bytes{}), base::Result<bool>(true));
    EXPECT_EQ((s.*cell.get)(), base::Result<Bytes>(Bytes{}));
  }
  BucketCounterSnapshot counters = store_->counters();
  // Each cell sees 7 swaps, of which 3 apply: absent to "a", "a" to "b" and "b" to empty. Two
  // cells make 14 and 6. Of the 5 reads per cell the first finds nothing and does not count, which
  // leaves 4 each and 8 in total.
  EXPECT_EQ(counters[kBucketCellSwapAttempts], 14u);
  EXPECT_EQ(counters[kBucketCellSwapsApplied], 6u);
  EXPECT_EQ(counters[kBucketCellReads], 8u);
  for (std::size_t i = 9; i < kBucketCounterCount; ++i) EXPECT_EQ(counters[i], 0u);
  // The two cells are independent files.
  EXPECT_TRUE(fs::is_regular_file(fs::path(root_) / "cells" / "head"));
  EXPECT_TRUE(fs::is_regular_file(fs::path(root_) / "cells" / "floor"));
}

TEST_F(FilesystemBucketStorageTest, CellPairIsUnsupportedAndCallersFallBack) {
  QV_ASSERT_OK_AND_ASSIGN(auto pair, store_->cell_pair());
  // An empty optional inside a successful result means that the store has no paired read. It is
  // not an error, and callers have to check both levels.
  EXPECT_FALSE(pair.has_value());
  QV_ASSERT_OK_AND_ASSIGN(BucketCellPair both, read_cell_pair(*store_));
  // Absent cells come back as empty optionals here, whereas head_get and floor_get report the same
  // state as a Missing error.
  EXPECT_EQ(both, BucketCellPair{});
  ASSERT_EQ(store_->head_swap(std::nullopt, base::to_bytes("h")), base::Result<bool>(true));
  QV_ASSERT_OK_AND_ASSIGN(both, read_cell_pair(*store_));
  EXPECT_EQ(both, (BucketCellPair{base::to_bytes("h"), std::nullopt}));
}

TEST_F(FilesystemBucketStorageTest, ClosedStoreRefusesEverythingButCountersAndCellPair) {
  ASSERT_THAT(store_->put(key("pieces/a"), base::to_bytes("a")), IsOk());
  ASSERT_THAT(store_->close(), IsOk());
  // One matcher serves all calls below, so they must agree on kind and text. A second close is
  // refused like any other call.
  const auto closed = FailsWith(ErrorKind::Unavailable, "bucket is closed");
  EXPECT_THAT(store_->get(key("pieces/a")), closed);
  EXPECT_THAT(store_->put(key("pieces/a"), base::to_bytes("a")), closed);
  EXPECT_THAT(store_->exists(key("pieces/a")), closed);
  EXPECT_THAT(store_->list(bucket_prefix("")), closed);
  EXPECT_THAT(store_->delete_object(key("pieces/a")), closed);
  EXPECT_THAT(store_->head_get(), closed);
  EXPECT_THAT(store_->head_swap(std::nullopt, base::to_bytes("h")), closed);
  EXPECT_THAT(store_->floor_get(), closed);
  EXPECT_THAT(store_->floor_swap(std::nullopt, base::to_bytes("f")), closed);
  EXPECT_THAT(store_->close(), closed);
  QV_ASSERT_OK_AND_ASSIGN(auto pair, store_->cell_pair());
  EXPECT_FALSE(pair.has_value());
  BucketCounterSnapshot counters = store_->counters();
  // Only the put made before closing is counted. The refused calls leave the counters as they
  // were.
  EXPECT_EQ(counters[kBucketPuts], 1u);
  EXPECT_EQ(counters[kBucketExistsChecks], 0u);
  EXPECT_EQ(counters[kBucketCellSwapAttempts], 0u);
  // The directory is untouched: a new store sees the object.
  QV_ASSERT_OK_AND_ASSIGN(auto reopened, filesystem_bucket_open(root_));
  EXPECT_EQ(reopened->get(key("pieces/a")), base::Result<Bytes>(base::to_bytes("a")));
}

TEST_F(FilesystemBucketStorageTest, TwoStoresShareOneDirectory) {
  // The trailing slash must lead to the same directory. From here on both stores can agree only
  // through the files, since they share no object in memory.
  QV_ASSERT_OK_AND_ASSIGN(auto other, filesystem_bucket_open(root_ + "/"));
  ASSERT_THAT(store_->put(key("pieces/a"), base::to_bytes("a")), IsOk());
  EXPECT_THAT(other->put(key("pieces/a"), base::to_bytes("b")),
              FailsWith(ErrorKind::Conflict, "immutable bucket object disagrees: pieces/a"));
  ASSERT_EQ(other->head_swap(std::nullopt, base::to_bytes("1")), base::Result<bool>(true));
  EXPECT_EQ(store_->head_swap(std::nullopt, base::to_bytes("2")), base::Result<bool>(false));
  EXPECT_EQ(store_->head_get(), base::Result<Bytes>(base::to_bytes("1")));
}

// Recovery deletes by name, so the pattern has to be strict: "write-", a number, "-", a number,
// optionally "-" and 64 lower-case hex digits, then ".tmp". Each kept name breaks exactly one part
// of it.
TEST_F(FilesystemBucketStorageTest, OpenRecoversStagingLeftovers) {
  const fs::path staging = fs::path(root_) / "staging";
  const std::string digest = std::string(64, 'a');
  // The last name has a 20-digit number above the largest 64-bit value, 18446744073709551615. It
  // still has to match, so a number too large to parse must not shield a leftover.
  const std::vector<std::string> leftovers = {
      "write-1-2.tmp", "write-123-0-" + digest + ".tmp", "write-0-99999999999999999999.tmp"};
  const std::vector<std::string> kept = {
      "write-1x-2.tmp",                                       // a non-digit in a number
      "write--2.tmp",                                         // an empty number
      "other-1-2.tmp",                                        // another prefix
      "write-1-2.tmpx",                                       // another suffix
      "write-1-2-" + std::string(64, 'A') + ".tmp",           // upper-case digest
      "write-1-2-" + std::string(63, 'a') + ".tmp",           // short digest
      "write-1-2-" + digest + "-3.tmp",                       // trailing part
  };
  for (const auto& name : leftovers) write_raw(staging / name, "partial");
  for (const auto& name : kept) write_raw(staging / name, "keep");
  // The name fits the pattern, but recovery may remove regular files only, and it must not fail on
  // finding this directory.
  fs::create_directories(staging / "write-5-6.tmp");  // a directory, not a file

  QV_ASSERT_OK_AND_ASSIGN(auto reopened, filesystem_bucket_open(root_));
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(staging / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(staging / name)) << name;
  EXPECT_TRUE(fs::is_directory(staging / "write-5-6.tmp"));
}

TEST_F(FilesystemBucketStorageTest, PublicationLeavesNoStagingFile) {
  // The three writes cover the three kinds of target: an unsharded object, a sharded object and a
  // cell.
  ASSERT_THAT(store_->put(key("pieces/a"), base::to_bytes("a")), IsOk());
  ASSERT_THAT(store_->put(key(key_of_size(130)), base::to_bytes("b")), IsOk());
  ASSERT_EQ(store_->head_swap(std::nullopt, base::to_bytes("h")), base::Result<bool>(true));
  EXPECT_TRUE(fs::is_empty(fs::path(root_) / "staging"));
}

// Fails the Nth mutating file system call (counting from 1) with EIO and remembers
// which call it failed.
class CountdownFaultFs : public platform::FileSystemWrapper {
 public:
  CountdownFaultFs() : platform::FileSystemWrapper(platform::posix_file_system()) {}

  // Arms the countdown; 0 disarms it. What failed since the last arm is kept.
  void arm(int n) {
    // The count starts at 1 on the first call after arming, so a fail_at_ of 0 can never match.
    // Keeping failed_ on disarm lets the test switch the faults off first and ask afterwards what
    // was hit.
    calls_ = 0;
    fail_at_ = n;
    if (n != 0) failed_.clear();
  }
  std::string failed() const { return failed_; }

  platform::IoResult<std::unique_ptr<platform::File>> open(
      const std::string& path, const platform::OpenOptions& options) override {
    // Only opens for writing take part in the countdown. That covers lock files as well as staging
    // files, which is why the path is recorded.
    if (options.write && fire("open " + path)) return eio();
    auto file = target().open(path, options);
    if (!file || !options.write) return file;
    // The wrapper makes the file's writes and syncs run through the same countdown as the calls on
    // the file system itself.
    return std::unique_ptr<platform::File>(new FaultFile(std::move(*file), *this));
  }
  platform::IoResult<> create_directory(const std::string& path, unsigned mode) override {
    if (fire("mkdir " + path)) return eio();
    return target().create_directory(path, mode);
  }
  platform::IoResult<> rename(const std::string& from, const std::string& to) override {
    // Records the target path and fails before the real rename, so the old state stays in place.
    if (fire("rename " + to)) return eio();
    return target().rename(from, to);
  }
  platform::IoResult<> sync_directory(const std::string& path) override {
    if (fire("syncdir " + path)) return eio();
    return target().sync_directory(path);
  }

 private:
  // Holds a reference to the file system that opened it, so it must not outlive that object.
  class FaultFile : public platform::FileWrapper {
   public:
    FaultFile(std::unique_ptr<platform::File> file, CountdownFaultFs& fs)
        : platform::FileWrapper(std::move(file)), fs_(fs) {}
    platform::IoResult<> write_at(const void* data, std::size_t size, std::uint64_t offset) override {
      if (fs_.fire("write")) return eio();
      return target().write_at(data, size, offset);
    }
    platform::IoResult<> sync() override {
      if (fs_.fire("sync")) return eio();
      return target().sync();
    }

   private:
    CountdownFaultFs& fs_;
  };

  // std::unexpected converts to an IoResult of any value type, so one helper serves open, write
  // and the rest.
  static std::unexpected<platform::IoError> eio() {
    return std::unexpected(platform::io_error_from_errno(EIO));
  }
  // True for exactly one call per arming. Armed with 3, it lets calls 1 and 2 through, fails the
  // third and lets the fourth through again, so clean-up after the failure runs undisturbed.
  bool fire(const std::string& what) {
    if (++calls_ != fail_at_) return false;
    failed_ = what;
    return true;
  }

  std::atomic<int> calls_{0};
  int fail_at_ = 0;
  std::string failed_;
};

// The label with which a write reports the injected failure of `call`.
std::string label_of_failed_call(const std::string& call, const std::string& objects, bool sharded) {
  // Locks and staging files are both opened for writing, and only the path tells them apart.
  if (call.starts_with("open ")) return call.find("/locks/") != std::string::npos ? "locking" : "staging create";
  if (call == "write" || call == "sync") return "staging write or durability";
  if (call.starts_with("mkdir ")) return "shard create";
  if (call.starts_with("rename ")) return "publication";
  // A sync of "objects" means two things. For a sharded write it secures the entry of the shard
  // directory, but for an unsharded one "objects" is the object's own directory, and the last
  // label applies.
  if (call == "syncdir " + objects && sharded) return "shard durability";
  return "directory durability";
}

// Sweeps a fault over every mutating call of one write: the write succeeds or fails
// with the exact error of the failed call; afterwards the target holds nothing or the
// complete bytes, and the next open leaves no staging file behind.
TEST(FilesystemBucketFaultTest, EveryFailedCallOfAWriteIsReportedAndLeavesNoPartialFile) {
  enum class Write { Unsharded, Sharded, Head };
  for (Write write : {Write::Unsharded, Write::Sharded, Write::Head}) {
    const std::string text = write == Write::Sharded ? key_of_size(140) : "pieces/abc";
    const Bytes bytes = base::to_bytes("complete content");
    bool fault_fired = true;
    // The number of calls in a write is not written down anywhere: n grows until a run ends
    // without a fault. If a write made 8 calls, n = 9 would find nothing to fail, check the
    // success and end the loop.
    for (int n = 1; fault_fired; ++n) {
      SCOPED_TRACE("write " + std::to_string(static_cast<int>(write)) + " fault " + std::to_string(n));
      // Each n gets a new directory, since an object left by an earlier run would change the
      // sequence of calls.
      TempDir dir;
      auto faulty = std::make_shared<CountdownFaultFs>();
      QV_ASSERT_OK_AND_ASSIGN(auto store, filesystem_bucket_open(dir.file("bucket"), faulty));
      // Arming after the open keeps the calls that lay out the directory out of the count.
      faulty->arm(n);
      base::Result<> result;
      if (write == Write::Head) {
        auto swapped = store->head_swap(std::nullopt, bytes);
        // Moves the swap's error into the common result, so the checks below are the same for
        // cells and objects. A default result stands for success.
        if (!swapped) result = base::fail(swapped.error());
        else EXPECT_TRUE(*swapped);
      } else {
        result = store->put(key(text), bytes);
      }
      faulty->arm(0);
      fault_fired = !faulty->failed().empty();
      if (fault_fired) {
        std::string label = label_of_failed_call(faulty->failed(), store->objects_path(),
                                                 write == Write::Sharded);
        EXPECT_THAT(result, FailsWith(ErrorKind::Unavailable,
                                      "bucket filesystem " + label + " failed: Input/output error"))
            << faulty->failed();
      } else {
        EXPECT_THAT(result, IsOk());
      }

      // The second store uses the real file system. Opening it runs the recovery that the staging
      // check on the next line relies on.
      QV_ASSERT_OK_AND_ASSIGN(auto reopened, filesystem_bucket_open(dir.file("bucket")));
      EXPECT_TRUE(fs::is_empty(dir.file("bucket") + "/staging"));
      auto read = write == Write::Head ? reopened->head_get() : reopened->get(key(text));
      // Both outcomes are legal after a failure. A fault before the rename leaves nothing, while a
      // failed directory sync comes after it and leaves the full content in place.
      if (read) {
        EXPECT_EQ(*read, bytes);
      } else {
        EXPECT_EQ(read.error().kind, ErrorKind::Missing);
      }
      if (write == Write::Head) {
        std::optional<base::ByteView> expected;
        // The retry must expect whatever the failed swap left: the bytes if they were published,
        // or no cell at all. Expecting absence in both cases would make the swap return false.
        if (read) expected = base::ByteView(*read);
        EXPECT_EQ(reopened->head_swap(expected, bytes), base::Result<bool>(true));
      } else {
        EXPECT_THAT(reopened->put(key(text), bytes), IsOk());
      }
      EXPECT_EQ(write == Write::Head ? reopened->head_get() : reopened->get(key(text)),
                base::Result<Bytes>(bytes));
    }
  }
}

// Records every directory fsync and fails the first one of `fail_path` once armed.
class DirectorySyncRecorder : public platform::FileSystemWrapper {
 public:
  DirectorySyncRecorder() : platform::FileSystemWrapper(platform::posix_file_system()) {}

  // Applies to one sync only. An empty path means that nothing is armed.
  void fail_next_sync_of(std::string path) {
    std::lock_guard<std::mutex> guard(mutex_);
    fail_path_ = std::move(path);
  }
  // Hands over the list and empties it, so each call returns what was synced since the previous
  // one.
  std::vector<std::string> take_synced() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::exchange(synced_, {});
  }

  platform::IoResult<> sync_directory(const std::string& path) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Recorded before the check, so a sync that is made to fail still appears in the list.
      synced_.push_back(path);
      if (!fail_path_.empty() && path == fail_path_) {
        fail_path_.clear();
        return std::unexpected(platform::io_error_from_errno(EIO));
      }
    }
    // The real sync runs after the lock has been released, so a slow disk does not hold up other
    // threads at the recorder.
    return target().sync_directory(path);
  }

 private:
  std::mutex mutex_;
  std::string fail_path_;
  std::vector<std::string> synced_;
};

// A writer that renamed its object into place but never had the directory fsynced
// (here the fsync fails, as for a writer that died just before it) leaves an object
// that may vanish with the next power loss. The retried put finds the bytes present
// and must make them durable before it reports success: it fsyncs the object's
// directory, and for a sharded object also "objects", which holds the shard's entry.
TEST(FilesystemBucketFaultTest, PutOfAPresentObjectSyncsItsDirectory) {
  struct Case {
    std::string label;
    std::string key_text;
  };
  const std::vector<Case> cases = {{"unsharded", "pieces/abc"}, {"sharded", key_of_size(140)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto recorder = std::make_shared<DirectorySyncRecorder>();
    QV_ASSERT_OK_AND_ASSIGN(auto store, filesystem_bucket_open(dir.file("bucket"), recorder));
    const BucketObjectName name = filesystem_bucket_object_name(c.key_text);
    const std::string objects = store->objects_path();
    const std::string parent = name.shard.empty() ? objects : objects + "/" + name.shard;
    const Bytes bytes = base::to_bytes("complete content");

    // Builds the state described above: the rename has happened, only the sync of the object's
    // directory fails, and the get that follows still finds the bytes.
    recorder->fail_next_sync_of(parent);
    EXPECT_THAT(store->put(key(c.key_text), bytes),
                FailsWith(ErrorKind::Unavailable,
                          "bucket filesystem directory durability failed: Input/output error"));
    ASSERT_EQ(store->get(key(c.key_text)), base::Result<Bytes>(bytes));

    // Throws away the syncs of the open and of the failed put, so the list compared below belongs
    // to the retry alone.
    recorder->take_synced();
    ASSERT_THAT(store->put(key(c.key_text), bytes), IsOk());
    // The order counts as well: the directory holding the object comes first, then "objects" with
    // the entry of the shard.
    std::vector<std::string> expected = {parent};
    if (!name.shard.empty()) expected.push_back(objects);
    EXPECT_EQ(recorder->take_synced(), expected);
    EXPECT_EQ(store->counters()[kBucketPutsAlreadyPresent], 1u);

    // Each of those fsyncs failing fails the put with its own label.
    std::vector<std::pair<std::string, std::string>> failures = {{parent, "directory durability"}};
    if (!name.shard.empty()) failures.emplace_back(objects, "shard durability");
    for (const auto& [path, label] : failures) {
      // One path is armed at a time. For the sharded key the second round passes the parent's sync
      // and fails at "objects", which proves that both results are checked.
      recorder->fail_next_sync_of(path);
      EXPECT_THAT(store->put(key(c.key_text), bytes),
                  FailsWith(ErrorKind::Unavailable,
                            "bucket filesystem " + label + " failed: Input/output error"));
    }
  }
}

// A write torn half-way leaves neither a partial object nor a staging file.
TEST(FilesystemBucketFaultTest, TornWriteLeavesNoPartialObject) {
  TempDir dir;
  auto faulty = std::make_shared<quorvel::testing::FaultInjectionFs>();
  QV_ASSERT_OK_AND_ASSIGN(auto store, filesystem_bucket_open(dir.file("bucket"), faulty));
  // Part of the data may reach the staging file before the error. The message must be the same as
  // for a write that fails outright.
  faulty->arm(quorvel::testing::FaultPlan{.ops = quorvel::testing::kFaultWrite, .torn_write = true});
  EXPECT_THAT(store->put(key("pieces/torn"), base::to_bytes("0123456789")),
              FailsWith(ErrorKind::Unavailable,
                        "bucket filesystem staging write or durability failed: Input/output error"));
  // Without this check the test could not show that the error came from the injected fault.
  EXPECT_TRUE(faulty->fired());
  faulty->disarm();
  EXPECT_THAT(store->get(key("pieces/torn")), FailsWith(ErrorKind::Missing, "pieces/torn"));
  // No store has been reopened at this point, so the failed put must have removed its own staging
  // file. The sweep above looks only after a reopen.
  EXPECT_TRUE(fs::is_empty(dir.file("bucket") + "/staging"));
  EXPECT_THAT(store->put(key("pieces/torn"), base::to_bytes("0123456789")), IsOk());
  EXPECT_EQ(store->get(key("pieces/torn")), base::Result<Bytes>(base::to_bytes("0123456789")));
}

TEST(FilesystemBucketOpenTest, RefusesBadRoots) {
  TempDir dir;
  write_raw(dir.file("plain"), "x");
  // A root that is a file, or lies below one, is the caller's to correct, never a
  // retryable failure, and says so in its own words, naming the root.
  EXPECT_THAT(filesystem_bucket_open(dir.file("plain")),
              FailsWith(ErrorKind::InvalidArgument,
                        "bucket directory path is not a directory: " + dir.file("plain") + ": Not a directory"));
  // The message shows the path without the trailing slash that the caller passed.
  EXPECT_THAT(filesystem_bucket_open(dir.file("plain") + "/below/"),
              FailsWith(ErrorKind::InvalidArgument, "bucket directory path is not a directory: " + dir.file("plain") +
                                                        "/below: Not a directory"));
  // Here the kind is Unavailable and not InvalidArgument, because the failure comes from making
  // the path absolute, before any directory is looked at.
  EXPECT_THAT(filesystem_bucket_open(""),
              FailsWith(ErrorKind::Unavailable,
                        "bucket filesystem open failed: cannot make an empty path absolute"));
}

TEST(FilesystemBucketOpenTest, RefusesInternalPathsThatAreNotRealDirectories) {
  TempDir dir;
  fs::create_directories(dir.file("elsewhere"));
  fs::create_directories(dir.file("linked"));
  // The link points to a real directory and would work if followed. It is refused all the same, so
  // the type of the entry itself is what counts.
  fs::create_directory_symlink(dir.file("elsewhere"), dir.file("linked") + "/cells");
  EXPECT_THAT(filesystem_bucket_open(dir.file("linked")),
              FailsWith(ErrorKind::Unavailable,
                        "bucket internal path is not a real directory: " + dir.file("linked") +
                            "/cells"));

  fs::create_directories(dir.file("anchor") + "/locks/head.lock");
  EXPECT_THAT(filesystem_bucket_open(dir.file("anchor")),
              FailsWith(ErrorKind::Unavailable,
                        "bucket filesystem lock initialization failed: Is a directory"));

  fs::create_directories(dir.file("fifo") + "/locks");
  // A blocking read-only open of a FIFO waits for a writer, so the store has to reject it without
  // hanging. The directory case above fails in the open with the system's text, while this one
  // gets a message of its own.
  ASSERT_EQ(::mkfifo((dir.file("fifo") + "/locks/floor.lock").c_str(), 0666), 0);
  EXPECT_THAT(filesystem_bucket_open(dir.file("fifo")),
              FailsWith(ErrorKind::Unavailable,
                        "bucket filesystem lock initialization failed: lock anchor is not a "
                        "regular file"));
}

TEST(FilesystemBucketNamingTest, StripesAndStagingNames) {
  // Numbers are padded to two digits, matching the file names that the layout test looks for.
  EXPECT_EQ(filesystem_bucket_stripe_lock_name(0), "object-00.lock");
  EXPECT_EQ(filesystem_bucket_stripe_lock_name(7), "object-07.lock");
  EXPECT_EQ(filesystem_bucket_stripe_lock_name(63), "object-63.lock");
  // SHA-256("a") = ca978112...: 0xca97 modulo 64 = 23.
  EXPECT_EQ(filesystem_bucket_stripe("a"), 0xca97u % 64);
  EXPECT_EQ(filesystem_bucket_stripe("a"), 23u);
  // SHA-256("head") is the digest part of a cell's staging name.
  std::string name = filesystem_bucket_staging_name(42, 7, "head");
  EXPECT_TRUE(name.starts_with("write-42-7-")) << name;
  EXPECT_TRUE(name.ends_with(".tmp")) << name;
  // Whatever the length of the key, the digest part adds 64 characters, so even long keys give a
  // staging name that fits.
  EXPECT_EQ(name.size(), std::string("write-42-7-.tmp").size() + 64);
  // Ties the writer of names to the recovery. A name that this check refused would stay in
  // "staging" after a crash.
  EXPECT_TRUE(filesystem_bucket_is_staging_name(name));
}

TEST(FilesystemBucketNamingTest, ShardOnlyWhereTheNameWouldNotFit) {
  // Every key the system writes (74 bytes at most) keeps its unsharded name.
  std::string revision = "revisions/" + std::string(64, '0');
  // 74 bytes give 148 digits and a name of 152 characters, far below the limit.
  EXPECT_EQ(filesystem_bucket_object_name(revision),
            (BucketObjectName{"", base::hex_lower(base::as_bytes(revision)) + ".obj"}));
  std::string hex = base::hex_lower(base::as_bytes(key_of_size(128)));
  // 128 bytes would need 260 characters. Moving 6 digits to the shard leaves 254.
  EXPECT_EQ(filesystem_bucket_object_name(key_of_size(128)),
            (BucketObjectName{hex.substr(0, 6), hex.substr(6) + ".obj"}));
  // Both sides of the boundary end at 254: 250 digits plus 4 for 125 bytes, and 252 minus 2 plus 4
  // for 126.
  EXPECT_EQ(filesystem_bucket_object_name(key_of_size(125)).file.size(), 254u);
  EXPECT_EQ(filesystem_bucket_object_name(key_of_size(126)).file.size(), 254u);
  // The unsharded name of a 126-byte key is not canonical, so list never reports it.
  std::string hex126 = base::hex_lower(base::as_bytes(key_of_size(126)));
  EXPECT_FALSE(filesystem_bucket_decode_object_name("", hex126 + ".obj").has_value());
  // The same digits are accepted once they are split at the place that the naming function
  // chooses, so each key has a single valid path.
  EXPECT_TRUE(filesystem_bucket_decode_object_name(hex126.substr(0, 2), hex126.substr(2) + ".obj")
                  .has_value());
}

}  // namespace
}  // namespace quorvel::storage
