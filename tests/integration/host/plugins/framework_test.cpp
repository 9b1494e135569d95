// The framework's window, web-view, version and event commands as the web client uses them:
// pages of the stand-in web client in real frameless windows under openbox, every call admitted
// by the real command authority built for the stand-in's origin, and real pointer input from
// xdotool for the drag regions.
#include "config/permissions/authority.hpp"
#include "host/app.hpp"
#include "support/test_support.hpp"
#include "webview/application.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace kiv::host {
namespace {

using test::run_js;

constexpr const char* kAppPage = R"HTML(<!doctype html>
<html><head><title>stand-in</title><style>
  html, body { margin: 0; height: 100%; font: 16px sans-serif; background: #f4f4f8; }
  header { position: absolute; left: 40px; right: 40px; top: 20px; height: 60px; display: flex; gap: 16px;
           align-items: center; padding: 0 16px; background: #2b2d42; color: white; }
  header button { width: 90px; height: 36px; }
  #body { position: absolute; left: 40px; top: 160px; }
</style></head><body>
<header data-kiv-drag-region><span id="title">KIV stand-in</span><button id="button">Close</button>
  <a id="link" href="#nowhere" style="color: white">link</a><span id="spacer" style="flex: 1; height: 100%"></span></header>
<p id="body">The web client's content.</p>
<script>
  window.clicked = [];
  window.presses = [];
  window.releases = 0;
  document.addEventListener('mousedown', (e) => window.presses.push(e.button), true);
  document.addEventListener('mouseup', () => window.releases++, true);
  document.addEventListener('contextmenu', (e) => e.preventDefault());
  document.getElementById('button').addEventListener('click', () => window.clicked.push('button'));
  document.getElementById('link').addEventListener('click', (e) => { e.preventDefault(); window.clicked.push('link'); });
</script>
</body></html>)HTML";

const std::vector<std::string> kWebClientFrameworkKeys = {"plugin:window|close",
                                                          "plugin:window|minimize",
                                                          "plugin:window|unminimize",
                                                          "plugin:window|toggle_maximize",
                                                          "plugin:window|internal_toggle_maximize",
                                                          "plugin:window|start_dragging",
                                                          "plugin:window|set_focus",
                                                          "plugin:window|set_title",
                                                          "plugin:window|show",
                                                          "plugin:window|is_fullscreen",
                                                          "plugin:window|is_maximized",
                                                          "plugin:webview|set_webview_zoom"};

class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_private_home(dir_.path());
    test::write_file(dir_.path() / "web/app.html", kAppPage);
    test::write_file(dir_.path() / "web/other.html", "<!doctype html><title>other</title><p>another page</p>");
    web_ = std::make_unique<test::StandinWebClient>(dir_.path() / "web");

    auto authority = config::build_command_authority(web_->origin());
    ASSERT_TRUE(authority) << authority.error().message;
    authority_ = std::make_shared<config::CommandAuthority>(std::move(authority).value());

    HostContext context;
    context.product_name = "KIV";
    context.version = "0.2.46";
    context.identifier = "dev.kiv.framework-test";
    context.web_client_base = web_->origin();
    context.pages.serve = [](std::string_view, std::string_view origin) {
      PageResponse response;
      response.content_type = "text/html";
      response.headers = {{"Access-Control-Allow-Origin", std::string(origin)}};
      response.body = "<!doctype html><title>local</title><p>boot page</p>";
      return response;
    };
    context.admission = [this, authority = authority_](const AdmissionRequest& request) {
      {
        std::lock_guard lock(admitted_mutex_);
        requests_.push_back(request.key.text());
      }
      return authority->admit(request);
    };

    AppBuilder builder;
    // As the shell does: closing main hides it.
    builder.on_window_event([](AppHost&, WebWindow& window, WindowEvent& event) {
      if (event.kind == WindowEvent::Kind::CloseRequested && window.label() == "main") {
        window.hide();
        event.prevent_close = true;
      }
    });
    auto built = builder.build(context);
    ASSERT_TRUE(built) << built.error().message;
    app_ = std::move(*built);
  }

