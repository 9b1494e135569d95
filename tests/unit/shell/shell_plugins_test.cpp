// The shell's command plugins, the app-level open_in_browser and the framework's notification
// and opener commands, called through a headless application with the shipped grants. The
// desktop around them is real processes: a private session bus with a stand-in notification
// server and file manager, and a recording xdg-open first on PATH.
#include "config/permissions/authority.hpp"
#include "host/app.hpp"
#include "host/plugins/notifications.hpp"
#include "host/plugins/opener.hpp"
#include "shell/plugins.hpp"
#include "shell/states.hpp"
#include "support/desktop_standins.hpp"
#include "support/temp_files.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace kiv::shell {
namespace {

using host::Json;
using namespace std::chrono_literals;

// Commands enter through App::invoke as a page would send them, pass an admission callback backed
// by the command authority, and come back as an Answer. Each ShellPluginsTest gets a new
// application, but the process has a single Desktop, so its logs are cleared before every such
// test. Answers are compared at once; effects are usually checked through settle, which sends
// marked calls and waits until the recorded starts match exactly. The tests at the end call the
// pattern, scope and markup helpers directly, without an application.
constexpr const char* kBase = "https://kiv.example";
// Neither base is a prefix of the other, so an address under one cannot be admitted by the check
// for the other.
constexpr const char* kStagingBase = "https://staging.kiv.example";

// The desktop of this test process: one HOME, one bus, one xdg-open log (GLib keeps the home
// and the bus of its first use for the life of the process).
struct Desktop {
  test::TempDir root_dir;
  std::filesystem::path root = root_dir.path();
  std::unique_ptr<test::PrivateSessionBus> bus;
  std::unique_ptr<test::DesktopBusStandin> services;
  std::unique_ptr<test::XdgOpenStandin> xdg_open;

  // The order matters: the private home comes before anything that might look up a home, and the
  // bus before the services that answer on it.
  Desktop() {
    test::use_private_home(root);
    bus = std::make_unique<test::PrivateSessionBus>();
    services =
        std::make_unique<test::DesktopBusStandin>(root / "bus.log", test::DesktopBusStandin::Options{true, true, true});
    xdg_open = std::make_unique<test::XdgOpenStandin>(root / "xdg-open.log");
  }
};

Desktop& desktop() {
  // Built by the first SetUp and kept until the process ends. The plain tests at the end never
  // come here, so running only those starts no bus.
  static Desktop instance;
  return instance;
}

struct Answer {
  bool ok = false;
  std::string body;  // JSON text when ok, the error text otherwise
  bool operator==(const Answer&) const = default;
};

// Lets a failed comparison print the flag and the text of both answers.
std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << (answer.ok ? "ok " : "error ") << answer.body;
}

// Bodies are compared as JSON text, so ok(nullptr) expects the four letters null, and
// ok("granted") expects the word with its quotes.
Answer ok(const Json& value) { return {true, host::dump_json(value)}; }
Answer error(std::string text) { return {false, std::move(text)}; }

// Waits for `done` without a display: the headless app's own thread runs the UI loop. Generous:
// a loaded machine is slow to start the children whose effects the tests wait for.
using ::kiv::test::wait_until;

class ShellPluginsTest : public ::testing::Test {
 protected:
  // Some tests count notifications exactly, so earlier ones must be gone. A test therefore has to
  // wait for the effects it causes; one still on its way would land in the next test's log.
  void SetUp() override {
    desktop().xdg_open->clear();
    std::error_code ignored;
    std::filesystem::remove(desktop().root / "bus.log", ignored);
    app_ = build(kBase, kStagingBase);
  }

