// Showing the callout, from the command to the window on screen and painted, against a bare
// GTK 3 + WebKitGTK window doing the same, measured alternately in one process:
//
//   second show: `callout_show` while the callout window is built and hidden, until the window is
//                mapped and its web view has drawn; baseline: showing a prepared, hidden bare
//                window with a web view on the same page, until it is mapped and drawn.
//   first show:  `callout_show` with no callout window, so it is built and loads its page, until
//                the page has loaded and the mapped window has drawn; baseline: building a bare
//                window whose web view loads the same page from a custom scheme, shown at once,
//                until the same.
//   burst:       a web-client page sends `burst` shows at once, then calls `plugin:app|version`
//                one call after another until every show is answered; the longest of those calls
//                (the first waits behind the whole burst) against the same calls from a quiet page.
//
//   bench_callout_show [rounds=25] [burst=3000] [burst_rounds=5]
#include "callout/callout.hpp"
#include "common.hpp"
#include "config/context.hpp"
#include "config/settings.hpp"
#include "host/app.hpp"
#include "host/gobject.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

using namespace kiv;
using namespace kiv::bench;

namespace {

constexpr double kSecondShowGoal = 1.2;
constexpr double kFirstShowGoal = 1.15;
constexpr double kBurstWaitGoalMs = 250;

// The web client's page for the burst rounds; the benchmark drives it through scripts.
constexpr const char* kWebClientPage = "<!doctype html><title>web client</title><p>stand-in web client</p>";

// One burst round in the page: `count` shows sent at once, and `plugin:app|version` timed call
// by call until they are all answered. Resolves with the calls' times and the burst's length.
std::string burst_script(int round, int count) {
  return "const kiv = window.__KIV__;"
         "const start = performance.now();"
         "let done = false, failed = 0;"
         "const shows = [];"
         "for (let i = 0; i < " +
         std::to_string(count) +
         "; i++)"
         "  shows.push(kiv.invoke('plugin:kiv-callout|callout_show', {callout: {id: 'burst-" +
         std::to_string(round) +
         "-' + i, agent: 'Ada', text: 'Question ' + i + '?', options: [{label: 'Yes', customId: 'y'}]}})"
         "    .catch(() => { failed++; }));"
         "const all = Promise.all(shows).then(() => { done = true; });"
         "const waits = [];"
         "do {"
         "  const called = performance.now();"
         "  await kiv.invoke('plugin:app|version');"
         "  waits.push(performance.now() - called);"
         "} while (!done);"
         "await all;"
         "return {waits, burst: performance.now() - start, failed};";
}

// The same calls from a page with nothing else under way.
std::string quiet_script(int calls) {
  return "const waits = [];"
         "for (let i = 0; i < " +
         std::to_string(calls) +
         "; i++) {"
         "  const called = performance.now();"
         "  await window.__KIV__.invoke('plugin:app|version');"
         "  waits.push(performance.now() - called);"
         "}"
         "return {waits};";
}

// Notes when a window is mapped, when a web view draws after that, and when a page has finished
// loading. It listens to every widget through emission hooks, so a window can be watched from
// before it exists; only the window being measured is ever shown.
struct PaintWatch {
  bool mapped = false;
  bool drawn = false;
  bool loaded = false;

  void reset(bool already_loaded) {
    mapped = drawn = false;
    loaded = already_loaded;
  }
  bool done() const { return mapped && drawn && loaded; }

  static PaintWatch*& current() {
    static PaintWatch* watch = nullptr;
    return watch;
  }

  static void install() {
    auto hook = [](const char* signal, GType type, GSignalEmissionHook function) {
      g_type_class_unref(g_type_class_ref(type));  // a signal is known once its class is
      g_signal_add_emission_hook(g_signal_lookup(signal, type), 0, function, nullptr, nullptr);
    };
    // GTK emits a child's draw signal only when a handler is connected, so one is connected to a
    // window's web view once the window maps, before its first draw.
    hook("map-event", GTK_TYPE_WIDGET, [](GSignalInvocationHint*, guint, const GValue* values, gpointer) -> gboolean {
      auto* widget = static_cast<GObject*>(g_value_get_object(&values[0]));
      if (!GTK_IS_WINDOW(widget)) return TRUE;
      GtkWidget* view = gtk_bin_get_child(GTK_BIN(widget));
      if (view && WEBKIT_IS_WEB_VIEW(view) && !g_object_get_data(G_OBJECT(view), "bench-draw")) {
        g_object_set_data(G_OBJECT(view), "bench-draw", GINT_TO_POINTER(1));
        g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                                 if (current() && current()->mapped) current()->drawn = true;
                                 return FALSE;
                               }),
                               nullptr);
      }
      if (current()) current()->mapped = true;
      return TRUE;
    });
    hook("load-changed", WEBKIT_TYPE_WEB_VIEW,
         [](GSignalInvocationHint*, guint, const GValue* values, gpointer) -> gboolean {
           if (current() && g_value_get_enum(&values[1]) == WEBKIT_LOAD_FINISHED) current()->loaded = true;
           return TRUE;
         });
  }
};

