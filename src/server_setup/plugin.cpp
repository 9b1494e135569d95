// The kiv-server-setup commands.
#include "server_setup/installer.hpp"
#include "host/runtime.hpp"
#include "server_setup/local_setup.hpp"
#include "server_setup/server_setup.hpp"

#include "host/app.hpp"
#include "host/errors.hpp"

namespace kiv::server_setup {
namespace {

host::Json setup_available(host::AppHost&, const host::CommandCall&) { return true; }

host::Json setup_local(host::AppHost&, const host::CommandCall&) {
  return local_setup_json(read_local_setup(home_directory()));
}

host::Json setup_status(host::AppHost& app, const host::CommandCall& call) {
  Progress copy;
  {
    Inner& inner = *app.state<SetupState>().inner;
    std::lock_guard lock(inner.progress_lock);
    copy = inner.progress;
  }
  // Written after the lock is let go, in the record's own key order.
  call.resolve_json_text(progress_json(copy));
  return nullptr;
}

host::Task<host::Json> setup_start(host::AppHost app, host::CommandCall, Limits limits) {
  start_run(app.state<SetupState>().inner, app.context().web_client_base, limits,
            [&app](host::Task<void> task) { app.start_task(std::move(task)); });
  co_return nullptr;
}

host::Task<host::Json> setup_cancel(host::AppHost app, host::CommandCall) {
  cancel_run(*app.state<SetupState>().inner);
  co_return nullptr;
}

}  // namespace

host::CommandPlugin plugin() { return plugin_with_limits(Limits{}); }

host::CommandPlugin plugin_with_limits(Limits limits) {
  try {
    return host::CommandPluginBuilder("kiv-server-setup")
        .sync("setup_available", setup_available)
        .sync("setup_status", setup_status)
        .async("setup_start",
               [limits](host::AppHost app, host::CommandCall call) { return setup_start(app, call, limits); })
        .sync("setup_local", setup_local)
        .async("setup_cancel", setup_cancel)
        .build();
  } catch (const std::exception&) {
    host::fatal("valid plugin");
  }
}

}  // namespace kiv::server_setup
