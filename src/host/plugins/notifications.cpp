#include "host/plugins/notifications.hpp"

#include "host/app.hpp"
#include "host/gobject.hpp"
#include "host/ui_thread.hpp"

#include <gio/gio.h>

#include <deque>
#include <memory>

namespace kiv::host {
namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

struct Pending {
  std::string app_name, title, body;
  GObjectPtr<GDBusConnection> bus;
};

// Notifications go out one at a time, in the order they were asked for: each waits for the
// bus and the server's capabilities before its Notify is sent. Touched on the UI thread only.
struct Queue {
  std::deque<std::unique_ptr<Pending>> waiting;
  std::unique_ptr<Pending> current;
};

Queue& queue() {
  static Queue* instance = new Queue;  // lives as long as the process; never torn down under a call
  return *instance;
}

void start_next();

void finish_current() {
  queue().current.reset();
  start_next();
}

void notify_done(GObject* source, GAsyncResult* result, gpointer) {
  // The outcome is ignored: a desktop without a notification server simply shows nothing.
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
}

void send_notify(const Pending& pending, bool body_markup) {
  // The summary is plain text for every server; the body is markup only for servers that say so.
  std::string body = body_markup ? escape_notification_markup(pending.body) : pending.body;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", pending.app_name.c_str(), 0u, "", pending.title.c_str(),
                                       body.c_str(), &actions, &hints, -1);
  g_dbus_connection_call(pending.bus.get(), kBusName, kObjectPath, kInterface, "Notify", parameters,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, notify_done, nullptr);
}

void capabilities_done(GObject* source, GAsyncResult* result, gpointer) {
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
  // Without an answer, escape anyway: a server that reads markup must not see ours.
  bool body_markup = true;
  if (reply) {
    body_markup = false;
    GVariantIter* names = nullptr;
    g_variant_get(reply.get(), "(as)", &names);
    GOwned<GVariantIter, g_variant_iter_free> owned_names(names);
    const gchar* name = nullptr;
    while (g_variant_iter_loop(names, "&s", &name)) {
      if (g_strcmp0(name, "body-markup") == 0) body_markup = true;
    }
  }
  // Messages on one connection arrive in the order sent, so the next may start at once.
  send_notify(*queue().current, body_markup);
  finish_current();
}

void bus_ready(GObject*, GAsyncResult* result, gpointer) {
  Pending& pending = *queue().current;
  pending.bus = adopt(g_bus_get_finish(result, nullptr));
  if (!pending.bus) {
    finish_current();
    return;
  }
  g_dbus_connection_call(pending.bus.get(), kBusName, kObjectPath, kInterface, "GetCapabilities", nullptr,
                         G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, capabilities_done, nullptr);
}

void start_next() {
  Queue& q = queue();
  if (q.current || q.waiting.empty()) return;
  q.current = std::move(q.waiting.front());
  q.waiting.pop_front();
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, bus_ready, nullptr);
}

// The bus carries only valid UTF-8.
std::string valid_utf8(std::string_view text) {
  return GCharPtr(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()))).get();
}

Json notify_command(AppHost& app, const CommandCall& call) {
  auto title = call.arg<std::string>("title");
  auto body = call.optional_arg<std::string>("body").value_or("");
  send_notification(app.context().product_name, title, body);
  return nullptr;
}

SyncHandler answer(Json value) {
  return [value = std::move(value)](AppHost&, const CommandCall&) -> Json { return value; };
}

}  // namespace

std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void send_notification(std::string_view app_name, std::string_view title, std::string_view body) {
  auto pending = std::make_shared<std::unique_ptr<Pending>>(std::make_unique<Pending>());
  (*pending)->app_name = valid_utf8(app_name);
  (*pending)->title = valid_utf8(title);
  (*pending)->body = valid_utf8(body);
  // The bus calls start on the UI thread, so their answers arrive on the loop that always runs.
  auto enqueue = [pending] {
    queue().waiting.push_back(std::move(*pending));
    start_next();
  };
  run_or_post_to_ui_thread(enqueue);
}

CommandPlugin notification_plugin() {
  return CommandPluginBuilder("notification")
      .sync("notify", notify_command)
      .sync("is_permission_granted", answer(true))
      .sync("request_permission", answer("granted"))
      .sync("permission_state", answer("granted"))
      .sync("check_permissions", answer("granted"))
      .sync("get_active", answer(Json::array()))
      .sync("get_pending", answer(Json::array()))
      .sync("list_channels", answer(Json::array()))
      .sync("batch", answer(nullptr))
      .sync("cancel", answer(nullptr))
      .sync("create_channel", answer(nullptr))
      .sync("delete_channel", answer(nullptr))
      .sync("register_action_types", answer(nullptr))
      .sync("register_listener", answer(nullptr))
      .sync("remove_active", answer(nullptr))
      .sync("show", answer(nullptr))
      .build();
}

}  // namespace kiv::host
