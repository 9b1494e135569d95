// Handing a launch over to the running instance. Needs only GIO, so the program's small first
// stage can do it before the window system and the web engine are loaded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace kiv::host {

inline constexpr const char* kSingleInstanceInterface = "dev.kiv.SingleInstance";

// The bus name and object path derived from an identifier ("dev.kiv" -> "dev.kiv",
// "/dev/kiv/SingleInstance"): characters a bus name cannot hold become '_'.
std::string single_instance_bus_name(std::string_view identifier);
std::string single_instance_object_path(std::string_view identifier);

struct HandOver {
  bool delivered = false;
  // The build id the running instance answered with (empty from an instance too old to say).
  std::string instance_build;
};

// An argument as the bus can carry it (its strings must be UTF-8): valid UTF-8 stays as it is,
// and each byte that is not part of a valid sequence becomes "%XX", as a URL parser would write
// it, so a link that is not UTF-8 still arrives as the same link.
std::string bus_safe_argument(std::string_view argument);

// Sends this launch's arguments and working directory to the instance that owns the name,
// trying `attempts` times 100 ms apart.
HandOver hand_over_launch(GDBusConnection* connection, std::string_view identifier,
                          const std::vector<std::string>& args, int attempts);

// Tells the user on standard error when the instance that took this launch is another build of
// the program than `own_build` (after a rebuild the old process would otherwise answer silently).
// Says nothing when this build's id is unknown.
void report_other_build(GDBusConnection* connection, std::string_view identifier, const HandOver& hand_over,
                        std::string_view own_build);

// Build ids: the GNU build id the linker records in an ELF object, as lower-case hex; empty when
// there is none. The program's build is the build id of its library.
std::string build_id_of_file(const char* path);
// The build id of the loaded object (program or library) that holds `code`.
std::string build_id_of_loaded(const void* code);

// Whether some process owns the instance's name right now.
bool instance_running(GDBusConnection* connection, std::string_view identifier);

}  // namespace kiv::host