  std::shared_ptr<WebWindow> open(const std::string& label, const std::string& url, Position at = {100, 100}) {
    WindowOptions options;
    options.label = label;
    options.url = url;
    options.inner_size = Size{640, 480};
    options.position = at;
    options.decorations = false;
    auto created = app_->handle().create_window(options);
    EXPECT_TRUE(created) << created.error().message;
    if (!created) return nullptr;
    auto window = *created;
    // Loaded, and placed and focused by the window manager.
    EXPECT_TRUE(test::pump_until([&] {
      return !webkit_web_view_is_loading(window->web_view()) && gtk_widget_get_mapped(window->gtk_window()) &&
             gtk_window_is_active(GTK_WINDOW(window->gtk_window()));
    }));
    return window;
  }

  std::string app_url() const { return web_->origin() + "/app"; }

  // Invokes a command from the page: {"value": result} or {"thrown": error text}.
  static Json invoke(WebWindow& window, const std::string& key, const std::string& args = "{}") {
    auto result =
        run_js(window.web_view(), "return await window.__KIV__.invoke(" + dump_json(Json(key)) + ", " + args + ");");
    return result.value_or(Json{{"error", "no answer"}});
  }

  std::size_t count_requests(const std::string& key) {
    std::lock_guard lock(admitted_mutex_);
    return static_cast<std::size_t>(std::count(requests_.begin(), requests_.end(), key));
  }

  // Runs xdotool with these arguments and waits for it.
  static void xdotool(std::vector<std::string> args) {
    SpawnOptions options;
    auto program = find_program("xdotool");
    ASSERT_TRUE(program) << "xdotool is needed for the drag-region tests";
    options.program = *program;
    options.args = std::move(args);
    auto started = ChildProcess::spawn(options);
    ASSERT_TRUE(started) << started.error().message;
    auto child = std::move(*started);
    std::optional<int> status;
    ASSERT_TRUE(test::pump_until([&] { return (status = child->try_wait()).has_value(); }));
    ASSERT_EQ(*status, 0);
  }

  // Whether the window manager holds the window iconified.
  static bool iconic(WebWindow& window) {
    return gdk_window_get_state(gtk_widget_get_window(window.gtk_window())) & GDK_WINDOW_STATE_ICONIFIED;
  }

  // The screen position of the window's top-left corner.
  static std::pair<int, int> origin_of(WebWindow& window) {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(window.gtk_window()), &x, &y);
    return {x, y};
  }

  // The screen position of the centre of the page element `id` (or of its left part, `fx` of
  // its width in).
  static std::pair<int, int> screen_point(WebWindow& window, const std::string& id, double fx = 0.5) {
    auto rect = run_js(window.web_view(), "const r = document.getElementById(" + dump_json(Json(id)) +
                                              ").getBoundingClientRect(); return [r.left, r.top, r.width, r.height];");
    EXPECT_TRUE(rect && (*rect)["value"].is_array()) << id;
    if (!rect || !(*rect)["value"].is_array()) return {0, 0};
    const Json& r = (*rect)["value"];
    int dx = 0, dy = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(window.web_view()), window.gtk_window(), 0, 0, &dx, &dy);
    auto [x, y] = origin_of(window);
    return {x + dx + static_cast<int>(r[0].get<double>() + r[2].get<double>() * fx),
            y + dy + static_cast<int>(r[1].get<double>() + r[3].get<double>() / 2)};
  }

  test::TempDir dir_;
  std::unique_ptr<test::StandinWebClient> web_;
  std::shared_ptr<config::CommandAuthority> authority_;
  std::unique_ptr<App> app_;
  std::mutex admitted_mutex_;
  std::vector<std::string> requests_;
};

