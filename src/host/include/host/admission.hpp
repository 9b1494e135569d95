// Who is calling and what: the caller classification and the parsed invoke key the host makes
// for every page call, and the hook through which the program admits or refuses it before any
// handler runs.
#pragma once

#include "json.hpp"

#include <functional>
#include <string>
#include <vector>

namespace kiv::host {

// The invoke key a page names a command by, parsed once where the call comes in (see
// calls/invoke_key.cpp): admission and dispatch both read that one parse.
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

// The origin of the frame that sent a call, at the moment it sent it.
struct CallOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Remote;
  // The sending document's serialised origin ("https://kiv.example", "null" when opaque); for
  // a local page the origin of our own page scheme.
  std::string url;
  // Names the sending document: the same for every call of one document, never shared with
  // another one. Empty for calls that come from no page.
  std::string document;

  bool is_local() const { return kind == Kind::Local; }
  static CallOrigin local(std::string url) { return {Kind::Local, std::move(url), {}}; }
  static CallOrigin remote(std::string url) { return {Kind::Remote, std::move(url), {}}; }
};

struct AdmissionRequest {
  InvokeKey key;
  std::string window_label;
  std::string webview_label;
  CallOrigin origin;
};

// A scope named by a matched grant: allow and deny entries, each a JSON list.
struct CallScope {
  Json allow = Json::array();
  Json deny = Json::array();
};

struct Admission {
  bool admitted = false;
  // How many grants matched, and the scopes those grants name, in grant order.
  std::size_t matched_grants = 0;
  std::vector<CallScope> scopes;

  static Admission refused() { return {}; }
};

using AdmissionHook = std::function<Admission(const AdmissionRequest&)>;

// The interim rule of a program without a permission table: local pages may call anything,
// remote pages nothing.
Admission admit_local_only(const AdmissionRequest& request);

}  // namespace kiv::host
