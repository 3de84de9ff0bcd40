/*
 * Checks how one DuckDB shared library is found, loaded, shared and unloaded. A registry turns a
 * path into its canonical form, passes it to a dynamic loader, resolves the table of functions and
 * hands out shared pointers to the result. While any pointer lives, the same path yields the same
 * library and another path is refused; when the last one goes, the library is closed and the
 * registry is free again. A recording loader counts opens and closes, which is how the tests tell
 * sharing from reloading. The remaining tests cover the process-wide registry, the list of
 * function names and the helper that copies DuckDB's text.
 */
#include "analytics/duckdb_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_dynamic_loader.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace quorvel::analytics {
namespace {

using base::ErrorKind;
using testing::FailsWith;
using testing::IsOk;
using testing::RecordingDynamicLoader;
namespace fs = std::filesystem;

// The stand-in library built beside the tests, which lacks duckdb_string_t_length.
constexpr const char* kMissingSymbolLibrary = QV_MISSING_SYMBOL_STUB;

// Gives each test its own registry and recording loader, so open and close counts start at zero
// and no library stays active from one test to the next.
class DuckDbApiRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = testing::test_duckdb_library_path();
    // Stops here with a clear failure when no library is configured; the canonical call below
    // would throw on an empty path.
    ASSERT_FALSE(library_.empty());
    canonical_ = fs::canonical(library_).string();
  }

  // A second name for the real library in another directory: a hard link where the
  // file system allows one, else a copy.
  std::string other_path_to_library() {
    // A symbolic link would not do, because canonicalising it leads back to the original path. A
    // hard link is a directory entry of its own and keeps a distinct canonical path, so the
    // registry sees a different library.
    std::string other = temp_.file("libduckdb.so");
    std::error_code error;
    // The overload with an error code does not throw, which lets the copy step in, for instance
    // when the temporary directory is on another file system.
    fs::create_hard_link(canonical_, other, error);
    if (error) fs::copy_file(canonical_, other);
    return other;
  }

  // Must stay above registry_, whose initialiser uses it: members are initialised in the order of
  // their declaration.
  std::shared_ptr<RecordingDynamicLoader> loader_ = std::make_shared<RecordingDynamicLoader>();
  DuckDbApiRegistry registry_{loader_};
  testing::TempDir temp_;
  std::string library_;
  std::string canonical_;
};

TEST_F(DuckDbApiRegistryTest, EqualPathsShareOneLibraryLoadedOnce) {
  QV_ASSERT_OK_AND_ASSIGN(auto first, registry_.activate(library_));
  QV_ASSERT_OK_AND_ASSIGN(auto second, registry_.activate(canonical_));
  EXPECT_EQ(first, second);
  EXPECT_EQ(registry_.current(), first);
  // One open for two activations, recorded under the canonical path whichever spelling was asked
  // for.
  EXPECT_THAT(loader_->opens(), ::testing::ElementsAre(canonical_));
  EXPECT_EQ(loader_->closes(), 0);
}

TEST_F(DuckDbApiRegistryTest, BareFileNameGoesToTheLoaderUnchangedAndIsShared) {
  // The redirect happens inside the loader, so the registry still sees only the bare name, and
  // that name is what opens() records. Two activations of it are matched as the same text.
  loader_->redirect("libduckdb.so", canonical_);
  QV_ASSERT_OK_AND_ASSIGN(auto first, registry_.activate("libduckdb.so"));
  QV_ASSERT_OK_AND_ASSIGN(auto second, registry_.activate("libduckdb.so"));
  EXPECT_EQ(first, second);
  EXPECT_THAT(loader_->opens(), ::testing::ElementsAre("libduckdb.so"));
}

