// Host-internal: the way of every command call through the host, from a page's invoke() to the
// command's handler and back to the page's promise. Read from the top:
//
//   the page         invoke() writes the call as text (calls/page_scripts.cpp);
//   the web process  our module stamps it with the sending document's origin and id and sends it
//                    to the web view as a message (calls/page_bridge.cpp; the texts and messages
//                    in calls/wire.hpp);
//   the web view     the page channel takes the message and hands its text to the router, with a
//                    Responder that replies to that message (calls/page_channel.cpp);
//   the router       (calls/router.cpp) parses the text and its invoke key once, admits the call
//                    by window and origin, finds the plugin and dispatches to the command's
//                    handler; the handler's answer goes back through the Responder, the same way
//                    up, to the page's promise.
//
// Tests call in at the router, past the parse, through App::invoke with a Responder of their own.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include "host/app.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kiv::host {

// A call as it comes in, before it is admitted: the router turns it into the one CommandCall the
// command sees.
struct IncomingCall {
  AdmissionRequest request;  // the parsed key, the calling window and origin: what admission reads
  Json args;
  Responder responder;
};

class CallRouter {
 public:
  CallRouter() = default;
  // The plugins in the order they were registered, and the handler of bare app-level names.
  CallRouter(std::vector<CommandPlugin> plugins, AppCommandHandler app_command);

  // UI thread. A page's call text (see wire.hpp), sent from the window `window_label`: parsed,
  // then routed. A text that is not a call, or whose arguments do not read, is refused. `text`
  // is read during the call only.
  void route_page_call(AppHost app, std::string_view text, std::string window_label, Responder responder) const;
  // UI thread. Admits the call, finds its plugin and dispatches it; whatever happens, the call
  // is answered through its responder.
  void route(AppHost app, IncomingCall incoming) const;
  // The same from any thread: the call hops to the UI thread first.
  void post(AppHost app, IncomingCall incoming) const;

  const std::vector<CommandPlugin>& plugins() const { return plugins_; }

 private:
  const CommandPlugin* find_plugin(std::string_view name) const;

  std::vector<CommandPlugin> plugins_;
  AppCommandHandler app_command_;
};

}  // namespace kiv::host
