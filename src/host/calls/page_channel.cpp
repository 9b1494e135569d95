#include "calls/page_channel.hpp"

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

gboolean on_page_call(const std::weak_ptr<Application>& weak_app, const CallRouter& router, const std::string& label,
                      WebKitUserMessage* message) {
  if (g_strcmp0(webkit_user_message_get_name(message), wire::kCall) != 0) return FALSE;
  auto pending = make_pending(message);
  Responder responder([pending](bool ok, std::string answer) {
    run_or_post_to_ui_thread([pending, ok, answer = std::move(answer)] { pending->answer(ok, answer); });
  });
  auto app = weak_app.lock();
  if (!app) {
    responder.reject("call refused");
    return TRUE;
  }
  // The message's own bytes, read in place: they live as long as `message`, past the arguments' parse.
  router.route_page_call(AppHost(std::move(app)), wire::bytestring_text(webkit_user_message_get_parameters(message)),
                         label, std::move(responder));
  return TRUE;
}

}  // namespace

void connect_page_calls(WebKitWebView* view, std::string label, std::weak_ptr<Application> app,
                        const CallRouter& router) {
  // The handler goes with the view.
  connect_for_life<gboolean(WebKitWebView*, WebKitUserMessage*)>(
      view, "user-message-received",
      [app = std::move(app), router = &router, label = std::move(label)](WebKitWebView*, WebKitUserMessage* message) {
        return on_page_call(app, *router, label, message);
      });
}

void send_events(WebKitWebView* view, const std::string& document, const std::string& origin, const std::string& batch,
                 std::function<void()> done) {
  using Done = std::function<void()>;
  GVariant* parameters = g_variant_new("(ss@ay)", document.c_str(), origin.c_str(), wire::bytestring(batch));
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
