// Our module in the web process: it carries pages' calls to the host and the host's events to
// pages, with no DOM event or script message in between.
//
// In every frame, each new document gets, in an isolated script world of this module's own (no
// page script and no script of the UI process can reach it), the relay script the host hands us
// at start-up. That world stamps a call with the document's origin and id, read where the page
// cannot change them, and sends it to the host through __kivPost. A top-level document also gets,
// in the page's own world, a sender the page bridge takes before any page script runs: it stamps
// each call through the same document's relay and sends it the same way, which spares the calls
// of window.__KIV__ two DOM events per round trip. Events come down as a message to the page and
// are handed to the top document's relay, which passes them on only while it is still the
// document that listened.
#include "calls/wire.hpp"
#include "host/gobject.hpp"

#include <webkit2/webkit-web-extension.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::host {
namespace {

constexpr const char* kPageSender = "__kivSend";
constexpr const char* kRelayPost = "__kivPost";
constexpr const char* kRelayStamp = "__kivStamp";
constexpr const char* kRelayDeliver = "__kivDeliver";
constexpr const char* kTopDeliver = "kiv-top-deliver";

GBytesPtr bytes_of(std::string_view text) { return GBytesPtr(g_bytes_new(text.data(), text.size())); }

// A script string as UTF-8 bytes: no page text is cut at a NUL or refused as invalid on the way.
std::string text_of(JSCValue* value) {
  if (!value || !jsc_value_is_string(value)) return {};
  GBytesPtr bytes(jsc_value_to_string_as_bytes(value));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return std::string(data ? data : "", size);
}

// Calls `function` with string arguments; an exception it throws stays in its own world.
GObjectPtr<JSCValue> call_with_texts(JSCValue* function, std::initializer_list<std::string_view> texts) {
  JSCContext* context = jsc_value_get_context(function);
  GPtrArrayPtr arguments(g_ptr_array_new_with_free_func(g_object_unref));
  for (std::string_view text : texts) {
    GBytesPtr bytes = bytes_of(text);
    g_ptr_array_add(arguments.get(), jsc_value_new_string_from_bytes(context, bytes.get()));
  }
  auto result =
      adopt(jsc_value_function_callv(function, arguments->len, reinterpret_cast<JSCValue**>(arguments->pdata)));
  jsc_context_clear_exception(context);
  return result;
}

class PageBridge {
 public:
  PageBridge(WebKitWebExtension* extension, std::string relay)
      : extension_(extension), world_(webkit_script_world_new()), relay_(std::move(relay)) {}

  void document_started(WebKitWebPage* page, WebKitFrame* frame);
  gboolean page_message(WebKitWebPage* page, WebKitUserMessage* message);

 private:
  // A call on its way to the host, and the script function its answer goes to: the relay's
  // function for that call, or the page bridge's one function for all its calls, given the id.
  struct Call {
    GObjectPtr<JSCValue> answer;
    std::optional<double> id;
  };

  // What a top-level document's sender stamps its calls with: that document's relay, asked once
  // (a document's origin and id never change).
  struct Sender {
    PageBridge* bridge;
    guint64 page;
    GObjectPtr<JSCValue> relay_stamp;
    std::string stamp;
  };

  void post(guint64 page_id, std::string_view message, JSCValue* answer, std::optional<double> id = std::nullopt);

  WebKitWebExtension* extension_;  // owns this bridge
  GObjectPtr<WebKitScriptWorld> world_;
  std::string relay_;
};

// Calls `answer` with the answer text, after the call's id when there is one.
void answer_call(JSCValue* answer, std::optional<double> id, std::string_view text) {
  if (!id) {
    call_with_texts(answer, {text});
    return;
  }
  JSCContext* context = jsc_value_get_context(answer);
  GBytesPtr bytes = bytes_of(text);
  auto number = adopt(jsc_value_new_number(context, *id));
  auto reply = adopt(jsc_value_new_string_from_bytes(context, bytes.get()));
  JSCValue* arguments[] = {number.get(), reply.get()};
  auto result = adopt(jsc_value_function_callv(answer, 2, arguments));
  jsc_context_clear_exception(context);
}

void PageBridge::post(guint64 page_id, std::string_view message, JSCValue* answer, std::optional<double> id) {
  if (!answer || !jsc_value_is_function(answer)) return;
  WebKitWebPage* page = webkit_web_extension_get_page(extension_, page_id);
  if (!page) {
    answer_call(answer, id, wire::answer_message(false, "call refused"));
    return;
  }
  WebKitUserMessage* request = webkit_user_message_new(wire::kCall, wire::bytestring(message));  // floating
  webkit_web_page_send_message_to_view(
      page, request, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GErrorPtr error;
        auto reply = adopt(webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, error.out()));
        std::string answer;
        if (reply) {
          answer = std::string(wire::bytestring_text(webkit_user_message_get_parameters(reply.get())));
        } else {
          answer = wire::answer_message(false, error ? error->message : "call refused");
        }
        answer_call(call->answer.get(), call->id, answer);
      },
      new Call{share(answer), id});
}