  static std::unique_ptr<host::App> build(std::string base, std::string staging) {
    // The authority has to be built before base is moved into the context below. It is given only
    // the main base; the staging base reaches the commands through the context alone.
    auto authority = config::build_command_authority(base);
    EXPECT_TRUE(authority) << authority.error().message;
    auto shared_authority = std::make_shared<const config::CommandAuthority>(std::move(authority).value());
    host::HostContext context;
    context.product_name = "KIV";
    context.version = "0.2.46";
    context.identifier = "dev.kiv.shell-plugins-test";
    context.web_client_base = std::move(base);
    context.staging_web_client_base = std::move(staging);
    // The callback holds a share of the authority and so keeps it alive after build returns; a
    // reference to the local pointer would dangle.
    context.admission = [shared_authority](const host::AdmissionRequest& request) {
      return shared_authority->admit(request);
    };
    host::AppBuilder builder;
    for (auto& service : framework_services()) builder.plugin(std::move(service));
    builder.plugin(kiv_notify_plugin())
        .plugin(kiv_window_plugin())
        .plugin(kiv_downloads_plugin())
        .plugin(kiv_dictation_plugin())
        .app_command_handler(app_command);
    auto built = builder.build_headless(context);
    EXPECT_TRUE(built) << built.error().message;
    auto app = std::move(built.value());
    auto& states = app->handle().state();
    // Commands and tests find these by type, so they are put in place before the application is
    // handed out and the first call can be made.
    states.manage<QuickLiveState>();
    states.manage<QuickLiveHotkey>();
    states.manage<DownloadsState>();
    return app;
  }

  // Turns the asynchronous reply into a return value. The origin and the window label take part in
  // deciding which grants apply; the defaults stand for the main window showing the application's
  // own page. A test that builds its own application passes it as app, otherwise the fixture's is
  // used.
  Answer call(const std::string& key, const Json& args,
              host::CallOrigin origin = host::CallOrigin::local("kivapp://localhost"),
              const std::string& label = "main", host::App* app = nullptr) {
    // Shared with the callback because the wait below can give up: a reply that arrives after the
    // timeout still finds a promise to set.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    (app ? app : app_.get())->invoke(key, args, label, std::move(origin), [promise](bool ok, std::string body) {
      promise->set_value({ok, std::move(body)});
    });
    if (answer.wait_for(60s) != std::future_status::ready) return error("no answer");
    return answer.get();
  }

  std::vector<Json> notifications() const { return desktop().services->calls_named("Notify"); }
  std::vector<Json> reveals() const { return desktop().services->calls_named("ShowItems"); }
  // The recorded xdg-open starts, sorted: detached children write in no set order.
  std::vector<Json> starts() const {
    auto all = desktop().xdg_open->starts();
    std::sort(all.begin(), all.end());
    return all;
  }
  // Uses the same order as starts(), so two lists compare equal when they hold the same entries
  // equally often. A start that is missing or made twice still shows.
  static std::vector<Json> sorted(std::vector<Json> values) {
    std::sort(values.begin(), values.end());
    return values;
  }

  // Effects are asynchronous, and xdg-open children arrive in no set order. Adds a marked
  // notification and a marked xdg-open start, then waits until the marked notification and
  // exactly the `expected` starts (and the mark's) have arrived. Notifications arrive in call
  // order, so none sent before the mark is still on its way.
  void settle(std::vector<Json> expected) {
    // The braces make an array with one element, the shape of a recorded start with its single
    // argument; mark[0] is the address itself.
    const Json mark{std::string(kBase) + "/settle"};
    // A failed ASSERT in this helper returns from settle only, and the calling test goes on.
    ASSERT_EQ(call("plugin:notification|notify", {{"title", "settle"}}), ok(nullptr));
    ASSERT_EQ(call("open_in_browser", {{"url", mark[0]}}), ok(nullptr));
    expected.push_back(mark);
    expected = sorted(std::move(expected));
    // The lists have to be equal, so an unexpected start keeps this false until the wait runs out.
    // The check for an empty list comes first because back() needs an element.
    EXPECT_TRUE(wait_until([&] {
      auto n = notifications();
      return !n.empty() && n.back()["summary"] == "settle" && starts() == expected;
    }));
    // Repeats the comparison so that a failure prints both lists, where the wait could only report
    // false.
    EXPECT_EQ(starts(), expected);
  }

  std::unique_ptr<host::App> app_;
};

