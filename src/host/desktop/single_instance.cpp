#include "host/desktop/single_instance.hpp"

#include "host/desktop/handover.hpp"
#include "host/gobject.hpp"
#include "host/process.hpp"
#include "webview/application.hpp"

#include <gio/gio.h>
#include <poll.h>

#include <cstdlib>
#include <filesystem>

namespace kiv::host {
namespace {

constexpr const char* kIntrospection =
    "<node><interface name='dev.kiv.SingleInstance'>"
    "<method name='Launch'><arg type='as' name='args' direction='in'/><arg type='s' name='cwd' direction='in'/>"
    "<arg type='s' name='build' direction='out'/></method>"
    "</interface></node>";
// A process started by restart waits this long for the old one to let the name go.
constexpr int kRestartWaitMs = 10000;
// How long a launch keeps trying to hand over to, or take the place of, the instance holding
// the name: 50 rounds, 100 ms apart.
constexpr int kClaimRounds = 50;
constexpr int kClaimRetryMs = 100;

// Owns the bus connection and the registration for the life of the program.
struct SingleInstanceState {
  GObjectPtr<GDBusConnection> connection;
  guint registration = 0;
  std::string name;
  SecondLaunchHandler handler;
  std::weak_ptr<Application> app;
  std::string build;  // this program's build id, the answer to every launch
};

// The build of the program in this process: the build id of the library that holds this code.
std::string own_build() {
  static const std::string id = build_id_of_loaded(reinterpret_cast<const void*>(&own_build));
  return id;
}

std::vector<std::string> strings_of(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  const char* item;
  g_variant_iter_init(&iter, array);
  while (g_variant_iter_next(&iter, "&s", &item)) out.emplace_back(item);
  return out;
}

void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
                    GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<SingleInstanceState*>(data);
  if (g_strcmp0(method, "Launch") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
    return;
  }
  GVariant* args = nullptr;
  const char* cwd = nullptr;
  g_variant_get(parameters, "(@as&s)", &args, &cwd);
  std::vector<std::string> list = strings_of(GVariantPtr(args).get());
  std::string directory = cwd ? cwd : "";
  // Answer first: the other launch exits as soon as it hears back.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", state->build.c_str()));
  if (auto app = state->app.lock(); app && state->handler) {
    AppHost host(app);
    state->handler(host, std::move(list), std::move(directory));
  }
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {nullptr}};

// Waits for a restarting parent to end before competing for the name.
void wait_for_restarting_parent() {
  const char* value = std::getenv("KIV_RESTART_PARENT");
  if (!value) return;
  pid_t parent = static_cast<pid_t>(std::atoi(value));
  ::unsetenv("KIV_RESTART_PARENT");
  if (parent <= 1) return;
  const Fd pidfd = open_pidfd(parent);
  if (!pidfd) return;  // already gone
  pollfd fd{pidfd.get(), POLLIN, 0};
  ::poll(&fd, 1, kRestartWaitMs);
}

Result<> claim_or_hand_over(AppHost& app, const std::vector<std::string>& args, SecondLaunchHandler handler) {
  wait_for_restarting_parent();
  GErrorPtr error;
  auto bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return {};  // no session bus: run alone
  GDBusConnection* connection = bus.get();
  const std::string name = single_instance_bus_name(app.context().identifier);
  const std::string path = single_instance_object_path(app.context().identifier);
  // Another instance may hold the name: hand this launch over to it. One that is still
  // registering its object takes it a moment later; one that is shutting down lets the name go,
  // and then this launch takes its place instead of being lost.
  for (int round = 0; round < kClaimRounds; ++round) {
    if (round > 0) g_usleep(kClaimRetryMs * 1000);
    GVariantPtr reply(
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    if (!reply) return {};
    guint32 outcome = 0;
    g_variant_get(reply.get(), "(u)", &outcome);

    if (outcome == 1 /* PRIMARY_OWNER */ || outcome == 4 /* ALREADY_OWNER */) {
      // Owned from here on, so a failed registration leaks neither the state nor the bus.
      auto state = std::make_shared<SingleInstanceState>(
          SingleInstanceState{std::move(bus), 0, name, std::move(handler), app.application(), own_build()});
      GOwned<GDBusNodeInfo, g_dbus_node_info_unref> info(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
      state->registration = g_dbus_connection_register_object(connection, path.c_str(), info->interfaces[0], &kVTable,
                                                              state.get(), nullptr, error.out());
      if (!state->registration) return fail(error.message("cannot register the single-instance object"));
      app.state().manage<std::shared_ptr<SingleInstanceState>>(std::move(state));
      return {};
    }
    if (auto hand_over = hand_over_launch(connection, app.context().identifier, args, 1); hand_over.delivered) {
      report_other_build(connection, app.context().identifier, hand_over, own_build());
      break;
    }
  }
  // Handed over, or the holder of the name neither answers nor goes away: never a second instance.
  // This launch ends here with status 0, before the display is opened.
  app.exit(0);
  return {};
}

}  // namespace

CommandPlugin single_instance_plugin(std::vector<std::string> args, SecondLaunchHandler on_second_launch) {
  return CommandPluginBuilder("single-instance")
      .setup([args = std::move(args), on_second_launch = std::move(on_second_launch)](AppHost& app) {
        return claim_or_hand_over(app, args, on_second_launch);
      })
      .build();
}

void release_single_instance(AppHost& app) {
  auto* held = app.state().try_get<std::shared_ptr<SingleInstanceState>>();
  if (!held || !*held) return;
  auto& state = **held;
  if (state.registration) g_dbus_connection_unregister_object(state.connection.get(), state.registration);
  state.registration = 0;
  GVariantPtr released(g_dbus_connection_call_sync(
      state.connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", state.name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
}

}  // namespace kiv::host
