/*
 * Passes a launch on to the instance that already holds the program's D-Bus name, and warns when
 * that instance is another build. Bus name and object path both derive from the identifier, so the
 * two sides meet only if they use the same one. hand_over_launch sends the arguments and working
 * directory and keeps the build id that comes back; report_other_build compares that outcome with
 * the caller's own id, so it runs second. Build ids come from one note parser, fed from an ELF
 * file or a loaded module. Failed bus calls surface only as false, no value or an undelivered
 * outcome.
 */
#include "host/desktop/handover.hpp"

#include "host/gobject.hpp"

#include <elf.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

namespace kiv::host {
namespace {

// Both D-Bus names and object paths are built here, so only ASCII letters, digits and underscores
// survive within an element. A well-known bus name may not have an element starting with a digit,
// hence the extra underscore: "dev.kiv.3d-app" with '.' gives "dev.kiv._3d_app".
std::string sanitized(std::string_view identifier, char separator) {
  std::string out;
  bool element_start = true;
  for (char c : identifier) {
    if (c == '.') {
      out += separator;
      element_start = true;
      continue;
    }
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (element_start && c >= '0' && c <= '9') out += '_';
    out += alnum ? c : '_';
    element_start = false;
  }
  return out;
}

// The GNU build id among the notes of one note segment.
std::string build_id_in_notes(const unsigned char* notes, std::size_t size) {
  // Name and descriptor are each padded to four bytes: a length of 5 occupies 8, a length of 4
  // stays 4.
  auto padded = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  std::size_t at = 0;
  while (at + sizeof(ElfW(Nhdr)) <= size) {
    ElfW(Nhdr) header;
    std::memcpy(&header, notes + at, sizeof header);
    const std::size_t name_at = at + sizeof header;
    const std::size_t desc_at = name_at + padded(header.n_namesz);
    // desc_at is checked first, so the subtraction cannot wrap; a note running past the segment
    // ends the search with no id.
    if (desc_at > size || header.n_descsz > size - desc_at) break;
    // The name length of 4 counts the terminating NUL, which the comparison covers too.
    if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && std::memcmp(notes + name_at, "GNU", 4) == 0) {
      std::string hex;
      for (std::size_t i = 0; i < header.n_descsz; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", notes[desc_at + i]);
        hex += digits;
      }
      return hex;
    }
    at = desc_at + padded(header.n_descsz);
  }
  return {};
}

// The unique connection name that owns `name`, and the process behind it.
std::optional<guint32> owner_process(GDBusConnection* connection, const std::string& name) {
  // The expected reply type is passed along, so a reply of another shape comes back as null, just
  // like a bus error.
  auto ask = [&](const char* method, const char* argument, const char* type) {
    return g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, g_variant_new("(s)", argument),
                                       G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  };
  std::optional<guint32> pid;
  if (GVariantPtr owner{ask("GetNameOwner", name.c_str(), "(s)")}) {
    const char* unique = nullptr;
    // "&s" borrows the string from the reply, so the second question has to be asked while owner
    // is still alive.
    g_variant_get(owner.get(), "(&s)", &unique);
    if (GVariantPtr process{ask("GetConnectionUnixProcessID", unique, "(u)")}) {
      guint32 value = 0;
      g_variant_get(process.get(), "(u)", &value);
      pid = value;
    }
  }
  return pid;
}

}  // namespace

std::string build_id_of_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string id;
  ElfW(Ehdr) header;
  // The entry size must match Phdr because the loop below steps through the table by sizeof
  // segment.
  if (::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
      header.e_phentsize == sizeof(ElfW(Phdr))) {
    for (int i = 0; i < header.e_phnum && id.empty(); ++i) {
      ElfW(Phdr) segment;
      const off_t at = static_cast<off_t>(header.e_phoff + i * sizeof segment);
      if (::pread(fd, &segment, sizeof segment, at) != static_cast<ssize_t>(sizeof segment)) break;
      // Note segments above 65536 bytes are skipped, which bounds the allocation made from a size
      // the file supplies.
      if (segment.p_type != PT_NOTE || segment.p_filesz > (1u << 16)) continue;
      std::vector<unsigned char> notes(segment.p_filesz);
      if (::pread(fd, notes.data(), notes.size(), static_cast<off_t>(segment.p_offset)) ==
          static_cast<ssize_t>(notes.size())) {
        id = build_id_in_notes(notes.data(), notes.size());
      }
    }
  }
  ::close(fd);
  return id;
}

