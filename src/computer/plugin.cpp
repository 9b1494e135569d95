/*
 * Builds the table that maps command names to the functions carrying them out. The handlers that
 * need the limits hold their own copy, so nothing refers back to the arguments of plugin once it
 * returns. The setup step registers the ComputerState that commands such as computer_stop later
 * fetch from the app.
 */
#include "computer/commands.hpp"
#include "computer/computer.hpp"
#include "host/errors.hpp"
#include "host/task.hpp"

namespace kiv::computer {

host::CommandPlugin plugin(Options options, Limits limits) {
  try {
    return host::CommandPluginBuilder("kiv-computer")
        .async("computer_status",
               [limits](host::AppHost app, host::CommandCall) { return computer_status(std::move(app), limits); })
        .async("computer_install",
               [vendor_base = std::move(options.driver_vendor_base), limits](host::AppHost, host::CommandCall) {
                 // Passes a copy and keeps the captured string, so the command can run more than
                 // once and each run owns its text while suspended.
                 return computer_install(vendor_base, limits);
               })
        .async("computer_grant", [limits](host::AppHost, host::CommandCall) { return computer_grant(limits); })
        .async("computer_restart_driver",
               [limits](host::AppHost, host::CommandCall) { return computer_restart_driver(limits); })
        .async("computer_allow_admin",
               [limits](host::AppHost app, host::CommandCall) { return computer_allow_admin(std::move(app), limits); })
        .async("computer_call",
               [limits](host::AppHost app, host::CommandCall call) {
                 return computer_call(std::move(app), std::move(call), limits);
               })
        .async("computer_stop", [](host::AppHost app, host::CommandCall) { return computer_stop(std::move(app)); })
        .sync("computer_allow", computer_allow)
        .setup([](host::AppHost& app) -> Result<> {
          app.state().manage<ComputerState>();
          return {};
        })
        .build();
  } catch (const std::exception&) {
    // Reached only when building the table throws; errors of a running command do not come through
    // here.
    host::fatal("valid plugin");
  }
}

}  // namespace kiv::computer
