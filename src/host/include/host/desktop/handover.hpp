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

// Sends this launch's arguments and working directory to the instance that owns the name,
// trying `attempts` times 100 ms apart. Returns whether it was delivered.
bool hand_over_launch(GDBusConnection* connection, std::string_view identifier, const std::vector<std::string>& args,
                      int attempts);

// Whether some process owns the instance's name right now.
bool instance_running(GDBusConnection* connection, std::string_view identifier);

}  // namespace kiv::host