// Finds the module whose load segments contain the address and reads its notes from memory, not
// from disk. The id therefore describes the running code even if the file at its path has since
// been replaced. Empty when no module holds the address or it carries no id.
std::string build_id_of_loaded(const void* code) {
  struct Search {
    std::uintptr_t address;
    std::string id;
  } search{reinterpret_cast<std::uintptr_t>(code), {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        auto* search = static_cast<Search*>(data);
        bool holds_code = false;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& segment = info->dlpi_phdr[i];
          // Segment addresses are relative to where the module was loaded, so the load base is
          // added before comparing.
          const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
          if (segment.p_type == PT_LOAD && search->address >= start && search->address < start + segment.p_memsz) {
            holds_code = true;
          }
        }
        if (!holds_code) return 0;
        for (int i = 0; i < info->dlpi_phnum && search->id.empty(); ++i) {
          const auto& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_NOTE) continue;
          search->id = build_id_in_notes(reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr),
                                         segment.p_memsz);
        }
        // A nonzero result stops the iteration: the right module was found, with or without an id.
        return 1;
      },
      &search);
  return search.id;
}

// D-Bus strings must be valid UTF-8 without NUL, while arguments and paths can hold any bytes.
// Valid runs are copied whole and each offending byte becomes a percent escape: 'a', 0xFF, 'b'
// gives "a%FFb". A '%' already present stays as it is, so the result cannot be reliably decoded.
std::string bus_safe_argument(std::string_view argument) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(argument.size());
  while (!argument.empty()) {
    const char* end = nullptr;
    g_utf8_validate_len(argument.data(), argument.size(), &end);
    const auto valid = static_cast<std::size_t>(end - argument.data());
    out.append(argument.substr(0, valid));
    argument.remove_prefix(valid);
    if (argument.empty()) break;
    // One byte that starts no valid sequence (a NUL included).
    const auto byte = static_cast<unsigned char>(argument.front());
    out += '%';
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xF];
    argument.remove_prefix(1);
  }
  return out;
}

std::string single_instance_bus_name(std::string_view identifier) {
  std::string name = sanitized(identifier, '.');
  // A well-known bus name needs at least two elements, so "kiv" becomes "kiv.desktop".
  if (name.find('.') == std::string::npos) name += ".desktop";
  return name;
}

// For "dev.kiv.app" this gives "/dev/kiv/app/SingleInstance". The instance registers its object
// under this same result, so changing the scheme cuts off launches between old and new builds.
std::string single_instance_object_path(std::string_view identifier) {
  return std::string("/").append(sanitized(identifier, '/')).append("/SingleInstance");
}

bool instance_running(GDBusConnection* connection, std::string_view identifier) {
  const std::string name = single_instance_bus_name(identifier);
  GVariantPtr reply(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  // A failed query counts as not running.
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

HandOver hand_over_launch(GDBusConnection* connection, std::string_view identifier,
                          const std::vector<std::string>& args, int attempts) {
  const std::string name = single_instance_bus_name(identifier);
  const std::string path = single_instance_object_path(identifier);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& arg : args) g_variant_builder_add(&list, "s", bus_safe_argument(arg).c_str());
  std::error_code ignored;
  std::string cwd = bus_safe_argument(std::filesystem::current_path(ignored).string());
  // Sinking the floating reference lets the same parameters serve several attempts; otherwise the
  // first call would consume them.
  GVariantPtr parameters(g_variant_ref_sink(g_variant_new("(ass)", &list, cwd.c_str())));
  HandOver outcome;
  // Sleeps only between attempts: 3 attempts mean at most 3 calls and 2 pauses of 100 ms. Each
  // call may itself block for up to 5 seconds.
  for (int attempt = 0; attempt < attempts && !outcome.delivered; ++attempt) {
    if (attempt > 0) g_usleep(100 * 1000);
    // No reply type is demanded, so an answer without a build id still counts as delivered.
    GVariantPtr answer(g_dbus_connection_call_sync(connection, name.c_str(), path.c_str(), kSingleInstanceInterface,
                                                   "Launch", parameters.get(), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                   nullptr, nullptr));
    if (answer) {
      // Instances from before build ids answer with nothing.
      if (g_variant_is_of_type(answer.get(), G_VARIANT_TYPE("(s)"))) {
        const char* build = nullptr;
        g_variant_get(answer.get(), "(&s)", &build);
        outcome.instance_build = build;
      }
      outcome.delivered = true;
    }
  }
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  return outcome;
}

void report_other_build(GDBusConnection* connection, std::string_view identifier, const HandOver& hand_over,
                        std::string_view own_build) {
  // Without an own id there is nothing to compare, so it stays silent. An instance that answers
  // with an empty id differs from any known one and is reported.
  if (!hand_over.delivered || own_build.empty() || hand_over.instance_build == own_build) return;
  auto pid = owner_process(connection, single_instance_bus_name(identifier));
  std::string process;
  // The process id is optional detail; the warning is printed without it when the bus cannot tell.
  if (pid) process.append(" (process ").append(std::to_string(*pid)).append(")");
  std::fprintf(stderr,
               "kiv-desktop: this launch went to the KIV that is already running%s, which is another build of the "
               "program. To start this build, quit that one first (\"Quit KIV\" in its tray menu, or close its "
               "window when there is no tray).\n",
               process.c_str());
  std::fflush(stderr);
}

}  // namespace kiv::host
