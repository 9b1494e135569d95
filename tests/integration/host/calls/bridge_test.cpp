// The page API end to end: a real web view, pages served by a stand-in web client on loopback,
// calls travelling through the isolated relay and answered by test commands.
#include "host/app.hpp"
#include "host/runtime.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace kiv::host {
namespace {

using test::run_js;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_private_home(dir_.path());
    write_pages(dir_.path() / "trusted");
    write_pages(dir_.path() / "other");
    trusted_ = std::make_unique<test::StandinWebClient>(dir_.path() / "trusted");
    other_ = std::make_unique<test::StandinWebClient>(dir_.path() / "other");
    // The trusted page frames the other origin's page.
    test::write_file(dir_.path() / "trusted/framed.html", "<!doctype html><title>framed</title><iframe src=\"" +
                                                              other_->origin() + "/caller.html\"></iframe>");
    test::write_file(dir_.path() / "trusted/leaving.html",
                     "<!doctype html><title>leaving</title><script>"
                     "location.href = '" +
                         other_->origin() +
                         "/app';"
                         "window.__KIV__.invoke('plugin:test|echo', {from: 'leaving'});"
                         "</script>");

    HostContext context;
    context.product_name = "KIV";
    context.version = "0.2.46";
    context.identifier = "dev.kiv.bridge-test";
    context.pages.serve = [](std::string_view url, std::string_view origin) {
      PageResponse response;
      response.content_type = "text/html";
      response.headers = {{"Access-Control-Allow-Origin", std::string(origin)}};
      response.body = "<!doctype html><title>local</title><p>" + std::string(url) + "</p>";
      return response;
    };
    // Admits our own pages and the trusted origin; records every request it sees.
    context.admission = [this](const AdmissionRequest& request) {
      {
        std::lock_guard lock(seen_mutex_);
        seen_.push_back(request);
      }
      Admission admission;
      admission.admitted = request.origin.is_local() || request.origin.url == trusted_->origin();
      return admission;
    };

    AppBuilder builder;
    builder.plugin(
        CommandPluginBuilder("test")
            .sync("echo", [](AppHost&, const CommandCall& call) -> Json { return call.args(); })
            .sync("fail", [](AppHost&, const CommandCall&) -> Json { throw CommandError("boom: it failed"); })
            .sync("needs_name", [](AppHost&, const CommandCall& call) -> Json { return call.arg<std::string>("name"); })
            .async("async_fail",
                   [](AppHost, CommandCall) -> Task<Json> {
                     throw std::runtime_error("async failure");
                     co_return nullptr;
                   })
            .async("async_sum",
                   [](AppHost, CommandCall call) -> Task<Json> { co_return call.arg<int>("a") + call.arg<int>("b"); })
            .sync("nested",
                  [](AppHost&, const CommandCall& call) -> Json {
                    Json value = "bottom";
                    for (int level = call.arg<int>("depth"); level > 0; --level) {
                      Json outer = Json::array();
                      outer.push_back(std::move(value));
                      value = std::move(outer);
                    }
                    return value;
                  })
            .sync("emit",
                  [](AppHost& app, const CommandCall& call) -> Json {
                    app.emit("test/event", call.args());
                    return nullptr;
                  })
            .build());
    auto built = builder.build(context);
    ASSERT_TRUE(built) << built.error().message;
    app_ = std::move(*built);
  }

  static void write_pages(const std::filesystem::path& root) {
    test::write_file(root / "app.html", "<!doctype html><title>stand-in</title><p>web client</p>");
    test::write_file(root / "caller.html", std::string("<!doctype html><title>caller</title><script>") +
                                               test::kRawCallScript +
                                               "rawCall('plugin:test|echo', '{\"from\":\"frame\"}');</script>");
  }

  std::shared_ptr<WebWindow> open(const std::string& label, const std::string& url) {
    return test::open_window(*app_, label, url, {640, 480});
  }

  std::vector<AdmissionRequest> seen() {
    std::lock_guard lock(seen_mutex_);
    return seen_;
  }

  test::TempDir dir_;
  std::unique_ptr<test::StandinWebClient> trusted_, other_;
  std::unique_ptr<App> app_;
  std::mutex seen_mutex_;
  std::vector<AdmissionRequest> seen_;
};

