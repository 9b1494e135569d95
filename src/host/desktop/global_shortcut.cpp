#include "host/desktop/global_shortcut.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <vector>

namespace kiv::host {

struct GlobalShortcuts::Impl {
  AppHost app;
  Handler handler;
  Display* display = nullptr;
  Window root = 0;
  struct Grab {
    Shortcut shortcut;
    unsigned int keycode = 0;
    unsigned int modifiers = 0;
    bool down = false;
  };
  std::vector<Grab> grabs;

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    // Lock modifiers (Caps Lock, Num Lock, Scroll Lock) do not change the shortcut.
    constexpr unsigned int kRelevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
    for (auto& grab : self->grabs) {
      if (event->xkey.keycode != grab.keycode) continue;
      bool press = event->type == KeyPress;
      // The key's release ends the press whatever modifiers are still held: they are often let
      // go first, and a release missed here would swallow every later press as a repeat.
      if (press ? (event->xkey.state & kRelevant) != grab.modifiers : !grab.down) continue;
      if (press && grab.down) return GDK_FILTER_REMOVE;  // a held key repeats: act once
      grab.down = press;
      self->handler(self->app, grab.shortcut, press ? ShortcutState::Pressed : ShortcutState::Released);
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }
};

GlobalShortcuts::GlobalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GlobalShortcuts::~GlobalShortcuts() {
  if (!impl_ || !impl_->display) return;
  gdk_window_remove_filter(nullptr, Impl::filter, impl_.get());
  for (const auto& grab : impl_->grabs)
    XUngrabKey(impl_->display, static_cast<int>(grab.keycode), AnyModifier, impl_->root);
}

Result<std::unique_ptr<GlobalShortcuts>> GlobalShortcuts::create(AppHost app, Handler handler) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return fail("global shortcuts need an X11 display");
  auto impl = std::make_unique<Impl>(Impl{std::move(app), std::move(handler), nullptr, 0, {}});
  impl->display = GDK_DISPLAY_XDISPLAY(display);
  impl->root = DefaultRootWindow(impl->display);
  // Held keys then repeat as presses only, which the filter folds into one.
  XkbSetDetectableAutoRepeat(impl->display, True, nullptr);
  gdk_window_add_filter(nullptr, Impl::filter, impl.get());
  return std::unique_ptr<GlobalShortcuts>(new GlobalShortcuts(std::move(impl)));
}

Result<> GlobalShortcuts::register_shortcut(const Shortcut& shortcut) {
  Display* display = impl_->display;
  KeyCode keycode = XKeysymToKeycode(display, static_cast<KeySym>(shortcut.keysym));
  if (keycode == 0) return fail("the key is not on this keyboard");
  unsigned int modifiers = (shortcut.control ? ControlMask : 0u) | (shortcut.shift ? ShiftMask : 0u) |
                           (shortcut.alt ? Mod1Mask : 0u) | (shortcut.super ? Mod4Mask : 0u);
  const unsigned int locks[] = {0,
                                LockMask,
                                Mod2Mask,
                                Mod5Mask,
                                LockMask | Mod2Mask,
                                LockMask | Mod5Mask,
                                Mod2Mask | Mod5Mask,
                                LockMask | Mod2Mask | Mod5Mask};
  GdkDisplay* gdk_display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk_display);
  for (unsigned int lock : locks) {
    XGrabKey(display, keycode, modifiers | lock, impl_->root, False, GrabModeAsync, GrabModeAsync);
  }
  XSync(display, False);
  if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
    // Another program holds the key: give back whatever part we got.
    for (unsigned int lock : locks) XUngrabKey(display, keycode, modifiers | lock, impl_->root);
    XSync(display, False);
    return fail("the key combination is already grabbed by another program");
  }
  impl_->grabs.push_back({shortcut, keycode, modifiers, false});
  return {};
}

}  // namespace kiv::host
