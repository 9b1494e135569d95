// The tray icon, through the desktop's application-indicator library opened at run time.
#pragma once

#include "host/app.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kiv::host {

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  // Called on the UI thread with the chosen item's id.
  std::function<void(AppHost&, const std::string& id)> on_menu;
};

class TrayEntry {
 public:
  // Whether an application-indicator library opens: without one there is no tray at all.
  static bool library_available();
  // Fails when no indicator library opens or the entry cannot be made. UI thread. The icon is
  // the app's default window icon.
  static Result<std::unique_ptr<TrayEntry>> create(AppHost app, TrayOptions options);
  ~TrayEntry();

  // Whether some tray can show the entry now: a StatusNotifier host's watcher on the session
  // bus, or an XEmbed system tray on the X display (the library falls back to that one).
  // UI thread.
  bool has_host() const;

 private:
  struct Impl;
  explicit TrayEntry(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::host
