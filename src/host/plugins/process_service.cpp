#include "host/plugins/process_service.hpp"

#include "host/desktop/deep_link.hpp"
#include "host/desktop/single_instance.hpp"
#include "host/process.hpp"
#include "host/ui_thread.hpp"

#include <unistd.h>

#include <filesystem>

namespace kiv::host {

CommandPlugin process_plugin(std::vector<std::string> args) {
  // Read at start: an installed update moves the running program's file out of its place, and
  // the restart must start the program that stands there now.
  std::error_code self_error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", self_error);
  return CommandPluginBuilder("process")
      .sync("restart",
            [args = std::move(args), self, self_error](AppHost& app, const CommandCall&) -> Json {
              if (self_error)
                throw CommandError("cannot find the running program: " + os_error_text(self_error.value()));
              SpawnOptions options;
              options.program = self;
              if (auto* links = app.state().try_get<DeepLinks>()) {
                // Judge each argument by itself: a link's normalised text may differ from how
                // it was typed.
                for (const auto& arg : args) {
                  if (links->links_in({arg}).empty()) options.args.push_back(arg);
                }
              } else {
                options.args = args;
              }
              options.out = Stdio::Inherit;
              options.err = Stdio::Inherit;
              // The new process waits for this one to end before it claims the single-instance
              // name, so it does not hand over to us as a second launch.
              options.set_env = {{"KIV_RESTART_PARENT", std::to_string(::getpid())}};
              release_single_instance(app);
              if (auto started = spawn_detached(options); !started) {
                throw CommandError("cannot restart: " + started.error().message);
              }
              app.exit(0);
              return nullptr;
            })
      .build();
}

}  // namespace kiv::host
