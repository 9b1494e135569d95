// Desktop notifications through the freedesktop notification service on the session bus.
#pragma once

#include "host/command.hpp"

#include <string>
#include <string_view>

namespace kiv::host {

// Shows a notification with a title and a body, both plain text, under `app_name`. Returns at
// once: the bus calls run asynchronously on the UI thread's loop and their outcome is ignored.
// May be called from any thread.
void send_notification(std::string_view app_name, std::string_view title, std::string_view body);

// Escapes `&`, `<` and `>` so a server that reads the body as markup shows the text as given.
std::string escape_notification_markup(std::string_view text);

// The framework's notification service: its sixteen commands. On this desktop there is no
// permission prompt, so the permission questions answer "granted", and the commands that only
// mobile systems carry out answer empty values.
//
//   notify { title: string, body?: string | null, ...others ignored } -> null
//   is_permission_granted -> true
//   request_permission, permission_state, check_permissions -> "granted"
//   get_active, get_pending, list_channels -> []
//   batch, cancel, create_channel, delete_channel, register_action_types, register_listener,
//   remove_active, show -> null (nothing happens)
CommandPlugin notification_plugin();

}  // namespace kiv::host
