#include "computer/computer.hpp"

#include "host/app.hpp"

namespace kiv::computer {

host::CommandPlugin plugin() {
  return host::CommandPluginBuilder("kiv-computer")
      .setup([](host::AppHost& app) -> Result<> {
        app.state().manage<ComputerState>();
        return {};
      })
      .build();
}

}  // namespace kiv::computer