TEST_F(ShellPluginsTest, BadArgumentsAnswerTheExactTextAndNothingRuns) {
  {
    // Gives the refused quick_live_done rows something to disturb; the end of the test expects
    // both values unchanged. The block releases the lock before any command runs.
    auto& quick = app_->handle().state<QuickLiveState>();
    std::lock_guard lock(quick.lock);
    quick.fields = {true, QuickRestore::Hidden};
  }
  // The command is given by its bare name, such as notify, without the plugin prefix used to call
  // it.
  auto bad = [](const std::string& key, const std::string& command, const std::string& detail) {
    return "invalid args `" + key + "` for command `" + command + "`: " + detail;
  };
  // The detail names the command and the key once more, so each appears twice in the finished
  // text.
  auto missing = [&](const std::string& key, const std::string& command) {
    return bad(key, command, "command " + command + " missing required key " + key);
  };
  const std::string not_text = "invalid type: integer `5`, expected a string";
  const std::string null_text = "invalid type: null, expected a string";
  // Arguments that are not an object are reported against the first key the command reads: title
  // for notify, url for open_url, and locale for dictation_start even though that one may be left
  // out. Null in place of the arguments counts as an empty object.
  const std::string sequence = "invalid type: sequence, expected a map";
  // Keys are checked in a fixed order and the first bad one is reported: a body of 5 without a
  // title complains about the title. An optional key may be absent, but a value of the wrong type
  // is refused, as channelId 5 shows.
  struct Case {
    std::string key;
    Json args;
    std::string expected;
  } cases[] = {
      // kiv-notify: title, body, channelId, messageId, in that order.
      {"plugin:kiv-notify|notify", Json::object(), missing("title", "notify")},
      {"plugin:kiv-notify|notify", nullptr, missing("title", "notify")},
      {"plugin:kiv-notify|notify", {{"title", "t"}}, missing("body", "notify")},
      {"plugin:kiv-notify|notify", {{"body", 5}}, missing("title", "notify")},
      {"plugin:kiv-notify|notify", {{"title", 5}, {"body", "b"}}, bad("title", "notify", not_text)},
      {"plugin:kiv-notify|notify", {{"title", "t"}, {"body", nullptr}}, bad("body", "notify", null_text)},
      {"plugin:kiv-notify|notify",
       {{"title", "t"}, {"body", "b"}, {"channelId", 5}},
       bad("channelId", "notify", not_text)},
      {"plugin:kiv-notify|notify",
       {{"title", "t"}, {"body", "b"}, {"messageId", true}},
       bad("messageId", "notify", "invalid type: boolean `true`, expected a string")},
      {"plugin:kiv-notify|notify", Json::array({"t", "b"}), bad("title", "notify", sequence)},
      {"plugin:kiv-notify|notify", "t", bad("title", "notify", "invalid type: string \"t\", expected a map")},
      // kiv-window
      {"plugin:kiv-window|quick_live_done", Json::object(), missing("restore", "quick_live_done")},
      {"plugin:kiv-window|quick_live_done",
       {{"restore", "yes"}},
       bad("restore", "quick_live_done", "invalid type: string \"yes\", expected a boolean")},
      {"plugin:kiv-window|quick_live_done",
       {{"restore", nullptr}},
       bad("restore", "quick_live_done", "invalid type: null, expected a boolean")},
      {"plugin:kiv-window|quick_live_done",
       {{"restore", 1}},
       bad("restore", "quick_live_done", "invalid type: integer `1`, expected a boolean")},
      {"plugin:kiv-window|quick_live_done", Json::array({true}), bad("restore", "quick_live_done", sequence)},
      // kiv-dictation
      {"plugin:kiv-dictation|dictation_start", {{"locale", 5}}, bad("locale", "dictation_start", not_text)},
      {"plugin:kiv-dictation|dictation_start", Json::array(), bad("locale", "dictation_start", sequence)},
      // open_in_browser
      {"open_in_browser", Json::object(), missing("url", "open_in_browser")},
      {"open_in_browser", {{"url", 5}}, bad("url", "open_in_browser", not_text)},
      {"open_in_browser", {{"url", nullptr}}, bad("url", "open_in_browser", null_text)},
      {"open_in_browser", Json::array({std::string(kBase) + "/x"}), bad("url", "open_in_browser", sequence)},
      // notification
      {"plugin:notification|notify", Json::object(), missing("title", "notify")},
      {"plugin:notification|notify", {{"title", 5}}, bad("title", "notify", not_text)},
      {"plugin:notification|notify", {{"title", "t"}, {"body", 5}}, bad("body", "notify", not_text)},
      {"plugin:notification|notify", 7, bad("title", "notify", "invalid type: integer `7`, expected a map")},
      // opener
      {"plugin:opener|open_url", Json::object(), missing("url", "open_url")},
      {"plugin:opener|open_url", {{"url", 5}}, bad("url", "open_url", not_text)},
      {"plugin:opener|open_url", {{"url", nullptr}}, bad("url", "open_url", null_text)},
      {"plugin:opener|open_url", {{"url", "https://example.com/"}, {"with", 5}}, bad("with", "open_url", not_text)},
      {"plugin:opener|open_url", Json::array({"https://example.com/"}), bad("url", "open_url", sequence)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.key, c.args), error(c.expected)) << c.key << " " << c.args.dump();
  }

  {
    auto& quick = app_->handle().state<QuickLiveState>();
    std::lock_guard lock(quick.lock);
    EXPECT_TRUE(quick.fields.active);
    EXPECT_EQ(quick.fields.restore, QuickRestore::Hidden);
  }
  // With an empty list only the mark's own start may appear, so no refused open_in_browser or
  // open_url row got as far as xdg-open.
  settle({});
  // The one notification is the mark from settle.
  EXPECT_EQ(notifications().size(), 1u);
}

