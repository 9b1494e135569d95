// The shell's own command plugins, the app-level command, and the framework services.
#pragma once

#include "host/app.hpp"

#include <vector>

namespace kiv::shell {

host::CommandPlugin kiv_notify_plugin();
host::CommandPlugin kiv_window_plugin();
host::CommandPlugin kiv_downloads_plugin();
host::CommandPlugin kiv_dictation_plugin();

// Answers the app-level `open_in_browser`.
bool app_command(host::AppHost& app, const host::CommandCall& call);

// The framework services in the program's order (single instance, notification, opener, deep
// link, updater, process) for tests that assemble an app like the program's: the services that
// need the process's arguments or the desktop session are empty stand-ins here.
std::vector<host::CommandPlugin> framework_services();

}  // namespace kiv::shell
