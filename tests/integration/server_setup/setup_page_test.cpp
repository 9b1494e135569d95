// The local server setup as the web client meets it: its page, served over HTTPS from the
// stand-in web host, starts the installer through window.__KIV__ (admitted by the shipped
// permission tables), polls its status until it is over and reads what is installed and paired.
// The installer is fetched by curl from the same host and run as a real child process.
#include "server_setup/server_setup.hpp"

#include "host/app.hpp"
#include "host/gobject.hpp"
#include "support/https_standin.hpp"
#include "support/test_support.hpp"
#include "support/web_client_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kiv {
namespace {

using host::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The web client's setup screen: start, then poll until the run is over, showing what it says.
const char* const kSetupPage = R"html(<!doctype html>
<meta charset="utf-8"><title>web client</title>
<h1>Set up KIV on this computer</h1>
<p id="state">not started</p>
<p>Pairing code: <b id="code"></b></p>
<pre id="lines"></pre>
<script>
const setup = (command) => window.__KIV__.invoke('plugin:kiv-server-setup|' + command, {});
window.install = async () => {
  await setup('setup_start');
  for (;;) {
    const status = await setup('setup_status');
    document.getElementById('state').textContent = status.done ? (status.ok ? 'installed' : 'failed') : 'installing';
    document.getElementById('code').textContent = status.code || '';
    document.getElementById('lines').textContent = status.lines.join('\n');
    if (status.done) return {keys: Object.keys(status), status};
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
};
window.local = async () => {
  const local = await setup('setup_local');
  return {keys: Object.keys(local), local};
};
</script>
)html";

// Pairs this machine: says so in colour, as a real installer would, and leaves the program and
// its configuration under HOME.
const char* const kInstaller = R"sh(printf '\033[1;34m==> Installing the KIV server\033[0m\r\n'
printf '  Pair this machine: https://kiv.example/link?code=ab12-cd34  \r\n'
mkdir -p "$HOME/.local/bin" "$HOME/.kiv"
printf '#!/bin/sh\n' > "$HOME/.local/bin/kiv"
printf '{"kiv_workspace_id":"ws-7","kiv_machine_id":"m-3"}\n' > "$HOME/.kiv/config.json"
echo 'kiv: paired' >&2
)sh";

class SetupPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_private_home(dir_.path());
    fs::create_directories(dir_.path() / "tmp");
    test::write_file(web_.root() / "app.html", kSetupPage);
    test::write_file(web_.root() / "install.sh", kInstaller);

    auto built = host::AppBuilder()
                     .plugin(server_setup::plugin({50ms, 30ms}))
                     .build(test::web_client_context(web_.base(), "dev.kiv.setup-page-test"));
    ASSERT_TRUE(built) << built.error().message;
    app_ = std::move(*built);
    app_->handle().state().manage<server_setup::SetupState>();

    // The web view trusts the stand-in's certificate, as curl does through CURL_CA_BUNDLE.
    main_ = test::open_window(*app_, "main", "about:blank", {720, 520});
    host::GErrorPtr error;
    auto certificate = host::adopt(g_tls_certificate_new_from_file(web_.certificate().c_str(), error.out()));
    ASSERT_TRUE(certificate) << error.message("no certificate");
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(main_->web_view()), certificate.get(),
                                                      "127.0.0.1");
    // The allowance travels to the network process on its own; a load that overtook it was
    // refused, and is made again. The page is asked only between loads: a script sent while the
    // view moves to another web process may never be answered.
    const std::string address = web_.base() + "/app.html";
    main_->navigate(address);
    ASSERT_TRUE(test::pump_until([&] {
      if (webkit_web_view_is_loading(main_->web_view())) return false;
      if (page("return typeof window.install;") == "function") return true;
      main_->navigate(address);
      return false;
    })) << "the setup page never loaded: "
        << page("return location.href + ' ' + document.title;");
  }

  void TearDown() override {
    if (app_) {
      for (const auto& window : app_->handle().windows()) window->destroy();
      test::pump_for(50ms);
    }
    app_.reset();
  }

  Json page(const std::string& body) {
    auto result = test::run_js(main_->web_view(), body, 60s);
    if (!result || !result->contains("value")) return Json{{"failed", result.value_or(Json("no answer"))}};
    return (*result)["value"];
  }

  test::TempDir dir_;
  test::HttpsStandin web_{dir_.path() / "web"};
  test::ScopedVariable ca_bundle_{"CURL_CA_BUNDLE", web_.certificate().string()};
  test::ScopedVariable cert_file_{"SSL_CERT_FILE", std::nullopt};
  test::ScopedVariable cert_dir_{"SSL_CERT_DIR", std::nullopt};
  test::ScopedVariable tmpdir_{"TMPDIR", (dir_.path() / "tmp").string()};
  std::unique_ptr<host::App> app_;
  std::shared_ptr<host::WebWindow> main_;
};

TEST_F(SetupPageTest, TheWebClientInstallsAndPairsThisMachine) {
  const Json local_keys = {"installed", "machine_id", "paired", "workspace_id"};
  EXPECT_EQ(
      page("return await window.local();"),
      (Json{{"keys", local_keys},
            {"local", {{"installed", false}, {"machine_id", nullptr}, {"paired", false}, {"workspace_id", nullptr}}}}));

  const Json finished = page("return await window.install();");
  EXPECT_EQ(finished["keys"], (Json{"running", "done", "ok", "exit_code", "code", "lines"})) << finished;
  const Json& status = finished["status"];
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["done"], true);
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["exit_code"], 0);
  EXPECT_EQ(status["code"], "AB12-CD34");
  // Standard error's line may come before or after the others.
  std::vector<std::string> lines = status["lines"].get<std::vector<std::string>>();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"==> Installing the KIV server",
                                      "Pair this machine: https://kiv.example/link?code=ab12-cd34", "kiv: paired"}));
  EXPECT_EQ(page("return [document.getElementById('state').textContent, document.getElementById('code').textContent];"),
            (Json{"installed", "AB12-CD34"}));
  for (const auto& request : web_.requests()) EXPECT_EQ(request["scheme"], "https") << request;

  EXPECT_EQ(
      page("return await window.local();"),
      (Json{{"keys", local_keys},
            {"local", {{"installed", true}, {"machine_id", "m-3"}, {"paired", true}, {"workspace_id", "ws-7"}}}}));
}

}  // namespace
}  // namespace kiv
