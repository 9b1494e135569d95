/*
 * Finds the folder the running program was installed in, checks an unpacked release, and exchanges
 * the two. An update uses find_install_tree for the target, make_staging_dir for a place beside
 * it, check_release_tree once that place is filled, and swap_into_place last. The staging folder
 * must share the tree's file system, because the swap consists of renames. remove_tree clears what
 * is left over.
 */
#include "plugins/updater_install.hpp"

#include "host/errors.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kiv::host {
namespace fs = std::filesystem;

namespace {

// lstat does not follow links, so a link to a regular file does not count as one.
bool plain_file(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool plain_directory(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

Result<fs::path> find_install_tree(const fs::path& executable) {
  const fs::path bin = executable.parent_path();
  const fs::path tree = bin.parent_path();
  // Path tests come before those that touch the disk. "/opt/kiv-desktop/bin/kiv-desktop" gives the
  // tree "/opt/kiv-desktop", while "/bin/x" gives "/", which is refused so that the root is never
  // replaced.
  const bool ours = executable.is_absolute() && bin.filename() == "bin" && !tree.empty() && tree != tree.root_path() &&
                    plain_file(executable) && plain_directory(bin) && plain_file(tree / kInstallMarker);
  if (!ours) {
    return fail("cannot install the update: " + executable.string() +
                " does not run from an installed release (a folder holding bin/" + executable.filename().string() +
                " and " + std::string(kInstallMarker) + "); update this copy the way it was installed");
  }
  return tree;
}

Result<> check_release_tree(const fs::path& tree, std::string_view program_name) {
  const fs::path program = tree / "bin" / fs::path(program_name);
  struct stat info {};
  // Same test as plain_file, but the mode is needed again for the execute bit.
  if (::lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail("the release does not hold bin/" + std::string(program_name));
  }
  if ((info.st_mode & S_IXUSR) == 0)
    return fail("the release's bin/" + std::string(program_name) + " is not executable");
  // The first stage in bin/ loads the program proper from here.
  const std::string library = "lib/lib" + std::string(program_name) + "-app.so";
  if (!plain_file(tree / library)) return fail("the release does not hold " + library);
  if (!plain_file(tree / kInstallMarker)) return fail("the release does not hold " + std::string(kInstallMarker));
  return {};
}

// `tree` must not end in a slash, or its filename would be empty and its parent the tree itself;
// find_install_tree gives it without one. The caller owns the new folder and removes it when done.
Result<fs::path> make_staging_dir(const fs::path& tree) {
  const std::string name = std::string(".").append(tree.filename().string()).append(".update-XXXXXX");
  std::string pattern = (tree.parent_path() / name).string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated buffer, and
  // the result is read back from there.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data()))
    return fail("cannot make a folder beside " + tree.string() + ": " + os_error_text(errno));
  return fs::path(buffer.data());
}

Result<> swap_into_place(const fs::path& fresh, const fs::path& tree) {
  // The exchange is atomic: at each moment `tree` names either the whole old release or the whole
  // new one.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, tree.c_str(), RENAME_EXCHANGE) == 0) return {};
  const int exchange_error = errno;
  // These three codes say the exchange is not supported. Others, such as EACCES, are final, and
  // nothing has moved by then.
  if (exchange_error != EINVAL && exchange_error != ENOSYS && exchange_error != ENOTSUP) {
    return fail("cannot put the new release in place: " + os_error_text(exchange_error));
  }
  // A file system without the exchange: move the old tree aside, then the new one in, and
  // bring the old one back should the second step fail.
  const fs::path aside = fresh.string() + ".old";
  if (::rename(tree.c_str(), aside.c_str()) != 0) {
    return fail("cannot put the new release in place: " + os_error_text(errno));
  }
  if (::rename(fresh.c_str(), tree.c_str()) != 0) {
    // Saved first, because the rename that brings the old tree back may overwrite errno.
    const int move_error = errno;
    ::rename(aside.c_str(), tree.c_str());
    return fail("cannot put the new release in place: " + os_error_text(move_error));
  }
  // Leaves the old tree at `fresh`, as the exchange would. The new release already stands in
  // place, so a failure here only removes the old tree and the call still succeeds.
  if (::rename(aside.c_str(), fresh.c_str()) != 0) remove_tree(aside);
  return {};
}

// remove_all removes a link itself, not what it points to, and the error_code form reports
// failures without throwing.
void remove_tree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace kiv::host
