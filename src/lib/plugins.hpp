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

// Single instance, notification, opener, deep link, updater and process, in that order.
std::vector<host::CommandPlugin> framework_services();

}  // namespace kiv::shell