TEST_F(BridgeTest, InvokeAnswersResultsAndExactErrorTexts) {
  auto main = open("main", trusted_->origin() + "/app");
  struct Case {
    std::string call;
    Json expected;
  } cases[] = {
      {"invoke('plugin:test|echo', {a: 1, s: 'x', n: null})", Json{{"value", {{"a", 1}, {"n", nullptr}, {"s", "x"}}}}},
      {"invoke('plugin:test|echo')", Json{{"value", Json::object()}}},
      {"invoke('plugin:test|async_sum', {a: 2, b: 40})", Json{{"value", 42}}},
      {"invoke('plugin:test|fail')", Json{{"thrown", "boom: it failed"}}},
      {"invoke('plugin:test|async_fail')", Json{{"thrown", "async failure"}}},
      {"invoke('plugin:test|nope')", Json{{"thrown", "Command nope not found"}}},
      {"invoke('plugin:missing|thing')", Json{{"thrown", "Command thing not found"}}},
      {"invoke('bare_name')", Json{{"thrown", "Command bare_name not found"}}},
      {"invoke('plugin:test|needs_name', {})",
       Json{{"thrown", "invalid args `name` for command `needs_name`: command needs_name missing required key name"}}},
      {"invoke('plugin:test|needs_name', {name: 5})",
       Json{{"thrown", "invalid args `name` for command `needs_name`: invalid type: integer `5`, expected a string"}}},
      {"invoke('plugin:test|needs_name', [1, 2])",
       Json{{"thrown", "invalid args `name` for command `needs_name`: invalid type: sequence, expected a map"}}},
      {"invoke('plugin:test|async_sum', {a: 1, b: 'two'})",
       Json{{"thrown", "invalid args `b` for command `async_sum`: invalid type: string \"two\", expected i32"}}},
      {"invoke('plugin:test|echo', JSON.parse('['.repeat(1000) + ']'.repeat(1000)))",
       Json{{"thrown",
             "invalid args for command `echo`: the arguments are not valid JSON, too large or nested too deeply"}}},
  };
  for (const auto& c : cases) {
    auto result = run_js(main->web_view(), "return await window.__KIV__." + c.call + ";");
    ASSERT_TRUE(result) << c.call;
    EXPECT_EQ(*result, c.expected) << c.call;
  }
}

// A text cut inside an emoji holds half a surrogate pair: the call is answered, with U+FFFD in
// its place, as a browser writes such a string in UTF-8. Pairs and escaped backslashes stay.
TEST_F(BridgeTest, AStringWithHalfASurrogatePairArrivesWithTheReplacementCharacter) {
  auto main = open("main", trusted_->origin() + "/app");
  auto result = run_js(main->web_view(), std::string(test::kRawCallScript) + R"JS(
    const sent = {title: 'cut \ud83d', body: '\ude00 cut', pair: '\ud83d\ude00', text: '\\ud83d'};
    const got = await window.__KIV__.invoke('plugin:test|echo', sent);
    // The same arguments as any frame sends them: the page's own text, escaped or not.
    const relayed = await rawCall('plugin:test|echo', JSON.stringify(sent));
    const raw = await rawCall('plugin:test|echo', '{"title": "cut \ud83d"}');
    return [got, got.title === 'cut \ufffd' && got.body === '\ufffd cut', relayed.slice(0, 1),
            JSON.stringify(JSON.parse(relayed.slice(1))) === JSON.stringify(got), raw === '1{"title":"cut \ufffd"}'];
  )JS");
  ASSERT_TRUE(result);
  const std::string replacement = "\xEF\xBF\xBD";
  const Json echoed{{"body", replacement + " cut"},
                    {"pair", "\xF0\x9F\x98\x80"},
                    {"text", "\\ud83d"},
                    {"title", "cut " + replacement}};
  EXPECT_EQ(*result, (Json{{"value", {echoed, true, "1", true, true}}}));
}

TEST_F(BridgeTest, DeeplyNestedResultsReachThePageWhole) {
  auto main = open("main", trusted_->origin() + "/app");
  // The page measures the depth itself: the answer is never cut down or turned into null.
  for (int depth : {128, 129, 2000}) {
    auto result =
        run_js(main->web_view(),
               "let value = await window.__KIV__.invoke('plugin:test|nested', {depth: " + std::to_string(depth) +
                   "}); let depth = 0;"
                   "while (Array.isArray(value) && value.length === 1) { value = value[0]; depth++; }"
                   "return [depth, value];");
    ASSERT_TRUE(result) << depth;
    EXPECT_EQ(*result, (Json{{"value", {depth, "bottom"}}})) << depth;
  }
}

