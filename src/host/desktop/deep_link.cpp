#include "host/desktop/deep_link.hpp"

#include "base/url.hpp"

#include <algorithm>

namespace kiv::host {

std::vector<std::string> DeepLinks::links_in(const std::vector<std::string>& args) const {
  std::vector<std::string> out;
  // By the same URL rules as every other URL the program reads: an escape that does not
  // decode ("%zz") is kept as written, and what is not plain ASCII comes out escaped.
  for (const auto& arg : args) {
    auto url = parse_url(arg);
    if (url && std::find(schemes_.begin(), schemes_.end(), url->scheme) != schemes_.end()) {
      out.push_back(serialize_url(*url));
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
