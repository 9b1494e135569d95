// Who may call what, end to end: the shipped permission tables in front of real web views,
// with the stand-in web client playing the hosted one.
#include "config/permissions/authority.hpp"
#include "exitnode/exitnode.hpp"
#include "host/app.hpp"
#include "support/test_support.hpp"
#include "support/web_client_context.hpp"

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>
#include <asio.hpp>

namespace kiv {
namespace {

using host::Json;
using test::run_js;

// These tests call commands from windows that differ in label and page origin, and tell from the
// exact answer whether a call was refused by the tables, failed to find its command or ran. The
// fixture starts a trusted and another page server, adds a handler for local pages, and registers
// the real exit node plugin beside small stubs for the callout and computer plugins. Windows come
// from open() and calls go through call(), which yields {"value": ...} or {"thrown": text}. The
// last test goes further and passes bytes between a page and a loopback peer through the relay.
class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_private_home(dir_.path());
    test::write_file(dir_.path() / "trusted/app.html", "<!doctype html><title>web client</title>");
    test::write_file(dir_.path() / "other/app.html", "<!doctype html><title>other</title>");
    // This page makes a raw call on loading and posts the answer to its parent. The target '*' is
    // needed because the parent has another origin, which the page doesn't know.
    test::write_file(dir_.path() / "other/caller.html",
                     std::string("<!doctype html><script>") + test::kRawCallScript +
                         "rawCall('plugin:app|version', '{}').then(answer => parent.postMessage(answer, '*'));"
                         "</script>");
    trusted_ = std::make_unique<test::StandinWebClient>(dir_.path() / "trusted");
    other_ = std::make_unique<test::StandinWebClient>(dir_.path() / "other");
    // Written only now because the frame's address contains the port of other_. The script stands
    // before the iframe, so the message listener is in place before the frame can post its answer.
    test::write_file(dir_.path() / "trusted/framed.html",
                     "<!doctype html><script>window.answers = [];"
                     "addEventListener('message', e => window.answers.push(e.data));</script>"
                     "<iframe src=\"" +
                         other_->origin() + "/caller.html\"></iframe>");

    host::HostContext context = test::web_client_context(trusted_->origin(), "dev.kiv.admission-test");
    // Every local URL gets the same small page, so the tests can open any local name, such as
    // callout.html or index.html, without a file behind it.
    context.pages.serve = [](std::string_view, std::string_view origin) {
      return host::PageResponse{200,
                                "text/html",
                                {{"Access-Control-Allow-Origin", std::string(origin)}},
                                "<!doctype html><title>local</title>"};
    };

    host::AppBuilder builder;
    builder.plugin(exitnode::plugin());
    // The stubs carry the real plugin and command names, since the tables grant by those names.
    // One answers null and the other "ok", so a result shows that the stub itself ran.
    builder.plugin(
        host::CommandPluginBuilder("kiv-callout")
            .sync("callout_pending", [](host::AppHost&, const host::CommandCall&) -> Json { return nullptr; })
            .build());
    builder.plugin(host::CommandPluginBuilder("kiv-computer")
                       .sync("computer_status", [](host::AppHost&, const host::CommandCall&) -> Json { return "ok"; })
                       .build());
    auto built_app = builder.build(context);
    ASSERT_TRUE(built_app) << built_app.error().message;
    app_ = std::move(*built_app);
    app_->handle().state().manage<exitnode::ExitState>();
  }

  std::shared_ptr<host::WebWindow> open(const std::string& label, const std::string& url) {
    return test::open_window(*app_, label, url, {480, 360});
  }

  // The key goes between single quotes unescaped, so it must not contain a quote or a backslash.
  Json call(host::WebWindow& window, const std::string& key) {
    auto result = run_js(window.web_view(), "return await window.__KIV__.invoke('" + key + "', {});");
    return result.value_or(Json("<no answer>"));
  }

  // The app is declared last and so destroyed first, before the servers and the directory its
  // pages come from.
  test::TempDir dir_;
  std::unique_ptr<test::StandinWebClient> trusted_, other_;
  std::unique_ptr<host::App> app_;
};

