// The page API's round trip: sequential `window.__KIV__.invoke('plugin:app|version')` calls from
// the web client's page (served by the stand-in on loopback, admitted by the real command
// authority built for that origin), against sequential script messages with reply to a bare
// WebKit handler from the same page in a plain web view, measured alternately in one process.
// A third path is printed for information: the same page handing a call to a bare isolated
// script world, which posts it to a handler that answers at once and hands the answer back (how
// the page API's calls travelled before they went through our module in the web process).
// Then the same calls with 8 in flight at once (8 loops of sequential calls side by side): calls
// per second, and the CPU time per call of all processes (this one and the engine's helpers),
// the bare relay among them for information.
// Then the admission decision alone, and its share of the round trip.
//
//   bench_invoke_roundtrip [calls_per_round=2000] [rounds=6]
//
// Latency per call is the time between the arrivals of consecutive calls at the host: in a loop
// of sequential calls, that is one whole round trip (answer back to the page, the promise
// settled, the next call sent and received), timed with the host's monotonic clock.
#include "common.hpp"
#include "config/permissions/authority.hpp"
#include "host/app.hpp"
#include "host/gobject.hpp"

#include <atomic>

using namespace kiv;
using namespace kiv::bench;

namespace {

constexpr double kGoal = 1.25;
constexpr int kInFlight = 8;
constexpr double kInFlightRateGoal = 0.9;  // at least, of the bare window's calls/s
constexpr double kInFlightCpuGoal = 1.1;   // at most, of the bare window's CPU per call
constexpr double kAdmissionShareGoal = 0.05;
constexpr const char* kVersion = "0.2.46";

// Arrival times of calls while a round is recorded.
std::vector<Clock::time_point>* g_recording = nullptr;

void record_arrival() {
  if (g_recording) g_recording->push_back(Clock::now());
}

gboolean on_bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  record_arrival();
  auto answer = host::adopt(jsc_value_new_string(jsc_value_get_context(value), kVersion));
  webkit_script_message_reply_return_value(reply, answer.get());
  return TRUE;
}

// Runs `body` as an async function in the page and returns its value as JSON. Unlike the test
// helper, the loop blocks between events, so no polling interval is added to the timings.
std::optional<host::Json> run_page_script(WebKitWebView* view, const std::string& body) {
  struct Outcome {
    GMainLoop* loop = nullptr;
    std::optional<host::Json> value;
  } outcome;
  outcome.loop = g_main_loop_new(nullptr, FALSE);
  std::string wrapped = "const value = await (async () => {" + body + "})(); return JSON.stringify({value});";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        out->value = test::script_json(source, result);
        g_main_loop_quit(out->loop);
      },
      &outcome);
  g_main_loop_run(outcome.loop);
  g_main_loop_unref(outcome.loop);
  return outcome.value;
}

// The relay in its barest form: the page's call goes to an isolated world as an event, from there
// to the bare handler with the document's origin, and the answer back as an event.
constexpr const char* kBareRelayWorld = "bench-relay";
constexpr const char* kBareRelayIsolated = R"JS((() => {
  const channel = window.webkit.messageHandlers.relay;
  addEventListener('bench:call', (event) => {
    const detail = event.detail, cut = detail.indexOf('\n');
    const id = detail.slice(0, cut);
    channel.postMessage(self.origin + detail.slice(cut)).then(
        (reply) => dispatchEvent(new CustomEvent('bench:answer', {detail: id + '\n' + reply})));
  });
})();)JS";
constexpr const char* kBareRelayPage = R"JS((() => {
  const pending = new Map();
  let next = 1;
  addEventListener('bench:answer', (event) => {
    const detail = event.detail, cut = detail.indexOf('\n');
    const id = Number(detail.slice(0, cut));
    const resolve = pending.get(id);
    pending.delete(id);
    resolve(JSON.parse(detail.slice(cut + 1)));
  });
  window.benchRelay = (key, args = {}) => new Promise((resolve) => {
    const id = next++;
    pending.set(id, resolve);
    dispatchEvent(new CustomEvent('bench:call',
        {detail: id + '\n' + encodeURIComponent(key) + '\n' + JSON.stringify(args)}));
  });
})();)JS";

gboolean on_bare_relay_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  record_arrival();
  auto answer = host::adopt(jsc_value_new_string(jsc_value_get_context(value), "\"0.2.46\""));
  webkit_script_message_reply_return_value(reply, answer.get());
  return TRUE;
}

