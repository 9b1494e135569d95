// An in-process application assembled as the program assembles it (framework services, the
// shell's command plugins, open_in_browser, the shipped grants), with real web views, pages
// from the stand-in web client on loopback, and the desktop around it played by stand-ins.
#pragma once

#include "config/context.hpp"
#include "config/embedded_pages.hpp"
#include "config/settings.hpp"
#include "exitnode/exitnode.hpp"
#include "host/app.hpp"
#include "shell/plugins.hpp"
#include "shell/states.hpp"
#include "shell/windows.hpp"
#include "support/desktop_standins.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>

namespace kiv::test {

// A TCP socket listening on a free loopback port (the caller closes `fd`).
struct LoopbackListener {
  int fd = -1;
  int port = 0;
};
inline LoopbackListener listen_on_loopback() {
  LoopbackListener listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener.fd, 16);
  socklen_t length = sizeof address;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
  listener.port = ntohs(address.sin_port);
  return listener;
}

// A loopback port with nothing listening on it.
inline int closed_port() {
  auto listener = listen_on_loopback();
  ::close(listener.fd);
  return listener.port;
}

class ShellAppTest : public ::testing::Test {
 protected:
  // One HOME and one xdg-open log for the whole process: GLib keeps the home directory it
  // saw first.
  struct Process {
    TempDir root;
    std::unique_ptr<XdgOpenStandin> xdg_open;
    int tests = 0;
    Process() {
      use_private_home(root.path());
      xdg_open = std::make_unique<XdgOpenStandin>(root.path() / "xdg-open.log");
    }
  };
  static Process& process() {
    static Process instance;
    return instance;
  }

  // Starts the stand-ins and the application. `services` chooses the desktop services on the
  // bus (none at all when empty).
  void start(std::optional<DesktopBusStandin::Options> services = DesktopBusStandin::Options{}) {
    dir_ = process().root.path() / ("test-" + std::to_string(++process().tests));
    std::filesystem::create_directories(dir_ / "web");
    process().xdg_open->clear();
    write_pages(dir_ / "web");
    web_ = std::make_unique<StandinWebClient>(dir_ / "web");
    if (services) desktop_ = std::make_unique<DesktopBusStandin>(dir_ / "bus.log", *services);

    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());
    config::Settings settings = config::shipped_settings();
    settings.web_client_base = web_client_base();
    auto built = config::inner(settings, nowhere);
    ASSERT_TRUE(built) << built.error().message;
    auto context = *built;
    host::HostContext host = config::host_context(context);
    host.identifier = "dev.kiv.shell-plugins-test";
    // The real boot page, probing a loopback port where nothing answers: it stays on screen.
    auto boot = context->pages->get("/index.html").value_or("");
    std::string shipped_base = config::shipped_settings().web_client_base;
    const std::string probed = boot_page_base(nowhere);
    for (auto at = boot.find(shipped_base); at != std::string::npos; at = boot.find(shipped_base, at + probed.size())) {
      boot.replace(at, shipped_base.size(), probed);
    }
    edit_boot_page(boot);
    host.pages.serve = [boot](std::string_view, std::string_view origin) {
      return host::PageResponse{200, "text/html", {{"Access-Control-Allow-Origin", std::string(origin)}}, boot};
    };

