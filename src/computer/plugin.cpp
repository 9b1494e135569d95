#include "computer/computer.hpp"

#include "host/app.hpp"

namespace kiv::computer {

host::CommandPlugin plugin() {
  return host::CommandPluginBuilder("kiv-computer")
      .setup([](host::AppHost& app) -> std::optional<std::string> {
        app.state().manage<ComputerState>();
        return std::nullopt;
      })
      .build();
}

}  // namespace kiv::computer
