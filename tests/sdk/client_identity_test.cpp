// The durable client identity of a database directory: the portable rule, the
// generated identity, reading and trimming the file, and the write path through a
// temporary file and link(2): failed writes, fsyncs and links leave no identity file
// (and no temporary file) behind, a lost race reads the winner's identity, and many
// threads opening one new directory agree on one identity.
#include "sdk/client_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "open_test_support.h"
#include "support/fault_injection_fs.h"
#include "support/temp_dir.h"

namespace quorvel::sdk::open_test {
namespace {

// Expected for a client_id that differs from the stored one, and also for a stored file that is
// empty, malformed or not valid UTF-8, even when the caller passed no client_id at all.
constexpr std::string_view kDisagrees = "client_id disagrees with the durable database identity";
constexpr std::string_view kNotPortable = "client_id is not a portable quorvel identity";
// Shared by failures of the write, fsync, close, link and directory fsync. Failing to read the
// file or to create the directory has its own remediation text, so the tests can tell from it
// which stage failed.
constexpr std::string_view kWriteRemediation = "Use writable durable local storage and retry.";

std::string identity_path(const std::string& directory) { return directory + "/.quorvel-client-id"; }

// Names in `directory` that start with the temporary identity prefix.
std::vector<std::string> temp_files(const std::string& directory) {
  // A directory that does not exist counts as having no temporary files. The check has to come
  // first, because this form of directory_iterator throws on a missing path.
  std::vector<std::string> names;
  if (!std::filesystem::exists(directory)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kClientIdentityTempPrefix)) names.push_back(name);
  }
  return names;
}

