// The opener from the web client's page: open_url under the grants' scope, and the page script
// that hands new-window and modified link clicks to it. A recording xdg-open stands in for the
// desktop's default handler.
#include "support/shell_app_fixture.hpp"

namespace kiv::test {
namespace {

using host::Json;
using namespace std::chrono_literals;

class OpenerTest : public ShellAppTest {
 protected:
  void write_pages(const std::filesystem::path& root) override {
    ShellAppTest::write_pages(root);
    // Each link isolates one condition. The frame named inner makes target="inner" an existing
    // frame, while docs matches none. The target _BLANK tests letter case, and inner-span puts the
    // click on a child of the link rather than the link itself. clickLink resets window.taken
    // first, so an earlier click's result can't pass for this one, and init overrides the
    // defaults, button included.
    write_file(root / "links.html", R"HTML(<!doctype html><title>links</title>
<a id="blank" href="https://example.com/blank" target="_blank">blank</a>
<a id="plain" href="https://example.com/plain">plain</a>
<a id="http" href="http://example.com/http">http</a>
<a id="named" href="https://example.com/docs" target="docs">named</a>
<a id="framed" href="https://example.com/framed" target="inner">framed</a>
<a id="top" href="https://example.com/top" target="_top">top</a>
<a id="mail" href="mailto:someone@example.com" target="_blank">mail</a>
<a id="mail-here" href="mailto:here@example.com">mail here</a>
<a id="tel" href="tel:+15550100" target="_BLANK">tel</a>
<a id="js" href="javascript:void(0)" target="_blank">js</a>
<a id="ftp" href="ftp://example.com/file" target="_blank">ftp</a>
<a id="handled" href="https://example.com/handled" target="_blank" onclick="event.preventDefault()">handled</a>
<a id="nested" href="https://example.com/nested" target="_blank"><span id="inner-span">inner</span></a>
<a id="relative" href="/relative/page" target="_blank">relative</a>
<a id="self" href="https://example.com/self" target="_self">self</a>
<iframe name="inner" src="about:blank"></iframe>
<script>
  // Runs after the opener's listener: notes whether the click was taken, and keeps this page
  // (mailto: and tel: links take their course: the window hands them to the desktop).
  window.addEventListener('click', (event) => {
    window.taken = event.defaultPrevented;
    const link = event.target.closest('a');
    if (!link || !/^(mailto|tel):/.test(link.href)) event.preventDefault();
  });
  window.clickLink = (id, init) => {
    window.taken = undefined;
    document.getElementById(id).dispatchEvent(
        new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, composed: true, button: 0 }, init)));
    return window.taken;
  };
</script>)HTML");
    // The link carries no target, so only the base element can make it a new-window link. No frame
    // here is named docs.
    write_file(root / "based.html", R"HTML(<!doctype html><title>based</title><base target="docs">
<a id="link" href="https://example.com/based">based</a>
<script>
  window.addEventListener('click', (event) => {
    window.taken = event.defaultPrevented;
    event.preventDefault();
  });
</script>)HTML");
  }
};

