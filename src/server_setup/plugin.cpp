// The kiv-server-setup commands.
#include "server_setup/installer.hpp"
#include "server_setup/local_setup.hpp"
#include "server_setup/server_setup.hpp"

#include "host/app.hpp"
#include "host/errors.hpp"

namespace kiv::server_setup {
namespace {

host::Json setup_available(host::AppHost&, const host::CommandCall&) { return true; }

// Reads files, which may take long on a slow file system: it runs on a thread of its own.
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

host::Json setup_start(const host::AppHost& app, Limits limits) {
  start_run(app, app.state<SetupState>().inner, app.context().web_client_base, limits);
  return nullptr;
}

host::Json setup_cancel(host::AppHost& app, const host::CommandCall&) {
  cancel_run(*app.state<SetupState>().inner);
  return nullptr;
}

}  // namespace

host::CommandPlugin plugin(Limits limits) {
  try {
    return host::CommandPluginBuilder("kiv-server-setup")
        .sync("setup_available", setup_available)
        .sync("setup_status", setup_status)
        .pooled("setup_start",
                [limits](host::AppHost& app, const host::CommandCall&) { return setup_start(app, limits); })
        .blocking("setup_local", setup_local)
        .pooled("setup_cancel", setup_cancel)
        .build();
  } catch (const std::exception&) {
    host::fatal("valid plugin");
  }
}

}  // namespace kiv::server_setup
