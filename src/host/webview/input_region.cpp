/*
 * Limits a window's pointer input to the box of one page element. A script injected into the page
 * watches the element and posts its box through a message handler; on_region turns each box into
 * window coordinates and sets it as the input shape. Script and handler live in the same isolated
 * world, and what follows runs on messages alone.
 */
#include "webview/input_region.hpp"

#include "host/gobject.hpp"
#include "host/json.hpp"
#include "webview/call_channel.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>

namespace kiv::host {
namespace {

// Used as a property name in the script and as the detail of the signal, so it has to stay a plain
// JavaScript identifier.
constexpr const char* kRegionHandler = "kivinputregion";

// Reports the element's layout box in CSS pixels, without transforms (an entrance animation
// does not move where input goes), whenever it changes.
std::string region_script(const std::string& selector) {
  // The selector goes in as a JSON string literal, so quotes in it cannot end the script's string.
  // Offsets are summed up the offsetParent chain: 30 inside a container at 100 gives 130. An
  // element that is missing or not rendered reports four zeros. `last` starts as an empty string,
  // so the first report is sent even when it is all zeros; later ones are sent only when the box
  // differs.
  return R"JS((() => {
  const selector = )JS" +
         json_string_literal(selector) + R"JS(;
  const channel = window.webkit.messageHandlers.)JS" +
         std::string(kRegionHandler) + R"JS(;
  let last = '';
  const report = () => {
    const element = document.querySelector(selector);
    let box = [0, 0, 0, 0];
    if (element && element.getClientRects().length > 0) {
      let x = 0, y = 0;
      for (let e = element; e; e = e.offsetParent) { x += e.offsetLeft; y += e.offsetTop; }
      box = [x, y, element.offsetWidth, element.offsetHeight];
    }
    const key = box.join(',');
    if (key !== last) {
      last = key;
      channel.postMessage(box);
    }
  };
  const start = () => {
    new MutationObserver(report).observe(document.documentElement,
                                         {attributes: true, childList: true, characterData: true, subtree: true});
    const element = document.querySelector(selector);
    if (element) new ResizeObserver(report).observe(element);
    addEventListener('resize', report);
    report();
  };
  if (document.readyState === 'loading') addEventListener('DOMContentLoaded', start); else start();
})();)JS";
}

// A missing entry, one that is not a number, NaN or infinity all count as 0; converting the latter
// two to int in on_region would be undefined.
double number_at(JSCValue* array, guint index) {
  auto item = adopt(jsc_value_object_get_property_at_index(array, index));
  double value = jsc_value_is_number(item.get()) ? jsc_value_to_double(item.get()) : 0;
  return std::isfinite(value) ? value : 0;
}

void on_region(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  // Until the toplevel is realized it has no GdkWindow to shape, and the message is ignored.
  if (!window || !jsc_value_is_array(value)) return;
  // CSS pixels to the window's logical pixels: the page zoom, and where the view sits.
  const double zoom = webkit_web_view_get_zoom_level(view);
  int dx = 0, dy = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(view), gtk_widget_get_toplevel(GTK_WIDGET(view)), 0, 0, &dx, &dy);
  // At zoom 1.5 the box 10, 20, 101, 50 gives left 15, top 30, right 166.5 and bottom 105.
  const double left = number_at(value, 0) * zoom, top = number_at(value, 1) * zoom;
  const double right = left + number_at(value, 2) * zoom, bottom = top + number_at(value, 3) * zoom;
  cairo_region_t* region = cairo_region_create();
  // An empty box adds nothing, and the empty region then lets no pointer input in at all. That
  // differs from a null region, which would remove the shape and open the whole window.
  if (right > left && bottom > top) {
    // Rounds outwards so that partly covered pixels still take input: the edges 15 and 166.5 give
    // a width of 167 - 15 = 152. The view's offset is added to the position only.
    cairo_rectangle_int_t box{dx + static_cast<int>(std::floor(left)), dy + static_cast<int>(std::floor(top)),
                              static_cast<int>(std::ceil(right) - std::floor(left)),
                              static_cast<int>(std::ceil(bottom) - std::floor(top))};
    cairo_region_union_rectangle(region, &box);
  }
  gdk_window_input_shape_combine_region(window, region, 0, 0);
  // The region stays ours after the call above, so it is freed here.
  cairo_region_destroy(region);
}

}  // namespace

void follow_input_region(WebKitUserContentManager* content, WebKitWebView* view, const std::string& selector) {
  const std::string source = region_script(selector);
  GOwned<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
  // Must name the world the script was added for: in another one, the script would not find the
  // handler under window.webkit.messageHandlers.
  webkit_user_content_manager_register_script_message_handler_in_world(content, kRegionHandler, kBridgeWorld);
  // Ends with the view.
  g_signal_connect_object(content, (std::string("script-message-received::") + kRegionHandler).c_str(),
                          G_CALLBACK(on_region), view, GConnectFlags{});
}

}  // namespace kiv::host