void PageBridge::document_started(WebKitWebPage* page, WebKitFrame* frame) {
  const guint64 page_id = webkit_web_page_get_id(page);
  auto relay_world = adopt(webkit_frame_get_js_context_for_script_world(frame, world_.get()));
  if (!relay_world) return;

  // The relay's way to the host, in its world only.
  struct PostData {
    PageBridge* bridge;
    guint64 page;
  };
  auto post = adopt(jsc_value_new_function(
      relay_world.get(), kRelayPost, G_CALLBACK(+[](JSCValue* message, JSCValue* answer, gpointer data) {
        auto* post = static_cast<PostData*>(data);
        post->bridge->post(post->page, text_of(message), answer);
      }),
      new PostData{this, page_id}, [](gpointer data) { delete static_cast<PostData*>(data); }, G_TYPE_NONE, 2,
      JSC_TYPE_VALUE, JSC_TYPE_VALUE));
  jsc_context_set_value(relay_world.get(), kRelayPost, post.get());
  adopt(jsc_context_evaluate(relay_world.get(), relay_.data(), static_cast<gssize>(relay_.size())));
  if (auto* exception = jsc_context_get_exception(relay_world.get())) {
    GCharPtr report(jsc_exception_report(exception));
    g_warning("the page relay did not start: %s", report.get());
    jsc_context_clear_exception(relay_world.get());
    return;
  }
  if (!webkit_frame_is_main_frame(frame)) return;

  // Events go to the newest top-level document; its relay checks they are still its own.
  g_object_set_data_full(G_OBJECT(page), kTopDeliver, jsc_context_get_value(relay_world.get(), kRelayDeliver),
                         g_object_unref);

  auto stamp = adopt(jsc_context_get_value(relay_world.get(), kRelayStamp));
  if (!stamp || !jsc_value_is_function(stamp.get())) return;
  auto page_world = adopt(webkit_frame_get_js_context(frame));
  // sender(id, text, answer): the page bridge's calls, whose texts its own JSON writer made (no
  // NUL, no lone surrogate), so they cross as C strings; answer(id, reply) is one function.
  auto sender = adopt(jsc_value_new_function(
      page_world.get(), kPageSender, G_CALLBACK(+[](double id, const char* text, JSCValue* answer, gpointer data) {
        auto* sender = static_cast<Sender*>(data);
        // From the relay of the document this sender was made for, so a document's calls carry
        // its own origin even after its frame has moved on.
        if (sender->relay_stamp) {
          auto stamp = call_with_texts(sender->relay_stamp.get(), {});
          sender->stamp = text_of(stamp.get());
          if (!sender->stamp.empty()) sender->relay_stamp.reset();
        }
        if (!answer || !jsc_value_is_function(answer)) return;
        if (sender->stamp.empty() || !text) {
          answer_call(answer, id, wire::answer_message(false, "call refused"));
          return;
        }
        sender->bridge->post(sender->page, sender->stamp + text, answer, id);
      }),
      new Sender{this, page_id, std::move(stamp), {}}, [](gpointer data) { delete static_cast<Sender*>(data); },
      G_TYPE_NONE, 3, G_TYPE_DOUBLE, G_TYPE_STRING, JSC_TYPE_VALUE));
  // The page bridge takes it (and removes it) before any page script runs.
  auto global = adopt(jsc_context_get_global_object(page_world.get()));
  jsc_value_object_define_property_data(global.get(), kPageSender, JSC_VALUE_PROPERTY_CONFIGURABLE, sender.get());
}

gboolean PageBridge::page_message(WebKitWebPage* page, WebKitUserMessage* message) {
  if (g_strcmp0(webkit_user_message_get_name(message), wire::kEvents) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  auto* deliver = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(page), kTopDeliver));
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssay)")) && deliver &&
      jsc_value_is_function(deliver)) {
    const gchar* document = nullptr;
    const gchar* origin = nullptr;
    GVariant* batch_reference = nullptr;
    g_variant_get(parameters, "(&s&s@ay)", &document, &origin, &batch_reference);
    const GVariantPtr batch(batch_reference);
    call_with_texts(deliver, {document, origin, wire::bytestring_text(batch.get())});
  }
  // The host only waits for the page to have taken them.
  webkit_user_message_send_reply(message, webkit_user_message_new(wire::kDelivered, nullptr));
  return TRUE;
}

}  // namespace
}  // namespace kiv::host

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               GVariant* startup) {
  using kiv::host::PageBridge;
  const gchar* relay = nullptr;
  if (!startup || !g_variant_is_of_type(startup, G_VARIANT_TYPE(kiv::host::wire::kStartupType))) {
    g_warning("the page bridge was started without its relay: pages cannot reach the program");
    return;
  }
  g_variant_get(startup, "(&s)", &relay);
  // Lives as long as the extension, which lives as long as the web process.
  auto* bridge = new PageBridge(extension, relay);
  g_object_set_data_full(G_OBJECT(extension), "kiv-page-bridge", bridge,
                         [](gpointer data) { delete static_cast<PageBridge*>(data); });
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(+[](WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer data) {
                     static_cast<PageBridge*>(data)->document_started(page, frame);
                   }),
                   bridge);
  g_signal_connect(extension, "page-created", G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer data) {
                     g_signal_connect(page, "user-message-received",
                                      G_CALLBACK(+[](WebKitWebPage* page, WebKitUserMessage* message, gpointer data) {
                                        return static_cast<PageBridge*>(data)->page_message(page, message);
                                      }),
                                      data);
                   }),
                   bridge);
}
