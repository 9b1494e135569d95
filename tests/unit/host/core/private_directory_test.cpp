// The private folder for temporary files: which temporary directory serves, and the folder's
// mode and lifetime.
#include "host/private_directory.hpp"

#include "support/temp_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kiv::host {
namespace {

namespace fs = std::filesystem;

// Each row passes one TMPDIR value with a fallback that exists, so every row must yield a folder
// and only the one chosen differs.
TEST(TemporaryDirectory, TmpdirServesOnlyAsAnAbsolutePathToAFolder) {
  test::TempDir dir;
  const fs::path usable = dir.path() / "usable";
  const fs::path fallback = dir.path() / "fallback";
  fs::create_directories(usable);
  fs::create_directories(fallback);
  // The file exists, so its row can be refused only for not being a folder.
  test::write_file(dir.path() / "a-file", "");
  struct Case {
    const char* name;
    std::optional<std::string> tmpdir;
    fs::path chosen;
  };
  // "." names a folder that exists, so only its being relative can rule it out. The row with a
  // slash at the end expects the text of TMPDIR back unchanged, because paths with and without
  // that slash compare unequal.
  const Case cases[] = {
      {"unset", std::nullopt, fallback},
      {"empty", "", fallback},
      {"a folder", usable.string(), usable},
      {"a folder, with a slash at the end", usable.string() + "/", usable.string() + "/"},
      {"missing", (dir.path() / "missing").string(), fallback},
      {"a file", (dir.path() / "a-file").string(), fallback},
      {"relative", "usable", fallback},
      {"dot", ".", fallback},
  };
  for (const auto& c : cases) {
    const auto chosen = choose_temporary_directory(c.tmpdir, fallback);
    ASSERT_TRUE(chosen) << c.name << ": " << chosen.error().message;
    EXPECT_EQ(*chosen, c.chosen) << c.name;
  }
}

TEST(TemporaryDirectory, FailsWithAClearTextOnlyWhenNeitherServes) {
  test::TempDir dir;
  const auto chosen = choose_temporary_directory((dir.path() / "missing").string(), dir.path() / "no-tmp");
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().message, "no folder for temporary files: TMPDIR names none we can write in, and " +
                                        (dir.path() / "no-tmp").string() + ": No such file or directory (os error 2)");
}

TEST(PrivateDirectory, IsMadeForUsAloneAndGoesWithAllItHolds) {
  test::TempDir dir;
  test::ScopedVariable tmpdir("TMPDIR", dir.path().string());
  // Declared outside the block so that the path can still be checked once both folder objects are
  // destroyed.
  fs::path made;
  {
    auto folder = PrivateDirectory::make("kiv-test-");
    ASSERT_TRUE(folder) << folder.error().message;
    made = folder->path();
    EXPECT_EQ(made.parent_path(), dir.path());
    EXPECT_TRUE(made.filename().string().starts_with("kiv-test-")) << made;
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask takes in the set-user, set-group and sticky bits as well as the permissions, so the
    // mode must be exactly 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // Removing a directory that is not empty fails, so this file one level down makes the removal
    // go through the whole tree.
    test::write_file(made / "inner/script.sh", "echo hi\n");

    // Moved, it is still one folder, removed once.
    PrivateDirectory moved = std::move(*folder);
    EXPECT_EQ(moved.path(), made);
  }
  EXPECT_FALSE(fs::exists(made));
}

TEST(PrivateDirectory, FallsBackToTmpWhenTmpdirIsMissing) {
  test::TempDir dir;
  test::ScopedVariable tmpdir("TMPDIR", (dir.path() / "missing").string());
  auto folder = PrivateDirectory::make("kiv-test-");
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(folder->path().parent_path(), "/tmp");
  EXPECT_TRUE(fs::is_directory(folder->path()));
  // The missing folder must be passed over, not created.
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace kiv::host
