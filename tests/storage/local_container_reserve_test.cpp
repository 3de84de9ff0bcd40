// Block reservation of the filesystem local store: appends reserve the container's
// blocks ahead of its end in chunks, compaction reserves the snapshot it writes, and a
// file system that cannot reserve (or fails to) changes nothing a reader can see.
#include <sys/stat.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local_storage_test_helpers.h"
#include "storage/filesystem_local_storage.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace quorvel::storage {
namespace {

using quorvel::testing::IsOk;
using quorvel::testing::TempDir;
using namespace quorvel::storage::test;

// Small chunks, so that small values cross them.
constexpr std::uint64_t kChunk = 4096;
// How the file system answers a reservation.
enum class Answer { Reserve, Unsupported, Fail };

struct ReserveCall {
  std::string file;  // base name
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ReserveCall&) const = default;
};

void PrintTo(const ReserveCall& call, std::ostream* out) {
  *out << "{" << call.file << ", " << call.offset << ", " << call.length << "}";
}

// Records every reservation and answers it as told: passes it to the real file, says
// the file system cannot reserve, or fails it with an errno. Its files skip fsync.
class ReservingFs final : public platform::FileSystemWrapper {
 public:
  ReservingFs(Answer answer, int code)
      : FileSystemWrapper(platform::posix_file_system()), answer_(answer), code_(code) {}

  platform::IoResult<std::unique_ptr<platform::File>> open(
      const std::string& path, const platform::OpenOptions& options) override {
    auto file = FileSystemWrapper::open(path, options);
    if (!file) return file;
    return std::make_unique<File>(std::move(*file), path.substr(path.rfind('/') + 1), *this);
  }

  std::vector<ReserveCall> calls;

 private:
  class File final : public platform::FileWrapper {
   public:
    File(std::unique_ptr<platform::File> target, std::string name, ReservingFs& fs)
        : FileWrapper(std::move(target)), name_(std::move(name)), fs_(fs) {}
    // What reaches the disk is not the question here: fsyncs are skipped.
    platform::IoResult<> sync() override { return {}; }
    platform::IoResult<bool> reserve(std::uint64_t offset, std::uint64_t length) override {
      fs_.calls.push_back({name_, offset, length});
      switch (fs_.answer_) {
        case Answer::Reserve:
          return FileWrapper::reserve(offset, length);
        case Answer::Unsupported:
          return false;
        case Answer::Fail:
          return std::unexpected(platform::io_error_from_errno(fs_.code_));
      }
      return false;
    }

   private:
    std::string name_;
    ReservingFs& fs_;
  };

  Answer answer_;
  int code_;
};

std::uint64_t record_size(const std::string& id, const std::vector<LocalOperation>& ops) {
  auto encoded = container::encode_group_payload(gid(id), ops);
  EXPECT_TRUE(encoded.has_value());
  return container::kRecordHeaderSize + encoded->payload.size();
}

struct FileSize {
  std::uint64_t size = 0;
  std::uint64_t allocated = 0;
};
FileSize file_size(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_blocks) * 512};
}

const std::string kContainer(container::kContainerFileName);
const std::string kCompaction(container::kCompactionFileName);