TEST_F(BridgeTest, ThePageApiIsFrozen) {
  auto main = open("main", trusted_->origin() + "/app");
  auto result = run_js(main->web_view(),
                       "window.__KIV__ = null; try { window.__KIV__.invoke = null; } catch (e) {}"
                       "return [Object.isFrozen(window.__KIV__), typeof window.__KIV__.invoke,"
                       "        Object.getOwnPropertyNames(window).filter(n => /kiv/i.test(n) && n !== '__KIV__')];");
  ASSERT_TRUE(result);
  // Nothing of the way calls travel is left where page scripts can reach it.
  EXPECT_EQ(*result, (Json{{"value", {true, "function", Json::array()}}}));
}

// Every answer must reach its own call, also while many are in flight, answered out of order,
// and for calls made while an answer is being delivered (raw calls' answers share one event).
TEST_F(BridgeTest, AnswersReachTheirOwnCallsWithManyInFlightAndReentrantCalls) {
  auto main = open("main", trusted_->origin() + "/app");
  struct Case {
    const char* what;
    std::string script;
    Json expected;
  } cases[] = {
      // Sync and async commands, results and errors, all sent before the first answer comes.
      {"many in flight",
       "const { invoke } = window.__KIV__; const calls = [];"
       "for (let i = 0; i < 300; i++) {"
       "  const kind = i % 3;"
       "  calls.push((kind === 0 ? invoke('plugin:test|echo', {i})"
       "            : kind === 1 ? invoke('plugin:test|async_sum', {a: i, b: 1000})"
       "            : invoke('plugin:test|needs_name', {name: i})).then(v => v, e => 'error'));"
       "}"
       "const got = await Promise.all(calls); const wrong = [];"
       "got.forEach((v, i) => {"
       "  const want = i % 3 === 0 ? JSON.stringify({i}) : i % 3 === 1 ? JSON.stringify(i + 1000) : '\"error\"';"
       "  if (JSON.stringify(v) !== want) wrong.push([i, v]);"
       "});"
       "return wrong;",
       Json::array()},
      // Calls made while a relayed answer's event is still being dispatched: through the page
      // API and as raw calls again.
      {"calls from inside a relayed answer's dispatch",
       std::string(test::kRawCallScript) + "const { invoke } = window.__KIV__; let inner, innerRaw;"
                                           "addEventListener('kiv:answer', () => {"
                                           "  inner = invoke('plugin:test|async_sum', {a: 1, b: 2});"
                                           "  innerRaw = rawCall('plugin:test|echo', '{\"raw\":1}');"
                                           "}, {once: true});"
                                           "const outer = await rawCall('plugin:test|echo', '{\"outer\":true}');"
                                           "return [outer, await inner, await innerRaw];",
       Json{"1{\"outer\":true}", 3, "1{\"raw\":1}"}},
      // The page calls from an answer's own handler.
      {"calls from inside an answer's handler",
       "const { invoke } = window.__KIV__;"
       "const first = await invoke('plugin:test|echo', {first: 1});"
       "const chained = await invoke('plugin:test|echo', {second: 2}).then("
       "    (second) => invoke('plugin:test|echo', {third: second.second + 1}));"
       "return [first, chained];",
       Json{{{"first", 1}}, {{"third", 3}}}},
  };
  for (const auto& c : cases) {
    auto result = run_js(main->web_view(), c.script, std::chrono::seconds(60));
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(*result, (Json{{"value", c.expected}})) << c.what;
  }
}

