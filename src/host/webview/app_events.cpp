// The app's events to pages: the listeners pages register, emitting to them, and DOM events
// dispatched into a window's page.
#include "host/app.hpp"

#include "calls/page_channel.hpp"
#include "host/ui_thread.hpp"
#include "webview/application.hpp"
#include "webview/call_channel.hpp"

#include <algorithm>

namespace kiv::host {

// ---- Listeners ------------------------------------------------------------------------------

void Application::forget_listeners(std::string_view window_label) {
  // Drops the window's listeners for all its documents at once; an unknown label is no error.
  std::lock_guard lock(listeners_mutex);
  auto it = listeners.find(window_label);
  if (it != listeners.end()) listeners.erase(it);
}

// Registering the same id again in the same document replaces the earlier listener, so an event is
// not delivered twice to it. Both fields are compared because two documents may use the same id. A
// replaced listener moves to the end of the list.
void Application::add_listener(const std::string& window_label, Listener listener) {
  std::lock_guard lock(listeners_mutex);
  auto& list = listeners[window_label];
  std::erase_if(list, [&](const Listener& l) { return l.document == listener.document && l.id == listener.id; });
  list.push_back(std::move(listener));
}

// Removing something that is not there does nothing. A list that becomes empty stays in the map
// until forget_listeners drops it.
void Application::remove_listener(std::string_view window_label, std::string_view document, std::uint64_t id) {
  std::lock_guard lock(listeners_mutex);
  auto it = listeners.find(window_label);
  if (it == listeners.end()) return;
  std::erase_if(it->second, [&](const Listener& l) { return l.document == document && l.id == id; });
}

// An empty only_label means every window. The payload is spliced into the message as it stands, so
// it must already be valid JSON text.
void Application::deliver_event(std::string_view only_label, std::string_view event, const std::string& payload_json,
                                const std::shared_ptr<void>& receipt) {
  // Find the listeners first, then send without holding the lock: one message per window and
  // document, whose relay passes the events on only inside that document (see relay_script).
  struct Target {
    // Owned copies, since the listener map may change as soon as the lock is released.
    std::string label, document, origin;
    std::vector<std::uint64_t> ids;
  };
  std::vector<Target> targets;
  {
    std::lock_guard lock(listeners_mutex);
    for (const auto& [label, list] : listeners) {
      if (!only_label.empty() && label != only_label) continue;
      for (const auto& listener : list) {
        if (listener.event != event) continue;
        // Groups by window, document and origin. If one document listens to the event with ids 3
        // and 5, it gets a single target with ids {3, 5} and so a single message.
        auto same = std::find_if(targets.begin(), targets.end(), [&](const Target& t) {
          return t.label == label && t.document == listener.document && t.origin == listener.origin;
        });
        // insert may reallocate the vector, so the iterator it returns replaces the old one before
        // ids is used.
        if (same == targets.end())
          same = targets.insert(targets.end(), Target{label, listener.document, listener.origin, {}});
        same->ids.push_back(listener.id);
      }
    }
  }
  const std::string event_literal = json_string_literal(event);
  for (const auto& target : targets) {
    // A window can close between the two locks, in which case its target is skipped. The two
    // mutexes are not held together here, which leaves no lock order to keep, and the shared
    // pointer keeps the window object alive until the send has run.
    std::shared_ptr<WebWindow> window;
    {
      std::lock_guard lock(windows_mutex);
      auto it = windows.find(target.label);
      if (it != windows.end()) window = it->second;
    }
    if (!window) continue;
    std::string batch = "[";
    // For ids 3 and 5, event "tick" and payload 1 this gives
    // [{"event":"tick","id":3,"payload":1},{"event":"tick","id":5,"payload":1}].
    for (std::size_t i = 0; i < target.ids.size(); ++i) {
      if (i > 0) batch += ",";
      batch += "{\"event\":" + event_literal + ",\"id\":" + std::to_string(target.ids[i]) +
               ",\"payload\":" + payload_json + "}";
    }
    batch += "]";
    // The receipt goes with the page's answer, or with the work when the page is gone.
    auto send = [window, document = target.document, origin = target.origin, batch = std::move(batch), receipt] {
      // Looked up when the work runs, not when it is queued, because the view may go away in
      // between.
      WebKitWebView* view = window->web_view();
      if (!view) return;
      // The callback does nothing when called; it exists to hold the receipt, which is released
      // when the callback is destroyed.
      send_events(view, document, origin, batch, [receipt] {});
    };
    run_or_post_to_ui_thread(std::move(send));
  }
}

// ---- Emitting -------------------------------------------------------------------------------

bool AppHost::emit(std::string_view event, const Json& payload) const {
  return emit_json_text(event, dump_json(payload));
}

// Returns a token that calls done when its last copy is destroyed, on whichever thread that
// happens. Several sends can share one token, so done runs once, after all of them have let go. An
// empty function gives a null token.
std::shared_ptr<void> call_on_release(std::function<void()> done) {
  if (!done) return nullptr;
  struct CallOnRelease {
    std::function<void()> done;
    ~CallOnRelease() { done(); }
  };
  auto guard = std::make_shared<CallOnRelease>();
  guard->done = std::move(done);
  return guard;
}

// The result says whether the event was queued for the UI thread, not whether a page received it
// or even listens.
bool AppHost::emit_json_text(std::string_view event, std::string payload_json, std::function<void()> received) const {
  // With no window to send to, the token is simply dropped, so received runs then as well.
  auto receipt = call_on_release(std::move(received));
  std::vector<EventTap> taps;
  {
    std::lock_guard lock(application_->listeners_mutex);
    // Copied so the taps run without the lock; a tap that adds a tap or changes listeners would
    // otherwise deadlock on the mutex.
    taps = application_->taps;
  }
  // Taps run on the caller's thread, before the event is queued, and in headless mode too.
  for (const auto& tap : taps) tap(event, payload_json);
  if (application_->headless) return true;
  auto shared = application_;
  return host::post_to_ui_thread(
             [shared, event = std::string(event), payload_json = std::move(payload_json),
              receipt = std::move(receipt)] { shared->deliver_event({}, event, payload_json, receipt); })
      .has_value();
}

// Unlike emit, this does not pass the event to the taps, and it carries no receipt. Headless mode
// reports success without sending anything.
bool AppHost::emit_to(std::string_view window_label, std::string_view event, const Json& payload) const {
  std::string payload_json = dump_json(payload);
  if (application_->headless) return true;
  auto shared = application_;
  return host::post_to_ui_thread(
             [shared, label = std::string(window_label), event = std::string(event),
              payload_json = std::move(payload_json)] { shared->deliver_event(label, event, payload_json); })
      .has_value();
}

void AppHost::add_event_tap(EventTap tap) const {
  // Taps share the mutex of the listeners. A tap added while an event is being emitted may miss
  // that event, as emitting works on a copy.
  std::lock_guard lock(application_->listeners_mutex);
  application_->taps.push_back(std::move(tap));
}

// ---- DOM events -----------------------------------------------------------------------------

void dispatch_dom_event(WebWindow& window, std::string_view name, const Json& detail) {
  // The name is quoted as a string literal and the detail is JSON, which is a valid JavaScript
  // expression, so neither can break out of the script text.
  window.eval("window.dispatchEvent(new CustomEvent(" + json_string_literal(name) + ", { detail: " + dump_json(detail) +
              " }))");
}

// Dispatches only if the document still has the expected origin and has finished loading; the
// check and the dispatch sit in one script, so no navigation can come between them.
void dispatch_dom_event_to(WebWindow& window, std::string_view origin, std::string_view name, const Json& detail,
                           std::function<void(bool dispatched)> done) {
  // Run in our isolated world: there self.origin and the document's state are the document's
  // own, whatever the page has done to its globals. Listeners in the page still get the event,
  // its detail copied across.
  std::string script = "(() => { if (self.origin !== " + json_string_literal(origin) +
                       " || document.readyState !== 'complete') return false; dispatchEvent(new CustomEvent(" +
                       json_string_literal(name) + ", { detail: " + dump_json(detail) + " })); return true; })()";
  // The shared pointer keeps the window alive while the evaluation is pending.
  evaluate_in_bridge_world(window.shared_from_this(), std::move(script),
                           [done = std::move(done)](std::optional<Json> value) {
                             // No value, as when the evaluation fails, and a value that is not a
                             // boolean both count as not dispatched. The callback is optional.
                             if (done) done(value && value->is_boolean() && value->get<bool>());
                           });
}

}  // namespace kiv::host