TEST_F(ShellPluginsTest, GoodArgumentsWithNullsAndExtraKeysAreAnswered) {
  // Asked of the application, so the expected starts hold the very path its commands use.
  const auto downloads = app_->handle().dirs().downloads_dir.value().string();
  // Null for an optional key counts as absent, unknown keys are ignored, and a command without
  // arguments accepts an array or a string as well. The order of the rows matters, since the
  // notifications are compared in the order they were sent.
  struct Case {
    std::string key;
    Json args;
    Answer expected;
  } cases[] = {
      {"plugin:kiv-notify|notify",
       {{"title", "From kiv-notify"}, {"body", "b1"}, {"channelId", nullptr}, {"messageId", nullptr}, {"extra", 1}},
       ok(nullptr)},
      {"plugin:kiv-notify|notify",
       {{"title", "With ids"}, {"body", "b2"}, {"channelId", "c"}, {"messageId", "m"}},
       ok(nullptr)},
      {"plugin:notification|notify", {{"title", "From notification"}, {"body", nullptr}, {"icon", "x"}}, ok(nullptr)},
      {"plugin:kiv-window|quick_live_done", {{"restore", true}, {"extra", "x"}}, ok(nullptr)},
      // Without a display no window can be built, and the call says so.
      {"plugin:kiv-window|new_window",
       {{"extra", 1}},
       error("failed to create window aux-1: windows are not available in a headless application")},
      {"plugin:kiv-downloads|download_location", Json::array({1}), ok(nullptr)},
      {"plugin:kiv-downloads|open_download", {{"extra", 1}}, ok(nullptr)},
      {"plugin:kiv-downloads|reveal_downloads", "x", ok(nullptr)},
      {"plugin:kiv-dictation|dictation_available", {{"extra", 1}}, ok(false)},
      {"plugin:kiv-dictation|dictation_start", Json::object(), ok(nullptr)},
      {"plugin:kiv-dictation|dictation_start", {{"locale", nullptr}}, ok(nullptr)},
      {"plugin:kiv-dictation|dictation_start", {{"locale", "en-US"}, {"extra", 1}}, ok(nullptr)},
      {"plugin:kiv-dictation|dictation_stop", Json::array(), ok(nullptr)},
      {"open_in_browser", {{"url", std::string(kBase) + "/docs"}, {"extra", 1}}, ok(nullptr)},
      {"plugin:opener|open_url", {{"url", "https://example.com/page"}, {"with", nullptr}, {"extra", 1}}, ok(nullptr)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.key, c.args), c.expected) << c.key << " " << c.args.dump();
  }
  {
    auto& quick = app_->handle().state<QuickLiveState>();
    std::lock_guard lock(quick.lock);
    EXPECT_FALSE(quick.fields.active);
  }
  // open_download and reveal_downloads before any download both open the Downloads folder.
  settle({Json{downloads}, Json{downloads}, Json{std::string(kBase) + "/docs"}, Json{"https://example.com/page"}});
  // settle has seen its mark arrive last, so the list is complete and can be compared whole.
  std::vector<std::string> titles, bodies;
  for (const auto& n : notifications()) {
    titles.push_back(n["summary"]);
    bodies.push_back(n["body"]);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"From kiv-notify", "With ids", "From notification", "settle"}));
  // A null body and a missing one both reach the server as an empty string, and the channel and
  // message ids leave no trace in the text.
  EXPECT_EQ(bodies, (std::vector<std::string>{"b1", "b2", "", ""}));
  // With no downloaded file to point at, both download commands opened the folder through xdg-open
  // and asked nothing of the file manager.
  EXPECT_TRUE(reveals().empty());
}

