// The desktop callout end to end: the web client (the stand-in, on loopback) asks through the
// shipped grants, the callout window is a real window under Xvfb + openbox whose properties are
// read back from the X server, and the real callout page is driven in its web view, with
// xdotool for the user's clicks and typing.
#include "callout/callout.hpp"
#include "config/context.hpp"
#include "config/settings.hpp"
#include "exitnode/exitnode.hpp"
#include "host/app.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace kiv {
namespace {

using host::Json;
using host::WebWindow;
using test::pump_until;
using test::run_js;
using namespace std::chrono_literals;

// ---- Reading the X server -------------------------------------------------------------------

Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
::Window xid(WebWindow& window) { return gdk_x11_window_get_xid(gtk_widget_get_window(window.gtk_window())); }

// A 32-bit property's items (Xlib hands them over as longs).
std::vector<std::uint32_t> property(::Window window, const char* name, Atom type) {
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<std::uint32_t> out;
  if (XGetWindowProperty(xdisplay(), window, XInternAtom(xdisplay(), name, False), 0, 64, False, type, &actual_type,
                         &format, &count, &after, &data) == Success &&
      data && format == 32) {
    auto* values = reinterpret_cast<unsigned long*>(data);
    for (unsigned long i = 0; i < count; ++i) out.push_back(static_cast<std::uint32_t>(values[i]));
  }
  if (data) XFree(data);
  return out;
}

std::vector<std::string> wm_state(WebWindow& window) {
  std::vector<std::string> names;
  for (std::uint32_t atom : property(xid(window), "_NET_WM_STATE", XA_ATOM)) {
    char* name = XGetAtomName(xdisplay(), atom);
    names.emplace_back(name);
    XFree(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

::Window active_window() {
  auto active = property(DefaultRootWindow(xdisplay()), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return active.empty() ? None : active[0];
}

struct Frame {
  int x = 0, y = 0, width = 0, height = 0;  // the client window on the root, physical pixels
  bool operator==(const Frame&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Frame& f) {
  return out << f.width << "x" << f.height << "+" << f.x << "+" << f.y;
}

Frame frame_of(WebWindow& window) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(xdisplay(), xid(window), &attributes);
  Frame frame{0, 0, attributes.width, attributes.height};
  ::Window child = None;
  XTranslateCoordinates(xdisplay(), xid(window), DefaultRootWindow(xdisplay()), 0, 0, &frame.x, &frame.y, &child);
  return frame;
}

// The window's input region, in its own coordinates.
std::vector<Frame> input_region(WebWindow& window) {
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(xdisplay(), xid(window), ShapeInput, &count, &ordering);
  std::vector<Frame> out;
  for (int i = 0; i < count; ++i) out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  if (rects) XFree(rects);
  return out;
}

// The work area the window manager announces for the first desktop, physical pixels.
Frame work_area() {
  auto area = property(DefaultRootWindow(xdisplay()), "_NET_WORKAREA", XA_CARDINAL);
  if (area.size() < 4) return {};
  return {static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[2]), static_cast<int>(area[3])};
}

// ---- Outside helpers ------------------------------------------------------------------------

// Runs a desktop helper (xdotool, wmctrl) to its end, turning the loop meanwhile.
int run_tool(const std::string& name, std::vector<std::string> args) {
  host::SpawnOptions options;
  options.program = host::find_program(name).value_or(name);
  options.args = std::move(args);
  auto started = host::ChildProcess::spawn(options);
  if (!started) return -1;
  auto child = std::move(*started);
  std::optional<int> status;
  pump_until([&] { return (status = child->try_wait()).has_value(); }, 30s);
  return status.value_or(-1);
}

// The web client's page: it records the callout's events in the order they came.
const char* const kWebClientPage =
    "<!doctype html><title>web client</title><p>stand-in web client</p><script>"
    "window.events = [];"
    "for (const name of ['kiv-callout-answer', 'kiv-callout-open'])"
    "  addEventListener(name, (e) => window.events.push({name, detail: e.detail}));"
    "</script>";

void write_png(const std::filesystem::path& path) {
  auto pixbuf = host::adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 16, 16));
  gdk_pixbuf_fill(pixbuf.get(), 0x3a7bd5ff);
  gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", nullptr, nullptr);
}

class CalloutTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start() {
    test::use_private_home(dir_.path());
    test::write_file(dir_.path() / "web/app.html", kWebClientPage);
    write_png(dir_.path() / "web/avatar.png");
    web_ = std::make_unique<test::StandinWebClient>(dir_.path() / "web");

    config::Settings settings = config::shipped_settings();
    settings.web_client_base = web_->origin();
    auto context = config::inner(settings, "http://127.0.0.1:9");
    ASSERT_TRUE(context) << context.error().message;
    host::HostContext host = config::host_context(*context);
    host.identifier = "dev.kiv.callout-test";

    host::AppBuilder builder;
    builder.plugin(exitnode::plugin()).plugin(callout::plugin());
    auto built = builder.build(host);
    ASSERT_TRUE(built) << built.error().message;
    app_ = std::move(*built);
    app_->handle().state().manage<exitnode::ExitState>();
    app_->handle().state().manage<callout::CalloutState>();
  }

  void TearDown() override {
    if (app_) {
      for (const auto& window : app_->handle().windows()) window->destroy();
      test::pump_for(50ms);
    }
    app_.reset();
  }

  host::AppHost handle() const { return app_->handle(); }

  // A web-client window, shown, loaded and holding the focus.
  std::shared_ptr<WebWindow> web_client(const std::string& label) {
    auto window = test::open_window(*app_, label, web_->origin() + "/app", {900, 640});
    EXPECT_TRUE(pump_until([&] {
      return gtk_widget_get_mapped(window->gtk_window()) && active_window() == xid(*window);
    })) << label
        << " never took the focus";
    return window;
  }

  static Json invoke(WebWindow& window, const std::string& command, const Json& args) {
    auto result = run_js(window.web_view(), "return await window.__KIV__.invoke(" +
                                                host::json_string_literal("plugin:kiv-callout|" + command) + ", " +
                                                host::dump_json(args) + ");");
    return result.value_or(Json{{"error", "no answer"}});
  }

  static Json page(WebWindow& window, const std::string& body) {
    auto result = run_js(window.web_view(), body);
    if (!result || !result->contains("value")) return Json{{"failed", result.value_or(Json("no answer"))}};
    return (*result)["value"];
  }

  static std::vector<Json> events(WebWindow& window) {
    return page(window, "return window.events;").get<std::vector<Json>>();
  }
  static bool events_reach(WebWindow& window, std::size_t count) {
    return pump_until([&] { return page(window, "return window.events.length;") == Json(count); });
  }

  // The callout window once it is shown with a callout on its page, done moving in.
  std::shared_ptr<WebWindow> shown_callout() {
    std::shared_ptr<WebWindow> window;
    EXPECT_TRUE(pump_until([&] {
      window = handle().find_window("callout");
      return window && gtk_widget_get_mapped(window->gtk_window()) && !webkit_web_view_is_loading(window->web_view()) &&
             moved_in(*window);
    })) << "the callout never came up";
    return window;
  }

  // Whether the bubble is shown and done moving in.
  static bool moved_in(WebWindow& window) {
    return page(window,
                "const box = document.getElementById('box');"
                "return box.classList.contains('on') &&"
                "  box.getAnimations().every((a) => a.animationName !== 'in' || a.playState === 'finished');") ==
           Json(true);
  }

  bool hidden(WebWindow& window) {
    return pump_until([&] { return !gtk_widget_get_mapped(window.gtk_window()); });
  }

  // The centre of a page element in root coordinates, for xdotool.
  static std::pair<int, int> screen_point(WebWindow& window, const std::string& selector) {
    Json rect = page(window, "const r = document.querySelector(" + host::json_string_literal(selector) +
                                 ").getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
    const int scale = gtk_widget_get_scale_factor(window.gtk_window());
    Frame frame = frame_of(window);
    return {frame.x + static_cast<int>(rect[0].get<double>() * scale),
            frame.y + static_cast<int>(rect[1].get<double>() * scale)};
  }

  static void click(WebWindow& window, const std::string& selector) {
    auto [x, y] = screen_point(window, selector);
    ASSERT_EQ(run_tool("xdotool", {"mousemove", std::to_string(x), std::to_string(y), "click", "1"}), 0);
  }

  // Waits until the question is typed out and the answers can be clicked.
  static bool ready(WebWindow& window) {
    return pump_until([&] {
      return page(window,
                  "return document.getElementById('actions').classList.contains('in') && "
                  "getComputedStyle(document.getElementById('actions')).opacity === '1';") == Json(true);
    });
  }

  std::vector<std::string> requested_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : web_->requests()) paths.push_back(request.value("path", ""));
    return paths;
  }