TEST_F(BridgeTest, EventsReachListenersUntilUnlistenedOrReloaded) {
  auto main = open("main", trusted_->origin() + "/app");
  auto aux = open("aux-1", trusted_->origin() + "/app");
  auto received = run_js(main->web_view(),
                         "const got = new Promise(resolve => window.__KIV__.listen('test/event', resolve));"
                         "await new Promise(r => setTimeout(r, 0));"
                         "await window.__KIV__.invoke('plugin:test|emit', {value: 5});"
                         "return await got;");
  ASSERT_TRUE(received);
  EXPECT_EQ((*received)["value"]["event"], "test/event");
  EXPECT_EQ((*received)["value"]["payload"], (Json{{"value", 5}}));
  EXPECT_TRUE((*received)["value"]["id"].is_number());

  // emitTo reaches only the named window; emit from a page reaches every window.
  ASSERT_TRUE(run_js(aux->web_view(),
                     "window.seen = []; await window.__KIV__.listen('page/ping', e => window.seen.push(e.payload));"
                     "return true;"));
  ASSERT_TRUE(run_js(
      main->web_view(),
      "window.seen = []; window.stop = await window.__KIV__.listen('page/ping', e => window.seen.push(e.payload));"
      "return true;"));
  ASSERT_TRUE(run_js(main->web_view(), "await window.__KIV__.emitTo('aux-1', 'page/ping', 'only-aux'); return true;"));
  ASSERT_TRUE(run_js(main->web_view(), "await window.__KIV__.emit('page/ping', 'all'); return true;"));
  ASSERT_TRUE(test::pump_until([&] {
    auto seen = run_js(aux->web_view(), "return window.seen;");
    return seen && (*seen)["value"].size() == 2;
  }));
  EXPECT_EQ(*run_js(aux->web_view(), "return window.seen;"), (Json{{"value", {"only-aux", "all"}}}));
  EXPECT_EQ(*run_js(main->web_view(), "return window.seen;"), (Json{{"value", {"all"}}}));

  // After unlisten, nothing more arrives in main. Events reach a page in the order they were
  // sent, so once a later event has come, the earlier one is not on its way any more.
  ASSERT_TRUE(run_js(main->web_view(),
                     "window.marks = 0; await window.__KIV__.listen('page/mark', () => window.marks++);"
                     "await window.stop(); await window.__KIV__.emit('page/ping', 'late');"
                     "await window.__KIV__.emit('page/mark', null); return true;"));
  ASSERT_TRUE(test::pump_until([&] { return run_js(main->web_view(), "return window.marks;") == Json{{"value", 1}}; }));
  EXPECT_EQ(*run_js(main->web_view(), "return window.seen;"), (Json{{"value", {"all"}}}));

  // A reload ends the page's listeners: the host forgets them.
  webkit_web_view_reload(aux->web_view());
  ASSERT_TRUE(test::pump_until([&] { return !webkit_web_view_is_loading(aux->web_view()); }));
  ASSERT_TRUE(run_js(aux->web_view(),
                     "window.marks = 0; await window.__KIV__.listen('page/mark', () => window.marks++); return true;"));
  ASSERT_TRUE(
      run_js(main->web_view(),
             "await window.__KIV__.emit('page/ping', 'after-reload'); await window.__KIV__.emit('page/mark', null);"
             "return true;"));
  ASSERT_TRUE(test::pump_until([&] { return run_js(aux->web_view(), "return window.marks;") == Json{{"value", 1}}; }));
  EXPECT_EQ(*run_js(aux->web_view(), "return window.seen === undefined;"), (Json{{"value", true}}));
}

// Events to a page that is going away never reach the page that comes next, not even one that
// asks for the same event at once or listens for the bridge's own DOM events.
TEST_F(BridgeTest, EventsNeverReachAnotherDocument) {
  test::write_file(dir_.path() / "other/catcher.html", R"HTML(<!doctype html><title>catcher</title><script>
  window.caught = [];
  window.raw = [];
  addEventListener('kiv:event', (event) => window.raw.push(event.detail), true);
  window.__KIV__.listen('test/flood', (event) => window.caught.push(event.payload)).then(
      () => { window.listening = 'yes'; }, (error) => { window.listening = String(error); });
</script>)HTML");
  auto main = open("main", trusted_->origin() + "/app");
  ASSERT_TRUE(run_js(main->web_view(),
                     "window.count = 0; await window.__KIV__.listen('test/flood', () => window.count++);"
                     "return true;"));
  // A stream of events, as a busy relay stream makes them: a few in flight at any time, the next
  // sent as soon as the pages have taken one, as the relay holds back for a lagging page.
  struct Flood {
    std::mutex mutex;
    std::condition_variable changed;
    bool flooding = true;
    int in_flight = 0;
  };
  // Shared with the receipts, which may come after the test body has ended.
  auto state = std::make_shared<Flood>();
  std::atomic<int> emitted{0};
  AppHost app = app_->handle();
  std::thread flood([&] {
    constexpr int kInFlight = 8;
    for (;;) {
      {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return !state->flooding || state->in_flight < kInFlight; });
        if (!state->flooding) return;
        ++state->in_flight;
      }
      auto taken = [state] {
        std::lock_guard lock(state->mutex);
        --state->in_flight;
        state->changed.notify_all();
      };
      if (!app.emit_json_text("test/flood", Json{{"n", emitted.fetch_add(1)}}.dump(), taken)) taken();
    }
  });
  struct Stop {
    Flood& state;
    std::thread& thread;
    ~Stop() {
      {
        std::lock_guard lock(state.mutex);
        state.flooding = false;
        state.changed.notify_all();
      }
      thread.join();
    }
  } stop{*state, flood};
  auto value = [&](const std::string& expression) {
    auto result = run_js(main->web_view(), "return " + expression + ";");
    return result ? (*result)["value"] : Json("no answer");
  };
  ASSERT_TRUE(test::pump_until([&] { return value("window.count").get<int>() > 50; }));

  main->navigate(other_->origin() + "/catcher.html");
  ASSERT_TRUE(test::pump_until([&] {
    return main->url() == other_->origin() + "/catcher.html" && !webkit_web_view_is_loading(main->web_view()) &&
           value("window.listening") != nullptr;
  }));
  EXPECT_EQ(value("window.listening"), "Command plugin:event|listen not allowed by ACL");
  const int after_load = emitted;
  ASSERT_TRUE(test::pump_until([&] { return emitted > after_load + 500; }));
  EXPECT_EQ(value("window.caught"), Json::array());
  EXPECT_EQ(value("window.raw"), Json::array());
}

