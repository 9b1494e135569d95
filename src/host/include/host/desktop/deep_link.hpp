// Deep links of the program's own URL scheme: the links it was started with, and every link
// that arrives while it runs (handed over by a later launch).
#pragma once

#include "host/app.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kiv::host {

class DeepLinks {
 public:
  using Listener = std::function<void(const Json& urls)>;

  explicit DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

  // The links among a launch's arguments, in order, as normalised URL texts.
  std::vector<std::string> links_in(const std::vector<std::string>& args) const;

  // The links the program was started with.
  std::vector<std::string> current() const;
  void set_current(std::vector<std::string> urls);

  // Listeners of the URL event; each gets the JSON list of URL texts.
  void listen(Listener listener);
  // Delivers the links among `args` to the listeners, at once, on the calling thread.
  void take_arguments(const std::vector<std::string>& args);

 private:
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::vector<std::string> current_;
  std::vector<Listener> listeners_;
};

// The service: its setup hook records the start's links and adds DeepLinks to the state.
CommandPlugin deep_link_plugin(std::vector<std::string> schemes, std::vector<std::string> args);

}  // namespace kiv::host