  test::TempDir dir_;
  std::unique_ptr<test::StandinWebClient> web_;
  std::unique_ptr<host::App> app_;
};

const Json kQuestion = {
    {"id", "c1"},
    {"agent", "Ada"},
    {"channel", "deploys"},
    {"text", "Ship the release to production now?"},
    {"options", {{{"label", "Ship it"}, {"customId", "ship"}}, {{"label", "Wait"}, {"customId", "wait"}}}}};

// ---- The window -----------------------------------------------------------------------------

TEST_F(CalloutTest, TheWindowFloatsOnEveryDesktopWithoutTakingTheFocus) {
  auto main = web_client("main");
  ASSERT_EQ(invoke(*main, "callout_show", {{"callout", kQuestion}}), (Json{{"value", nullptr}}));
  auto callout = shown_callout();
  ASSERT_TRUE(callout);

  // What the window manager made of it.
  const std::vector<std::string> expected_state = {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_PAGER",
                                                   "_NET_WM_STATE_SKIP_TASKBAR"};
  EXPECT_TRUE(pump_until([&] { return wm_state(*callout) == expected_state; }))
      << ::testing::PrintToString(wm_state(*callout));
  // Sticky: on every desktop (openbox says so through the desktop number, not the state).
  EXPECT_EQ(property(xid(*callout), "_NET_WM_DESKTOP", XA_CARDINAL), std::vector<std::uint32_t>{0xFFFFFFFFu});
  // Undecorated: the window manager drew no frame around it.
  EXPECT_EQ(property(xid(*callout), "_NET_FRAME_EXTENTS", XA_CARDINAL), (std::vector<std::uint32_t>{0, 0, 0, 0}));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(callout->gtk_window())), "KIV");
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(callout->gtk_window())));

  // 760 x 290 at the bottom centre of the work area, 36 above its bottom edge.
  const Frame area = work_area();
  ASSERT_GT(area.width, 800);
  const Frame expected{area.x + (area.width - 760) / 2, area.y + area.height - 290 - 36, 760, 290};
  EXPECT_TRUE(pump_until([&] { return frame_of(*callout) == expected; })) << frame_of(*callout) << " not " << expected;

  // The user was in main and stays there.
  EXPECT_EQ(active_window(), xid(*main));
  EXPECT_TRUE(main->is_focused().value_or(false));
  EXPECT_FALSE(callout->is_focused().value_or(true));

  // A second show does not take the focus either, and keeps the window where it is.
  Json again = kQuestion;
  again["more"] = 2;
  ASSERT_EQ(invoke(*main, "callout_show", {{"callout", again}}), (Json{{"value", nullptr}}));
  EXPECT_TRUE(
      pump_until([&] { return page(*callout, "return document.getElementById('more').textContent;") == "+2"; }));
  EXPECT_EQ(active_window(), xid(*main));
  EXPECT_EQ(frame_of(*callout), expected);
}