TEST_F(FrameworkTest, TitleMaximiseFullscreenAndMinimiseFromTheWebClient) {
  auto main = open("main", app_url());
  ASSERT_TRUE(main);

  EXPECT_EQ(invoke(*main, "plugin:window|set_title", "{title: 'general · KIV'}"), (Json{{"value", nullptr}}));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(main->gtk_window())), "general · KIV");
  EXPECT_EQ(
      invoke(*main, "plugin:window|set_title", "{}"),
      (Json{{"thrown", "invalid args `title` for command `set_title`: command set_title missing required key title"}}));
  EXPECT_EQ(
      invoke(*main, "plugin:window|set_title", "{title: 7}"),
      (Json{{"thrown", "invalid args `title` for command `set_title`: invalid type: integer `7`, expected a string"}}));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(main->gtk_window())), "general · KIV");

  // Both toggles round trip, and the page's query follows the window manager's state.
  for (const std::string key : {"plugin:window|toggle_maximize", "plugin:window|internal_toggle_maximize"}) {
    for (bool want : {true, false}) {
      EXPECT_EQ(invoke(*main, key), (Json{{"value", nullptr}})) << key;
      ASSERT_TRUE(test::pump_until([&] { return main->is_maximized() == want; })) << key << " to " << want;
      EXPECT_EQ(invoke(*main, "plugin:window|is_maximized"), (Json{{"value", want}})) << key;
      EXPECT_EQ(static_cast<bool>(gdk_window_get_state(gtk_widget_get_window(main->gtk_window())) &
                                  GDK_WINDOW_STATE_MAXIMIZED),
                want);
    }
  }

  EXPECT_EQ(invoke(*main, "plugin:window|is_fullscreen"), (Json{{"value", false}}));
  gtk_window_fullscreen(GTK_WINDOW(main->gtk_window()));
  ASSERT_TRUE(test::pump_until([&] { return main->is_fullscreen() == true; }));
  EXPECT_EQ(invoke(*main, "plugin:window|is_fullscreen"), (Json{{"value", true}}));
  gtk_window_unfullscreen(GTK_WINDOW(main->gtk_window()));
  ASSERT_TRUE(test::pump_until([&] { return main->is_fullscreen() == false; }));

  EXPECT_EQ(invoke(*main, "plugin:window|minimize"), (Json{{"value", nullptr}}));
  ASSERT_TRUE(test::pump_until([&] { return main->is_minimized() == true && iconic(*main); }));
  // The page of a minimised window still talks to the host.
  EXPECT_EQ(invoke(*main, "plugin:window|unminimize"), (Json{{"value", nullptr}}));
  ASSERT_TRUE(test::pump_until([&] { return main->is_minimized() == false && !iconic(*main); }));
}

TEST_F(FrameworkTest, ShowAndFocusBringBackTheCallingWindow) {
  auto main = open("main", app_url());
  auto aux = open("aux-1", app_url(), {300, 200});
  ASSERT_TRUE(main && aux);
  ASSERT_TRUE(test::pump_until([&] { return aux->is_focused() == true; }));

  EXPECT_EQ(invoke(*main, "plugin:window|set_focus"), (Json{{"value", nullptr}}));
  ASSERT_TRUE(test::pump_until([&] { return main->is_focused() == true && aux->is_focused() == false; }));

  main->hide();
  ASSERT_TRUE(test::pump_until([&] { return main->is_visible() == false; }));
  EXPECT_EQ(invoke(*main, "plugin:window|show"), (Json{{"value", nullptr}}));
  ASSERT_TRUE(
      test::pump_until([&] { return main->is_visible() == true && gtk_widget_get_mapped(main->gtk_window()); }));
}

TEST_F(FrameworkTest, CloseHidesMainAndClosesAnAuxiliaryWindow) {
  auto main = open("main", app_url());
  auto aux = open("aux-1", app_url(), {300, 200});
  ASSERT_TRUE(main && aux);

  // Only the caller's own window: a label naming another one is refused and nothing closes.
  EXPECT_EQ(invoke(*aux, "plugin:window|close", "{label: 'main'}"),
            (Json{{"thrown", "Command close acts only on the calling window `aux-1`, not on `main`"}}));
  EXPECT_TRUE(test::drain_ui_thread());
  EXPECT_TRUE(main->is_visible().value_or(false));
  EXPECT_TRUE(aux->is_alive());

  // The page's promise settles before the window goes.
  EXPECT_EQ(invoke(*main, "plugin:window|close", "{label: 'main'}"), (Json{{"value", nullptr}}));
  ASSERT_TRUE(test::pump_until([&] { return main->is_visible() == false; }));
  EXPECT_TRUE(main->is_alive());
  EXPECT_EQ(app_->handle().find_window("main"), main);

  // The page goes with its window, so nothing waits for its answer here.
  ASSERT_TRUE(run_js(aux->web_view(), "window.__KIV__.invoke('plugin:window|close'); return true;"));
  ASSERT_TRUE(test::pump_until([&] { return !aux->is_alive(); }));
  EXPECT_EQ(app_->handle().find_window("aux-1"), nullptr);
}

