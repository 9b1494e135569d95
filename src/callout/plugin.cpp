// The kiv-callout commands.
#include "callout/callout.hpp"
#include "callout/callout_id.hpp"
#include "host/app.hpp"
#include "host/errors.hpp"
#include "host/ui_thread.hpp"

namespace kiv::callout {

namespace {

using host::Json;

CalloutState& state_of(const host::AppHost& app) { return app.state<CalloutState>(); }

Json callout_show(host::AppHost& app, const host::CommandCall& call) {
  Json callout = call.arg<Json>("callout");

  bool same = false;
  {
    auto& state = state_of(app);
    std::lock_guard lock(state.lock);
    same = same_callout(state.inner.current, callout);
    state.inner.current = callout;
    state.inner.origin = call.window_label();
  }
  // From here a page that loads (or reloads) finds the new callout through callout_pending,
  // even when the window cannot be opened.
  //
  // The window's part is one step on the UI thread, which carries out every window operation
  // anyway: found or built, placed, handed the callout, shown, kept on top, in that order.
  const bool opened = host::run_on_ui_thread([&] {
    auto callout_window = window(app);
    if (!callout_window) return false;
    if (!same) {
      if (auto position = place(app)) callout_window->set_position({position->x, position->y});
    }
    // Does nothing until the page has defined its entry point; the page then asks for the
    // callout itself.
    callout_window->eval("window.__kivCallout && window.__kivCallout(" + host::dump_json(callout) + ")");
    if (!callout_window->is_visible().value_or(false)) callout_window->show();
    callout_window->set_always_on_top(true);
    return true;
  });
  if (!opened) throw host::CommandError("could not open the callout window");
  return nullptr;
}

Json callout_hide(host::AppHost& app, const host::CommandCall& call) {
  hide(app, call.optional_arg<std::string>("id"));
  return nullptr;
}

Json callout_pending(host::AppHost& app, const host::CommandCall&) {
  auto& state = state_of(app);
  std::lock_guard lock(state.lock);
  return state.inner.current.value_or(nullptr);
}

Json callout_answer(host::AppHost& app, const host::CommandCall& call) {
  auto id = call.arg<std::string>("id");
  auto custom_id = call.optional_arg<std::string>("customId");
  Json detail = {{"customId", custom_id ? Json(*custom_id) : Json(nullptr)}, {"id", id}};
  tell_origin(app, kAnswerEvent, detail);
  hide(app, id);
  return nullptr;
}

Json callout_reply(host::AppHost& app, const host::CommandCall& call) {
  auto id = call.arg<std::string>("id");
  auto text = call.arg<std::string>("text");
  Json detail = {{"customId", nullptr}, {"id", id}, {"text", std::move(text)}};
  tell_origin(app, kAnswerEvent, detail);
  hide(app, id);
  return nullptr;
}

Json callout_open(host::AppHost& app, const host::CommandCall& call) {
  auto id = call.arg<std::string>("id");
  // The callout stays; the window that asked comes forward.
  if (auto asking = asking_window(app)) host::show_window(*asking);
  tell_origin(app, kOpenEvent, Json{{"id", id}});
  return nullptr;
}

}  // namespace

host::CommandPlugin plugin() {
  try {
    return host::CommandPluginBuilder("kiv-callout")
        .pooled("callout_show", callout_show)
        .pooled("callout_hide", callout_hide)
        .sync("callout_pending", callout_pending)
        .pooled("callout_answer", callout_answer)
        .pooled("callout_reply", callout_reply)
        .pooled("callout_open", callout_open)
        .build();
  } catch (const std::exception&) {
    host::fatal("valid plugin");
  }
}

}  // namespace kiv::callout
