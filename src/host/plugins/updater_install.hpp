// The program's install tree and its replacement by a new release.
//
// An installed release is a folder of its own (per user: ~/.local/lib/kiv-desktop) holding
//   bin/kiv-desktop                       the program
//   share/icons/hicolor/…                 its icons
//   share/kiv-desktop/install-tree        the marker that says this folder is ours to replace
// A release archive holds the same tree with relative paths. An update unpacks it into a fresh
// folder beside the tree and swaps the two folders in one rename; the running tree is never
// written in place.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::host {

inline constexpr std::string_view kInstallMarker = "share/kiv-desktop/install-tree";

// The tree around the running program's file `executable` (`<tree>/bin/<name>` with the marker
// in `<tree>`). Fails with the reason when the program does not run from such a tree.
Result<std::filesystem::path> find_install_tree(const std::filesystem::path& executable);

// Whether an unpacked release is complete: `bin/<program_name>` is an executable regular
// file and the marker is there. Fails with the reason.
Result<> check_release_tree(const std::filesystem::path& tree, std::string_view program_name);

// A new empty folder beside `tree` (same file system, so a rename can move between them):
// `<parent>/.<name>.update-XXXXXX`, readable by its owner only.
Result<std::filesystem::path> make_staging_dir(const std::filesystem::path& tree);

// Puts the folder `fresh` in place of `tree` in one step. On success the old tree stands at
// `fresh`; on failure `tree` is as it was.
Result<> swap_into_place(const std::filesystem::path& fresh, const std::filesystem::path& tree);

// Removes a folder and everything in it; errors are ignored.
void remove_tree(const std::filesystem::path& path);

}  // namespace kiv::host