TEST_F(DuckDbApiRegistryTest, PathsAreComparedAfterResolvingLinksAndRelativeParts) {
  // A relative path with a directory part, and a symbolic link in another
  // directory, both resolve to the active library's canonical path.
  std::string relative = fs::relative(canonical_, fs::current_path()).string();
  // Without a slash this would be a bare file name, which goes to the loader unresolved, and the
  // test would no longer cover path resolution.
  ASSERT_NE(relative.find('/'), std::string::npos);
  std::string link = temp_.file("linked-libduckdb.so");
  fs::create_symlink(canonical_, link);

  QV_ASSERT_OK_AND_ASSIGN(auto first, registry_.activate(relative));
  QV_ASSERT_OK_AND_ASSIGN(auto second, registry_.activate(link));
  EXPECT_EQ(first, second);
  EXPECT_THAT(loader_->opens(), ::testing::ElementsAre(canonical_));
}

// Refusal depends on the path, not on the contents: the linked copy is the same library under
// another name and is still turned away. The bare name is refused too, because it is not resolved
// and so does not match the canonical path.
TEST_F(DuckDbApiRegistryTest, AnotherPathIsRefusedWhileTheActiveLibraryIsAlive) {
  std::string other = other_path_to_library();
  QV_ASSERT_OK_AND_ASSIGN(auto active, registry_.activate(library_));
  const std::string refusal = "another DuckDB shared library is already active: " + canonical_;
  for (const std::string& path : {other, std::string(kMissingSymbolLibrary), std::string("libduckdb.so")}) {
    SCOPED_TRACE(path);
    // The stub lacks a symbol, yet the message is about the active library, so this check comes
    // before any loading.
    EXPECT_THAT(registry_.activate(path), FailsWith(ErrorKind::ExecutionEngine, refusal));
  }
  // Nothing else was loaded, and the active library is still the one.
  EXPECT_THAT(loader_->opens(), ::testing::ElementsAre(canonical_));
  EXPECT_EQ(registry_.current(), active);
}

TEST_F(DuckDbApiRegistryTest, LastUserLettingGoUnloadsAndFreesThePathForAnother) {
  std::string other = other_path_to_library();
  std::string other_canonical = fs::canonical(other).string();
  QV_ASSERT_OK_AND_ASSIGN(auto first, registry_.activate(library_));
  QV_ASSERT_OK_AND_ASSIGN(auto shared, registry_.activate(library_));
  // Dropping one of two pointers changes nothing; only the second reset below closes the library.
  first.reset();
  EXPECT_NE(registry_.current(), nullptr) << "one user still holds the library";
  EXPECT_EQ(loader_->closes(), 0);
  shared.reset();
  EXPECT_EQ(registry_.current(), nullptr);
  EXPECT_EQ(loader_->closes(), 1);

  QV_ASSERT_OK_AND_ASSIGN(auto second, registry_.activate(other));
  EXPECT_EQ(registry_.current(), second);
  // Both paths appear, in order: the second was opened only after the first had been closed.
  EXPECT_THAT(loader_->opens(), ::testing::ElementsAre(canonical_, other_canonical));
  // The roles are now swapped: the path that was active at first is the one refused.
  EXPECT_THAT(registry_.activate(library_),
              FailsWith(ErrorKind::ExecutionEngine,
                        "another DuckDB shared library is already active: " + other_canonical));
}

TEST_F(DuckDbApiRegistryTest, MissingSymbolIsNamedAndTheLibraryIsUnloaded) {
  std::string stub = fs::canonical(kMissingSymbolLibrary).string();
  // The message names the symbol and the file and ends with the loader's own error text.
  EXPECT_THAT(registry_.activate(kMissingSymbolLibrary),
              FailsWith(ErrorKind::ExecutionEngine,
                        "DuckDB shared library is missing required symbol duckdb_string_t_length: " + stub +
                            ": undefined symbol: duckdb_string_t_length"));
  // The library had been opened before the symbol was found missing, so it has to be closed again
  // on the failure path.
  EXPECT_EQ(loader_->closes(), 1);
  EXPECT_EQ(registry_.current(), nullptr);
  // The failed load left no entry behind: another library loads at once.
  QV_ASSERT_OK_AND_ASSIGN(auto library, registry_.activate(library_));
  EXPECT_EQ(registry_.current(), library);
}