TEST_F(CalloutTest, TheReplyFieldTakesTypingAndTheAnswerReachesTheAskingWindow) {
  auto main = web_client("main");
  ASSERT_EQ(invoke(*main, "callout_show", {{"callout", kQuestion}}), (Json{{"value", nullptr}}));
  auto callout = shown_callout();
  ASSERT_TRUE(callout && ready(*callout));

  // A click into the field gives the callout the keyboard; what the user types lands there.
  click(*callout, "#ownText");
  ASSERT_TRUE(pump_until([&] {
    return active_window() == xid(*callout) &&
           page(*callout, "return document.hasFocus() && document.activeElement.id;") == "ownText";
  }));
  ASSERT_EQ(run_tool("xdotool", {"type", "--delay", "20", "  not yet, after lunch "}), 0);
  ASSERT_TRUE(pump_until([&] {
    return page(*callout, "return document.getElementById('ownText').value;") == "  not yet, after lunch ";
  })) << page(*callout, "return document.getElementById('ownText').value;");
  ASSERT_EQ(run_tool("xdotool", {"key", "Return"}), 0);

  ASSERT_TRUE(events_reach(*main, 1));
  EXPECT_EQ(events(*main)[0],
            (Json{{"name", "kiv-callout-answer"},
                  {"detail", {{"customId", nullptr}, {"id", "c1"}, {"text", "not yet, after lunch"}}}}));
  // Answered: forgotten, cleared and hidden.
  EXPECT_TRUE(hidden(*callout));
  EXPECT_EQ(invoke(*main, "callout_pending", Json::object()), (Json{{"value", nullptr}}));
  EXPECT_EQ(page(*callout, "return document.getElementById('box').classList.contains('on');"), false);
}

TEST_F(CalloutTest, AnOptionClickedAnswersTheWindowThatAskedLast) {
  auto main = web_client("main");
  auto aux = web_client("aux-1");
  ASSERT_EQ(invoke(*aux, "callout_show", {{"callout", kQuestion}}), (Json{{"value", nullptr}}));
  auto callout = shown_callout();
  ASSERT_TRUE(callout && ready(*callout));
  EXPECT_EQ(page(*callout, "return [...document.querySelectorAll('#actions button')].map(b => b.className);"),
            (Json{"btn primary", "btn", "later"}));

  click(*callout, "#actions .btn.primary");
  ASSERT_TRUE(events_reach(*aux, 1));
  EXPECT_EQ(events(*aux)[0], (Json{{"name", "kiv-callout-answer"}, {"detail", {{"customId", "ship"}, {"id", "c1"}}}}));
  EXPECT_TRUE(hidden(*callout));
  EXPECT_TRUE(events(*main).empty());

  // The channel link brings the asking window forward and tells it; the callout stays. Once
  // that window is gone, main is told instead.
  ASSERT_EQ(invoke(*aux, "callout_show", {{"callout", kQuestion}}), (Json{{"value", nullptr}}));
  ASSERT_TRUE(shown_callout());
  main->set_focus();
  ASSERT_TRUE(pump_until([&] { return active_window() == xid(*main); }));
  click(*callout, "#where");
  ASSERT_TRUE(events_reach(*aux, 2));
  EXPECT_EQ(events(*aux)[1], (Json{{"name", "kiv-callout-open"}, {"detail", {{"id", "c1"}}}}));
  EXPECT_TRUE(pump_until([&] { return active_window() == xid(*aux); }));
  EXPECT_TRUE(gtk_widget_get_mapped(callout->gtk_window()));

  aux->destroy();
  ASSERT_TRUE(pump_until([&] { return !handle().find_window("aux-1"); }));
  click(*callout, "#where");
  ASSERT_TRUE(events_reach(*main, 1));
  EXPECT_EQ(events(*main)[0], (Json{{"name", "kiv-callout-open"}, {"detail", {{"id", "c1"}}}}));
}

