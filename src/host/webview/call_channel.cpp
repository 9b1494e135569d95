/*
 * Runs the host's scripts in a page and brings their values back as JSON, and installs the scripts
 * a page starts with. An evaluation from any thread first moves to the UI thread, then goes
 * through evaluate_for_json when somebody waits for the value. The callback travels through the
 * asynchronous call as a heap copy.
 */
#include "webview/call_channel.hpp"

#include "host/gobject.hpp"
#include "host/ui_thread.hpp"

#include <webkit2/webkit2.h>

namespace kiv::host {

void evaluate_for_json(WebKitWebView* view, const std::string& script, const char* world,
                       std::function<void(std::optional<Json>)> done) {
  using Done = std::function<void(std::optional<Json>)>;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), world, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the copy allocated below, so it is freed however this callback ends.
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GErrorPtr error;
        // A failed evaluation gives no value, and `out` stays empty.
        auto value = adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
        std::optional<Json> out;
        if (value) {
          if (jsc_value_is_undefined(value.get())) {
            // JSON has no undefined: a script without a result is reported as null, which keeps it
            // apart from a failure.
            out = Json(nullptr);
          } else if (GCharPtr text{jsc_value_to_json(value.get(), 0)}) {
            out = parse_json(text.get());
          }
        }
        // Calling an empty std::function would throw.
        if (*done) (*done)(std::move(out));
      },
      new Done(std::move(done)));
}

void evaluate_in_bridge_world(const std::shared_ptr<WebWindow>& window, std::string script,
                              std::function<void(std::optional<Json>)> done) {
  // Holds the window until the work has run. The view is asked for only then, on the UI thread, as
  // it may have gone in the meantime.
  auto run = [window, script = std::move(script), done = std::move(done)]() mutable {
    WebKitWebView* view = window->web_view();
    if (!view) {
      if (done) done(std::nullopt);
    } else if (!done) {
      // With nobody waiting, no callback is passed and the result is dropped.
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                          nullptr, nullptr, nullptr, nullptr);
    } else {
      evaluate_for_json(view, script, kBridgeWorld, std::move(done));
    }
  };
  run_or_post_to_ui_thread(std::move(run));
}

void add_page_scripts(WebKitUserContentManager* content, const std::string& page_scripts) {
  GOwned<WebKitUserScript, webkit_user_script_unref> bridge(
      webkit_user_script_new(page_scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  // The manager takes its own reference; ours ends with `bridge`.
  webkit_user_content_manager_add_script(content, bridge.get());
}

}  // namespace kiv::host