// Turns the loop, blocking between events, until `done`; false after a minute.
bool wait_for(const std::function<bool()>& done) {
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

void give_up(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The bare side: its own web context serving the same page bytes under a custom scheme.
struct Bare {
  WebKitWebContext* context = nullptr;
  std::string page;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  PaintWatch watch;

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    const std::string& page = *static_cast<std::string*>(data);
    auto stream =
        host::adopt(g_memory_input_stream_new_from_data(page.data(), static_cast<gssize>(page.size()), nullptr));
    webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(page.size()), "text/html");
  }

  explicit Bare(std::string html) : page(std::move(html)) {
    context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "benchpage", serve, &page, nullptr);
  }

  // A window like the callout's, transparent, on the page; shown at once or left hidden.
  void build(bool show) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 760, 290);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
      gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    watch.reset(false);
    PaintWatch::current() = &watch;
    webkit_web_view_load_uri(view, "benchpage://localhost/callout.html");
    if (show) {
      gtk_widget_show_all(window);
    } else {
      gtk_widget_show(GTK_WIDGET(view));
      gtk_widget_realize(window);
    }
  }
  void destroy() {
    if (window) gtk_widget_destroy(window);
    window = nullptr;
    view = nullptr;
  }
};

}  // namespace

int main(int argc, char** argv) {
  paint_as_the_program_would();
  const int rounds = arg_or(argc, argv, 1, 25);
  const int burst = arg_or(argc, argv, 2, 3000);
  const int burst_rounds = arg_or(argc, argv, 3, 5);

  test::TempDir dir;
  test::use_private_home(dir.path() / "user");
  test::write_file(dir.path() / "web/app.html", kWebClientPage);
  test::StandinWebClient web(dir.path() / "web");
  config::Settings settings = config::shipped_settings();
  settings.web_client_base = web.origin();
  auto built_context = config::inner(settings, settings.web_client_base);
  if (!built_context) give_up("cannot build the context: " + built_context.error().message);
  auto context = *built_context;
  host::HostContext host_context = config::host_context(context);
  host_context.identifier = "dev.kiv.bench-callout";
  auto page = context->pages->get("/callout.html");
  if (!page) give_up("no callout page");

  host::AppBuilder builder;
  builder.plugin(callout::plugin());
  auto built_app = builder.build(host_context);
  if (!built_app) give_up("cannot build the application: " + built_app.error().message);
  auto app = std::move(*built_app);
  app->handle().state().manage<callout::CalloutState>();
  host::AppHost handle = app->handle();
  PaintWatch::install();

  int shows = 0;
  // Calls a callout command as the main window's page would; waits for its answer.
  auto call = [&](const std::string& command, host::Json args) {
    bool answered = false;
    std::string failure;
    app->invoke("plugin:kiv-callout|" + command, std::move(args), "main", host::CallOrigin::local(host::kPageOrigin),
                [&](bool ok, std::string body) {
                  if (!ok) failure = body;
                  answered = true;
                });
    if (!wait_for([&] { return answered; })) give_up(command + " never answered");
    if (!failure.empty()) give_up(command + " failed: " + failure);
  };
  auto new_callout = [&] {
    return host::Json{{"callout",
                       {{"id", "bench-" + std::to_string(++shows)},
                        {"agent", "Ada"},
                        {"text", "Ship the release to production now?"},
                        {"options", {{{"label", "Ship it"}, {"customId", "ship"}}}}}}};
  };

  PaintWatch ours;
  std::shared_ptr<host::WebWindow> callout_window;
  // Starts a show and waits until the callout window is on screen and drawn.
  auto show_ours = [&](bool built) -> double {
    ours.reset(built);
    PaintWatch::current() = &ours;
    const auto start = Clock::now();
    bool answered = false;
    app->invoke("plugin:kiv-callout|callout_show", new_callout(), "main", host::CallOrigin::local(host::kPageOrigin),
                [&](bool, std::string) { answered = true; });
    if (!wait_for([&] { return ours.done(); })) {
      give_up("the callout never came up: mapped " + std::to_string(ours.mapped) + ", drawn " +
              std::to_string(ours.drawn) + ", loaded " + std::to_string(ours.loaded));
    }
    const double ms = ms_between(start, Clock::now());
    wait_for([&] { return answered; });
    callout_window = handle.find_window(callout::kWindowLabel);
    if (!callout_window) give_up("no callout window");
    return ms;
  };

  Bare bare(*page);

  // Warm-up: both sides built, shown and hidden once.
  show_ours(false);
  call("callout_hide", host::Json::object());
  wait_for([&] { return !gtk_widget_get_mapped(callout_window->gtk_window()); });
  bare.build(true);
  wait_for([&] { return bare.watch.done(); });
  gtk_widget_hide(bare.window);

  // Second shows: both windows built and hidden.
  std::vector<double> second_ours, second_bare;
  for (int round = 0; round < rounds; ++round) {
    alternate(
        round,
        [&] {
          second_ours.push_back(show_ours(true));
          call("callout_hide", host::Json::object());
          wait_for([&] { return !gtk_widget_get_mapped(callout_window->gtk_window()); });
        },
        [&] {
          bare.watch.reset(true);
          PaintWatch::current() = &bare.watch;
          const auto start = Clock::now();
          gtk_widget_show_all(bare.window);
          wait_for([&] { return bare.watch.done(); });
          second_bare.push_back(ms_between(start, Clock::now()));
          gtk_widget_hide(bare.window);
          wait_for([&] { return !gtk_widget_get_mapped(bare.window); });
        });
  }

  // First shows: each round builds both windows anew.
  std::vector<double> first_ours, first_bare;
  bare.destroy();
  for (int round = 0; round < rounds; ++round) {
    callout_window->destroy();
    wait_for([&] { return !handle.find_window(callout::kWindowLabel); });
    callout_window.reset();
    test::pump_for(std::chrono::milliseconds(100));  // let the old web processes go
    alternate(
        round, [&] { first_ours.push_back(show_ours(false)); },
        [&] {
          const auto start = Clock::now();
          bare.build(true);
          wait_for([&] { return bare.watch.done(); });
          first_bare.push_back(ms_between(start, Clock::now()));
          bare.destroy();
        });
  }

  // Bursts: the callout window is built and on screen; the page is in `main`.
  auto main_window = test::open_window(*app, "main", web.origin() + "/app", {900, 640});
  auto& state = handle.state<callout::CalloutState>();
  auto in_page = [&](const std::string& script) {
    auto result = test::run_js(main_window->web_view(), script, std::chrono::minutes(5));
    if (!result || !result->contains("value")) give_up("the page's round failed: " + result.value_or(nullptr).dump());
    return (*result)["value"];
  };
  std::vector<double> burst_worst, burst_length, quiet_worst, updates_per_burst;
  std::vector<double> calls_per_burst;
  for (int round = 0; round < burst_rounds; ++round) {
    alternate(
        round,
        [&] {
          const auto updates_before = state.window_updates.load();
          host::Json outcome = in_page(burst_script(round, burst));
          if (outcome["failed"] != 0) give_up("shows failed in a burst: " + outcome["failed"].dump());
          auto waits = outcome["waits"].get<std::vector<double>>();
          burst_worst.push_back(max_of(waits));
          calls_per_burst.push_back(static_cast<double>(waits.size()));
          burst_length.push_back(outcome["burst"].get<double>());
          updates_per_burst.push_back(static_cast<double>(state.window_updates.load() - updates_before));
          call("callout_hide", host::Json::object());
        },
        [&] {
          host::Json outcome = in_page(quiet_script(50));
          quiet_worst.push_back(max_of(outcome["waits"].get<std::vector<double>>()));
        });
  }
  main_window->destroy();

  print_header("callout_show until the callout window is mapped and drawn, against a bare window");
  std::printf("   %d rounds each, alternating; milliseconds, median (min .. max)\n", rounds);
  auto line = [](const char* name, const std::vector<double>& values) {
    std::printf("   %-52s %7s  (%s .. %s)\n", name, fixed(median(values), 2).c_str(), fixed(min_of(values), 2).c_str(),
                fixed(max_of(values), 2).c_str());
  };
  line("second callout_show (window built, hidden)", second_ours);
  line("bare: show a prepared hidden window with a web view", second_bare);
  const double second_ratio = median(second_ours) / median(second_bare);
  std::printf("   ratio %s x   goal <= %s x: %s\n", fixed(second_ratio, 2).c_str(), fixed(kSecondShowGoal, 2).c_str(),
              verdict(second_ratio <= kSecondShowGoal).c_str());
  line("first callout_show (build, load the page, show)", first_ours);
  line("bare: build a window, load the same page, show", first_bare);
  const double first_ratio = median(first_ours) / median(first_bare);
  std::printf("   ratio %s x   goal <= %s x: %s\n", fixed(first_ratio, 2).c_str(), fixed(kFirstShowGoal, 2).c_str(),
              verdict(first_ratio <= kFirstShowGoal).c_str());

  print_header("plugin:app|version from a web-client page while it sends a burst of callout_show");
  std::printf("   %d shows at once, %d rounds, alternating with quiet rounds of 50 calls; ms, median (min .. max)\n",
              burst, burst_rounds);
  line("longest version call during the burst", burst_worst);
  line("longest version call from a quiet page", quiet_worst);
  line("the burst, until every show was answered", burst_length);
  std::printf("   version calls per burst: median %s; the window's work ran %s times per burst (median)\n",
              fixed(median(calls_per_burst), 0).c_str(), fixed(median(updates_per_burst), 0).c_str());
  std::printf("   longest wait %s ms (median over the rounds)   goal <= %s ms: %s\n",
              fixed(median(burst_worst), 1).c_str(), fixed(kBurstWaitGoalMs, 0).c_str(),
              verdict(median(burst_worst) <= kBurstWaitGoalMs).c_str());

  if (callout_window) callout_window->destroy();
  test::pump_for(std::chrono::milliseconds(200));
  return 0;
}
