// Web-client windows keep to the web client: pages of other sites open in the default browser,
// and the shell's events and globals reach only the web client's own pages. Real windows made as
// the shell makes them, the web client and a foreign site played by two stand-ins on loopback.
#include "host/process.hpp"
#include "shell/windows.hpp"
#include "support/shell_app_fixture.hpp"

namespace kiv::test {
namespace {

using host::Json;
using namespace std::chrono_literals;

class WebClientWindowTest : public ShellAppTest {
 protected:
  void write_pages(const std::filesystem::path& root) override {
    ShellAppTest::write_pages(root);
    write_file(root / "home.html", R"HTML(<!doctype html><title>home</title>
<a id="away" href="OTHER/page.html">away</a>
<iframe id="frame" src="OTHER/frame.html" style="position: fixed; left: 0; top: 0; width: 300px; height: 200px; border: 0"></iframe>
<script>
  window.loadId = Math.random();
  window.received = [];
  for (const name of ['kiv-deeplink', 'kiv-hotkey']) {
    addEventListener(name, (event) => window.received.push([name, event.detail]));
  }
  addEventListener('click', (event) => { if (event.target.id === 'away') window.clickedAway = true; });
</script>)HTML");
  }

  void start_sites() {
    start(std::nullopt);
    const auto other_root = dir_ / "other";
    write_file(other_root / "page.html", "<!doctype html><title>other</title><p>another site</p>");
    // A link over the whole frame, to the top-level page: one click of the user's takes it.
    write_file(other_root / "frame.html", R"HTML(<!doctype html><title>framed</title>
<style>html, body { margin: 0; height: 100%; } a { display: block; width: 100%; height: 100%; }</style>
<a id="top" href="/page.html?from=frame" target="_top">take the window</a>)HTML");
    write_file(other_root / "pretender.html", R"HTML(<!doctype html><title>pretender</title><script>
  window.received = [];
  for (const name of ['kiv-deeplink', 'kiv-hotkey', 'kiv-test']) {
    addEventListener(name, (event) => window.received.push([name, event.detail]));
  }
</script>)HTML");
    other_ = std::make_unique<StandinWebClient>(other_root);
    // The web client's page names the other site.
    auto home = read_file(dir_ / "web" / "home.html");
    for (auto at = home.find("OTHER"); at != std::string::npos; at = home.find("OTHER"))
      home.replace(at, 5, other_->origin());
    write_file(dir_ / "web" / "home.html", home);
  }

  std::string home_url() const { return web_->origin() + "/home.html"; }

  Json page_value(host::WebWindow& window, const std::string& expression) {
    auto result = run_js(window.web_view(), "return " + expression + ";");
    return result ? (*result)["value"] : Json("no answer");
  }