TEST_F(FrameworkTest, ZoomTakesOnlyAFinitePositiveFactor) {
  auto main = open("main", app_url());
  ASSERT_TRUE(main);
  const std::string refusal = "invalid args `value` for command `set_webview_zoom`: ";
  struct Case {
    std::string args;
    std::optional<double> zoom;  // the level after the call, or refused with `error`
    std::string error;
  } cases[] = {
      {"{value: 1.5}", 1.5, ""},
      {"{value: 2}", 2.0, ""},
      {"{value: 0.25}", 0.25, ""},
      {"{value: 0}", std::nullopt, "invalid value: integer `0`, expected a finite number greater than 0"},
      {"{value: -1.5}", std::nullopt, "invalid value: floating point `-1.5`, expected a finite number greater than 0"},
      // A page's NaN and infinities travel as JSON null.
      {"{value: NaN}", std::nullopt, "invalid type: null, expected f64"},
      {"{value: Infinity}", std::nullopt, "invalid type: null, expected f64"},
      {"{value: '2'}", std::nullopt, "invalid type: string \"2\", expected f64"},
      {"{}", std::nullopt, "command set_webview_zoom missing required key value"},
  };
  double level = 1.0;
  for (const auto& c : cases) {
    auto answer = invoke(*main, "plugin:webview|set_webview_zoom", c.args);
    if (c.zoom) {
      EXPECT_EQ(answer, (Json{{"value", nullptr}})) << c.args;
      level = *c.zoom;
    } else {
      EXPECT_EQ(answer, (Json{{"thrown", refusal + c.error}})) << c.args;
    }
    EXPECT_DOUBLE_EQ(main->zoom().value_or(-1), level) << c.args;
  }
  // The page lays out at the new factor.
  auto width = run_js(main->web_view(), "return window.innerWidth;");
  ASSERT_TRUE(width);
  EXPECT_NEAR((*width)["value"].get<double>(), 640 / level, 2);

  // A number too large for a double never becomes an infinite zoom.
  auto raw =
      run_js(main->web_view(), std::string(test::kRawCallScript) +
                                   "return await rawCall('plugin:webview|set_webview_zoom', '{\"value\": 1e999}');");
  ASSERT_TRUE(raw);
  EXPECT_EQ(
      (*raw)["value"],
      "0invalid args for command `set_webview_zoom`: the arguments are not valid JSON, too large or nested too deeply");
  EXPECT_DOUBLE_EQ(main->zoom().value_or(-1), level);
}

TEST_F(FrameworkTest, EveryGrantedKeyReachesItsCommandOnlyForTheCallersWindow) {
  auto aux = open("aux-1", app_url());
  auto callout = open("callout", app_url(), {300, 200});
  auto local = open("aux-2", "index.html", {500, 300});
  ASSERT_TRUE(aux && callout && local);

  // The web client reaches every command with its keys; a label naming another window stops
  // each before it acts.
  for (const auto& key : kWebClientFrameworkKeys) {
    auto command = key.substr(key.find('|') + 1);
    EXPECT_EQ(invoke(*aux, key, "{label: 'callout', title: 't', value: 2}"),
              (Json{{"thrown", "Command " + command + " acts only on the calling window `aux-1`, not on `callout`"}}))
        << key;
    // In the callout window the web client may do nothing to it.
    EXPECT_EQ(invoke(*callout, key, "{title: 't', value: 2}"),
              (Json{{"thrown", "Command " + key + " not allowed by ACL"}}))
        << key;
  }
  EXPECT_EQ(invoke(*aux, "plugin:app|version"), (Json{{"value", "0.2.46"}}));
  EXPECT_TRUE(callout->is_visible().value_or(false));
  EXPECT_DOUBLE_EQ(callout->zoom().value_or(-1), 1.0);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(callout->gtk_window())), "KIV");

  // Keys that only local pages hold and that no page of ours calls are not carried out.
  EXPECT_EQ(invoke(*local, "plugin:window|title"), (Json{{"thrown", "Command title not found"}}));
  EXPECT_EQ(invoke(*local, "plugin:window|is_maximized"), (Json{{"value", false}}));
}

