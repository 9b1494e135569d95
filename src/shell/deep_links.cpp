/*
 * Turns links into web client addresses and brings them to `main`. A link given at start becomes a
 * target, which travels as the query of the boot page that `main` is sent to. Links that arrive
 * later skip that path and go one by one to handle_deep_link.
 */
#include "shell/deep_links.hpp"

#include "host/desktop/deep_link.hpp"
#include "host/gobject.hpp"
#include "shell/windows.hpp"

#include <glib.h>

namespace kiv::shell {
namespace {

// Takes off every repeat of `prefix`, not just the first; an empty one would match forever, hence
// the second test.
void strip_leading(std::string_view& text, std::string_view prefix) {
  while (text.substr(0, prefix.size()) == prefix && !prefix.empty()) text.remove_prefix(prefix.size());
}

// Percent-encodes what may not stand in a query or fragment as it is, and the characters that
// would let a link add a parameter or a fragment of its own (& ? # +). '/' stays; an existing
// escape stays as written.
std::string encode_component(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte above 0x7F still gives an index within `hex`: 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~!$'()*,;=:@/%").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> cold_start_target(std::string_view web_client_base, std::string_view link) {
  std::string_view rest = link;
  strip_leading(rest, "kiv://");
  strip_leading(rest, "channel/");
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto slash = rest.find('/');
  std::string_view channel = rest.substr(0, slash);
  std::string_view message = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  if (channel.empty()) return std::nullopt;
  std::string encoded_channel = encode_component(channel);
  std::string target = std::string(web_client_base) + "/app?ch=" + encoded_channel;
  if (!message.empty()) target += "#msg/" + encoded_channel + "/" + encode_component(message);
  return target;
}

std::string boot_page_for(std::string_view target) {
  // Escapes the target's own '?', '&', '#' and '%' too, so it stays one parameter: "%20" becomes
  // "%2520", and decoding once gives the target back.
  host::GCharPtr escaped(g_uri_escape_string(std::string(target).c_str(), nullptr, FALSE));
  return std::string("index.html?target=") + escaped.get();
}

void open_start_link(const host::AppHost& app) {
  auto* links = app.state().try_get<host::DeepLinks>();
  if (!links) return;
  auto current = links->current();
  if (current.empty()) return;
  auto target = cold_start_target(app.context().web_client_base, current.front());
  auto main = app.find_window("main");
  if (!target || !main) return;
  main->navigate(boot_page_for(*target));
}

void forward_deep_links(const host::AppHost& app, const host::Json& urls) {
  if (!urls.is_array()) return;
  for (const auto& url : urls) {
    if (url.is_string()) handle_deep_link(app, url.get<std::string>());
  }
}

}  // namespace kiv::shell
