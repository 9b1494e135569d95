#include "webview/call_channel.hpp"

#include "calls/wire.hpp"
#include "host/gobject.hpp"
#include "host/ui_thread.hpp"

#include <webkit2/webkit2.h>

namespace kiv::host {
namespace {

// A call's message, answered once on the UI thread (see make_pending).
struct PendingReply {
  GObjectPtr<WebKitUserMessage> message;
  explicit PendingReply(WebKitUserMessage* m) : message(share(m)) {}

  void answer(bool ok, std::string_view text) {
    webkit_user_message_send_reply(
        message.get(), webkit_user_message_new(wire::kAnswer, wire::bytestring(wire::answer_message(ok, text))));
  }
};

std::shared_ptr<PendingReply> make_pending(WebKitUserMessage* message) {
  // Once the loop has ended the process is on its way out; the reply is left to it.
  return std::shared_ptr<PendingReply>(new PendingReply(message),
                                       [](PendingReply* p) { run_or_post_to_ui_thread([p] { delete p; }); });
}

gboolean on_call_message(const std::weak_ptr<AppShared>& weak_app, const std::string& label,
                         WebKitUserMessage* call) {
  if (g_strcmp0(webkit_user_message_get_name(call), wire::kCall) != 0) return FALSE;
  auto pending = make_pending(call);
  auto app = weak_app.lock();
  // The message's own bytes, read in place: they live as long as `call`, past the arguments' parse.
  auto message = wire::parse_call_message(wire::bytestring_text(webkit_user_message_get_parameters(call)));
  if (!app || !message) {
    pending->answer(false, "call refused");
    return TRUE;
  }
  InvokeKey key(std::move(message->key));
  // Most calls carry no arguments: the bridge then sends "{}", which needs no parser.
  std::optional<Json> args = message->body.size() > wire::kMaxCallArguments        ? std::nullopt
                             : message->body.empty() || message->body == "{}" ? std::optional<Json>(Json::object())
                                                                              : parse_json(message->body);
  if (!args) {
    pending->answer(false, "invalid args for command `" + key.command() +
                               "`: the arguments are not valid JSON, too large or nested too deeply");
    return TRUE;
  }

  Responder responder([pending](bool ok, std::string answer) {
    run_or_post_to_ui_thread([pending, ok, answer = std::move(answer)] { pending->answer(ok, answer); });
  });
  CallOrigin origin = message->origin == kPageOrigin ? CallOrigin::local(message->origin)
                                                      : CallOrigin::remote(message->origin);
  origin.document = std::move(message->document);
  app->handle_call(IncomingCall{{std::move(key), label, label, std::move(origin)}, std::move(*args), std::move(responder)});
  return TRUE;
}

}  // namespace

void evaluate_for_json(WebKitWebView* view, const std::string& script, const char* world,
                       std::function<void(std::optional<Json>)> done) {
  using Done = std::function<void(std::optional<Json>)>;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), world, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GErrorPtr error;
        auto value = adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
        std::optional<Json> out;
        if (value) {
          if (jsc_value_is_undefined(value.get())) {
            out = Json(nullptr);
          } else if (GCharPtr text{jsc_value_to_json(value.get(), 0)}) {
            out = parse_json(text.get());
          }
        }
        if (*done) (*done)(std::move(out));
      },
      new Done(std::move(done)));
}

void evaluate_in_bridge_world(const std::shared_ptr<WebWindow>& window, std::string script,
                              std::function<void(std::optional<Json>)> done) {
  auto run = [window, script = std::move(script), done = std::move(done)]() mutable {
    WebKitWebView* view = window->web_view();
    if (!view) {
      if (done) done(std::nullopt);
    } else if (!done) {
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
  webkit_user_content_manager_add_script(content, bridge.get());
}

void attach_call_channel(const std::shared_ptr<AppShared>& app, WebKitWebView* view, const std::string& label) {
  // Calls come from our module in the view's web process; the handler goes with the view.
  connect_for_life<gboolean(WebKitWebView*, WebKitUserMessage*)>(
      view, "user-message-received",
      [weak_app = std::weak_ptr<AppShared>(app), label](WebKitWebView*, WebKitUserMessage* call) -> gboolean {
        return on_call_message(weak_app, label, call);
      });
}

void send_events(WebKitWebView* view, const std::string& document, const std::string& origin,
                 const std::string& batch, std::function<void()> done) {
  using Done = std::function<void()>;
  GVariant* parameters =
      g_variant_new("(ss@ay)", document.c_str(), origin.c_str(), wire::bytestring(batch));
  webkit_web_view_send_message_to_page(
      view, webkit_user_message_new(wire::kEvents, parameters), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        adopt(webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
        if (*done) (*done)();
      },
      new Done(std::move(done)));
}

}  // namespace kiv::host
