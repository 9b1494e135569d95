// The kiv-callout commands.
#include "callout/callout.hpp"
#include "callout/callout_id.hpp"
#include "host/app.hpp"
#include "host/errors.hpp"
#include "host/task.hpp"
#include "host/ui_thread.hpp"

#include <functional>
#include <memory>
#include <utility>

namespace kiv::callout {

namespace {

using host::Json;

CalloutState& state_of(const host::AppHost& app) { return app.state<CalloutState>(); }

// Posts `run` to the UI thread after `wait`. (When the program ends first, the shows waiting for
// it are answered with an error as the state goes.)
host::Task<void> run_later(std::chrono::steady_clock::duration wait, std::function<void()> run) {
  co_await host::sleep_for(wait);
  (void)host::post_to_ui_thread(std::move(run));
}

// Carries out on the window, on the UI thread, every show stored since it last ran: for the
// callout held now, the newest, the window is found or built, placed (when one of the shows was a
// new callout), handed the callout, shown and kept on top, in that order; then each of those shows
// is answered. A burst of shows thus costs the UI thread one round of window work, or a few,
// instead of one per show, and calls queued behind the burst are not held up by it.
void carry_out_shows(const host::AppHost& app) {
  auto& state = state_of(app);
  PendingShows shows;
  std::optional<Json> held;
  {
    std::lock_guard lock(state.lock);
    shows = std::exchange(state.shows, {});
    state.shows_last_run = std::chrono::steady_clock::now();
    held = state.inner.current;
  }
  state.window_updates++;
  std::optional<std::string> failure;
  try {
    auto callout_window = window(app);
    if (!callout_window) {
      failure = "could not open the callout window";
    } else if (held) {
      // (Nothing held: a hide came after the newest show and takes the window down.)
      if (shows.place) {
        if (auto position = place(app)) callout_window->set_position({position->x, position->y});
      }
      // Does nothing until the page has defined its entry point; the page then asks for the
      // callout itself.
      callout_window->eval("window.__kivCallout && window.__kivCallout(" + host::dump_json(*held) + ")");
      if (!callout_window->is_visible().value_or(false)) callout_window->show();
      callout_window->set_always_on_top(true);
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  for (const auto& call : shows.waiting) {
    if (failure) {
      call.reject(*failure);
    } else {
      call.resolve(nullptr);
    }
  }
}

// Runs carry_out_shows on the UI thread: at once, or once the pacing span since it last ran is
// over. Shows called meanwhile join the ones waiting.
void queue_window_work(const host::AppHost& app, const Limits& limits) {
  auto& state = state_of(app);
  std::chrono::steady_clock::duration wait{};
  {
    std::lock_guard lock(state.lock);
    wait = state.shows_last_run + limits.show_pacing - std::chrono::steady_clock::now();
  }
  auto run = [weak = std::weak_ptr<host::Application>(app.application())] {
    if (auto shared = weak.lock()) carry_out_shows(host::AppHost(std::move(shared)));
  };
  if (wait > std::chrono::steady_clock::duration::zero()) {
    app.start_task(run_later(wait, std::move(run)));
    return;
  }
  if (auto posted = host::post_to_ui_thread(std::move(run)); !posted) {
    PendingShows stranded;
    {
      std::lock_guard lock(state.lock);
      stranded = std::exchange(state.shows, {});
    }
    for (const auto& call : stranded.waiting) call.reject(posted.error().message);
  }
}

// Called on the dispatching thread in the order of the calls, so the newest show is the one
// held and its window the one that asked. The window work follows on the UI thread, queued once
// for all the shows called until it runs, and answers the call.
void callout_show(host::AppHost& app, const host::CommandCall& call, const Limits& limits) {
  Json callout = call.arg<Json>("callout");
  bool queue = false;
  {
    auto& state = state_of(app);
    std::lock_guard lock(state.lock);
    const bool same = same_callout(state.inner.current, callout);
    state.inner.current = std::move(callout);
    state.inner.origin = call.window_label();
    // From here a page that loads (or reloads) finds the new callout through callout_pending,
    // even when the window cannot be opened. The window work to come takes this call along.
    state.shows.place = state.shows.place || !same;
    queue = state.shows.waiting.empty();
    state.shows.waiting.push_back(call);
  }
  if (queue) queue_window_work(app, limits);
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

host::CommandPlugin plugin(Limits limits) {
  try {
    return host::CommandPluginBuilder("kiv-callout")
        .deferred("callout_show",
                  [limits](host::AppHost& app, const host::CommandCall& call) { callout_show(app, call, limits); })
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