TEST_F(CalloutTest, ClicksBesideTheBubbleReachTheWindowBelow) {
  auto main = web_client("main");
  page(*main, "window.presses = 0; addEventListener('mousedown', () => window.presses++); return null;");
  // main fills the screen, under the callout.
  const Frame area = work_area();
  main->set_position({0, 0});
  main->set_size({static_cast<double>(area.width), static_cast<double>(area.height)});
  ASSERT_TRUE(pump_until([&] { return frame_of(*main).width == area.width && frame_of(*main).height == area.height; }));

  ASSERT_EQ(invoke(*main, "callout_show", {{"callout", kQuestion}}), (Json{{"value", nullptr}}));
  auto callout = shown_callout();
  ASSERT_TRUE(callout && ready(*callout));
  // Input goes to the bubble's box and nowhere else in the window.
  Json box = page(*callout,
                  "const b = document.getElementById('box');"
                  "return [b.offsetLeft, b.offsetTop, b.offsetWidth, b.offsetHeight];");
  const Frame bubble{box[0].get<int>(), box[1].get<int>(), box[2].get<int>(), box[3].get<int>()};
  ASSERT_TRUE(pump_until([&] { return input_region(*callout) == std::vector<Frame>{bubble}; }))
      << ::testing::PrintToString(input_region(*callout)) << " not " << bubble;

  // Above the bubble, inside the callout window: main gets the press.
  const Frame on_screen = frame_of(*callout);
  ASSERT_GT(bubble.y, 20);
  ASSERT_EQ(run_tool("xdotool", {"mousemove", std::to_string(on_screen.x + on_screen.width / 2),
                                 std::to_string(on_screen.y + 10), "click", "1"}),
            0);
  EXPECT_TRUE(pump_until([&] { return page(*main, "return window.presses;") == 1; }));
  // On the bubble, the callout takes it.
  click(*callout, ".later");
  ASSERT_TRUE(events_reach(*main, 1));
  EXPECT_EQ(events(*main)[0]["detail"], (Json{{"customId", nullptr}, {"id", "c1"}}));
  EXPECT_EQ(page(*main, "return window.presses;"), 1);
}

TEST_F(CalloutTest, ANewCalloutIsPlacedAnewTheSameOneIsNot) {
  auto main = web_client("main");
  ASSERT_EQ(invoke(*main, "callout_show", {{"callout", kQuestion}}), (Json{{"value", nullptr}}));
  auto callout = shown_callout();
  ASSERT_TRUE(callout);
  Frame placed;
  ASSERT_TRUE(pump_until([&] { return (placed = frame_of(*callout)).y > 100; }));

  ASSERT_EQ(run_tool("xdotool", {"windowmove", std::to_string(xid(*callout)), "30", "40"}), 0);
  ASSERT_TRUE(pump_until([&] { return frame_of(*callout).x == 30 && frame_of(*callout).y == 40; }));

  // The same id (and a hidden window): shown again where the user left it.
  callout->hide();
  ASSERT_TRUE(hidden(*callout));
  ASSERT_EQ(invoke(*main, "callout_show", {{"callout", kQuestion}}), (Json{{"value", nullptr}}));
  ASSERT_TRUE(shown_callout());
  // The window manager maps it again in its own time.
  EXPECT_TRUE(pump_until([&] { return frame_of(*callout).x == 30 && frame_of(*callout).y == 40; }))
      << frame_of(*callout);

  // Another id goes back to the bottom centre.
  Json other = kQuestion;
  other["id"] = "c2";
  ASSERT_EQ(invoke(*main, "callout_show", {{"callout", other}}), (Json{{"value", nullptr}}));
  EXPECT_TRUE(pump_until([&] { return frame_of(*callout) == placed; })) << frame_of(*callout);
}

TEST_F(CalloutTest, AWindowClosedByTheWindowManagerIsBuiltAgain) {
  auto main = web_client("main");
  // Two shows at once find one window between them.
  auto both = run_js(main->web_view(),
                     "const show = (id) => window.__KIV__.invoke('plugin:kiv-callout|callout_show', "
                     "  {callout: {id, text: 'Which one?'}});"
                     "return await Promise.all([show('a'), show('b')]);");
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (Json{{"value", {nullptr, nullptr}}}));
  auto first = shown_callout();
  ASSERT_TRUE(first);

  ASSERT_EQ(run_tool("wmctrl", {"-i", "-c", std::to_string(xid(*first))}), 0);
  ASSERT_TRUE(pump_until([&] { return !handle().find_window("callout"); }));

  Json callout = {{"id", "after-close"}, {"text", "Still there?"}};
  ASSERT_EQ(invoke(*main, "callout_show", {{"callout", callout}}), (Json{{"value", nullptr}}));
  auto second = shown_callout();
  ASSERT_TRUE(second);
  EXPECT_NE(second.get(), first.get());
  // The fresh page picked the held callout up by itself.
  EXPECT_TRUE(pump_until(
      [&] { return page(*second, "return document.getElementById('text').textContent;") == "Still there?"; }));
}

