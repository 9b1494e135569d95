#include "webview/call_channel.hpp"

#include "core/call_message.hpp"
#include "host/gobject.hpp"
#include "host/ui_thread.hpp"

#include <webkit2/webkit2.h>

namespace kiv::host {
namespace {

// A message's reply and the script context its answer is made in: written and released on the UI
// thread only (see make_pending).
struct PendingReply {
  GObjectPtr<JSCContext> context;
  GOwned<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
  PendingReply(JSCContext* c, WebKitScriptMessageReply* r) : context(share(c)), reply(webkit_script_message_reply_ref(r)) {}

  void answer(bool ok, std::string_view text) {
    std::string message = answer_message(ok, text);
    GBytesPtr bytes(g_bytes_new(message.data(), message.size()));
    auto value = adopt(jsc_value_new_string_from_bytes(context.get(), bytes.get()));
    webkit_script_message_reply_return_value(reply.get(), value.get());
  }
};

std::shared_ptr<PendingReply> make_pending(JSCValue* message, WebKitScriptMessageReply* reply) {
  return std::shared_ptr<PendingReply>(new PendingReply(jsc_value_get_context(message), reply), [](PendingReply* p) {
    if (on_ui_thread()) {
      delete p;
    } else {
      // Once the loop has ended the process is on its way out; the reply is left to it.
      (void)post_to_ui_thread([p] { delete p; });
    }
  });
}

std::string message_text(JSCValue* value) {
  if (!jsc_value_is_string(value)) return {};
  GBytesPtr bytes(jsc_value_to_string_as_bytes(value));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return std::string(data ? data : "", size);
}

gboolean on_call_message(const std::weak_ptr<AppShared>& weak_app, const std::string& label, JSCValue* value,
                         WebKitScriptMessageReply* reply) {
  auto pending = make_pending(value, reply);
  auto app = weak_app.lock();
  const std::string text = message_text(value);
  auto message = parse_call_message(text);
  if (!app || !message) {
    pending->answer(false, "call refused");
    return TRUE;
  }
  auto parts = split_invoke_key(message->key);
  // Most calls carry no arguments: the bridge then sends "{}", which needs no parser.
  std::optional<Json> args = message->body.size() > kMaxCallArguments        ? std::nullopt
                             : message->body.empty() || message->body == "{}" ? std::optional<Json>(Json::object())
                                                                              : parse_json(message->body);
  if (!args) {
    pending->answer(false, "invalid args for command `" + parts.command +
                               "`: the arguments are not valid JSON, too large or nested too deeply");
    return TRUE;
  }

  Responder responder([pending](bool ok, std::string answer) {
    auto finish = [pending, ok, answer = std::move(answer)] { pending->answer(ok, answer); };
    if (on_ui_thread()) {
      finish();
    } else {
      post_to_ui_thread(std::move(finish));
    }
  });
  CallOrigin origin = message->origin == kPageOrigin ? CallOrigin::local(message->origin)
                                                      : CallOrigin::remote(message->origin);
  origin.document = std::move(message->document);
  app->handle_call(IncomingCall{std::move(message->key), std::move(parts), std::move(*args), label, std::move(origin),
                                std::move(responder)});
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
  if (on_ui_thread()) {
    run();
  } else {
    post_to_ui_thread(std::move(run));
  }
}

void attach_call_channel(const std::shared_ptr<AppShared>& app, WebKitUserContentManager* content,
                         const std::string& label, const std::string& page_scripts) {
  using UserScript = GOwned<WebKitUserScript, webkit_user_script_unref>;
  UserScript bridge(webkit_user_script_new(page_scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, bridge.get());
  // Every frame gets the relay, so a call from a frame is judged by that frame's own origin.
  UserScript relay(webkit_user_script_new_for_world(relay_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr,
                                                    nullptr));
  webkit_user_content_manager_add_script(content, relay.get());

  webkit_user_content_manager_register_script_message_handler_with_reply(content, kCallHandler, kBridgeWorld);
  // The content manager belongs to the window's web view; the handler goes with it.
  connect_for_life<gboolean(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*)>(
      content, (std::string("script-message-with-reply-received::") + kCallHandler).c_str(),
      [weak_app = std::weak_ptr<AppShared>(app), label](WebKitUserContentManager*, JSCValue* value,
                                                        WebKitScriptMessageReply* reply) -> gboolean {
        return on_call_message(weak_app, label, value, reply);
      });
}

}  // namespace kiv::host
