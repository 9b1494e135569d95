// The "window" command group: what a page of a frameless window needs to move, maximise,
// minimise, close, focus and retitle its own window.
#include "host/app.hpp"
#include "plugins/framework_plugins.hpp"

namespace kiv::host::framework {

std::shared_ptr<WebWindow> calling_window(const CommandCall& call) {
  if (auto named = call.optional_arg<std::string>("label"); named && *named != call.window_label()) {
    throw CommandError("Command " + call.command() + " acts only on the calling window `" + call.window_label() +
                       "`, not on `" + *named + "`");
  }
  auto window = call.window();
  if (!window || !window->is_alive()) throw CommandError("window `" + call.window_label() + "` not found");
  return window;
}

namespace {

// A command that does something to the calling window and answers null.
template <class Action>
SyncHandler act(Action action) {
  return [action](AppHost&, const CommandCall& call) -> Json {
    action(*calling_window(call), call);
    return nullptr;
  };
}

// A yes/no question about the calling window.
SyncHandler ask(std::optional<bool> (WebWindow::*question)()) {
  return [question](AppHost&, const CommandCall& call) -> Json {
    auto window = calling_window(call);
    auto answer = ((*window).*question)();
    if (!answer) throw CommandError("window `" + call.window_label() + "` not found");
    return *answer;
  };
}

}  // namespace

CommandPlugin window_plugin() {
  return CommandPluginBuilder("window")
      .sync("close",
            [](AppHost& app, const CommandCall& call) -> Json {
              auto window = calling_window(call);
              // Asked after this call is answered: the close may destroy the calling page. The
              // window-event handler decides, as for the window manager's close button.
              if (auto posted = app.post_to_ui_thread([window] { window->request_close(); }); !posted) {
                throw CommandError(posted.error().message);
              }
              return nullptr;
            })
      .sync("minimize", act([](WebWindow& w, const CommandCall&) { w.minimize(); }))
      .sync("unminimize", act([](WebWindow& w, const CommandCall&) { w.unminimize(); }))
      .sync("toggle_maximize", act([](WebWindow& w, const CommandCall&) { w.toggle_maximize(); }))
      // The drag-region script's double press.
      .sync("internal_toggle_maximize", act([](WebWindow& w, const CommandCall&) { w.toggle_maximize(); }))
      .sync("start_dragging", act([](WebWindow& w, const CommandCall&) {
              if (!w.start_dragging()) {
                throw CommandError("cannot start dragging: no mouse button is held down on the window");
              }
            }))
      .sync("set_focus", act([](WebWindow& w, const CommandCall&) { w.set_focus(); }))
      .sync("set_title",
            act([](WebWindow& w, const CommandCall& call) { w.set_title(call.arg<std::string>("title")); }))
      .sync("show", act([](WebWindow& w, const CommandCall&) { w.show(); }))
      .sync("is_fullscreen", ask(&WebWindow::is_fullscreen))
      .sync("is_maximized", ask(&WebWindow::is_maximized))
      .page_script(drag_region_script())
      .build();
}

}  // namespace kiv::host::framework