TEST_F(ShellPluginsTest, NotificationsCarryTheProductNameAndPlainText) {
  ASSERT_EQ(call("plugin:kiv-notify|notify", {{"title", "Build <done> & \"ok\""}, {"body", "a < b && c > d <b>x</b>"}}),
            ok(nullptr));
  // The answer to the call does not show that the server has the notification yet. ASSERT also
  // keeps front() from being called on an empty list.
  ASSERT_TRUE(wait_until([&] { return !notifications().empty(); }));
  auto n = notifications().front();
  EXPECT_EQ(n["app_name"], "KIV");
  // The summary is plain text to every server; this server reads the body as markup.
  EXPECT_EQ(n["summary"], "Build <done> & \"ok\"");
  EXPECT_EQ(n["body"], "a &lt; b &amp;&amp; c &gt; d &lt;b&gt;x&lt;/b&gt;");
  // In the desktop notification protocol an id of 0 replaces no earlier notification, and the
  // timeout of -1 further down leaves the duration to the server.
  EXPECT_EQ(n["replaces_id"], 0);
  EXPECT_EQ(n["app_icon"], "");
  EXPECT_EQ(n["actions"], Json::array());
  EXPECT_EQ(n["hints"], Json::object());
  EXPECT_EQ(n["expire_timeout"], -1);
}

TEST_F(ShellPluginsTest, NotificationPermissionsAreGrantedAndMobileCommandsAnswerEmpty) {
  // The kind of answer differs: is_permission_granted gives a boolean, the other permission
  // commands the word granted, the listing commands an empty array, and the rest null.
  struct Case {
    std::string command;
    Json expected;
  } cases[] = {
      // clang-format off
      {"is_permission_granted", true},  {"request_permission", "granted"}, {"permission_state", "granted"},
      {"check_permissions", "granted"}, {"get_active", Json::array()},     {"get_pending", Json::array()},
      {"list_channels", Json::array()}, {"batch", nullptr},                {"cancel", nullptr},
      {"create_channel", nullptr},      {"delete_channel", nullptr},       {"register_action_types", nullptr},
      {"register_listener", nullptr},   {"remove_active", nullptr},        {"show", nullptr},
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("plugin:notification|" + c.command, {{"extra", 1}}), ok(c.expected)) << c.command;
  }
  settle({});
  // Only the mark from settle is counted, so show answered null without displaying anything.
  EXPECT_EQ(notifications().size(), 1u);
}

