/*
 * Builds command plugins from a name alone, one function for each of the shell's own and one list
 * for the framework services, and answers app-level command calls with false.
 */
#include "lib/plugins.hpp"

namespace kiv::shell {

host::CommandPlugin kiv_notify_plugin() { return host::CommandPluginBuilder("kiv-notify").build(); }
host::CommandPlugin kiv_window_plugin() { return host::CommandPluginBuilder("kiv-window").build(); }
host::CommandPlugin kiv_downloads_plugin() { return host::CommandPluginBuilder("kiv-downloads").build(); }
host::CommandPlugin kiv_dictation_plugin() { return host::CommandPluginBuilder("kiv-dictation").build(); }

bool app_command(host::AppHost&, const host::CommandCall&) { return false; }

std::vector<host::CommandPlugin> framework_services() {
  std::vector<host::CommandPlugin> services;
  // The order here is the order of the returned list, which the header promises.
  for (const char* name : {"single-instance", "notification", "opener", "deep-link", "updater", "process"}) {
    services.push_back(host::CommandPluginBuilder(name).build());
  }
  return services;
}

}  // namespace kiv::shell