TEST_F(FrameworkTest, DragRegionsMoveAndMaximiseTheWindow) {
  auto main = open("main", app_url(), {100, 100});
  ASSERT_TRUE(main);
  const std::string drag = "plugin:window|start_dragging";
  const std::string toggle = "plugin:window|internal_toggle_maximize";

  // No press at all, and a press already released: nothing to drag from.
  const Json no_press{{"thrown", "cannot start dragging: no mouse button is held down on the window"}};
  EXPECT_EQ(invoke(*main, drag), no_press);
  auto [px, py] = screen_point(*main, "body");
  xdotool({"mousemove", std::to_string(px), std::to_string(py), "click", "1"});
  // The page saw the release, which the window handles before the page does.
  ASSERT_TRUE(test::pump_until([&] {
    return run_js(main->web_view(), "return window.releases;") == Json{{"value", 1}};
  }));
  EXPECT_EQ(invoke(*main, drag), no_press);
  EXPECT_EQ(count_requests(drag), 2u);

  // Controls inside the region keep their clicks; other buttons than the primary do nothing.
  for (const std::string id : {"button", "link"}) {
    auto [bx, by] = screen_point(*main, id);
    xdotool({"mousemove", std::to_string(bx), std::to_string(by), "click", "1"});
  }
  auto [tx, ty] = screen_point(*main, "title");
  xdotool({"mousemove", std::to_string(tx), std::to_string(ty), "click", "3"});
  ASSERT_TRUE(test::pump_until([&] {
    return run_js(main->web_view(), "return window.clicked.length;") == Json{{"value", 2}};
  }));
  EXPECT_EQ(*run_js(main->web_view(), "return window.clicked;"), (Json{{"value", {"button", "link"}}}));
  // All four presses reached the page; a call made after them arrives after any they made.
  ASSERT_TRUE(test::pump_until([&] {
    return run_js(main->web_view(), "return window.presses;") == Json{{"value", {0, 0, 0, 2}}};
  }));
  EXPECT_EQ(invoke(*main, "plugin:app|version"), (Json{{"value", "0.2.46"}}));
  EXPECT_EQ(count_requests(drag), 2u);

  // A held press on the region (and on an empty part of it) moves the window with the pointer.
  for (const std::string id : {"title", "spacer"}) {
    auto before = origin_of(*main);
    auto [x, y] = screen_point(*main, id);
    std::size_t drags = count_requests(drag);
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
    ASSERT_TRUE(test::pump_until([&] { return count_requests(drag) == drags + 1; })) << id;
    // The window manager takes the move over when it gets to it: move the pointer (between two
    // nearby points, so every move is a motion) until the window follows.
    int step = 0;
    ASSERT_TRUE(test::pump_until([&] {
      const int dx = 60 + step % 2, dy = 40 + step % 2;
      ++step;
      xdotool({"mousemove", std::to_string(x + dx), std::to_string(y + dy)});
      return origin_of(*main) == std::pair{before.first + dx, before.second + dy};
    })) << id
        << ": the window does not follow the pointer";
    xdotool({"mousemove", std::to_string(x + 120), std::to_string(y + 80), "mouseup", "1"});
    ASSERT_TRUE(test::pump_until([&] {
      return origin_of(*main) == std::pair{before.first + 120, before.second + 80};
    })) << id
        << ": the window is at " << origin_of(*main).first << "," << origin_of(*main).second;
  }

  // A double press toggles maximise, and a second one soon after restores (the engine may count
  // its presses on as a third and fourth).
  int double_click_ms = 400;
  g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &double_click_ms, nullptr);
  for (bool want : {true, false}) {
    // Not a wait for the window: a double press must begin longer than a double-click time after
    // the last press, or it continues the earlier clicks. Later is as good.
    test::pump_for(std::chrono::milliseconds(double_click_ms + 200));
    auto [x, y] = screen_point(*main, "title");
    std::size_t toggles = count_requests(toggle);
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "--repeat", "2", "--delay", "80", "1"});
    ASSERT_TRUE(test::pump_until([&] { return count_requests(toggle) == toggles + 1; }));
    ASSERT_TRUE(test::pump_until([&] { return main->is_maximized() == want; })) << want;
  }
}