TEST_F(OpenerTest, OpenUrlFromTheWebClientOpensOnlyHttpAndHttps) {
  start(std::nullopt);
  auto main = web_client_window("main", "/app");
  ASSERT_TRUE(main);
  const std::string refused = "Not allowed to open url ";
  // A null expected value is a call that succeeded; a refusal comes back as an object with the
  // message under "thrown". The last row uses an https url, which is accepted without "with", so
  // its different message must come from the chosen program.
  struct Case {
    Json args;
    Json expected;
  } cases[] = {
      {{{"url", "http://example.com/a"}}, nullptr},
      {{{"url", "https://example.com/b?c=d"}}, nullptr},
      {{{"url", "mailto:someone@example.com"}}, {{"thrown", refused + "mailto:someone@example.com"}}},
      {{{"url", "file:///etc/passwd"}}, {{"thrown", refused + "file:///etc/passwd"}}},
      {{{"url", "javascript:alert(1)"}}, {{"thrown", refused + "javascript:alert(1)"}}},
      {{{"url", "https://example.com/"}, {"with", "firefox"}},
       {{"thrown", "opening a url with a chosen program is not allowed"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(*main, "plugin:opener|open_url", c.args), c.expected) << c.args.dump();
  // Compared by position, so order matters: "http:" sorts before "https:". The four refused calls
  // must add no entry.
  const std::vector<Json> opened{Json{"http://example.com/a"}, Json{"https://example.com/b?c=d"}};
  // The result is ignored on purpose: if the wait runs out, the comparison below fails and prints
  // both lists.
  pump_until([&] { return starts() == opened; });
  EXPECT_EQ(starts(), opened);
}

TEST_F(OpenerTest, NewWindowAndModifiedLinkClicksGoToTheDefaultBrowser) {
  start(std::nullopt);
  auto main = web_client_main("/links.html");
  ASSERT_TRUE(main);
  // The leading slash resolves against the origin, replacing /links.html, and the opener must
  // receive this absolute address.
  const std::string relative = web_->origin() + "/relative/page";
  // The fields taken and opened vary independently: "handled" is cancelled by the page yet opens
  // nothing, while "mail" isn't cancelled yet reaches the desktop.
  struct Case {
    std::string id;
    Json init;
    bool taken;
    std::optional<std::string> opened;
  } cases[] = {
      {"blank", Json::object(), true, "https://example.com/blank"},
      {"plain", Json::object(), false, std::nullopt},
      {"plain", {{"ctrlKey", true}}, true, "https://example.com/plain"},
      {"http", {{"shiftKey", true}}, true, "http://example.com/http"},
      {"plain", {{"ctrlKey", true}, {"metaKey", true}}, false, std::nullopt},
      {"plain", {{"shiftKey", true}, {"altKey", true}}, false, std::nullopt},
      {"blank", {{"altKey", true}}, false, std::nullopt},
      {"blank", {{"button", 1}}, false, std::nullopt},
      {"self", Json::object(), false, std::nullopt},
      {"self", {{"ctrlKey", true}}, true, "https://example.com/self"},
      // A named target is a new window unless a frame of the page has that name.
      {"named", Json::object(), true, "https://example.com/docs"},
      {"framed", Json::object(), false, std::nullopt},
      {"top", Json::object(), false, std::nullopt},
      // Not taken by the page script (the opener would refuse them); the window hands them to
      // the desktop.
      {"mail", Json::object(), false, "mailto:someone@example.com"},
      {"tel", Json::object(), false, "tel:+15550100"},
      {"mail-here", Json::object(), false, "mailto:here@example.com"},
      {"js", Json::object(), false, std::nullopt},
      {"ftp", Json::object(), false, std::nullopt},
      // The page took this click itself.
      {"handled", Json::object(), true, std::nullopt},
      {"inner-span", Json::object(), true, "https://example.com/nested"},
      {"relative", Json::object(), true, relative},
  };
  std::vector<Json> expected;
  for (const auto& c : cases) {
    // dispatchEvent runs the listeners before it returns, so window.taken is already set when
    // clickLink reads it.
    auto taken = run_js(main->web_view(), "return window.clickLink(" + host::json_string_literal(c.id) + ", " +
                                              host::dump_json(c.init) + ");");
    ASSERT_TRUE(taken);
    EXPECT_EQ((*taken)["value"], c.taken) << c.id << " " << c.init.dump();
    // Braces wrap the url in a one-element array, the form in which starts are compared. Of the 21
    // clicks, 10 add an entry; a start from any other click would break the equality below.
    if (c.opened) expected.push_back(Json{*c.opened});
  }
  std::sort(expected.begin(), expected.end());
  pump_until([&] { return starts() == expected; });
  EXPECT_EQ(starts(), expected);
  // The page never left.
  EXPECT_EQ(main->url(), web_->origin() + "/links.html");

  // A document's base target counts as the link's own.
  process().xdg_open->clear();
  main->navigate(web_->origin() + "/based.html");
  // The script below must not run while links.html is still showing, since that page has no
  // element with the id link.
  ASSERT_TRUE(wait_loaded(*main, web_->origin() + "/based.html"));
  // click() sends a plain click without modifier keys, so nothing but the base target can cause it
  // to be taken.
  auto based = run_js(main->web_view(), "document.getElementById('link').click(); return window.taken;");
  ASSERT_TRUE(based);
  EXPECT_EQ((*based)["value"], true);
  // The record was cleared before this page loaded, so the earlier ten starts don't count here.
  const std::vector<Json> based_opened{Json{"https://example.com/based"}};
  EXPECT_EQ(wait_for_starts(based_opened), based_opened);
}

}  // namespace
}  // namespace kiv::test