  std::unique_ptr<StandinWebClient> other_;
};

TEST_F(WebClientWindowTest, OtherSitesOpenInTheBrowserAndMainStaysOnTheWebClient) {
  start_sites();
  auto main = web_client_main("/home.html");
  ASSERT_TRUE(main);
  const Json load = page_value(*main, "window.loadId");
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port()) + "/gone";
  struct Case {
    std::string name;
    std::string script;  // run in the web client's page
    std::string opened;
  } cases[] = {
      {"the page goes elsewhere", "location.href = " + host::json_string_literal(other_->origin() + "/page.html"),
       other_->origin() + "/page.html"},
      {"a plain link to another site", "document.getElementById('away').click()", other_->origin() + "/page.html"},
      {"a site that cannot be reached", "location.assign(" + host::json_string_literal(unreachable) + ")", unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    process().xdg_open->clear();
    ASSERT_TRUE(run_js(main->web_view(), c.script + "; return null;"));
    const std::vector<Json> opened{Json{c.opened}};
    EXPECT_EQ(wait_for_starts(opened), opened);
    // The same page, never replaced, and no error page either.
    EXPECT_TRUE(wait_loaded(*main, home_url()));
    EXPECT_EQ(page_value(*main, "window.loadId"), load);
  }

  // One click of the user's on a link of a framed site that targets the whole window.
  process().xdg_open->clear();
  ASSERT_TRUE(
      pump_until([&] { return page_value(*main, "document.getElementById('frame').contentWindow !== null") == true; }));
  user_click(*main, "frame");
  const std::vector<Json> from_frame{Json{other_->origin() + "/page.html?from=frame"}};
  EXPECT_EQ(wait_for_starts(from_frame), from_frame);
  EXPECT_TRUE(wait_loaded(*main, home_url()));
  EXPECT_EQ(page_value(*main, "window.loadId"), load);

  // A document that gets in all the same goes: the window starts again from its boot page.
  process().xdg_open->clear();
  ASSERT_TRUE(run_js(main->web_view(), "location.href = 'about:blank'; return null;"));
  EXPECT_TRUE(wait_loaded(*main, "kivapp://localhost/index.html"));
  EXPECT_TRUE(starts().empty());
}

TEST_F(WebClientWindowTest, LinksHotkeyAndItsGlobalReachOnlyTheWebClient) {
  start_sites();
  host::AppHost app = handle();
  app.state<shell::QuickLiveHotkey>().registered = true;
  // A link while main still shows the boot page waits for the web client.
  auto main = kiv_window("main");
  ASSERT_TRUE(main);
  shell::handle_deep_link(app, "kiv://channel/held");
  main->navigate(home_url());
  ASSERT_TRUE(wait_loaded(*main, home_url()));
  ASSERT_TRUE(pump_until([&] { return page_value(*main, "window.received.length") == 1; }));
  EXPECT_EQ(page_value(*main, "window.__KIV_QUICK_LIVE_HOTKEY__"), "Ctrl+Shift+1");

  shell::handle_deep_link(app, "kiv://channel/abc/it's");
  shell::quick_live(app);
  ASSERT_TRUE(pump_until([&] { return page_value(*main, "window.received.length") == 3; }));
  EXPECT_EQ(page_value(*main, "window.received"), Json::array({Json::array({"kiv-deeplink", "kiv://channel/held"}),
                                                               Json::array({"kiv-deeplink", "kiv://channel/abc/it's"}),
                                                               Json::array({"kiv-hotkey", "quick-live"})}));

  // A page of another site gets neither the global nor the events, even when it claims the web
  // client's origin. (Windows made as the shell makes them never show such a page; this one is
  // made without that rule so that it does.)
  auto options = shell::kiv_window_options(app, "aux-1");
  options.home.reset();
  options.url = other_->origin() + "/pretender.html";
  auto made = app.create_window(std::move(options));
  ASSERT_TRUE(made) << made.error().message;
  auto aux = *made;
  ASSERT_TRUE(wait_loaded(*aux, other_->origin() + "/pretender.html"));
  EXPECT_EQ(page_value(*aux, "'__KIV_QUICK_LIVE_HOTKEY__' in window"), false);
  ASSERT_TRUE(run_js(aux->web_view(), "Object.defineProperty(window, 'origin', {value: " +
                                          host::json_string_literal(web_->origin()) + "}); return null;"));
  auto dispatched = [&](const std::string& origin, const std::string& detail) {
    std::optional<bool> outcome;
    host::dispatch_dom_event_to(*aux, origin, "kiv-test", Json(detail), [&](bool done) { outcome = done; });
    EXPECT_TRUE(pump_until([&] { return outcome.has_value(); }));
    return outcome.value_or(true);
  };
  EXPECT_FALSE(dispatched(shell::web_client_origin(app), "for the web client"));
  EXPECT_TRUE(dispatched(other_->origin(), "for this page"));
  EXPECT_EQ(page_value(*aux, "window.received"), Json::array({Json::array({"kiv-test", "for this page"})}));
}

}  // namespace
}  // namespace kiv::test
