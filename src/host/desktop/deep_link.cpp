#include "host/desktop/deep_link.hpp"

#include "host/gobject.hpp"

#include <glib.h>

#include <algorithm>

namespace kiv::host {

std::vector<std::string> DeepLinks::links_in(const std::vector<std::string>& args) const {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    GUriPtr uri(g_uri_parse(arg.c_str(), G_URI_FLAGS_ENCODED, nullptr));
    if (!uri) continue;
    std::string scheme = g_uri_get_scheme(uri.get());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(schemes_.begin(), schemes_.end(), scheme) != schemes_.end()) {
      out.emplace_back(GCharPtr(g_uri_to_string(uri.get())).get());
    }
  }
  return out;
}

std::vector<std::string> DeepLinks::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void DeepLinks::set_current(std::vector<std::string> urls) {
  std::lock_guard lock(mutex_);
  current_ = std::move(urls);
}

void DeepLinks::listen(Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void DeepLinks::take_arguments(const std::vector<std::string>& args) {
  auto urls = links_in(args);
  if (urls.empty()) return;
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mutex_);
    listeners = listeners_;
  }
  Json payload = urls;
  for (const auto& listener : listeners) listener(payload);
}

CommandPlugin deep_link_plugin(std::vector<std::string> schemes, std::vector<std::string> args) {
  return CommandPluginBuilder("deep-link")
      .setup([schemes = std::move(schemes), args = std::move(args)](AppHost& app) -> Result<> {
        app.state().manage<DeepLinks>(schemes);
        auto& links = app.state<DeepLinks>();
        links.set_current(links.links_in(args));
        return {};
      })
      .build();
}

}  // namespace kiv::host
