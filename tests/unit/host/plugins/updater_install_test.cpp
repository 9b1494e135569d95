// The install tree: finding it around the running program, checking an unpacked release, and
// swapping the two folders.
#include "plugins/updater_install.hpp"
#include "support/results.hpp"
#include "support/updater_fixture.hpp"

#include <gtest/gtest.h>

namespace kiv::host {
namespace {

using namespace kiv::test::updater;
using test::failure_of;

// The tree's root is found two levels above the program, and only if the program's folder is named
// bin and the root holds the marker file.
TEST(InstallTree, IsFoundOnlyAroundAProgramInOurLayout) {
  TempDir dir;
  const fs::path tree = dir / "home/.local/lib/kiv-desktop";
  make_tree(tree, "0.2.46");
  // ~/.local itself holds bin/ and share/ but is not ours to replace.
  const fs::path local = dir / "home/.local";
  write_file(local / "bin/kiv-desktop", "x");
  write_file(local / "share/applications/other.desktop", "x");
  const fs::path stray = dir / "stray/kiv-desktop";
  write_file(stray, "x");
  write_file(dir / "notbin/kiv-desktop", "x");
  // Resolves to share/kiv-desktop/install-tree directly under dir, by way of the notbin folder
  // that the previous write creates. With the marker there, both stray/kiv-desktop and
  // notbin/kiv-desktop have a marked folder two levels up, so what refuses them is that their own
  // folder is not bin.
  write_file(dir / "notbin/../share/kiv-desktop/install-tree", "x");

  auto found = find_install_tree(tree / "bin/kiv-desktop");
  EXPECT_EQ(found.value_or(fs::path()), tree) << failure_of(found).value_or("");
  struct Case {
    const char* name;
    fs::path executable;
  } refused[] = {
      {"~/.local/bin without the marker", local / "bin/kiv-desktop"},
      {"not in a bin folder", stray},
      {"bin is named otherwise", dir / "notbin/kiv-desktop"},
      {"a relative path", "bin/kiv-desktop"},
      {"no such program", tree / "bin/kiv-other"},
      {"the root's bin", "/bin/sh"},
  };
  for (const auto& c : refused) {
    auto found = find_install_tree(c.executable);
    ASSERT_FALSE(found) << c.name;
    const std::string& why = found.error().message;
    EXPECT_NE(why.find("does not run from an installed release"), std::string::npos) << c.name << ": " << why;
  }
}

TEST(InstallTree, AnUnpackedReleaseMustBeComplete) {
  TempDir dir;
  make_tree(dir / "good", "0.2.47");
  EXPECT_EQ(failure_of(check_release_tree(dir / "good", "kiv-desktop")), std::nullopt);
  // The same tree fails for another program name, as the file looked for is bin/ plus that name.
  EXPECT_EQ(failure_of(check_release_tree(dir / "good", "kiv-desktop-loopback")),
            "the release does not hold bin/kiv-desktop-loopback");

  make_tree(dir / "no-exec", "0.2.47");
  fs::permissions(dir / "no-exec/bin/kiv-desktop", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(failure_of(check_release_tree(dir / "no-exec", "kiv-desktop")),
            "the release's bin/kiv-desktop is not executable");

  make_tree(dir / "no-library", "0.2.47");
  fs::remove(dir / "no-library/lib/libkiv-desktop-app.so");
  EXPECT_EQ(failure_of(check_release_tree(dir / "no-library", "kiv-desktop")),
            "the release does not hold lib/libkiv-desktop-app.so");

  make_tree(dir / "no-marker", "0.2.47");
  fs::remove(dir / "no-marker" / kMarker);
  EXPECT_EQ(failure_of(check_release_tree(dir / "no-marker", "kiv-desktop")),
            "the release does not hold share/kiv-desktop/install-tree");

  make_tree(dir / "link", "0.2.47");
  fs::remove(dir / "link/bin/kiv-desktop");
  // /bin/sh is executable, so the refusal shows that the link itself is judged and not the program
  // it leads to.
  fs::create_symlink("/bin/sh", dir / "link/bin/kiv-desktop");
  EXPECT_EQ(failure_of(check_release_tree(dir / "link", "kiv-desktop")), "the release does not hold bin/kiv-desktop");

  // Everything is missing here; the program is the part named because it is looked for first.
  fs::create_directories(dir / "empty");
  EXPECT_EQ(failure_of(check_release_tree(dir / "empty", "kiv-desktop")), "the release does not hold bin/kiv-desktop");
}

TEST(InstallTree, SwapPutsTheNewTreeInPlaceInOneStep) {
  TempDir dir;
  const fs::path tree = dir / "lib/kiv-desktop";
  make_tree(tree, "0.2.46");
  // Both trees are recorded before the swap, so the checks after it can show that they changed
  // places whole.
  const auto before = snapshot(tree);

  auto staging = make_staging_dir(tree);
  ASSERT_TRUE(staging) << staging.error().message;
  // Staging beside the tree normally keeps old and new on one file system, which matters because a
  // rename cannot cross to another.
  EXPECT_EQ(staging->parent_path(), tree.parent_path());
  EXPECT_EQ(staging->filename().string().rfind(".kiv-desktop.update-", 0), 0u) << *staging;
  EXPECT_EQ(fs::status(*staging).permissions() & fs::perms::all, fs::perms::owner_all);

  // The release goes one level below the staging folder. After the swap the old tree sits at this
  // path, so removing the staging folder deletes the old release with it.
  const fs::path fresh = *staging / "tree";
  make_tree(fresh, "0.2.47");
  const auto release = snapshot(fresh);
  EXPECT_EQ(failure_of(swap_into_place(fresh, tree)), std::nullopt);
  EXPECT_EQ(snapshot(tree), release);
  EXPECT_EQ(snapshot(fresh), before);
  remove_tree(*staging);
  EXPECT_EQ(leftovers_beside(tree), std::vector<std::string>{});

  // A failed swap leaves the tree as it was.
  EXPECT_NE(failure_of(swap_into_place(dir / "missing", tree)), std::nullopt);
  EXPECT_EQ(snapshot(tree), release);
}

// The parent folder does not exist, and staging does not create it; the text carries the system's
// error number, which is 2 for a missing file or folder on Linux.
TEST(InstallTree, StagingFailsWithTheSystemsReason) {
  auto staging = make_staging_dir("/nonexistent-kiv/lib/kiv-desktop");
  ASSERT_FALSE(staging);
  const std::string& error = staging.error().message;
  EXPECT_NE(error.find("(os error 2)"), std::string::npos) << error;
}

}  // namespace
}  // namespace kiv::host
