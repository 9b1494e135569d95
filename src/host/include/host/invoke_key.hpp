// The invoke key a page names a command by, parsed once where the call comes in: admission and
// dispatch both read that one parse.
#pragma once

#include <string>

namespace kiv::host {

//   "plugin:kiv-window|new_window"  plugin "kiv-window", command "new_window"
//   "plugin:kiv-window"             plugin "kiv-window", command ""
//   "plugin:a|b|c"                  plugin "a", command "b"
//   "open_in_browser"               app-level: no plugin, command "open_in_browser"
// Only the exact prefix "plugin:" makes a plugin key.
class InvokeKey {
 public:
  InvokeKey() = default;
  explicit InvokeKey(std::string text);

  // The key as the page wrote it.
  const std::string& text() const { return text_; }
  // False for an app-level command (a key without the "plugin:" prefix).
  bool is_plugin() const { return is_plugin_; }
  // After "plugin:" up to the first '|'; empty for an app-level command.
  const std::string& plugin() const { return plugin_; }
  // After that '|' up to the next '|' or the end (empty without a '|'); the whole key for an
  // app-level command.
  const std::string& command() const { return command_; }

 private:
  std::string text_;
  std::string plugin_;
  std::string command_;
  bool is_plugin_ = false;
};

}  // namespace kiv::host
