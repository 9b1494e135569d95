// One running instance per user: the first launch owns a name on the session bus; a later
// launch hands its arguments and working directory to it and ends with status 0 before GTK
// starts. Without a session bus the program simply runs alone.
#pragma once

#include "host/app.hpp"
#include "host/desktop/handover.hpp"

#include <functional>
#include <string>
#include <vector>

namespace kiv::host {

// Called in the running instance, on the UI thread, when another launch hands over.
using SecondLaunchHandler = std::function<void(AppHost&, std::vector<std::string> args, std::string cwd)>;

// The service as a plugin whose setup hook claims the name (or hands over and exits).
// `args` are the program's arguments without argv[0].
CommandPlugin single_instance_plugin(std::vector<std::string> args, SecondLaunchHandler on_second_launch);

// Releases the name so a new process can take it (used by restart). UI thread.
void release_single_instance(AppHost& app);

}  // namespace kiv::host
