#include "export/takes_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

using test_support::ScopedEnv;
using test_support::TempDir;

// A cache of its own, so that the takes folder is this test's.
class TakesFolderClaim : public testing::Test {
 protected:
  fs::path takes() const { return dir.path() / "Quaverly" / "Takes"; }

  // What an earlier run leaves: an export folder holding one file.
  fs::path left_over(const std::string &folder, const std::string &file) {
    const fs::path path = takes() / folder;
    fs::create_directories(path);
    std::ofstream(path / file) << "left over";
    return path / file;
  }

  // Every path under the takes folder, relative to it; links are not
  // followed.
  std::set<std::string> contents() const {
    std::set<std::string> names;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(takes())) {
      names.insert(entry.path().lexically_relative(takes()).string());
    }
    return names;
  }

  test_support::TempDir dir;
  test_support::ScopedEnv cache{"XDG_CACHE_HOME", dir.path().string()};
};

TEST_F(TakesFolderClaim, RemovesTheExportFoldersAndFilesOfEarlierRunsAndNothingElse) {
  ASSERT_TRUE(takes_folder().has_value());
  left_over("0123456789ABCDEF", "my chords.wav");
  left_over("FEDCBA9876543210", "my chords.mid");
  left_over("00000000000000A1", "Quaverly take.mp4");
  left_over("00000000000000A2", "Quaverly take.part");
  // Not ours: a file of another name, or a folder named otherwise.
  left_over("00000000000000B1", "notes.txt");
  left_over("00000000000000B2", "my chords.wav");
  left_over("00000000000000B2", "cover.png");
  left_over("0123456789abcdef", "my chords.wav");
  left_over("0123456789ABCDE", "my chords.wav");
  std::ofstream(takes() / "00000000000000C1") << "a file named like an export folder";
  // Links, named like our folders and files, lead out of the folder.
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "my chords.wav") << "the player's own";
  fs::create_directory_symlink(outside, takes() / "00000000000000D1");
  fs::create_directories(takes() / "00000000000000D2");
  fs::create_symlink(outside / "my chords.wav", takes() / "00000000000000D2" / "my chords.wav");
  fs::create_directories(takes() / "00000000000000E1" / "my chords.wav");

  const std::optional<UniqueFd> hold = claim_takes_folder();
  ASSERT_TRUE(hold.has_value());
  ASSERT_TRUE(*hold);
  EXPECT_EQ(contents(), (std::set<std::string>{
                            ".in-use",
                            "00000000000000B1",
                            "00000000000000B1/notes.txt",
                            "00000000000000B2",
                            "00000000000000B2/cover.png",
                            "0123456789abcdef",
                            "0123456789abcdef/my chords.wav",
                            "0123456789ABCDE",
                            "0123456789ABCDE/my chords.wav",
                            "00000000000000C1",
                            "00000000000000D1",
                            "00000000000000D2",
                            "00000000000000D2/my chords.wav",
                            "00000000000000E1",
                            "00000000000000E1/my chords.wav",
                        }));
  EXPECT_EQ(test_support::read_file(outside / "my chords.wav"), "the player's own");
  EXPECT_TRUE(fs::is_symlink(takes() / "00000000000000D1"));
}

// Two instances can run side by side (a start that could not reach the
// running one): the second must leave the first one's exports alone, and a
// start after both have ended clears them.
TEST_F(TakesFolderClaim, AStartLeavesTheFolderAloneWhileAnotherRunningProcessHoldsIt) {
  std::optional<UniqueFd> running = claim_takes_folder();
  ASSERT_TRUE(running.has_value());
  const fs::path file = left_over("0123456789ABCDEF", "my chords.wav");

  std::optional<UniqueFd> beside = claim_takes_folder();
  ASSERT_TRUE(beside.has_value()) << "the second one holds it too";
  EXPECT_TRUE(fs::exists(file));

  running.reset();
  std::optional<UniqueFd> third = claim_takes_folder();
  EXPECT_TRUE(fs::exists(file)) << "the second one still runs";

  beside.reset();
  third.reset();
  const std::optional<UniqueFd> alone = claim_takes_folder();
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(TakesFolderClaim, NoHoldWithoutATakesFolder) {
  const fs::path blocker = dir.path() / "blocked";
  std::ofstream(blocker) << "x";
  const test_support::ScopedEnv blocked{"XDG_CACHE_HOME", blocker.string()};
  EXPECT_FALSE(claim_takes_folder().has_value());
}

// Where the folder is, by the environment. The runtime folder is always set
// and never used: it is small, in memory, and holds the session's sockets.
TEST(TakesFolder, InTheUsersCacheElseInTheTemporaryFolder) {
  TempDir root;
  const fs::path cache = root.path() / "cache";
  const fs::path home = root.path() / "home";
  const fs::path temporary = root.path() / "tmp";
  for (const fs::path &folder : {home, temporary}) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
  }
  const ScopedEnv tmpdir("TMPDIR", temporary.string());
  const ScopedEnv runtime("XDG_RUNTIME_DIR", root.path().string());
  const fs::path in_cache = cache / "Quaverly" / "Takes";
  const fs::path in_home = home / ".cache" / "Quaverly" / "Takes";
  const fs::path in_temporary = temporary / ("Quaverly Takes-" + std::to_string(geteuid()));
  using Value = std::optional<std::string>;
  const struct {
    const char *what;
    Value cache_home;
    Value home_folder;
    fs::path expected;
  } cases[] = {
      {"cache home set", cache.string(), home.string(), in_cache},
      {"cache home set, no home", cache.string(), std::nullopt, in_cache},
      {"cache home empty", "", home.string(), in_home},
      {"cache home relative", "relative/cache", home.string(), in_home},
      {"home only", std::nullopt, home.string(), in_home},
      {"neither", std::nullopt, std::nullopt, in_temporary},
      {"home empty", std::nullopt, "", in_temporary},
      {"home relative, cache home relative", "cache", "home", in_temporary},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const ScopedEnv cache_home("XDG_CACHE_HOME", c.cache_home);
    const ScopedEnv home_folder("HOME", c.home_folder);
    EXPECT_EQ(takes_folder(), c.expected);
    // Made with its missing parents, every one private.
    for (fs::path folder = c.expected; folder != root.path(); folder = folder.parent_path()) {
      struct stat st{};
      ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_FALSE(fs::exists(root.path() / "Quaverly Takes"));
    fs::remove_all(c.expected);
  }
}

}  // namespace
