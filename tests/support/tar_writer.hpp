// Writes gzip-compressed tar archives entry by entry, with whatever kinds, modes and names a
// test needs, hostile ones included (device nodes need no root to be written into an archive).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiv::test::updater {

// Describes archive entries as plain values and writes a list of them to a gzip-compressed tar
// file in one call. The static makers fill in a member for its kind, and a test collects them in a
// vector in the order the entries should appear. The writer turns each into a header, followed by
// data for regular files alone. Paths, modes and link targets are handed to libarchive without any
// checking here, and a libarchive failure caught by the status check becomes an exception.
struct TarMember {
  enum class Kind { File, Directory, Symlink, HardLink, Fifo, CharDevice, BlockDevice };
  Kind kind = Kind::File;
  std::string path;
  unsigned mode = 0644;
  std::string content;      // a file's bytes
  // Added after `content`, not in place of it: two content bytes and zeros = 3 give a five-byte
  // file. Kinds other than File ignore both.
  std::uint64_t zeros = 0;  // or this many zero bytes, written without holding them
  std::string target;       // a link's target

  static TarMember file(std::string path, std::string content, unsigned mode = 0644) {
    // Positional initialisation, here and in the other makers, ties the values to the order in
    // which the fields are declared.
    return {Kind::File, std::move(path), mode, std::move(content), 0, {}};
  }
  static TarMember directory(std::string path, unsigned mode = 0755) {
    return {Kind::Directory, std::move(path), mode, {}, 0, {}};
  }
  static TarMember symlink(std::string path, std::string target) {
    return {Kind::Symlink, std::move(path), 0777, {}, 0, std::move(target)};
  }
  static TarMember of_kind(Kind kind, std::string path, unsigned mode = 0666, std::string target = {}) {
    return {kind, std::move(path), mode, {}, 0, std::move(target)};
  }
};

inline void write_tar_gz(const std::filesystem::path& archive, const std::vector<TarMember>& members) {
  struct archive* out = archive_write_new();
  auto check = [&](int status, const char* what) {
    // Warnings pass; only statuses worse than ARCHIVE_WARN throw.
    if (status < ARCHIVE_WARN) {
      // The error text belongs to the archive object, so it is copied before that is freed.
      std::string message = std::string(what) + ": " + archive_error_string(out);
      archive_write_free(out);
      throw std::runtime_error(message);
    }
  };
  check(archive_write_add_filter_gzip(out), "gzip");
  check(archive_write_set_format_pax_restricted(out), "format");
  check(archive_write_open_filename(out, archive.c_str()), "open");
  for (const auto& member : members) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.path.c_str());
    archive_entry_set_perm(entry, member.mode);
    archive_entry_set_mtime(entry, 0, 0);
    using Kind = TarMember::Kind;
    switch (member.kind) {
      case Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The header goes out before the data, so the full size must be known here.
        archive_entry_set_size(entry, static_cast<la_int64_t>(member.content.size() + member.zeros));
        break;
      case Kind::Directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, member.target.c_str());
        break;
      case Kind::HardLink:
        // A hard link is a regular entry carrying a link target; it gets no data.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, member.target.c_str());
        break;
      case Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      case Kind::CharDevice:
      case Kind::BlockDevice:
        archive_entry_set_filetype(entry, member.kind == Kind::CharDevice ? AE_IFCHR : AE_IFBLK);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
    }
    const int status = archive_write_header(out, entry);
    // Freed before the check, which may throw and would otherwise leak the entry.
    archive_entry_free(entry);
    check(status, "header");
    if (member.kind == Kind::File) {
      if (!member.content.empty()) archive_write_data(out, member.content.data(), member.content.size());
      const std::string block(64 * 1024, '\0');
      // Reuses one 64 KiB block: 150000 zeros go out as 65536, 65536 and 18928 bytes.
      for (std::uint64_t left = member.zeros; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        archive_write_data(out, block.data(), n);
        left -= n;
      }
    }
  }
  // Closing writes out the end of the archive, so its failure is checked too.
  check(archive_write_close(out), "close");
  archive_write_free(out);
}

}  // namespace kiv::test::updater
