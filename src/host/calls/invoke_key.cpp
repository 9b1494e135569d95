/*
 * Splits a call's key into a plugin name and a command name.
 */
#include "host/admission.hpp"

#include <string_view>

namespace kiv::host {

InvokeKey::InvokeKey(std::string text) : text_(std::move(text)) {
  constexpr std::string_view prefix = "plugin:";
  const std::string_view key = text_;
  if (key.substr(0, prefix.size()) != prefix) {
    command_ = text_;
    return;
  }
  is_plugin_ = true;
  const std::string_view rest = key.substr(prefix.size());
  // "plugin:event|listen|x" gives plugin "event" and command "listen"; without a bar the whole
  // rest is the plugin and no command is set.
  const auto bar = rest.find('|');
  plugin_ = std::string(rest.substr(0, bar));
  if (bar == std::string_view::npos) return;
  const std::string_view command = rest.substr(bar + 1);
  command_ = std::string(command.substr(0, command.find('|')));
}

}  // namespace kiv::host