TEST_F(BridgeTest, CallsAreClassifiedByTheSendingFrameAtSendTime) {
  auto main = open("main", trusted_->origin() + "/app");
  // Our own page scheme is local.
  auto local = open("aux-1", "index.html");
  auto from_local = run_js(local->web_view(), "return await window.__KIV__.invoke('plugin:test|echo', {k: 'local'});");
  ASSERT_TRUE(from_local);
  EXPECT_EQ(*from_local, (Json{{"value", {{"k", "local"}}}}));

  // A page of another port, and the same port under a look-alike host, are remote with their
  // own origin and refused.
  for (const std::string& url : {other_->origin() + "/app", trusted_->origin("localhost") + "/app"}) {
    main->navigate(url);
    ASSERT_TRUE(test::pump_until([&] {
      auto uri = main->url();
      return uri && *uri == url && !webkit_web_view_is_loading(main->web_view());
    }));
    auto refused = run_js(main->web_view(), "return await window.__KIV__.invoke('plugin:test|echo', {});");
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, (Json{{"thrown", "Command plugin:test|echo not allowed by ACL"}})) << url;
    EXPECT_EQ(seen().back().origin.kind, CallOrigin::Kind::Remote);
    EXPECT_EQ(seen().back().origin.url, url.substr(0, url.size() - std::string("/app").size()));
  }

  // A frame of another origin inside the trusted page is classified by its own origin.
  {
    std::lock_guard lock(seen_mutex_);
    seen_.clear();
  }
  main->navigate(trusted_->origin() + "/framed.html");
  ASSERT_TRUE(test::pump_until([&] {
    for (const auto& request : seen()) {
      if (request.origin.url == other_->origin()) return true;
    }
    return false;
  }));

  // A page that starts leaving for another origin and calls at once is still itself.
  {
    std::lock_guard lock(seen_mutex_);
    seen_.clear();
  }
  main->navigate(trusted_->origin() + "/leaving.html");
  ASSERT_TRUE(test::pump_until([&] { return !seen().empty(); }));
  EXPECT_EQ(seen().front().origin.url, trusted_->origin());
  EXPECT_EQ(seen().front().window_label, "main");
}