// Three appends: the first reserves the first chunk, the second crosses it, the third
// fits. Reservations go ahead of the end only; whatever the file system answers, the
// file holds exactly the records, and a reopened store reads every value back.
TEST(LocalContainerReserveTest, AppendsReserveAheadWithoutChangingTheFile) {
  struct Case {
    const char* label;
    Answer answer;
    int code;
  };
  const Case cases[] = {
      {"reserved", Answer::Reserve, 0},
      {"unsupported", Answer::Unsupported, 0},
      {"failing with ENOSPC", Answer::Fail, ENOSPC},
  };
  const std::string big(kChunk, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto fs = std::make_shared<ReservingFs>(c.answer, c.code);
    auto opened = FilesystemLocalStorage::open(dir.path(), kNoCompaction, fs);
    ASSERT_THAT(opened, IsOk());
    auto& store = *opened;
    store->set_reserve_chunk(kChunk);
    const std::vector<std::vector<LocalOperation>> groups = {
        {put("a", "first")}, {put("b", big)}, {put("c", "third"), erase("a")}};
    std::vector<std::uint64_t> ends{container::kHeaderSize};
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const std::string id = "g" + std::to_string(i);
      ASSERT_THAT(store->commit(gid(id), groups[i]), IsOk());
      ends.push_back(ends.back() + record_size(id, groups[i]));
      EXPECT_EQ(file_size(store->container_path()).size, ends.back()) << id;
    }

    std::vector<ReserveCall> expected;
    switch (c.answer) {
      case Answer::Reserve:
        expected = {{kContainer, ends[0], kChunk - ends[0]}, {kContainer, kChunk, kChunk}};
        break;
      case Answer::Unsupported:  // asked once, never again
        expected = {{kContainer, ends[0], kChunk - ends[0]}};
        break;
      case Answer::Fail:  // nothing is reserved, so every append asks again
        expected = {{kContainer, ends[0], kChunk - ends[0]},
                    {kContainer, ends[1], 2 * kChunk - ends[1]},
                    {kContainer, ends[2], 2 * kChunk - ends[2]}};
        break;
    }
    EXPECT_EQ(fs->calls, expected);

    ASSERT_THAT(store->close(), IsOk());
    store.reset();
    auto reopened = FilesystemLocalStorage::open(dir.path(), kNoCompaction);
    ASSERT_THAT(reopened, IsOk());
    EXPECT_FALSE((*reopened)->read(name("a")).has_value());
    EXPECT_THAT((*reopened)->read(name("b")), ::testing::Optional(bytes(big)));
    EXPECT_THAT((*reopened)->read(name("c")), ::testing::Optional(bytes("third")));
    EXPECT_EQ(file_size((*reopened)->container_path()).size, ends.back());
  }
}

// Compaction reserves the snapshot file from its start before writing it; the
// reservation moves with the rename, so the appends after it ask for nothing more.
TEST(LocalContainerReserveTest, CompactionReservesTheSnapshotItWrites) {
  TempDir dir;
  auto fs = std::make_shared<ReservingFs>(Answer::Reserve, 0);
  auto opened = FilesystemLocalStorage::open(dir.path(), 1000, fs);
  ASSERT_THAT(opened, IsOk());
  auto& store = *opened;
  store->set_reserve_chunk(kChunk);
  const std::string value(600, 'v');
  for (const char* id : {"g1", "g2", "g3"}) {
    ASSERT_THAT(store->commit(gid(id), std::vector{put("a", value)}), IsOk());
  }
  ASSERT_EQ(store->counters().compactions, 1u);
  const std::uint64_t snapshot =
      container::kSnapshotPayloadOffset + store->projected_snapshot_bytes();
  EXPECT_EQ(file_size(store->container_path()).size, snapshot);
  ASSERT_THAT(store->commit(gid("g4"), std::vector{put("b", "after")}), IsOk());

  EXPECT_EQ(fs->calls, (std::vector<ReserveCall>{{kContainer, container::kHeaderSize,
                                                  kChunk - container::kHeaderSize},
                                                 {kCompaction, 0, kChunk}}));

  ASSERT_THAT(store->close(), IsOk());
  store.reset();
  auto reopened = FilesystemLocalStorage::open(dir.path(), 1000);
  ASSERT_THAT(reopened, IsOk());
  EXPECT_THAT((*reopened)->read(name("a")), ::testing::Optional(bytes(value)));
  EXPECT_THAT((*reopened)->read(name("b")), ::testing::Optional(bytes("after")));
}

// The POSIX file reserves without changing the size or the bytes read back.
TEST(LocalContainerReserveTest, PosixReserveKeepsSizeAndBytes) {
  TempDir dir;
  platform::OpenOptions options;
  options.write = true;
  options.create = true;
  auto file = platform::posix_file_system()->open(dir.file("f"), options);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE((*file)->write_at("abc", 3, 0).has_value());
  auto reserved = (*file)->reserve(3, kContainerReserveChunk);
  ASSERT_TRUE(reserved.has_value()) << reserved.error().message;
  EXPECT_EQ(file_size(dir.file("f")).size, 3u);
  if (*reserved) {
    EXPECT_GE(file_size(dir.file("f")).allocated, kContainerReserveChunk);
  }
  EXPECT_EQ(read_file(dir.file("f")), "abc");
  EXPECT_THAT((*file)->reserve(0, 0), ::testing::Optional(true));
}

}  // namespace
}  // namespace quorvel::storage