// Accepts "client-" (7 characters) followed by 32 lowercase hex digits, two 64-bit halves of 16
// digits each, hence the length of 39. Uppercase hex is refused.
bool is_generated_identity(std::string_view text) {
  if (text.size() != 39 || !text.starts_with("client-")) return false;
  for (const char c : text.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(ClientIdentity, PortableRuleAcceptsAndRefusesBeforeAnyFileIsTouched) {
  struct Case {
    std::string client_id;
    bool accepted;
  };
  // The lengths sit on both sides of the limit: 128 bytes pass and 129 fail. A hyphen is fine
  // inside an identity but not as its first character, and the last case shows that letters
  // outside ASCII are refused.
  const Case cases[] = {
      {"a", true},
      {std::string(128, 'x'), true},
      {"Device-7.shard:2_b", true},
      {"", false},
      {std::string(129, 'x'), false},
      {"-abc", false},
      {"a b", false},
      {"caf\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client_id);
    testing::TempDir dir;
    const std::string db = dir.file("db");
    auto identity = resolve_client_identity(db, c.client_id);
    if (c.accepted) {
      ASSERT_THAT(identity, SdkOk());
      EXPECT_EQ(*identity, c.client_id);
      EXPECT_EQ(read_file(identity_path(db)), c.client_id + "\n");
    } else {
      EXPECT_THAT(identity, SdkFailsFully("invalid_argument", kNotPortable,
                                          "Use a nonempty portable identity up to 128 bytes.", ErrorCategory::Caller));
      // `db` does not exist before the call, so its absence shows that the identity is checked
      // before the directory is created. Validating later would leave an empty directory behind
      // after a refused open.
      EXPECT_FALSE(std::filesystem::exists(db));
    }
  }
}

TEST(ClientIdentity, NewDirectoryGetsAGeneratedIdentityThatLaterOpensMustMatch) {
  testing::TempDir dir;
  const std::string db = dir.file("a/b/db");  // missing ancestors are created
  auto first = resolve_client_identity(db, std::nullopt);
  ASSERT_THAT(first, SdkOk());
  EXPECT_TRUE(is_generated_identity(*first)) << *first;
  EXPECT_EQ(read_file(identity_path(db)), *first + "\n");
  EXPECT_TRUE(temp_files(db).empty());

  // Without a client_id the stored identity is returned, and an equal client_id passes. A
  // different one is an error and does not replace what is stored, since the file decides once it
  // exists.
  EXPECT_THAT(resolve_client_identity(db, std::nullopt), ::testing::Optional(*first));
  EXPECT_THAT(resolve_client_identity(db, *first), ::testing::Optional(*first));
  EXPECT_THAT(resolve_client_identity(db, std::string("someone-else")),
              SdkFailsFully("invalid_argument", kDisagrees, "Use the original database identity and retry.",
                            ErrorCategory::Caller));
  // The file is never rewritten.
  EXPECT_EQ(read_file(identity_path(db)), *first + "\n");
}

TEST(ClientIdentity, TwoNewDirectoriesOnTheSamePathGetDistinctIdentities) {
  // Devices that use the same path, host name and process id: only the random
  // bits tell them apart.
  testing::TempDir dir;
  const std::string db = dir.file("db");
  auto first = resolve_client_identity(db, std::nullopt);
  ASSERT_THAT(first, SdkOk());
  // Removing the directory takes the identity file with it, so the second call has to generate
  // again. Path, host and process id are the same as for the first call.
  std::filesystem::remove_all(db);
  auto second = resolve_client_identity(db, std::nullopt);
  ASSERT_THAT(second, SdkOk());
  EXPECT_NE(*first, *second);
}

TEST(ClientIdentity, GeneratedIdentityMixesEveryRandomBitIntoTheSeedHashes) {
  std::array<std::uint8_t, 16> zeros{};
  // The reference value for the comparisons below. Equal inputs must give equal text, and changing
  // just the process id or just the host must change it.
  const std::string base = generated_client_identity("/data/db", "host", 42, zeros);
  EXPECT_TRUE(is_generated_identity(base)) << base;
  EXPECT_EQ(generated_client_identity("/data/db", "host", 42, zeros), base);
  EXPECT_NE(generated_client_identity("/data/db", "host", 43, zeros), base);
  EXPECT_NE(generated_client_identity("/data/db", "other", 42, zeros), base);
  // Flipping random bit k flips exactly output bit k of its 64-bit half.
  for (std::size_t byte : {0u, 7u, 8u, 15u}) {
    std::array<std::uint8_t, 16> random{};
    // Sets the lowest bit of one byte. The chosen bytes are the first and last of each 8-byte
    // half, so a wrong byte order or swapped halves would show.
    random[byte] = 0x01;
    const std::string mixed = generated_client_identity("/data/db", "host", 42, random);
    // Little-endian: byte 0 is the lowest byte of the first half (hex digit 22 of the
    // identity), byte 8 the lowest of the second (digit 38).
    const std::size_t digit = byte < 8 ? 7 + 15 - 2 * byte : 7 + 16 + 15 - 2 * (byte - 8);
    for (std::size_t i = 0; i < base.size(); ++i) {
      if (i == digit) {
        // The digits are compared as numbers, not as characters: 'a' and 'b' differ by one bit as
        // hex values (10 ^ 11 = 1), but their character codes XOR to 3. Every other digit must
        // stay unchanged, which rules out hashing the random bytes in.
        EXPECT_EQ(std::stoi(std::string(1, mixed[i]), nullptr, 16) ^ std::stoi(std::string(1, base[i]), nullptr, 16),
                  1);
      } else {
        EXPECT_EQ(mixed[i], base[i]) << "digit " << i;
      }
    }
  }
}

TEST(ClientIdentity, StoredIdentityIsTrimmedOfUnicodeWhiteSpace) {
  struct Case {
    std::string content;
    std::optional<std::string> client_id;
    std::optional<std::string> identity;  // nullopt: disagrees
  };
  // The no-break space literal is split before "dev-1" because a hex escape takes in all hex
  // digits that follow, and would swallow the "de". The content "\n" trims down to nothing and is
  // refused like an empty file, while a space inside the text is not trimmed and makes it not
  // portable.
  const Case cases[] = {
      {"  dev-1 \n\n", std::nullopt, "dev-1"},
      {"\t\r\ndev-1\n", std::string("dev-1"), "dev-1"},
      {"\xC2\xA0" "dev-1" "\xE3\x80\x80\n", std::nullopt, "dev-1"},  // U+00A0, U+3000
      {"dev-1\n", std::string("dev-2"), std::nullopt},
      {"not portable\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"\n", std::string("dev-1"), std::nullopt},
      {"dev\xFF\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    testing::TempDir dir;
    write_file(identity_path(dir.path()), c.content);
    auto identity = resolve_client_identity(dir.path(), c.client_id);
    if (c.identity) {
      EXPECT_THAT(identity, ::testing::Optional(*c.identity));
    } else {
      EXPECT_THAT(identity, SdkFails("invalid_argument", kDisagrees));
    }
    // Trimming applies to the returned identity alone. The file keeps its exact bytes, whether it
    // was accepted or refused.
    EXPECT_EQ(read_file(identity_path(dir.path())), c.content);
  }
}

TEST(ClientIdentity, UnreadableIdentityFileAsksForARepair) {
  testing::TempDir dir;
  std::filesystem::create_directory(identity_path(dir.path()));  // a directory cannot be read as text
  // A file that cannot be read is reported with its path and the system's text, and asks for a
  // repair. That is distinct from a file that can be read but holds a bad identity, which yields
  // kDisagrees.
  EXPECT_THAT(resolve_client_identity(dir.path(), std::nullopt),
              SdkFailsFully("invalid_argument",
                            "read database identity file " + identity_path(dir.path()) + ": Is a directory",
                            "Repair the durable database identity and retry.", ErrorCategory::Caller));
}

TEST(ClientIdentity, DatabasePathThatCannotBeADirectoryIsRefused) {
  testing::TempDir dir;
  // A regular file stands where a parent directory is needed, so creating the directories fails
  // with ENOTDIR. The message names the whole requested path, not the component that is in the
  // way.
  write_file(dir.file("plain"), "x");
  EXPECT_THAT(resolve_client_identity(dir.file("plain/db"), std::nullopt),
              SdkFailsFully("invalid_argument", "create database directory " + dir.file("plain/db") + ": Not a directory",
                            "Use a writable local database path and retry.", ErrorCategory::Caller));
}

// An IdentityFileSystem over a fault-injecting one, whose link() can fail or can
// run an action first (another open winning the race).
class ScriptedIdentityFs : public IdentityFileSystem {
 public:
  // The base class is initialized before `faults_`, so it receives the pointer before the move
  // empties the parameter. Both then use the same fault injector that the test arms.
  explicit ScriptedIdentityFs(std::shared_ptr<testing::FaultInjectionFs> faults)
      : IdentityFileSystem(faults), faults_(std::move(faults)) {}
  // The order matters. The call is counted even if it fails, then `before_link` can change the
  // directory, and only then does a scripted error or the real link decide the result. A scripted
  // error returns without creating any link.
  platform::IoResult<> link(const std::string& from, const std::string& to) override {
    ++links_;
    if (before_link) before_link(to);
    if (link_error != 0) return std::unexpected(platform::io_error_from_errno(link_error));
    return IdentityFileSystem::link(from, to);
  }
  testing::FaultInjectionFs& faults() { return *faults_; }
  int links() const { return links_; }

  // An errno value, with 0 meaning that the real link is tried. It stays in force for later calls
  // until it is reset.
  int link_error = 0;
  // Gets the final identity path, not the temporary one. An empty function is skipped.
  std::function<void(const std::string& to)> before_link;

 private:
  std::shared_ptr<testing::FaultInjectionFs> faults_;
  int links_ = 0;
};

TEST(ClientIdentity, FailedWriteFsyncOrLinkLeavesNoIdentityFileBehind) {
  struct Case {
    const char* name;
    std::uint32_t op;   // 0: the link fails
    bool torn = false;  // a failing write lands half of its bytes
  };
  const Case cases[] = {
      {"write", testing::kFaultWrite},
      {"torn write", testing::kFaultWrite, true},
      {"fsync", testing::kFaultSync},
      {"close", testing::kFaultClose},
      {"link", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto faults = std::make_shared<testing::FaultInjectionFs>();
    ScriptedIdentityFs fs(faults);
    if (c.op != 0) {
      // The first operation of the chosen kind fails with EIO. The link has no fault bit in this
      // table, so op 0 goes through `link_error` instead.
      faults->arm({.ops = c.op, .nth = 1, .code = EIO, .persistent = false, .torn_write = c.torn});
    } else {
      fs.link_error = EIO;
    }
    auto failed = resolve_client_identity(fs, dir.path(), std::string("dev-1"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "invalid_argument");
    EXPECT_EQ(failed.error().remediation, kWriteRemediation);
    EXPECT_EQ(failed.error().category, ErrorCategory::Caller);
    // The failed call and its file are named before the system's text.
    EXPECT_THAT(failed.error().message,
                ::testing::MatchesRegex("(create|write|link) database identity file " + dir.path() +
                                        R"(/\.quorvel-client-id(\.tmp-[0-9a-f]+)?: Input/output error)"));
    // Both names are checked: the final file must not exist, and the temporary file must be
    // cleaned up on the failure path too, without waiting for the next open.
    EXPECT_FALSE(std::filesystem::exists(identity_path(dir.path())));
    EXPECT_TRUE(temp_files(dir.path()).empty());
    // The next open starts again and succeeds.
    EXPECT_THAT(resolve_client_identity(dir.path(), std::string("dev-1")), ::testing::Optional(std::string("dev-1")));
    EXPECT_EQ(read_file(identity_path(dir.path())), "dev-1\n");
  }
}

TEST(ClientIdentity, RunningOutOfDescriptorsOrMemoryIsReportedAsSuchNotAsARepair) {
  // The first open(2) of a first open reads the identity file: a process out of
  // descriptors or memory says nothing about the directory's identity.
  struct Case {
    int code;
    SdkError expected;
  };
  // The descriptor cases hold just the system's text, because the path prefix depends on the
  // temporary directory that each round creates. All three must differ from the "Repair" error
  // that other read failures give.
  const Case cases[] = {
      {EMFILE, SdkError{"Too many open files", "temporarily_unavailable", kTooManyOpenFilesRemediation,
                        ErrorCategory::Retry}},
      {ENFILE, SdkError{"Too many open files in system", "temporarily_unavailable", kTooManyOpenFilesRemediation,
                        ErrorCategory::Retry}},
      {ENOMEM, out_of_memory_error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    testing::TempDir dir;
    auto faults = std::make_shared<testing::FaultInjectionFs>();
    ScriptedIdentityFs fs(faults);
    // The fault must fire once and not persist, because the second resolve below goes through the
    // same `fs` and has to succeed.
    faults->arm({.ops = testing::kFaultOpen, .nth = 1, .code = c.code, .persistent = false});
    auto failed = resolve_client_identity(fs, dir.path(), std::string("dev-1"));
    ASSERT_FALSE(failed.has_value());
    SdkError expected = c.expected;
    // Completes the expected message with this round's path. ENOMEM is left out since it must
    // equal out_of_memory_error() as a whole, with no path added.
    if (c.code != ENOMEM) expected.message = "read database identity file " + identity_path(dir.path()) + ": " + expected.message;
    EXPECT_EQ(failed.error(), expected);
    // Nothing was written, and the next open succeeds.
    EXPECT_FALSE(std::filesystem::exists(identity_path(dir.path())));
    EXPECT_THAT(resolve_client_identity(fs, dir.path(), std::string("dev-1")), ::testing::Optional(std::string("dev-1")));
  }
}

TEST(ClientIdentity, FaultSweepNeverLeavesAPartialIdentity) {
  // Fail the nth file-system call of a first open, for every n until the open runs
  // clean: the open fails with the system's text or succeeds; either way the
  // identity file is absent or complete, and the next open agrees with it.
  for (const bool with_client_id : {false, true}) {
    // The loop has no bound of its own and ends when the fault did not fire. If an open made 12
    // calls, rounds 1 to 12 would each fail one of them, and round 13 would run clean and stop the
    // sweep.
    for (std::uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE(::testing::Message() << "client_id " << with_client_id << ", call " << nth);
      testing::TempDir dir;
      auto faults = std::make_shared<testing::FaultInjectionFs>();
      ScriptedIdentityFs fs(faults);
      faults->arm({.ops = testing::kFaultAll, .nth = nth, .code = EIO, .persistent = false, .torn_write = true});
      const std::optional<std::string> client_id =
          with_client_id ? std::optional<std::string>("dev-1") : std::nullopt;
      auto identity = resolve_client_identity(fs, dir.path(), client_id);
      const bool fired = faults->fired();
      // Success is allowed even when the fault fired, but then the file must already hold the
      // returned identity in full.
      if (identity) {
        EXPECT_EQ(read_file(identity_path(dir.path())), *identity + "\n");
      } else {
        EXPECT_EQ(identity.error().code, "invalid_argument");
        // The failed call is named with its path, then the system's text.
        EXPECT_THAT(identity.error().message, ::testing::EndsWith(": Input/output error"));
        EXPECT_THAT(identity.error().message, ::testing::HasSubstr(" database "));
      }
      // A failed open may still leave the file, for instance when the directory fsync fails after
      // the link. The newline is the last byte written, so its presence shows that a torn write
      // did not reach the final name.
      if (std::filesystem::exists(identity_path(dir.path()))) {
        const std::string content = read_file(identity_path(dir.path()));
        ASSERT_TRUE(content.ends_with("\n")) << content;
      }
      // Uses the overload without `fs`, so no injected fault can disturb the check that the
      // directory is still usable.
      auto again = resolve_client_identity(dir.path(), client_id);
      ASSERT_THAT(again, SdkOk());
      // After a failed open there is no returned identity to compare with. With a client_id the
      // outcome is still known, which the next check uses.
      if (identity) {
        EXPECT_EQ(*again, *identity);
      }
      if (with_client_id) {
        EXPECT_EQ(*again, "dev-1");
      }
      EXPECT_TRUE(temp_files(dir.path()).empty());
      // Comes after the checks, so that the clean round is verified as well. The limit below turns
      // a sweep that keeps firing into a failure at round 100 instead of an endless loop.
      if (!fired) break;
      ASSERT_LT(nth, 100u) << "the sweep does not end";
    }
  }
}

TEST(ClientIdentity, DirectoryFsyncFailureIsReportedAndTheNextOpenReadsTheLinkedFile) {
  testing::TempDir dir;
  auto faults = std::make_shared<testing::FaultInjectionFs>();
  ScriptedIdentityFs fs(faults);
  // The directory is synced after the link, so at this point the identity file is complete under
  // its final name. The open still fails, because without that fsync the new directory entry may
  // not survive a crash.
  faults->arm({.ops = testing::kFaultSyncDirectory, .nth = 1, .code = EIO});
  EXPECT_THAT(resolve_client_identity(fs, dir.path(), std::nullopt),
              SdkFailsFully("invalid_argument", "sync database directory " + dir.path() + ": Input/output error",
                            kWriteRemediation, ErrorCategory::Caller));
  // The failed open returned no identity, and this one was generated, so the file is the only
  // place to learn it. The next open must adopt it and not generate another.
  const std::string content = read_file(identity_path(dir.path()));
  ASSERT_TRUE(content.ends_with("\n"));
  EXPECT_THAT(resolve_client_identity(dir.path(), std::nullopt),
              ::testing::Optional(content.substr(0, content.size() - 1)));
}

TEST(ClientIdentity, LosingTheLinkRaceReadsTheWinnersIdentity) {
  for (const bool winner_removes_our_temp : {false, true}) {
    SCOPED_TRACE(winner_removes_our_temp);
    testing::TempDir dir;
    auto faults = std::make_shared<testing::FaultInjectionFs>();
    ScriptedIdentityFs fs(faults);
    // Puts the winner's file in place after our temporary file is written and just before our
    // link. link(2) refuses an existing target, whereas a rename would silently replace the
    // winner's identity.
    fs.before_link = [&](const std::string& to) {
      write_file(to, "winner-7\n");
      // The winner cleans up temporary files, ours included: the link then finds
      // its source gone (ENOENT) and must still read the winner's file.
      if (winner_removes_our_temp) {
        // temp_files returns a finished list, so files are not removed while the directory is
        // being iterated.
        for (const std::string& name : temp_files(dir.path())) std::filesystem::remove(dir.file(name));
      }
    };
    EXPECT_THAT(resolve_client_identity(fs, dir.path(), std::nullopt), ::testing::Optional(std::string("winner-7")));
    // A lost race is settled by reading the winner's file, not by trying the link again.
    EXPECT_EQ(fs.links(), 1);
    EXPECT_EQ(read_file(identity_path(dir.path())), "winner-7\n");
    EXPECT_TRUE(temp_files(dir.path()).empty());
  }
  testing::TempDir dir;
  auto faults = std::make_shared<testing::FaultInjectionFs>();
  ScriptedIdentityFs fs(faults);
  // The same race with an explicit client_id: losing to a different identity must be refused, not
  // answered with "winner-7".
  fs.before_link = [&](const std::string& to) { write_file(to, "winner-7\n"); };
  EXPECT_THAT(resolve_client_identity(fs, dir.path(), std::string("dev-1")),
              SdkFails("invalid_argument", kDisagrees));
}

TEST(ClientIdentity, LeftoverTemporaryFilesAreRemovedByTheNextOpen) {
  testing::TempDir dir;
  // One leftover holds a cut-off identity and the other is empty, as after a crash during the
  // write. Neither may be taken for the identity, and "unrelated" shows that the cleanup goes by
  // the prefix.
  write_file(dir.file(std::string(kClientIdentityTempPrefix) + "0123456789abcdef"), "client-");
  write_file(dir.file(std::string(kClientIdentityTempPrefix) + "fedcba9876543210"), "");
  write_file(dir.file("unrelated"), "keep");
  EXPECT_THAT(resolve_client_identity(dir.path(), std::string("dev-1")), ::testing::Optional(std::string("dev-1")));
  EXPECT_TRUE(temp_files(dir.path()).empty());
  EXPECT_EQ(read_file(dir.file("unrelated")), "keep");
}

TEST(ClientIdentity, IdentityFileIsCreatedWithMode0666BeforeTheUmask) {
  testing::TempDir dir;
  // The umask belongs to the whole process, so it is restored before the first ASSERT, which would
  // leave the function on failure. The expected mode is 0666 & ~0022 = 0644; a temporary file
  // created as 0600 would keep that mode through the link and fail here.
  const mode_t previous = ::umask(0022);
  auto identity = resolve_client_identity(dir.path(), std::string("dev-1"));
  ::umask(previous);
  ASSERT_THAT(identity, SdkOk());
  struct stat st {};
  ASSERT_EQ(::stat(identity_path(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(ClientIdentity, ThreadsOpeningOneNewDirectoryAgreeOnOneIdentity) {
  for (int round = 0; round < 5; ++round) {
    testing::TempDir dir;
    const std::string db = dir.file("db");
    constexpr int kThreads = 8;
    // Every slot starts as an error, so a thread that stored nothing would be noticed. The vector
    // is not resized while the threads run and each writes its own slot, so no lock is needed.
    std::vector<SdkResult<std::string>> results(kThreads, std::unexpected(SdkError{}));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // `i` is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] { results[i] = resolve_client_identity(db, std::nullopt); });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<std::string> identities;
    for (const auto& result : results) {
      ASSERT_THAT(result, SdkOk());
      identities.insert(*result);
    }
    // One distinct value among eight results means that the threads that lost the link race
    // returned the winner's identity and not the one they had generated. Their temporary files
    // must be gone too.
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_EQ(read_file(identity_path(db)), *identities.begin() + "\n");
    EXPECT_TRUE(temp_files(db).empty());
  }
}

}  // namespace
}  // namespace quorvel::sdk::open_test
