// Who is calling: the caller classification the host makes for every page call, and the hook
// through which the program admits or refuses it before any handler runs.
#pragma once

#include "invoke_key.hpp"
#include "json.hpp"

#include <functional>
#include <string>
#include <vector>

namespace kiv::host {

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
