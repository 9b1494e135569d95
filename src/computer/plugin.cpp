#include "computer/commands.hpp"
#include "computer/computer.hpp"
#include "host/errors.hpp"
#include "host/task.hpp"

namespace kiv::computer {

host::CommandPlugin plugin(Options options) {
  auto shared = std::make_shared<const Options>(std::move(options));
  try {
    return host::CommandPluginBuilder("kiv-computer")
        .async("computer_status",
               [shared](host::AppHost app, host::CommandCall) { return computer_status(std::move(app), shared->limits); })
        .async("computer_install", [shared](host::AppHost, host::CommandCall) { return computer_install(shared); })
        .async("computer_grant", [shared](host::AppHost, host::CommandCall) { return computer_grant(shared->limits); })
        .async("computer_restart_driver",
               [shared](host::AppHost, host::CommandCall) { return computer_restart_driver(shared->limits); })
        .async("computer_allow_admin",
               [shared](host::AppHost app, host::CommandCall) { return computer_allow_admin(std::move(app), shared->limits); })
        .async("computer_call",
               [shared](host::AppHost app, host::CommandCall call) {
                 return computer_call(std::move(app), std::move(call), shared->limits);
               })
        .async("computer_stop", [](host::AppHost app, host::CommandCall) { return computer_stop(std::move(app)); })
        .sync("computer_allow", computer_allow)
        .setup([](host::AppHost& app) -> Result<> {
          app.state().manage<ComputerState>();
          return {};
        })
        .build();
  } catch (const std::exception&) {
    host::fatal("valid plugin");
  }
}

}  // namespace kiv::computer