TEST_F(ShellPluginsTest, OpenInBrowserTakesOnlyTheTwoWebClientPrefixes) {
  struct Case {
    std::string url;
    bool opened;
  } cases[] = {
      {"https://kiv.example", false},
      {"https://kiv.example/", true},
      {"https://kiv.example/docs/page?x=1#y", true},
      {"https://KIV.example/docs", false},
      {"HTTPS://kiv.example/docs", false},
      {"http://kiv.example/docs", false},
      {"https://staging.kiv.example/app", true},
      {"https://staging.kiv.example", false},
      {"https://kiv.example.evil.example/", false},
      {"https://kiv.exampleevil.example/", false},
      {"https://evil.example/?next=https://kiv.example/", false},
      {" https://kiv.example/docs", false},
      {"", false},
  };
  std::vector<Json> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(call("open_in_browser", {{"url", c.url}}), c.opened ? ok(nullptr) : error("origin not allowed")) << c.url;
    // The address has to reach xdg-open unchanged, with its query and fragment.
    if (c.opened) expected.push_back(Json{c.url});
  }
  // Remote pages, the web client's own included, hold no grant for it.
  EXPECT_EQ(call("open_in_browser", {{"url", "https://kiv.example/docs"}}, host::CallOrigin::remote(kBase)),
            error("Command open_in_browser not allowed by ACL"));
  // The address of the refused remote call is not in this list, so a start made for it would fail
  // here.
  settle(expected);
}

TEST_F(ShellPluginsTest, OpenInBrowserWithoutAStagingBaseAdmitsNoBarePath) {
  // An empty base followed by a slash would be a lone slash, a prefix of every absolute path, so
  // an empty staging base has to admit nothing. This application runs beside the fixture's, which
  // settle uses for its marks; both write to the same logs.
  auto app = build(kBase, "");
  EXPECT_EQ(call("open_in_browser", {{"url", "/etc/passwd"}}, host::CallOrigin::local("kivapp://localhost"), "main",
                 app.get()),
            error("origin not allowed"));
  // The main base still works here, so the refusal above is not an application that refuses
  // everything.
  EXPECT_EQ(call("open_in_browser", {{"url", "https://kiv.example/ok"}}, host::CallOrigin::local("kivapp://localhost"),
                 "main", app.get()),
            ok(nullptr));
  settle({Json{"https://kiv.example/ok"}});
}

TEST_F(ShellPluginsTest, OpenUrlOpensOnlyWhatTheGrantScopeAllows) {
  const std::string refused = "Not allowed to open url ";
  // Only http and https addresses pass; other schemes and bare paths get the error with the
  // address as it was given. Naming a program in with is refused even for an address that would
  // pass alone, and that error leaves the address out.
  struct Case {
    Json args;
    Answer expected;
  } cases[] = {
      {{{"url", "http://example.com/a"}}, ok(nullptr)},
      {{{"url", "https://example.com/a/b?c=d#e"}}, ok(nullptr)},
      {{{"url", "mailto:someone@example.com"}}, error(refused + "mailto:someone@example.com")},
      {{{"url", "tel:+15550100"}}, error(refused + "tel:+15550100")},
      {{{"url", "file:///etc/passwd"}}, error(refused + "file:///etc/passwd")},
      {{{"url", "javascript:alert(1)"}}, error(refused + "javascript:alert(1)")},
      {{{"url", "ftp://example.com/"}}, error(refused + "ftp://example.com/")},
      {{{"url", "/etc/passwd"}}, error(refused + "/etc/passwd")},
      {{{"url", "https://example.com/"}, {"with", "firefox"}},
       error("opening a url with a chosen program is not allowed")},
      {{{"url", "https://example.com/"}, {"with", "/bin/sh"}},
       error("opening a url with a chosen program is not allowed")},
  };
  for (const auto& c : cases) EXPECT_EQ(call("plugin:opener|open_url", c.args), c.expected) << c.args.dump();
  // The callout window holds no grant for it, and neither does any other origin.
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.com/"}},
                 host::CallOrigin::local("kivapp://localhost"), "callout"),
            error("Command plugin:opener|open_url not allowed by ACL"));
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.com/"}},
                 host::CallOrigin::remote("https://evil.example")),
            error("Command plugin:opener|open_url not allowed by ACL"));
  // The opener's other commands, which no grant names, are not carried out at all.
  EXPECT_EQ(call("plugin:opener|open_path", {{"path", "/etc"}}),
            error("Command plugin:opener|open_path not allowed by ACL"));
  // The refusal above would read the same for a command that exists without a grant. Asking the
  // plugin itself shows that it has no such command.
  auto opener = host::opener_plugin();
  EXPECT_FALSE(opener.has_command("open_path"));
  EXPECT_FALSE(opener.has_command("reveal_item_in_dir"));
  settle({Json{"http://example.com/a"}, Json{"https://example.com/a/b?c=d#e"}});
}

