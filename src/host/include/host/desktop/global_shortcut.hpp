// A global keyboard shortcut by a passive key grab on the X11 display. The key is matched by
// its physical key (keycode), not by the symbol it types, so Ctrl+Shift+1 works whatever Shift
// makes of the 1. Presses are delivered on the UI thread; a held key acts once.
#pragma once

#include "host/app.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kiv::host {

struct Shortcut {
  bool control = false, shift = false, alt = false, super = false;
  // An X keysym naming the physical key on a US layout, e.g. XK_1 (0x31) for Digit1.
  unsigned long keysym = 0;
  bool operator==(const Shortcut&) const = default;
};

enum class ShortcutState { Pressed, Released };

class GlobalShortcuts {
 public:
  using Handler = std::function<void(AppHost&, const Shortcut&, ShortcutState)>;

  // Fails (with the reason) when the display is not X11.
  static Result<std::unique_ptr<GlobalShortcuts>> create(AppHost app, Handler handler);
  ~GlobalShortcuts();

  // Grabs the key under every combination of the lock modifiers. Fails when another program
  // holds the grab. UI thread.
  Result<> register_shortcut(const Shortcut& shortcut);

 private:
  struct Impl;
  explicit GlobalShortcuts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::host