TEST_F(CalloutTest, ABurstOfShowsEndsWithTheNewestOnScreenAndTouchesTheWindowOnlyAFewTimes) {
  auto aux = web_client("aux-1");
  auto main = web_client("main");
  // An earlier callout from another window; then the window goes, so the burst builds it anew.
  ASSERT_EQ(invoke(*aux, "callout_show", {{"callout", {{"id", "earlier"}}}}), (Json{{"value", nullptr}}));
  auto earlier = shown_callout();
  ASSERT_TRUE(earlier);
  earlier->destroy();
  ASSERT_TRUE(pump_until([&] { return !handle().find_window("callout"); }));
  earlier.reset();

  auto& state = handle().state<callout::CalloutState>();
  const std::uint64_t before = state.window_updates.load();
  constexpr int kShows = 2000;
  auto answers = run_js(main->web_view(),
                        "const shows = [];"
                        "for (let i = 0; i < " +
                            std::to_string(kShows) +
                            "; i++)"
                            "  shows.push(window.__KIV__.invoke('plugin:kiv-callout|callout_show',"
                            "    {callout: {id: 'b' + i, agent: 'Agent ' + i, text: 'Question ' + i}}));"
                            "const answers = await Promise.all(shows);"
                            "return answers.filter((answer) => answer === null).length;",
                        180s);
  ASSERT_TRUE(answers) << "the shows were not all answered";
  EXPECT_EQ(*answers, (Json{{"value", kShows}}));
  const std::uint64_t updates = state.window_updates.load() - before;
  EXPECT_GE(updates, 1u);
  EXPECT_LE(updates, static_cast<std::uint64_t>(kShows / 20)) << "window work for " << kShows << " shows";

  // The last show called is the one held and the one on screen.
  const Json last = {{"agent", "Agent 1999"}, {"id", "b1999"}, {"text", "Question 1999"}};
  EXPECT_EQ(invoke(*main, "callout_pending", Json::object()), (Json{{"value", last}}));
  auto callout = shown_callout();
  ASSERT_TRUE(callout && ready(*callout));
  EXPECT_EQ(page(*callout,
                 "return [document.getElementById('name').textContent,"
                 "  document.getElementById('text').textContent];"),
            (Json{"[Agent 1999]", "Question 1999"}));

  // Its answer goes to the window that asked last.
  click(*callout, ".later");
  ASSERT_TRUE(events_reach(*main, 1));
  EXPECT_EQ(events(*main)[0]["detail"], (Json{{"customId", nullptr}, {"id", "b1999"}}));
  EXPECT_TRUE(hidden(*callout));
  EXPECT_TRUE(events(*aux).empty());
}

TEST_F(CalloutTest, AHideRightAfterAShowIsNotUndoneByIt) {
  auto main = web_client("main");
  ASSERT_EQ(invoke(*main, "callout_show", {{"callout", kQuestion}}), (Json{{"value", nullptr}}));
  auto callout = shown_callout();
  ASSERT_TRUE(callout);
  // A show answered, then at once another and a hide: the second show comes within a frame of
  // the first, so its window work waits, and the hide is carried out before it.
  auto answers = run_js(main->web_view(),
                        "const call = (command, args) => window.__KIV__.invoke('plugin:kiv-callout|' + command, args);"
                        "await call('callout_show', {callout: {id: 'c2', text: 'Next?'}});"
                        "return await Promise.all([call('callout_show', {callout: {id: 'c3', text: 'And then?'}}),"
                        "  call('callout_hide', {})]);");
  ASSERT_TRUE(answers);
  EXPECT_EQ(*answers, (Json{{"value", {nullptr, nullptr}}}));
  EXPECT_EQ(invoke(*main, "callout_pending", Json::object()), (Json{{"value", nullptr}}));
  EXPECT_FALSE(gtk_widget_get_visible(callout->gtk_window()));
}

TEST_F(CalloutTest, TheCalloutPageMayCallNothingButItsOwnCommands) {
  auto main = web_client("main");
  ASSERT_EQ(invoke(*main, "callout_show", {{"callout", kQuestion}}), (Json{{"value", nullptr}}));
  auto callout = shown_callout();
  ASSERT_TRUE(callout);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"plugin:kiv-exitnode|exit_open", "{stream: 1, host: '127.0.0.1', port: 9}"},
      {"plugin:kiv-exitnode|exit_available", "{}"},
      {"plugin:kiv-computer|computer_status", "{}"},
      {"plugin:kiv-window|new_window", "{}"},
      {"plugin:window|set_title", "{title: 'x'}"},
      {"plugin:window|minimize", "{}"},
      {"plugin:opener|open_url", "{url: 'https://example.org'}"},
  };
  for (const auto& [key, args] : refused) {
    auto answer = run_js(callout->web_view(), "return await window.__KIV__.invoke('" + key + "', " + args + ");");
    EXPECT_EQ(answer, (Json{{"thrown", "Command " + key + " not allowed by ACL"}}));
  }
  EXPECT_EQ(invoke(*callout, "callout_pending", Json::object()), (Json{{"value", kQuestion}}));
  EXPECT_TRUE(handle().state<exitnode::ExitState>().size() == 0);
}