TEST_F(DuckDbApiRegistryTest, FailedLoadsAreRefusedWithTheLoadersWords) {
  struct Case {
    std::string name;
    std::string path;
    // Empty means that opening is left to the loader; a LoaderAnswer without text makes the open
    // fail with no reason given, which brings up the fallback wording.
    std::optional<platform::LoaderAnswer> open_answer;
    std::string null_symbol;
    std::string message;
    // Together with closes this shows how far a load got. 0 and 0: refused before reaching the
    // loader. 1 and 0: the open itself failed. 1 and 1: opened, then closed again because a symbol
    // was unusable.
    std::size_t opens;
    int closes;
  };
  const std::string missing_dir = "no-such-directory/libduckdb.so";
  const std::vector<Case> cases = {
      {"loader error text", "libquorvel-absent-duckdb.so", std::nullopt, "",
       "failed to load DuckDB shared library: libquorvel-absent-duckdb.so: cannot open shared object file: "
       "No such file or directory",
       1, 0},
      {"no loader error text", library_, platform::LoaderAnswer{}, "",
       "failed to load DuckDB shared library: unknown dynamic-loader error", 1, 0},
      {"null symbol address", library_, std::nullopt, "duckdb_query",
       "DuckDB shared library returned a null address for required symbol duckdb_query", 1, 1},
      {"unresolvable path", missing_dir, std::nullopt, "",
       "could not resolve DuckDB shared library " + missing_dir + ": No such file or directory", 0, 0},
      {"empty path", "", std::nullopt, "", "could not resolve DuckDB shared library : No such file or directory", 0,
       0},
      {"interior NUL byte", library_ + std::string(1, '\0') + "x", std::nullopt, "",
       "DuckDB shared-library path contains an interior NUL byte", 0, 0},
      {"bare name with NUL byte", std::string("libduckdb.so\0x", 14), std::nullopt, "",
       "DuckDB shared-library path contains an interior NUL byte", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh loader and registry per case keep the counts and the set failures apart.
    auto loader = std::make_shared<RecordingDynamicLoader>();
    if (c.open_answer) loader->fail_opens(*c.open_answer);
    loader->answer_null_for(c.null_symbol);
    DuckDbApiRegistry registry(loader);
    EXPECT_THAT(registry.activate(c.path), FailsWith(ErrorKind::ExecutionEngine, c.message));
    EXPECT_EQ(loader->opens().size(), c.opens);
    EXPECT_EQ(loader->closes(), c.closes);
    EXPECT_EQ(registry.current(), nullptr);
  }
}

TEST_F(DuckDbApiRegistryTest, PoisonedRegistryRefusesActivationButStillAnswersCurrent) {
  // An exception escaping from the loader in the middle of an activation is what poisons the
  // registry.
  loader_->throw_on_open(true);
  EXPECT_THROW((void)registry_.activate(library_), std::runtime_error);
  loader_->throw_on_open(false);
  // The loader works again by now, so this refusal comes from the registry itself and not from a
  // second failed load.
  EXPECT_THAT(registry_.activate(library_),
              FailsWith(ErrorKind::ExecutionEngine, "DuckDB API registry was poisoned"));
  // A poisoned registry still answers this call, with null as no load was completed, instead of
  // throwing.
  EXPECT_EQ(registry_.current(), nullptr);
}

TEST_F(DuckDbApiRegistryTest, EveryFunctionOfTheTableIsResolvedFromTheRealLibrary) {
  QV_ASSERT_OK_AND_ASSIGN(auto library, registry_.activate(library_));
  // Reads the table as a plain array of function pointers. This holds only while the structure
  // contains nothing else and its members follow the order of kDuckDbFunctionNames; otherwise
  // entries would be reported under the wrong names.
  const auto* entries = reinterpret_cast<void (*const*)()>(&library->api());
  for (std::size_t i = 0; i < kDuckDbFunctionCount; ++i) {
    EXPECT_NE(entries[i], nullptr) << kDuckDbFunctionNames[i];
  }
  QV_ASSERT_OK_AND_ASSIGN(std::string version,
                          read_duckdb_text(library->api().duckdb_library_version(), "DuckDB version"));
  EXPECT_EQ(version, "v1.5.6");
  EXPECT_EQ(library->api().duckdb_vector_size(), 2048u);
}

TEST_F(DuckDbApiRegistryTest, ConcurrentUsersShareLoadAndUnloadConsistently) {
  // Callers on many threads activate, use and drop the library while others ask
  // for the current one, as DuckDB's worker threads do from callbacks.
  constexpr int kThreads = 4;
  // The two activating threads make 100 activations in all. How many of them really load the
  // library depends on timing, so no exact count can be expected.
  constexpr int kRounds = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // The pointer is dropped at the end of each round, so loading and unloading keep happening
        // while other threads are asking.
        if (t % 2 == 0) {
          auto library = registry_.activate(library_);
          if (!library || (*library)->api().duckdb_vector_size() != 2048u) ++failures;
        } else if (auto current = registry_.current()) {
          // A null current library is not a failure, as it may just have been unloaded. A pointer
          // that was obtained must keep the library loaded for this call.
          if (current->api().duckdb_vector_size() != 2048u) ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(registry_.current(), nullptr);
  // However the threads interleaved, each open must be paired with a close once nobody holds the
  // library.
  EXPECT_EQ(static_cast<int>(loader_->opens().size()), loader_->closes());
}

TEST(DuckDbProcessRegistryTest, TheProcessWideRegistrySharesTheLibrary) {
  std::string path = testing::test_duckdb_library_path();
  QV_ASSERT_OK_AND_ASSIGN(auto first, activate_duckdb_library(path));
  QV_ASSERT_OK_AND_ASSIGN(auto second, activate_duckdb_library(path));
  EXPECT_EQ(first, second);
  EXPECT_EQ(current_duckdb_library(), first);
  // This registry lasts as long as the process, so both pointers must be let go; one left behind
  // would keep the library active for later tests.
  first.reset();
  second.reset();
  EXPECT_EQ(current_duckdb_library(), nullptr);
}

TEST(DuckDbFunctionTableTest, ListsEightyFourDistinctNamesInResolutionOrder) {
  // A set drops repeats, so a name entered twice in place of another would leave only 83.
  std::set<std::string> names(std::begin(kDuckDbFunctionNames), std::end(kDuckDbFunctionNames));
  EXPECT_EQ(names.size(), 84u);
  EXPECT_STREQ(kDuckDbFunctionNames[0], "duckdb_library_version");
  // Checking the first, a middle and the last position catches entries that have shifted, which
  // matters because names and table slots are paired by index.
  EXPECT_STREQ(kDuckDbFunctionNames[40], "duckdb_string_t_length");
  EXPECT_STREQ(kDuckDbFunctionNames[83], "duckdb_replacement_scan_set_error");
}

// The second argument only labels the error message. The accented letter is a valid two-byte
// sequence and is copied unchanged, while 0xFF can never appear in UTF-8.
TEST(ReadDuckDbTextTest, CopiesUtf8AndRefusesNullOrInvalidText) {
  EXPECT_THAT(read_duckdb_text("v1.5.6", "DuckDB version"), ::testing::Optional(std::string("v1.5.6")));
  EXPECT_THAT(read_duckdb_text("caf\xc3\xa9", "DuckDB result column name"),
              ::testing::Optional(std::string("caf\xc3\xa9")));
  EXPECT_THAT(read_duckdb_text(nullptr, "DuckDB DATE result"),
              FailsWith(ErrorKind::ExecutionEngine, "DuckDB DATE result is null"));
  EXPECT_THAT(read_duckdb_text("\xff\xfe", "DuckDB scanner table name"),
              FailsWith(ErrorKind::ExecutionEngine, "DuckDB scanner table name is not UTF-8"));
}

}  // namespace
}  // namespace quorvel::analytics
