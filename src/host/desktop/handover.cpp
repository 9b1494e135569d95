#include "host/desktop/handover.hpp"

#include <gio/gio.h>

#include <filesystem>

namespace kiv::host {
namespace {

std::string sanitized(std::string_view identifier, char separator) {
  std::string out;
  bool element_start = true;
  for (char c : identifier) {
    if (c == '.') {
      out += separator;
      element_start = true;
      continue;
    }
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (element_start && c >= '0' && c <= '9') out += '_';
    out += alnum ? c : '_';
    element_start = false;
  }
  return out;
}

}  // namespace

std::string single_instance_bus_name(std::string_view identifier) {
  std::string name = sanitized(identifier, '.');
  if (name.find('.') == std::string::npos) name += ".desktop";
  return name;
}

std::string single_instance_object_path(std::string_view identifier) {
  return "/" + sanitized(identifier, '/') + "/SingleInstance";
}

bool instance_running(GDBusConnection* connection, std::string_view identifier) {
  const std::string name = single_instance_bus_name(identifier);
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

bool hand_over_launch(GDBusConnection* connection, std::string_view identifier, const std::vector<std::string>& args,
                      int attempts) {
  const std::string name = single_instance_bus_name(identifier);
  const std::string path = single_instance_object_path(identifier);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& arg : args) g_variant_builder_add(&list, "s", arg.c_str());
  std::error_code ignored;
  std::string cwd = std::filesystem::current_path(ignored).string();
  GVariant* parameters = g_variant_ref_sink(g_variant_new("(ass)", &list, cwd.c_str()));
  bool delivered = false;
  for (int attempt = 0; attempt < attempts && !delivered; ++attempt) {
    if (attempt > 0) g_usleep(100 * 1000);
    GVariant* answer = g_dbus_connection_call_sync(connection, name.c_str(), path.c_str(), kSingleInstanceInterface,
                                                   "Launch", parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                   nullptr);
    if (answer) {
      g_variant_unref(answer);
      delivered = true;
    }
  }
  g_variant_unref(parameters);
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  return delivered;
}

}  // namespace kiv::host