// ---- The page -------------------------------------------------------------------------------

// Drives the page in a shown callout window directly through its entry point, as the host does.
class CalloutPageTest : public CalloutTest {
 protected:
  void SetUp() override {
    CalloutTest::SetUp();
    main_ = web_client("main");
    ASSERT_EQ(invoke(*main_, "callout_show", {{"callout", {{"id", "warm-up"}}}}), (Json{{"value", nullptr}}));
    window_ = shown_callout();
    ASSERT_TRUE(window_);
  }

  Json show(const Json& callout) {
    return page(*window_, "window.__kivCallout(" + host::dump_json(callout) + "); return null;");
  }
  Json dom(const std::string& expression) { return page(*window_, "return " + expression + ";"); }
  Json text_of(const std::string& selector) {
    return dom("document.querySelector(" + host::json_string_literal(selector) + ").textContent");
  }
  void finish_typing() { page(*window_, "document.getElementById('text').click(); return null;"); }

  std::shared_ptr<WebWindow> main_, window_;
};

TEST_F(CalloutPageTest, TheQuestionIsTypedOutThenTheAnswersAppear) {
  const std::string question = "A question long enough to watch it being typed out, character by character.";
  show({{"id", "t1"}, {"text", question}, {"options", {{{"label", "Yes"}, {"customId", "y"}}}}});
  // Part-way: a growing prefix with the caret after it, the answers still out of reach.
  ASSERT_TRUE(pump_until([&] {
    Json typed = text_of("#text");
    return typed.is_string() && typed.get<std::string>().size() > 3;
  }));
  const std::string partly = text_of("#text").get<std::string>();
  EXPECT_EQ(dom("document.querySelectorAll('#text .caret').length"), 1);
  EXPECT_TRUE(partly.ends_with("\xE2\x96\x8D")) << "the caret ends the text: " << partly;  // U+258D
  EXPECT_LT(partly.size(), question.size());
  EXPECT_EQ(dom("document.getElementById('actions').classList.contains('in')"), false);
  EXPECT_EQ(dom("getComputedStyle(document.getElementById('own')).display"), "none");

  // The same callout again, with a count: only the badge changes and typing goes on.
  show({{"id", "t1"}, {"text", "something else"}, {"more", 4}});
  EXPECT_EQ(text_of("#more"), "+4");
  ASSERT_TRUE(pump_until([&] { return text_of("#text") == question; }));
  EXPECT_EQ(dom("document.querySelectorAll('#text .caret').length"), 0);
  EXPECT_TRUE(ready(*window_));
  EXPECT_EQ(dom("getComputedStyle(document.getElementById('own')).display"), "flex");

  // Null while typing: gone, timer stopped; the same id afterwards types from the start.
  show({{"id", "t2"}, {"text", question}});
  EXPECT_EQ(page(*window_,
                 "window.__kivCallout(null);"
                 "const gone = !document.getElementById('box').classList.contains('on');"
                 "window.__kivCallout({id: 't2', text: 'again'});"
                 "return [gone, document.getElementById('text').textContent];"),
            (Json{true, "\xE2\x96\x8D"}));

  // A click on the question finishes it at once.
  show({{"id", "t3"}, {"text", "\xF0\x9F\x9A\x80 launch"}});
  finish_typing();
  EXPECT_EQ(text_of("#text"), "\xF0\x9F\x9A\x80 launch");
  EXPECT_TRUE(ready(*window_));

  // Typing counts UTF-16 code units: a character outside the BMP stands only after two steps.
  EXPECT_EQ(page(*window_,
                 "const text = document.getElementById('text');"
                 "const seen = [];"
                 "const typed = () => (text.firstChild && text.firstChild.nodeType === 3 ? text.firstChild.data : '');"
                 "const observer = new MutationObserver(() => seen.push(typed()));"
                 "observer.observe(text, {childList: true});"
                 "window.__kivCallout({id: 't4', text: '\\u{1F680}x'});"
                 "await new Promise((resolve) => { const poll = () => seen.at(-1) === '\\u{1F680}x' ? resolve() "
                 "  : setTimeout(poll, 10); poll(); });"
                 "observer.disconnect();"
                 "return seen.map((t) => t.length);"),
            (Json{0, 1, 2, 3}));
}