    host::AppBuilder builder;
    for (auto& service : shell::framework_services()) builder.plugin(std::move(service));
    builder.plugin(shell::kiv_notify_plugin())
        .plugin(shell::kiv_window_plugin())
        .plugin(shell::kiv_downloads_plugin())
        .plugin(shell::kiv_dictation_plugin())
        .plugin(exitnode::plugin())
        .app_command_handler(shell::app_command);
    auto built_app = builder.build(host);
    ASSERT_TRUE(built_app) << built_app.error().message;
    app_ = std::move(*built_app);
    auto& states = app_->handle().state();
    states.manage<shell::QuickLiveState>();
    states.manage<shell::QuickLiveHotkey>();
    states.manage<shell::DownloadsState>();
    states.manage<exitnode::ExitState>();
    // Every test starts with an empty Downloads folder (the home is the whole process's).
    if (auto downloads = handle().dirs().downloads_dir) {
      std::error_code ignored;
      std::filesystem::remove_all(*downloads, ignored);
      std::filesystem::create_directories(*downloads, ignored);
    }
  }

  void TearDown() override {
    if (app_) {
      for (const auto& window : app_->handle().windows()) window->destroy();
      pump_until([&] { return app_->handle().windows().empty(); });
      drain_ui_thread();
    }
    app_.reset();
  }

  // The web client's base: the pages web-client windows keep to. By default the stand-in.
  virtual std::string web_client_base() const { return web_->origin(); }
  // The web client the boot page probes and hands over to: by default nowhere (a closed port).
  virtual std::string boot_page_base(const std::string& nowhere) { return nowhere; }
  // Further changes to the boot page before it is served (a test can shorten its time limit).
  virtual void edit_boot_page(std::string&) {}

  // Pages of the stand-in web client; tests add their own.
  virtual void write_pages(const std::filesystem::path& root) {
    write_file(root / "app.html", "<!doctype html><title>web client</title><p>stand-in web client</p>");
  }

  host::AppHost handle() const { return app_->handle(); }

  // A web-client window made as the shell makes them (boot page), loaded.
  std::shared_ptr<host::WebWindow> kiv_window(const std::string& label) {
    auto app = handle();
    shell::create_kiv_window(app, label);
    auto window = app.find_window(label);
    EXPECT_TRUE(window) << label;
    if (window) {
      EXPECT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(window->web_view()); }));
    }
    return window;
  }

  // Waits until `window` has finished loading `url`.
  static bool wait_loaded(host::WebWindow& window, const std::string& url) {
    return pump_until([&] { return !webkit_web_view_is_loading(window.web_view()) && window.url() == url; });
  }

  // `main` as the shell makes it, then on the web client's page `path`.
  std::shared_ptr<host::WebWindow> web_client_main(const std::string& path = "/app") {
    auto main = kiv_window("main");
    if (!main) return nullptr;
    main->navigate(web_->origin() + path);
    EXPECT_TRUE(wait_loaded(*main, web_->origin() + path)) << path;
    return main;
  }

  // A window on a page of the stand-in web client (the remote web client), loaded.
  std::shared_ptr<host::WebWindow> web_client_window(const std::string& label, const std::string& path) {
    return open_window(*app_, label, web_->origin() + path, host::Size{900, 640});
  }

  // Invokes a command from the page in `window`; the value, or {"thrown": text}.
  host::Json invoke(host::WebWindow& window, const std::string& key, const host::Json& args = host::Json::object()) {
    auto result = run_js(window.web_view(), "return await window.__KIV__.invoke(" + host::json_string_literal(key) +
                                                ", " + host::dump_json(args) + ");");
    EXPECT_TRUE(result) << key;
    if (!result) return nullptr;
    return result->contains("thrown") ? host::Json{{"thrown", (*result)["thrown"]}} : (*result)["value"];
  }

  // Clicks with `button`, as the user would, the middle of the page element `id` in `window`.
  void user_click(host::WebWindow& window, const std::string& id, int button = 1) {
    auto rect = run_js(window.web_view(),
                       "const r = document.getElementById(" + host::json_string_literal(id) +
                           ").getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
    ASSERT_TRUE(rect && (*rect)["value"].is_array()) << id;
    const host::Json middle = (*rect)["value"];
    int x = 0, y = 0, dx = 0, dy = 0;
    gdk_window_get_origin(gtk_widget_get_window(window.gtk_window()), &x, &y);
    gtk_widget_translate_coordinates(GTK_WIDGET(window.web_view()), window.gtk_window(), 0, 0, &dx, &dy);
    host::SpawnOptions options;
    options.program = host::find_program("xdotool").value_or("xdotool");
    options.args = {"mousemove", std::to_string(x + dx + static_cast<int>(middle[0].get<double>())),
                    std::to_string(y + dy + static_cast<int>(middle[1].get<double>())), "click",
                    std::to_string(button)};
    auto started = host::ChildProcess::spawn(options);
    ASSERT_TRUE(started) << started.error().message;
    auto child = std::move(*started);
    std::optional<int> status;
    ASSERT_TRUE(pump_until([&] { return (status = child->try_wait()).has_value(); }));
    ASSERT_EQ(status, 0);
  }

  std::vector<host::Json> starts() const {
    auto all = process().xdg_open->starts();
    std::sort(all.begin(), all.end());
    return all;
  }

  // Waits until xdg-open was started with exactly these arguments (in any order); the starts.
  std::vector<host::Json> wait_for_starts(std::vector<host::Json> expected) {
    std::sort(expected.begin(), expected.end());
    pump_until([&] { return starts() == expected; });
    return starts();
  }

  std::filesystem::path dir_;
  std::unique_ptr<StandinWebClient> web_;
  std::unique_ptr<DesktopBusStandin> desktop_;
  std::unique_ptr<host::App> app_;
};

}  // namespace kiv::test
