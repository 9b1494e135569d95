/*
 * Unpacks a release archive into an existing folder and refuses whatever could write outside it or
 * exceed the limits. unpack_release reads the headers in order and hands each to Unpacker::entry,
 * which checks path, kind and mode before it touches the disk. Parents are opened step by step
 * from the root's handle without following links. Links are recorded as they are made and judged
 * by check_links at the end, when their targets exist. The first failure ends the run, and what
 * was written until then stays for the caller to remove.
 */
#include "plugins/updater_unpack.hpp"

#include "host/errors.hpp"
#include "host/process.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

namespace kiv::host {
namespace fs = std::filesystem;

namespace {

using Steps = std::vector<std::string>;
using Reason = Result<>;

// More links than this in one path is a loop, as the system counts it.
constexpr int kMaxLinksFollowed = 40;

// archive_read_free also closes the archive, so the early returns in unpack_release need no
// cleanup of their own.
struct ArchiveFree {
  void operator()(struct archive* archive) const { archive_read_free(archive); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

std::string joined(const Steps& steps) {
  std::string out;
  for (const auto& step : steps) out += (out.empty() ? "" : "/") + step;
  return out;
}

// The steps of a path inside the tree ("./bin//x" → bin, x); nothing for an absolute path or
// one with a ".." step.
std::optional<Steps> plain_steps(std::string_view path) {
  // A path such as "./" passes and gives no steps at all, which differs from nothing;
  // Unpacker::entry relies on that to recognise the tree's own folder.
  if (path.empty() || path.front() == '/') return std::nullopt;
  Steps steps;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto step = path.substr(0, slash);
    // Refused wherever it stands, so "a/../b" fails although it would stay inside.
    if (step == "..") return std::nullopt;
    if (!step.empty() && step != ".") steps.emplace_back(step);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return steps;
}

bool is_link_at(int folder, const std::string& name) {
  struct stat info {};
  // An entry that cannot be examined counts as no link.
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Follows `target`, a link's text, from the folder `at` (steps from the root) as the system
// would, each link met on the way included; false as soon as it would leave the root. A step
// that does not exist is taken as written.
bool stays_inside(int root, Steps& at, std::string_view target, int& links_followed) {
  if (target.empty() || target.front() == '/') return false;
  while (!target.empty()) {
    const auto slash = target.find('/');
    const std::string step(target.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(step);
    const std::string path = joined(at);
    // The steps before the last are already resolved, so only the newest one can be a link.
    if (!is_link_at(root, path)) continue;
    // The counter is shared by all nested calls, so two links that point at each other end here
    // rather than recurse for ever.
    if (++links_followed > kMaxLinksFollowed) return false;
    std::string next(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(root, path.c_str(), next.data(), next.size());
    if (length < 0) return false;
    // readlinkat adds no terminator; its return value is the text's length.
    next.resize(static_cast<std::size_t>(length));
    // A link's text is relative to the folder that holds it, so its own name goes first. If cur
    // points to v1, "cur/bin" becomes {cur}, {}, {v1} and then {v1, bin}.
    at.pop_back();
    if (!stays_inside(root, at, next, links_followed)) return false;
  }
  return true;
}

// The folder that holds the entry at `steps`, opened without following any link; missing
// folders on the way are made.
Reason open_parent(int root, const Steps& steps, Fd& out) {
  // Works on a duplicate, so the caller's root handle stays open. A path of one step skips the
  // loop and gives the root itself.
  Fd folder(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!folder) return fail("cannot write " + joined(steps) + ": " + os_error_text(errno));
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    const char* name = steps[i].c_str();
    // An existing name is accepted for now; the open below decides whether it is a real folder.
    if (::mkdirat(folder.get(), name, 0755) != 0 && errno != EEXIST) {
      return fail("cannot write " + joined(steps) + ": " + os_error_text(errno));
    }
    Fd next(::openat(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // Saved before is_link_at, whose own system call may change errno.
      const int error = errno;
      if (is_link_at(folder.get(), steps[i])) return fail(joined(steps) + " would be written through a link");
      return fail("cannot write " + joined(steps) + ": " + os_error_text(error));
    }
    folder = std::move(next);
  }
  out = std::move(folder);
  return {};
}

Reason write_all(int fd, const char* data, std::size_t size, const std::string& path) {
  // write may take less than asked: after 4096 of 65536 bytes, the loop goes on with the remaining
  // 61440.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot write " + path + ": " + os_error_text(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

const char* refused_kind(mode_t type) {
  switch (type) {
    case AE_IFIFO:
      return "a FIFO";
    case AE_IFCHR:
      return "a character device";
    case AE_IFBLK:
      return "a block device";
    case AE_IFSOCK:
      return "a socket";
    default:
      return "of a kind a release may not hold";
  }
}

// Holds the running totals for one archive. The archive and the root handle are borrowed and must
// outlive it. Call entry for each header before the next is read, since file contents come from
// the archive's current position, then check_links once.
class Unpacker {
 public:
  Unpacker(struct archive* archive, int root, const UnpackLimits& limits)
      : archive_(archive), root_(root), limits_(limits) {}

  Reason entry(struct archive_entry* entry) {
    // Counted before anything else, so "./" counts too. With a limit of 100, the 100th entry
    // passes and the 101st fails.
    if (++entries_ > limits_.max_entries) {
      return fail("it holds more than the limit of " + std::to_string(limits_.max_entries) + " entries");
    }
    const char* raw_path = archive_entry_pathname(entry);
    // A missing path becomes an empty one, which plain_steps refuses.
    const std::string path = raw_path ? raw_path : "";
    auto steps = plain_steps(path);
    const auto type = archive_entry_filetype(entry);
    if (!steps) return fail("the path \"" + path + "\" is not a plain path inside the tree");
    if (steps->empty()) {
      // The tree's own folder ("./"): made already, and kept as it is.
      if (type == AE_IFDIR && !archive_entry_hardlink(entry)) return {};
      return fail("the path \"" + path + "\" is not a plain path inside the tree");
    }
    const std::string name = joined(*steps);
    // Tested apart from the type, because libarchive marks a hard link by its target and not by a
    // file type of its own.
    if (archive_entry_hardlink(entry)) return fail(name + " is a hard link");
    if (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK) return fail(name + " is " + refused_kind(type));
    const auto mode = static_cast<mode_t>(archive_entry_perm(entry));
    if (type != AE_IFLNK && (mode & (S_ISUID | S_ISGID)))
      return fail(name + " has the set-user-id or set-group-id bit");

    Fd parent;
    // First step that writes: the entry's path, kind and mode have passed by now.
    if (auto opened = open_parent(root_, *steps, parent); !opened) return opened;
    const std::string& last = steps->back();
    // Nobody but the owner writes to the tree, and the owner can always replace it.
    const mode_t allowed = mode & 0755;
    switch (type) {
      case AE_IFDIR:
        // The owner's rights are added back, so a folder listed as 0555 becomes 0755; without
        // them, later entries could not be put into it.
        return folder(parent.get(), last, allowed | S_IRWXU, name);
      case AE_IFREG:
        return file(parent.get(), last, allowed, name, archive_entry_size(entry));
      default:
        return link(parent.get(), *steps, archive_entry_symlink(entry), name);
    }
  }

  // Every link, now that all are in place: one may lead through another.
  Reason check_links() const {
    for (const auto& [at, target] : links_) {
      // Starts from the folder that holds the link. entry refuses paths without steps, so `at` has
      // a last step to leave off.
      Steps from(at.begin(), at.end() - 1);
      int followed = 0;
      if (!stays_inside(root_, from, target, followed))
        return fail("the link " + joined(at) + " leads out of the tree");
    }
    return {};
  }

 private:
  Reason folder(int parent, const std::string& last, mode_t mode, const std::string& name) {
    if (::mkdirat(parent, last.c_str(), mode) == 0) return {};
    if (errno != EEXIST) return fail("cannot write " + name + ": " + os_error_text(errno));
    // Made already on the way to an earlier entry, or listed twice: a folder either way.
    Fd existing(::openat(parent, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!existing) return fail(name + " appears twice");
    // open_parent makes folders as 0755, so one listed later as 0700 gets its mode here.
    if (::fchmod(existing.get(), mode) != 0) return fail("cannot write " + name + ": " + os_error_text(errno));
    return {};
  }

  Reason file(int parent, const std::string& last, mode_t mode, const std::string& name, la_int64_t declared) {
    // Refuses on the declared size before the file is made. With a limit of 100 and 70 bytes
    // written, 31 is too much. The min keeps the subtraction from wrapping below zero.
    if (declared > 0 &&
        static_cast<std::uint64_t>(declared) > limits_.max_bytes - std::min(bytes_, limits_.max_bytes)) {
      return too_large();
    }
    // O_EXCL refuses any existing name, links included, so no entry overwrites another. The file
    // stays private to its owner until its content is complete.
    Fd out(::openat(parent, last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!out)
      return fail(errno == EEXIST ? name + " appears twice" : "cannot write " + name + ": " + os_error_text(errno));
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      const la_ssize_t n = archive_read_data(archive_, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0)
        return fail(archive_error_string(archive_) ? archive_error_string(archive_) : "the archive is damaged");
      // Counts what really comes out, whatever size the header declared, and tests it before the
      // chunk is written.
      bytes_ += static_cast<std::uint64_t>(n);
      if (bytes_ > limits_.max_bytes) return too_large();
      if (auto written = write_all(out.get(), buffer.data(), static_cast<std::size_t>(n), name); !written) {
        return written;
      }
    }
    // Set through the open handle, and unlike a mode given at creation it is not reduced by the
    // umask.
    if (::fchmod(out.get(), mode) != 0) return fail("cannot write " + name + ": " + os_error_text(errno));
    return {};
  }

  Reason link(int parent, const Steps& steps, const char* target, const std::string& name) {
    // Absolute targets are refused at once; the rest once every entry is in place.
    if (!target || !*target || *target == '/') return fail("the link " + name + " leads out of the tree");
    // Stores the text as it is without looking at the target, so a link may come before the entry
    // it points to.
    if (::symlinkat(target, parent, steps.back().c_str()) != 0) {
      return fail(errno == EEXIST ? name + " appears twice" : "cannot write " + name + ": " + os_error_text(errno));
    }
    links_.emplace_back(steps, target);
    return {};
  }

  std::unexpected<Error> too_large() const {
    return fail("it unpacks to more than the limit of " + std::to_string(limits_.max_bytes) + " bytes");
  }

  struct archive* archive_;
  int root_;
  UnpackLimits limits_;
  std::size_t entries_ = 0;
  // Content bytes of all files so far, not of the current one.
  std::uint64_t bytes_ = 0;
  std::vector<std::pair<Steps, std::string>> links_;
};

}  // namespace

Reason unpack_release(const fs::path& archive, const fs::path& into, const UnpackLimits& limits) {
  // The handle fixes the folder for the whole run: later steps start from it and not from the path
  // `into`.
  Fd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail("cannot open " + into.string() + ": " + os_error_text(errno));
  ArchivePtr reader(archive_read_new());
  if (!reader) return fail("out of memory");
  // Only these two are enabled, so an archive in another format, such as zip, is not recognised
  // and ends in an error.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  auto archive_error = [&] {
    const char* text = archive_error_string(reader.get());
    return fail(text ? text : "the archive is damaged");
  };
  if (archive_read_open_filename(reader.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK) return archive_error();

  // Declared after the reader and the root handle it borrows, so it is destroyed before them.
  Unpacker unpacker(reader.get(), root.get(), limits);
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // A warning still gives a usable entry, which goes through the same checks; any other status
    // ends the run.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return archive_error();
    if (auto taken = unpacker.entry(entry); !taken) return taken;
  }
  return unpacker.check_links();
}

}  // namespace kiv::host