TEST_F(CalloutPageTest, OptionsBadgeAndTexts) {
  struct Case {
    std::string name;
    Json callout;
    Json buttons;  // the labels of the actions row, dismiss last
    std::string placeholder, send, letter, agent, channel;
    Json badge;  // null: hidden
  };
  const Case cases[] = {
      {"one option and typing one's own",
       {{"id", "o1"},
        {"agent", "Bea"},
        {"channel", "ops"},
        {"more", 2},
        {"options", {{{"label", "Go"}, {"customId", "go"}}, {{"label", "Own"}, {"customId", "__type_own__"}}}},
        {"own", {{"placeholder", "Or say it"}, {"answerPlaceholder", "Say it"}, {"send", "Reply"}}},
        {"later", "Not now"}},
       {"Go", "Not now"},
       "Or say it",
       "Reply",
       "B",
       "[Bea]",
       "#ops",
       "+2"},
      {"only typing one's own",
       {{"id", "o2"},
        {"options", {{{"label", "Own"}, {"customId", "__type_own__"}}}},
        {"own", {{"placeholder", "Or say it"}, {"answerPlaceholder", "Say it"}}},
        {"more", 0}},
       {"Later"},
       "Say it",
       "Send",
       "?",
       "[Agent]",
       "",
       nullptr},
      {"nothing at all",
       {{"id", "o3"}, {"more", -1}},
       {"Later"},
       "Type your answer\xE2\x80\xA6",
       "Send",
       "?",
       "[Agent]",
       "",
       nullptr},
      {"empty own texts and a count as text",
       {{"id", "o4"},
        {"own", {{"placeholder", ""}}},
        {"more", "3"},
        {"options", {{{"label", "A"}, {"customId", "a"}}}}},
       {"A", "Later"},
       "Type your answer\xE2\x80\xA6",
       "Send",
       "?",
       "[Agent]",
       "",
       "+3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    show(c.callout);
    finish_typing();
    EXPECT_EQ(dom("[...document.querySelectorAll('#actions button')].map(b => b.textContent)"), c.buttons);
    EXPECT_EQ(dom("document.querySelectorAll('#actions .primary').length"), c.buttons.size() > 1 ? 1 : 0);
    EXPECT_EQ(dom("document.getElementById('ownText').placeholder"), c.placeholder);
    EXPECT_EQ(text_of("#ownSend"), c.send);
    EXPECT_EQ(text_of("#face"), c.letter);
    EXPECT_EQ(text_of("#name"), c.agent);
    EXPECT_EQ(text_of("#where"), c.channel);
    EXPECT_EQ(dom("document.getElementById('more').hidden ? null : document.getElementById('more').textContent"),
              c.badge);
  }
}

TEST_F(CalloutPageTest, AnswersDismissalsAndReplies) {
  show({{"id", "a1"},
        {"text", ""},
        {"options", {{{"label", "Yes"}, {"customId", "y"}}, {{"label", "No"}, {"customId", "n"}}}}});
  ASSERT_TRUE(ready(*window_));

  // The dismiss button disables nothing: two clicks, two answers (this callout is not the one
  // the host holds, so nothing is hidden).
  page(*window_, "document.querySelector('.later').click(); document.querySelector('.later').click(); return null;");
  ASSERT_TRUE(events_reach(*main_, 2));
  EXPECT_EQ(events(*main_)[1]["detail"], (Json{{"customId", nullptr}, {"id", "a1"}}));

  // An option disables the whole row, the dismiss button too, but not the reply form.
  page(*window_, "document.querySelectorAll('.btn')[1].click(); return null;");
  ASSERT_TRUE(events_reach(*main_, 3));
  EXPECT_EQ(events(*main_)[2]["detail"], (Json{{"customId", "n"}, {"id", "a1"}}));
  EXPECT_EQ(dom("[...document.querySelectorAll('#actions button')].every(b => b.disabled)"), true);
  EXPECT_EQ(dom("document.getElementById('ownText').disabled"), false);

  // Blank text cannot be sent, not even with Enter; the sent text is trimmed.
  const std::string type = "const field = document.getElementById('ownText'); field.value = ";
  const std::string then_enter =
      "; field.dispatchEvent(new Event('input'));"
      "document.getElementById('own').requestSubmit(); return document.getElementById('ownSend').disabled;";
  EXPECT_EQ(page(*window_, type + "'   '" + then_enter), true);
  EXPECT_EQ(page(*window_, type + "'  fine  '; field.dispatchEvent(new Event('input'));"
                                  "const send = document.getElementById('ownSend').disabled;"
                                  "document.getElementById('ownSend').click(); return send;"),
            false);
  ASSERT_TRUE(events_reach(*main_, 4));
  EXPECT_EQ(events(*main_)[3]["detail"], (Json{{"customId", nullptr}, {"id", "a1"}, {"text", "fine"}}));
  EXPECT_EQ(dom("document.getElementById('ownText').disabled && document.getElementById('ownSend').disabled"), true);
}

TEST_F(CalloutPageTest, AnswerButtonsLightUpUnderThePointerWhileEnabled) {
  show({{"id", "h1"},
        {"text", ""},
        {"options", {{{"label", "Yes"}, {"customId", "y"}}, {{"label", "No"}, {"customId", "n"}}}}});
  // Pointed at only once they stand still.
  ASSERT_TRUE(ready(*window_) && pump_until([&] { return moved_in(*window_); }));
  auto background = [&](const std::string& selector) {
    return dom("getComputedStyle(document.querySelector(" + host::json_string_literal(selector) + ")).backgroundColor");
  };
  const Json accent = "rgb(249, 200, 107)", plain = "rgba(255, 255, 255, 0.06)", lit = "rgba(255, 255, 255, 0.12)";
  const std::pair<std::string, Json> buttons[] = {{".btn.primary", accent}, {".btn:not(.primary)", plain}};
  for (const auto& [selector, own] : buttons) {
    SCOPED_TRACE(selector);
    EXPECT_EQ(background(selector), own);
    auto [x, y] = screen_point(*window_, selector);
    ASSERT_EQ(run_tool("xdotool", {"mousemove", std::to_string(x), std::to_string(y)}), 0);
    EXPECT_TRUE(pump_until([&] { return background(selector) == lit; })) << background(selector);
    // The label stays readable there: the primary's own dark one would not be.
    EXPECT_EQ(dom("getComputedStyle(document.querySelector(" + host::json_string_literal(selector) + ")).color"),
              "rgb(242, 241, 247)");
  }
  // Pointed at and clicked, the primary button is disabled and keeps its own colour.
  click(*window_, ".btn.primary");
  EXPECT_TRUE(pump_until([&] {
    return dom("document.querySelector('.btn.primary').disabled && "
               "document.querySelector('.btn.primary').matches(':hover')") == true;
  }));
  EXPECT_EQ(background(".btn.primary"), accent);
}

TEST_F(CalloutPageTest, CalloutDataIsShownAsTextAndLoadsNothing) {
  // Every text a callout carries, written as markup that would load something or run script.
  const std::string bait = web_->origin() + "/bait";
  auto markup = [&](const std::string& name) {
    return "<img src=\"" + bait + "-" + name + ".png\" onerror=\"window.ran=1\"><b>" + name + "</b>";
  };
  Json callout = {{"id", "m1"},
                  {"text", markup("text")},
                  {"agent", markup("agent")},
                  {"channel", markup("channel")},
                  {"later", markup("later")},
                  {"color", "red; background: url(" + bait + "-color.png)"},
                  {"options", {{{"label", markup("label")}, {"customId", "x"}}}},
                  {"own", {{"placeholder", markup("placeholder")}, {"send", markup("send")}}}};
  show(callout);
  finish_typing();
  EXPECT_EQ(text_of("#text"), markup("text"));
  EXPECT_EQ(text_of("#name"), "[" + markup("agent") + "]");
  EXPECT_EQ(text_of("#face"), "<");
  EXPECT_EQ(text_of("#where"), "#" + markup("channel"));
  EXPECT_EQ(text_of(".later"), markup("later"));
  EXPECT_EQ(text_of(".btn"), markup("label"));
  EXPECT_EQ(text_of("#ownSend"), markup("send"));
  EXPECT_EQ(dom("document.getElementById('ownText').placeholder"), markup("placeholder"));
  // Not one element came from the data.
  EXPECT_EQ(dom("document.querySelectorAll('#box img, #box b, #box script').length"), 0);

  // An avatar that loads is asked for after everything above; once it arrives, no bait was.
  show({{"id", "m2"}, {"agent", "Zed"}, {"image", web_->origin() + "/avatar.png"}});
  ASSERT_TRUE(pump_until([&] { return dom("(document.querySelector('#face img') || {}).naturalWidth || 0") == 16; }));
  for (const auto& path : requested_paths()) EXPECT_EQ(path.find("/bait"), std::string::npos) << path;
  EXPECT_EQ(dom("window.ran === undefined"), true);

  // An avatar that does not load falls back to the letter.
  show({{"id", "m3"}, {"agent", "Yara"}, {"image", web_->origin() + "/missing.png"}});
  EXPECT_TRUE(pump_until([&] { return text_of("#face") == "Y"; }));
  EXPECT_EQ(dom("document.querySelectorAll('#face img').length"), 0);
  EXPECT_EQ(dom("getComputedStyle(document.getElementById('face')).borderTopColor"), "rgb(249, 200, 107)");
}

// ---- Scaled desktops ------------------------------------------------------------------------

// With every pixel doubled, the window is still 760 x 290 logical pixels, placed by the
// logical work area.
class ScaledCalloutTest : public CalloutTest {
 protected:
  void SetUp() override {
    ::setenv("GDK_SCALE", "2", 1);
    start();
  }
};

TEST_F(ScaledCalloutTest, SizeAndPlaceAreLogicalPixels) {
  auto main = web_client("main");
  ASSERT_EQ(invoke(*main, "callout_show", {{"callout", kQuestion}}), (Json{{"value", nullptr}}));
  auto callout = shown_callout();
  ASSERT_TRUE(callout);
  ASSERT_EQ(gtk_widget_get_scale_factor(callout->gtk_window()), 2);
  const Frame area = work_area();  // physical
  const double logical_width = area.width / 2.0, logical_height = area.height / 2.0;
  const double width = std::min(logical_width - 24, 760.0);
  const int x = static_cast<int>(std::lround(area.x / 2.0 + (logical_width - width) / 2));
  const int y = static_cast<int>(std::lround(area.y / 2.0 + logical_height - 326));
  const Frame expected{2 * x, 2 * y, 1520, 580};
  EXPECT_TRUE(pump_until([&] { return frame_of(*callout) == expected; })) << frame_of(*callout) << " not " << expected;
}

}  // namespace
}  // namespace kiv