TEST_F(FrameworkTest, EventsBetweenWindowsEndWithTheListeningPage) {
  auto main = open("main", app_url());
  auto aux = open("aux-1", app_url(), {300, 200});
  ASSERT_TRUE(main && aux);
  auto listener_count = [&](const std::string& label) {
    auto shared = app_->handle().application();
    std::lock_guard lock(shared->listeners_mutex);
    auto it = shared->listeners.find(label);
    return it == shared->listeners.end() ? std::size_t{0} : it->second.size();
  };

  ASSERT_TRUE(run_js(aux->web_view(),
                     "window.got = [];"
                     "await window.__KIV__.listen('chat/typing', e => window.got.push(e.payload));"
                     "await window.__KIV__.listen('chat/typing', e => window.got.push('again ' + e.payload));"
                     "return true;"));
  EXPECT_EQ(listener_count("aux-1"), 2u);
  EXPECT_EQ(invoke(*main, "plugin:event|emit_to", "{target: 'aux-1', event: 'chat/typing', payload: 1}"),
            (Json{{"value", nullptr}}));
  ASSERT_TRUE(test::pump_until([&] {
    return run_js(aux->web_view(), "return window.got.length;") == Json{{"value", 2}};
  }));
  EXPECT_EQ(*run_js(aux->web_view(), "return window.got;"), (Json{{"value", {1, "again 1"}}}));

  // Leaving the page (not only reloading it) ends its listeners; the next page's own listener
  // is the only one served.
  aux->navigate(web_->origin() + "/other.html");
  ASSERT_TRUE(test::pump_until([&] {
    auto url = aux->url();
    return url && url->ends_with("/other.html") && !webkit_web_view_is_loading(aux->web_view());
  }));
  EXPECT_EQ(listener_count("aux-1"), 0u);
  ASSERT_TRUE(run_js(aux->web_view(),
                     "window.got = [];"
                     "await window.__KIV__.listen('chat/typing', e => window.got.push([e.id, e.payload]));"
                     "return true;"));
  EXPECT_EQ(invoke(*main, "plugin:event|emit", "{event: 'chat/typing', payload: 2}"), (Json{{"value", nullptr}}));
  // Events reach a page in the order they were sent: once a last one has come, nothing of the
  // earlier one (a second copy for a forgotten listener) is still on its way.
  EXPECT_EQ(invoke(*main, "plugin:event|emit", "{event: 'chat/typing', payload: 'last'}"), (Json{{"value", nullptr}}));
  ASSERT_TRUE(test::pump_until([&] {
    return run_js(aux->web_view(), "return window.got.length >= 2;") == Json{{"value", true}};
  }));
  EXPECT_EQ(*run_js(aux->web_view(), "return window.got;"), (Json{{"value", {{1, 2}, {1, "last"}}}}));
  EXPECT_EQ(listener_count("aux-1"), 1u);

  // A window that closes takes its listeners along; emitting to it afterwards is harmless.
  ASSERT_TRUE(run_js(aux->web_view(), "window.__KIV__.invoke('plugin:window|close'); return true;"));
  ASSERT_TRUE(test::pump_until([&] { return !aux->is_alive(); }));
  EXPECT_EQ(listener_count("aux-1"), 0u);
  EXPECT_EQ(invoke(*main, "plugin:event|emit_to", "{target: 'aux-1', event: 'chat/typing', payload: 3}"),
            (Json{{"value", nullptr}}));
}

}  // namespace
}  // namespace kiv::host