void add_script(WebKitUserContentManager* manager, const char* source, const char* world) {
  host::GOwned<WebKitUserScript, webkit_user_script_unref> script(
      world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
}

struct Round {
  std::vector<double> latencies_ms;  // consecutive arrivals
  double page_ms = 0;                // the page's own time for the whole loop
  int calls = 0;
};

Round run_round(WebKitWebView* view, const std::string& call, int calls) {
  std::vector<Clock::time_point> arrivals;
  arrivals.reserve(static_cast<std::size_t>(calls) + 16);
  g_recording = &arrivals;
  auto result = run_page_script(view,
                                "const t0 = performance.now();"
                                "for (let i = 0; i < " +
                                    std::to_string(calls) + "; i++) await " + call +
                                    ";"
                                    "return performance.now() - t0;");
  g_recording = nullptr;
  if (!result || !(*result).contains("value") || !(*result)["value"].is_number()) {
    std::fprintf(stderr, "the call loop failed: %s\n", result ? result->dump().c_str() : "no answer");
    std::exit(1);
  }
  Round round;
  round.calls = calls;
  round.page_ms = (*result)["value"].get<double>();
  for (std::size_t i = 1; i < arrivals.size(); ++i)
    round.latencies_ms.push_back(ms_between(arrivals[i - 1], arrivals[i]));
  return round;
}

// `calls` calls with kInFlight of them in flight at all times: calls/s by the page's clock, and the
// CPU time per call (microseconds) of this process and its helpers.
struct InFlightRound {
  double calls_per_second = 0;
  double cpu_us_per_call = 0;
};

InFlightRound run_in_flight_round(WebKitWebView* view, const std::string& call, int calls) {
  const int per_loop = std::max(1, calls / kInFlight);
  const double cpu_before = tree_thread_cpu_ms(::getpid());
  auto result = run_page_script(view,
                                "const t0 = performance.now();"
                                "await Promise.all(Array.from({length: " +
                                    std::to_string(kInFlight) +
                                    "}, async () => {"
                                    "  for (let i = 0; i < " +
                                    std::to_string(per_loop) + "; i++) await " + call +
                                    ";"
                                    "}));"
                                    "return performance.now() - t0;");
  const double cpu_ms = tree_thread_cpu_ms(::getpid()) - cpu_before;
  if (!result || !(*result).contains("value") || !(*result)["value"].is_number()) {
    std::fprintf(stderr, "the in-flight calls failed: %s\n", result ? result->dump().c_str() : "no answer");
    std::exit(1);
  }
  const double total = static_cast<double>(per_loop) * kInFlight;
  return {total / ((*result)["value"].get<double>() / 1000), cpu_ms * 1000 / total};
}

void expect_answer(WebKitWebView* view, const std::string& call, const std::string& what) {
  auto result = run_page_script(view, "return await " + call + ";");
  if (!result || *result != host::Json{{"value", kVersion}}) {
    std::fprintf(stderr, "%s answered %s instead of \"%s\"\n", what.c_str(),
                 result ? result->dump().c_str() : "nothing", kVersion);
    std::exit(1);
  }
}

void print_latency(const char* name, const std::vector<double>& latencies, double calls_per_second) {
  std::printf("   %-46s median %7s ms   p99 %7s ms   %8s calls/s\n", name, fixed(median(latencies), 4).c_str(),
              fixed(quantile(latencies, 0.99), 4).c_str(), fixed(calls_per_second, 0).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  paint_as_the_program_would();
  const int calls = arg_or(argc, argv, 1, 2000);
  const int rounds = arg_or(argc, argv, 2, 6);
  load_at_start();

  test::TempDir dir;
  test::use_private_home(dir.path() / "user");
  test::write_file(dir.path() / "web/app.html", "<!doctype html><title>web client</title><p>web client</p>");
  test::StandinWebClient web(dir.path() / "web");

  const auto build_start = Clock::now();
  auto built = config::build_command_authority(web.origin());
  const double build_ms = ms_between(build_start, Clock::now());
  if (!built) {
    std::fprintf(stderr, "cannot build the command authority: %s\n", built.error().message.c_str());
    return 1;
  }
  auto authority = std::make_shared<const config::CommandAuthority>(std::move(built).value());

  host::HostContext context;
  context.product_name = "KIV";
  context.version = kVersion;
  context.identifier = "dev.kiv.bench-invoke";
  context.web_client_base = web.origin();
  context.pages.serve = [](std::string_view, std::string_view origin) {
    return host::PageResponse{200,
                              "text/html",
                              {{"Access-Control-Allow-Origin", std::string(origin)}},
                              "<!doctype html><title>local</title>"};
  };
  context.admission = [authority](const host::AdmissionRequest& request) {
    record_arrival();
    return authority->admit(request);
  };
  host::AppBuilder builder;
  auto built_app = builder.build(context);
  if (!built_app) {
    std::fprintf(stderr, "cannot build the application: %s\n", built_app.error().message.c_str());
    return 1;
  }
  auto app = std::move(*built_app);

  // The program's window on the web client's page.
  host::WindowOptions options;
  options.label = "main";
  options.url = web.origin() + "/app";
  options.inner_size = host::Size{640, 480};
  auto created = app->handle().create_window(options);
  if (!created) {
    std::fprintf(stderr, "cannot open the window: %s\n", created.error().message.c_str());
    return 1;
  }
  auto window = *created;
  WebKitWebView* ours = window->web_view();

  // The bare web view on the same page, with a script-message handler that replies, and the bare
  // relay through an isolated world.
  auto owned_manager = host::adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* manager = owned_manager.get();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bench", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::bench", G_CALLBACK(on_bare_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "relay", kBareRelayWorld);
  g_signal_connect(manager, "script-message-with-reply-received::relay", G_CALLBACK(on_bare_relay_message), nullptr);
  add_script(manager, kBareRelayIsolated, kBareRelayWorld);
  add_script(manager, kBareRelayPage, nullptr);
  GtkWidget* bare_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(bare_window), 640, 480);
  auto* bare = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager));
  owned_manager.reset();  // the view holds it now
  gtk_container_add(GTK_CONTAINER(bare_window), GTK_WIDGET(bare));
  webkit_web_view_load_uri(bare, (web.origin() + "/app").c_str());
  gtk_widget_show_all(bare_window);

  test::pump_until([&] { return !webkit_web_view_is_loading(ours) && !webkit_web_view_is_loading(bare); },
                   std::chrono::seconds(60));

  struct Path {
    const char* name;
    WebKitWebView* view;
    std::string call;
    std::vector<double> latencies = {};
    double page_ms = 0;
    long calls = 0;
    std::vector<double> round_medians = {};
  };
  Path paths[] = {
      {"window.__KIV__.invoke (admitted)", ours, "window.__KIV__.invoke('plugin:app|version')", {}, 0, 0},
      {"bare script message with reply", bare, "window.webkit.messageHandlers.bench.postMessage('version')", {}, 0, 0},
      // How the page API's calls travel, against a handler that does nothing else.
      {"(bare relay through an isolated world)", bare, "window.benchRelay('plugin:app|version')", {}, 0, 0},
  };
  Path& kiv = paths[0];
  Path& base = paths[1];
  for (auto& path : paths) expect_answer(path.view, path.call, path.name);

  // Warm every path up, then rounds in a rotating order.
  for (auto& path : paths) run_round(path.view, path.call, 300);
  const int count = static_cast<int>(std::size(paths));
  for (int i = 0; i < rounds; ++i) {
    for (int j = 0; j < count; ++j) {
      Path& path = paths[(i + j) % count];
      Round round = run_round(path.view, path.call, calls);
      path.latencies.insert(path.latencies.end(), round.latencies_ms.begin(), round.latencies_ms.end());
      path.round_medians.push_back(median(round.latencies_ms));
      path.page_ms += round.page_ms;
      path.calls += round.calls;
    }
  }

  // Calls in flight, ours, the bare message and (for information) the bare relay, rotating round
  // by round.
  struct InFlight {
    Path* path;
    std::vector<double> rate = {}, cpu = {};
  };
  InFlight in_flight[] = {{&kiv}, {&base}, {&paths[2]}};
  for (auto& each : in_flight) run_in_flight_round(each.path->view, each.path->call, 800);
  const int in_flight_calls = std::max(calls, 4000);
  for (int i = 0; i < rounds; ++i) {
    for (int j = 0; j < 3; ++j) {
      InFlight& each = in_flight[(i + j) % 3];
      auto round = run_in_flight_round(each.path->view, each.path->call, in_flight_calls);
      each.rate.push_back(round.calls_per_second);
      each.cpu.push_back(round.cpu_us_per_call);
    }
  }
  const auto& kiv_rate = in_flight[0].rate;
  const auto& kiv_cpu = in_flight[0].cpu;
  const auto& base_rate = in_flight[1].rate;
  const auto& base_cpu = in_flight[1].cpu;

  // The admission decision alone: the real authority, the same request the page's call makes.
  const host::AdmissionRequest request{host::InvokeKey("plugin:app|version"), "main", "main",
                                       host::CallOrigin::remote(web.origin())};
  if (!authority->admit(request).admitted) {
    std::fprintf(stderr, "the authority refuses plugin:app|version from the web client\n");
    return 1;
  }
  std::vector<double> admission_ns;
  std::atomic<std::size_t> sink{0};
  constexpr int kAdmissions = 200000;
  for (int repeat = 0; repeat < 7; ++repeat) {
    auto start = Clock::now();
    for (int i = 0; i < kAdmissions; ++i) {
      auto admission = authority->admit(request);
      sink.fetch_add(admission.matched_grants, std::memory_order_relaxed);
    }
    admission_ns.push_back(ms_between(start, Clock::now()) * 1e6 / kAdmissions);
  }

  const double kiv_median = median(kiv.latencies), bare_median = median(base.latencies);
  print_header("invoke round trip of plugin:app|version from the loopback web client's page");
  std::printf("   %d rounds of %d sequential calls per path, rotating, after a warm-up\n", rounds, calls);
  for (const auto& path : paths) print_latency(path.name, path.latencies, path.calls / (path.page_ms / 1000));
  std::printf("   median of each round, ms [min .. max]: invoke %s, bare %s, relay %s\n",
              spread(paths[0].round_medians, 4).c_str(), spread(paths[1].round_medians, 4).c_str(),
              spread(paths[2].round_medians, 4).c_str());
  std::printf("   median ratio: %s x bare   goal <= %s x: %s\n", fixed(kiv_median / bare_median, 2).c_str(),
              fixed(kGoal, 2).c_str(), verdict(kiv_median <= kGoal * bare_median).c_str());
  std::printf("   p99 ratio:    %s x bare\n",
              fixed(quantile(kiv.latencies, 0.99) / quantile(base.latencies, 0.99), 2).c_str());
  std::printf("   %d calls in flight, %d rounds of %d calls each, alternating; median [min .. max]\n", kInFlight,
              rounds, in_flight_calls);
  std::printf("   %-34s %s calls/s   CPU %s us per call\n", "window.__KIV__.invoke (admitted)",
              spread(kiv_rate, 0).c_str(), spread(kiv_cpu, 1).c_str());
  std::printf("   %-34s %s calls/s   CPU %s us per call\n", "bare script message with reply",
              spread(base_rate, 0).c_str(), spread(base_cpu, 1).c_str());
  std::printf("   %-34s %s calls/s   CPU %s us per call\n", "(bare relay through an isolated world)",
              spread(in_flight[2].rate, 0).c_str(), spread(in_flight[2].cpu, 1).c_str());
  const double rate_ratio = median(kiv_rate) / median(base_rate), cpu_ratio = median(kiv_cpu) / median(base_cpu);
  std::printf("   calls/s:      %s x bare   goal >= %s x: %s\n", fixed(rate_ratio, 2).c_str(),
              fixed(kInFlightRateGoal, 1).c_str(), verdict(rate_ratio >= kInFlightRateGoal).c_str());
  std::printf("   CPU per call: %s x bare   goal <= %s x: %s\n", fixed(cpu_ratio, 2).c_str(),
              fixed(kInFlightCpuGoal, 1).c_str(), verdict(cpu_ratio <= kInFlightCpuGoal).c_str());
  std::printf("   the bare relay alone: %s x bare calls/s, %s x bare CPU per call\n",
              fixed(median(in_flight[2].rate) / median(base_rate), 2).c_str(),
              fixed(median(in_flight[2].cpu) / median(base_cpu), 2).c_str());
  const double admission = median(admission_ns);
  std::printf("   admission decision alone (build_command_authority, then admit): %s ns per call\n",
              fixed(admission, 0).c_str());
  std::printf("   its share of the invoke median: %s %%   goal < %s %%: %s\n",
              fixed(100 * admission / (kiv_median * 1e6), 3).c_str(), fixed(100 * kAdmissionShareGoal, 0).c_str(),
              verdict(admission < kAdmissionShareGoal * kiv_median * 1e6).c_str());
  std::printf("   (building the authority, once at start-up: %s ms)\n", fixed(build_ms, 2).c_str());

  gtk_widget_destroy(bare_window);
  window->destroy();
  test::pump_for(std::chrono::milliseconds(200));
  return 0;
}