TEST_F(AdmissionTest, TheWebClientOriginIsAdmittedAndNothingElse) {
  auto main = open("main", trusted_->origin() + "/app");
  EXPECT_EQ(call(*main, "plugin:app|version"), (Json{{"value", "0.2.46"}}));
  // Grants are made per command, not per plugin: version is admitted for this page while name of
  // the same plugin is not.
  EXPECT_EQ(call(*main, "plugin:app|name"), (Json{{"thrown", "Command plugin:app|name not allowed by ACL"}}));
  EXPECT_EQ(call(*main, "open_in_browser"), (Json{{"thrown", "Command open_in_browser not allowed by ACL"}}));

  // The same page on another loopback port is refused everything.
  auto aux = open("aux-1", other_->origin() + "/app");
  EXPECT_EQ(call(*aux, "plugin:app|version"), (Json{{"thrown", "Command plugin:app|version not allowed by ACL"}}));
  EXPECT_EQ(call(*aux, "plugin:kiv-exitnode|exit_available"),
            (Json{{"thrown", "Command plugin:kiv-exitnode|exit_available not allowed by ACL"}}));

  // A frame of another origin inside the trusted page is refused.
  const std::string framed = trusted_->origin() + "/framed.html";
  main->navigate(framed);
  // Ask the page only once it is the new one: a script sent while the old page goes away may
  // never be answered.
  ASSERT_TRUE(test::pump_until([&] { return main->url() == framed && !webkit_web_view_is_loading(main->web_view()); }));
  // The page has loaded, but the frame's answer arrives as a later message, so the list is polled
  // until it has an entry.
  ASSERT_TRUE(test::pump_until([&] {
    auto answers = run_js(main->web_view(), "return window.answers || [];");
    return answers && !(*answers)["value"].empty();
  }));
  auto answers = run_js(main->web_view(), "return window.answers;");
  // The leading character of a raw answer is the outcome, "0" for an error and "1" for a result;
  // the text follows directly.
  EXPECT_EQ((*answers)["value"][0], "0Command plugin:app|version not allowed by ACL");
}

TEST_F(AdmissionTest, TheCalloutWindowReachesOnlyCalloutAndDownloads) {
  auto callout = open("callout", "callout.html");
  EXPECT_EQ(call(*callout, "plugin:kiv-callout|callout_pending"), (Json{{"value", nullptr}}));
  // The stub is registered and answers the main window below, so only the tables can be what stops
  // this call.
  EXPECT_EQ(call(*callout, "plugin:kiv-computer|computer_status"),
            (Json{{"thrown", "Command plugin:kiv-computer|computer_status not allowed by ACL"}}));
  // Admitted, though this test registers no downloads plugin: the grant is there.
  EXPECT_EQ(call(*callout, "plugin:kiv-downloads|download_location"),
            (Json{{"thrown", "Command download_location not found"}}));
  // A local page elsewhere may call the computer plugin.
  auto main = open("main", "index.html");
  // The callout window shows a local page too, so being local is not by itself enough to reach
  // this command.
  EXPECT_EQ(call(*main, "plugin:kiv-computer|computer_status"), (Json{{"value", "ok"}}));
}

TEST_F(AdmissionTest, TheRelayCarriesBytesToTheWebClientPage) {
  // A peer on loopback that greets, echoes one line and closes.
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor listens as soon as it is constructed, so the page
  // can connect even before the peer thread reaches accept.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  std::thread peer([&] {
    auto socket = acceptor.accept();
    // The temporary string lives until the end of the statement, which is enough because this
    // write blocks until all is sent.
    asio::write(socket, asio::buffer(std::string("hello\n")));
    std::string line;
    asio::read_until(socket, asio::dynamic_buffer(line), '\n');
    // The line read keeps its newline, so "ping\n" goes back as "echo:ping\n".
    asio::write(socket, asio::buffer("echo:" + line));
    socket.shutdown(asio::ip::tcp::socket::shutdown_both);
  });

  auto main = open("main", trusted_->origin() + "/app");
  // Listening starts before exit_open, and the zero timeout lets the registration go out first,
  // otherwise the greeting could be missed. Bytes cross the bridge as base64 in both directions,
  // hence btoa for the write and atob for the data events. The script returns only after the
  // closed event, so the list is complete.
  auto result = run_js(
      main->web_view(),
      "const { invoke, listen } = window.__KIV__;"
      "const events = [];"
      "const closed = new Promise(resolve => listen('exitnode://event', e => {"
      "  events.push(e.payload); if (e.payload.kind === 'closed') resolve(); }));"
      "await new Promise(r => setTimeout(r, 0));"
      "await invoke('plugin:kiv-exitnode|exit_open', {stream: 7, host: '127.0.0.1', port: " +
          std::to_string(port) +
          "});"
          "await invoke('plugin:kiv-exitnode|exit_write', {stream: 7, data: btoa('ping\\n')});"
          "await closed;"
          "return events.map(e => e.kind === 'data' ? {stream: e.stream, kind: e.kind, text: atob(e.data)} : e);",
      std::chrono::seconds(30));
  // The thread uses the acceptor by reference and must end before it is destroyed. Joining ahead
  // of the ASSERT matters, since a failed one returns at once and destroying a joinable thread
  // terminates the program.
  peer.join();
  ASSERT_TRUE(result);
  Json text = "";
  // TCP keeps the order of bytes but not the borders between writes, so the number of data events
  // is open and only the joined text can be compared.
  for (const auto& event : (*result)["value"]) {
    if (event["kind"] == "data") text = text.get<std::string>() + event["text"].get<std::string>();
  }
  EXPECT_EQ(text, "hello\necho:ping\n");
  // The end comes after all data and carries the stream number the page chose, with no further
  // fields.
  EXPECT_EQ((*result)["value"].back(), (Json{{"kind", "closed"}, {"stream", 7}}));
}

}  // namespace
}  // namespace kiv