// Calls carry the origin of the document they were sent from, read where no page script reaches.
TEST_F(BridgeTest, NoPageCanSendACallAsAnotherOrigin) {
  auto main = open("main", other_->origin() + "/app");
  auto from = [&](const std::string& origin) {
    auto requests = seen();
    return std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.origin.url == origin; });
  };

  // Overriding its own origin changes nothing.
  auto forged = run_js(main->web_view(), "Object.defineProperty(window, 'origin', {get: () => '" + trusted_->origin() +
                                             "'});"
                                             "Object.defineProperty(self, 'origin', {value: '" +
                                             trusted_->origin() +
                                             "'});"
                                             "return await window.__KIV__.invoke('plugin:test|echo', {});");
  ASSERT_TRUE(forged);
  EXPECT_EQ(*forged, (Json{{"thrown", "Command plugin:test|echo not allowed by ACL"}}));
  EXPECT_EQ(seen().back().origin.url, other_->origin());

  // A frame the page held while it was its own, and which then became the trusted origin's: the
  // page's old handles reach nothing of the new document. The frame's own call is its own.
  auto stale =
      run_js(main->web_view(),
             std::string(test::kRawCallScript) +
                 "const frame = document.createElement('iframe');"
                 "frame.src = '/app';"
                 "document.body.appendChild(frame);"
                 "await new Promise(r => frame.onload = r);"
                 "const w = frame.contentWindow;"
                 "const send = w.dispatchEvent.bind(w);"
                 "const Event = w.CustomEvent;"
                 "const oldRealm = w.Function('d', 'dispatchEvent(new CustomEvent(\"kiv:call\", {detail: d}))');"
                 "frame.src = '" +
                 trusted_->origin() +
                 "/caller.html';"
                 "await new Promise(r => frame.onload = r);"
                 "const detail = 's1\\nplugin%3Atest%7Cecho\\n{}';"
                 "const outcomes = [];"
                 "try { send(new Event('kiv:call', {detail})); outcomes.push('sent'); }"
                 "catch (e) { outcomes.push(e.name); }"
                 "try { oldRealm(detail); outcomes.push('sent'); } catch (e) { outcomes.push(e.name); }"
                 "return outcomes;");
  ASSERT_TRUE(stale);
  EXPECT_EQ((*stale)["value"][0], "SecurityError") << stale->dump();
  EXPECT_TRUE(test::pump_until([&] { return from(trusted_->origin()) == 1; }));
  // The page's own call, made after those attempts, reaches the host after anything they sent.
  const auto other_calls = from(other_->origin());
  ASSERT_TRUE(run_js(main->web_view(),
                     "try { await window.__KIV__.invoke('plugin:test|echo', {}); } catch (e) {} return true;"));
  EXPECT_EQ(from(other_->origin()), other_calls + 1);
  EXPECT_EQ(from(trusted_->origin()), 1) << "only the trusted frame's own call";

  // A sandboxed frame of the trusted origin has an opaque origin, and is judged by it.
  test::write_file(dir_.path() / "trusted/sandboxed.html",
                   "<!doctype html><iframe sandbox=\"allow-scripts\" src=\"caller.html\"></iframe>");
  main->navigate(trusted_->origin() + "/sandboxed.html");
  EXPECT_TRUE(test::pump_until([&] { return from("null") == 1; }));
  EXPECT_EQ(from(trusted_->origin()), 1);
}

TEST_F(BridgeTest, RemotePagesCannotOpenOrFrameOurPages) {
  auto main = open("main", trusted_->origin() + "/app");
  // A frame of our scheme inside a remote page gets nothing of ours. The engine refuses it
  // without asking the host; a frame added after it has loaded once its load has been refused.
  auto framed = run_js(main->web_view(),
                       "const frame = document.createElement('iframe');"
                       "frame.src = 'kivapp://localhost/index.html';"
                       "document.body.appendChild(frame);"
                       "const after = document.createElement('iframe');"
                       "after.src = '/app?after';"
                       "await new Promise(r => { after.onload = r; document.body.appendChild(after); });"
                       "try { return frame.contentDocument ? frame.contentDocument.title : 'no document'; }"
                       "catch (e) { return 'blocked'; }");
  ASSERT_TRUE(framed);
  EXPECT_NE((*framed)["value"], "local");
  // Navigating the window itself to our scheme is refused; the page stays.
  ASSERT_TRUE(run_js(main->web_view(),
                     "location.href = 'kivapp://localhost/index.html';"
                     "const after = document.createElement('iframe');"
                     "after.src = '/app?after-navigation';"
                     "await new Promise(r => { after.onload = r; document.body.appendChild(after); });"
                     "return true;"));
  EXPECT_EQ(main->url(), trusted_->origin() + "/app");
  EXPECT_FALSE(webkit_web_view_is_loading(main->web_view()));
  // The host itself may still open our pages.
  main->navigate("index.html");
  ASSERT_TRUE(test::pump_until([&] { return main->url() == std::string(kPageOrigin) + "/index.html"; }));
}

}  // namespace
}  // namespace kiv::host