TEST_F(ShellPluginsTest, DownloadLocationAnswersTheRecordedPathAsText) {
  EXPECT_EQ(call("plugin:kiv-downloads|download_location", Json::object()), ok(nullptr));
  auto& downloads = app_->handle().state<DownloadsState>();
  {
    std::lock_guard lock(downloads.lock);
    // A Linux path is a string of bytes and need not be UTF-8. The pair C3 A9 is a whole character
    // and stays, while the lone FF cannot stand in JSON text and comes out as U+FFFD, the bytes EF
    // BF BD. The test creates no such file; the recorded path is enough.
    downloads.path = "/tmp/caf\xc3\xa9 \xff.txt";
  }
  EXPECT_EQ(call("plugin:kiv-downloads|download_location", Json::object()), ok("/tmp/café \xEF\xBF\xBD.txt"));
}

TEST(UrlPatternTest, DoubleStarCrossesSlashesAndStarDoesNot) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  } cases[] = {
      {"http://**", "http://a.example/b/c?d", true},
      {"http://**", "http://", true},
      {"https://**", "http://a.example/", false},
      {"http://**", "xhttp://a", false},
      {"http://*", "http://a.example", true},
      {"http://*", "http://a.example/b", false},
      {"mailto:*", "mailto:a@b.example", true},
      {"a*c", "abbc", true},
      {"a*c", "a/c", false},
      {"a**c", "a/b/c", true},
      {"a*c", "abcd", false},
      {"*", "", true},
      {"**", "", true},
      {"", "", true},
      {"", "a", false},
      {"a***", "a/b", true},
      {"*/*", "a/b", true},
      {"*/*", "a/b/c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::url_pattern_matches(c.pattern, c.url), c.matches) << c.pattern << " ~ " << c.url;
  }
}

TEST(UrlPatternTest, ADenyEntryWinsAndOddEntriesArePassedOver) {
  host::CallScope scope;
  scope.allow = Json::array({Json{{"url", "https://**"}}, Json{{"path", "**"}}, Json("http://**"), Json{{"url", 5}}});
  scope.deny = Json::array({Json{{"url", "https://blocked.example/**"}}});
  EXPECT_TRUE(host::url_allowed_by_scopes({scope}, "https://ok.example/x"));
  EXPECT_FALSE(host::url_allowed_by_scopes({scope}, "https://blocked.example/x"));
  EXPECT_FALSE(host::url_allowed_by_scopes({scope}, "http://ok.example/x"));
  // No scopes at all means refusal, not freedom from limits.
  EXPECT_FALSE(host::url_allowed_by_scopes({}, "https://ok.example/x"));
  // A deny entry of any matched grant counts.
  host::CallScope only_deny;
  // The first scope alone allowed this address above. Adding one that only denies turns the answer
  // round, so a deny entry reaches beyond its own scope.
  only_deny.deny = Json::array({Json{{"url", "https://ok.example/**"}}});
  EXPECT_FALSE(host::url_allowed_by_scopes({scope, only_deny}, "https://ok.example/x"));
}

TEST(NotificationMarkupTest, EscapesTheThreeMarkupCharactersOnly) {
  // An ampersand is escaped even where it already begins an entity, so the reader sees the
  // characters as they were typed. The ampersands that the escapes themselves bring in must not be
  // escaped again, which would happen if the angle brackets were replaced in a pass before the
  // ampersands. Quotes of both kinds stay.
  EXPECT_EQ(host::escape_notification_markup("a<b>&c\"d'e&amp;"), "a&lt;b&gt;&amp;c\"d'e&amp;amp;");
  EXPECT_EQ(host::escape_notification_markup(""), "");
}

}  // namespace
}  // namespace kiv::shell
