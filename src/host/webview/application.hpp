// The running application: its windows, managed states, run time, call router and event
// listeners. App owns it, AppHost is a handle to it, and windows refer to it weakly.
// Host-internal: the rest of the program uses AppHost.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include "calls/router.hpp"
#include "host/app.hpp"
#include "host/gobject.hpp"
#include "host/runtime.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

typedef struct _WebKitWebContext WebKitWebContext;

namespace kiv::host {

struct Application : std::enable_shared_from_this<Application> {
  HostContext context;
  AppDirs dirs;
  // Declared before the states so it outlives them: a state may own I/O objects of the run
  // time (a driver session's pipe), which must go while their io_context still exists.
  std::unique_ptr<Runtime> runtime;
  StateRegistry states;

  // Every call's way from its parse to the command's handler, and the plugins it finds.
  CallRouter router;
  SetupStep setup;
  WindowEventHandler window_event;
  bool headless = false;

  // Windows by label, owned here: a window refers to the app without owning it, and leaves the
  // map when its widget is destroyed. The map is read from any thread; GTK objects are touched
  // on the UI thread.
  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows;

  // Event listeners by window label. An event reaches a listener only in the document that
  // listened: the page's id for it, the document and its origin as the call was stamped.
  struct Listener {
    std::string document;
    std::string origin;
    std::uint64_t id = 0;
    std::string event;
  };
  mutable std::mutex listeners_mutex;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners;
  std::vector<AppHost::EventTap> taps;

  // UI-thread only.
  WebKitWebContext* web_context = nullptr;
  std::string page_scripts;  // the bridge, then every plugin's page scripts

  std::atomic<int> exit_code{0};
  std::atomic<bool> exiting{false};

  // Headless apps run the default main context on a thread of their own.
  GOwned<GMainLoop, g_main_loop_unref> headless_loop;
  std::thread headless_thread;

  void forget_listeners(std::string_view window_label);
  // Adds a listener of the calling document, replacing one of the same id; removes one.
  void add_listener(const std::string& window_label, Listener listener);
  void remove_listener(std::string_view window_label, std::string_view document, std::uint64_t id);
  // `receipt` is held until every page's delivery script has run.
  void deliver_event(std::string_view only_label, std::string_view event, const std::string& payload_json,
                     const std::shared_ptr<void>& receipt = nullptr);
};

// Runs `done` when the last copy of the returned handle goes; null when `done` is empty.
std::shared_ptr<void> call_on_release(std::function<void()> done);

// The core command plugins the host itself carries out ("app", "event").
std::vector<CommandPlugin> core_plugins();

}  // namespace kiv::host
