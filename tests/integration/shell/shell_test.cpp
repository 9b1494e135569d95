// The shell against the real program: kiv-desktop-loopback started as a child process with a
// private HOME, its web client served by the stand-in on the loopback port it was built for,
// inside the private desktop of scripts/with-desktop.sh (its own session bus, Xvfb, openbox).
// The stand-in's app.html posts what the page sees to /report, and the tests read those posts
// from the stand-in's request log. The quick-live state machine is driven in-process.
#include "host/app.hpp"
#include "host/desktop/handover.hpp"
#include "host/desktop/single_instance.hpp"
#include "host/gobject.hpp"
#include "shell/states.hpp"
#include "shell/windows.hpp"
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace kiv::shell {
namespace {

using host::Json;
using namespace std::chrono_literals;

constexpr int kPort = KIV_LOOPBACK_PORT;
const std::string kBase = "http://127.0.0.1:" + std::to_string(kPort);
const std::string kProgram = KIV_LOOPBACK_PROGRAM;
// The loopback build's identifier, and so the single-instance name on the session bus.
const std::string kBusName = host::single_instance_bus_name("dev.kiv.loopback");
// The name of a StatusNotifier host's watcher: a tray on the session bus.
const std::string kTrayWatcher = "org.kde.StatusNotifierWatcher";
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
    "Safari/605.1.15";
static_assert(kUserAgent.size() == 117);

// The stand-in web client's page: reports its load (with an id of this page load, so a reload
// shows), its hotkey global, its user agent, and every shell event it receives. With ?ch=restart
// it asks the program to restart once its load is reported.
constexpr const char* kAppPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>KIV stand-in</title></head><body><p>web client</p><script>
  window.loadId = Math.random().toString(36).slice(2);
  let seq = 0;
  const report = (entry) => {
    entry.load = window.loadId;
    entry.seq = seq++;
    return fetch('/report', {method: 'POST', body: JSON.stringify(entry)});
  };
  const loaded = report({kind: 'load', href: location.href, ua: navigator.userAgent,
                         hotkey: '__KIV_QUICK_LIVE_HOTKEY__' in window ? window.__KIV_QUICK_LIVE_HOTKEY__ : null});
  addEventListener('kiv-deeplink', (e) => report({kind: 'deeplink', detail: e.detail}));
  addEventListener('kiv-hotkey', (e) => report({kind: 'hotkey', detail: e.detail}));
  document.addEventListener('visibilitychange', () => report({kind: 'visibility', state: document.visibilityState}));
  if (new URLSearchParams(location.search).get('ch') === 'restart') {
    loaded.then(() => window.__KIV__.invoke('plugin:process|restart')).then(
        (value) => report({kind: 'restart', value}), (error) => report({kind: 'restart', error: String(error)}));
  }
</script></body></html>)HTML";

using ::kiv::test::wait_until;

struct CommandOutcome {
  int status = -1;
  std::string output;
};

// Runs a helper program (xdotool, wmctrl) to its end; its standard output comes back.
CommandOutcome run_command(const std::string& name, std::vector<std::string> args) {
  host::SpawnOptions options;
  options.program = host::find_program(name).value_or(name);
  options.args = std::move(args);
  options.out = host::Stdio::Pipe;
  auto started = host::ChildProcess::spawn(options);
  if (!started) return {-1, started.error().message};
  auto child = std::move(*started);
  CommandOutcome outcome;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child->stdout_pipe().get(), buffer, sizeof buffer)) > 0;)
    outcome.output.append(buffer, n);
  std::optional<int> status;
  wait_until([&] { return (status = child->try_wait()).has_value(); }, 30s);
  outcome.status = status.value_or(-1);
  return outcome;
}

// Visible top-level windows titled KIV, of any process.
int visible_kiv_windows() {
  auto found = run_command("xdotool", {"search", "--onlyvisible", "--name", "^KIV$"});
  int count = 0;
  for (char c : found.output) count += c == '\n';
  return count;
}

// The process that owns `name` on the session bus, if any.
std::optional<pid_t> bus_name_owner(const std::string& name) {
  auto bus = host::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return std::nullopt;
  auto ask = [&](const char* method, const std::string& argument, const char* type) {
    return g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, g_variant_new("(s)", argument.c_str()),
                                       G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  };
  std::optional<pid_t> owner;
  if (host::GVariantPtr unique{ask("GetNameOwner", name, "(s)")}) {
    const char* connection = nullptr;
    g_variant_get(unique.get(), "(&s)", &connection);
    if (host::GVariantPtr pid{ask("GetConnectionUnixProcessID", connection, "(u)")}) {
      guint32 value = 0;
      g_variant_get(pid.get(), "(u)", &value);
      owner = static_cast<pid_t>(value);
    }
  }
  return owner;
}

// Whether the process `pid` has a connection to the session bus.
bool connected_to_bus(pid_t pid) {
  auto bus = host::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  bool found = false;
  host::GVariantPtr names(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  if (names) {
    GVariantIter* iter = nullptr;
    const char* name = nullptr;
    g_variant_get(names.get(), "(as)", &iter);
    host::GOwned<GVariantIter, g_variant_iter_free> owned_iter(iter);
    while (!found && g_variant_iter_next(iter, "&s", &name)) {
      if (name[0] != ':') continue;
      host::GVariantPtr owner(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                          g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
      if (!owner) continue;
      guint32 value = 0;
      g_variant_get(owner.get(), "(u)", &value);
      found = static_cast<pid_t>(value) == pid;
    }
  }
  return found;
}

std::vector<Json> read_json_lines(const std::filesystem::path& path) {
  std::vector<Json> out;
  std::istringstream in(test::read_file(path));
  for (std::string line; std::getline(in, line);) {
    if (auto entry = host::parse_json(line)) out.push_back(*entry);
  }
  return out;
}

// Whether a process that is not our child has ended (gone, or left unreaped).
bool process_ended(pid_t pid) {
  std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Runs a command with its standard error in `file`: wrapper arguments for Program.
std::vector<std::string> stderr_to(const std::filesystem::path& file) {
  return {"/bin/sh", "-c", "exec 2>\"$0\"; exec \"$@\"", file.string()};
}

// The lines of `text` that contain `part`.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The program, started as a child of the test. With a `wrapper`, that command starts it: the
// wrapper's arguments, then the program's path and `args` (the wrapper execs, keeping the pid).
class Program {
 public:
  explicit Program(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                   std::vector<std::string> wrapper = {}) {
    host::SpawnOptions options;
    if (wrapper.empty()) {
      options.program = kProgram;
      options.args = std::move(args);
    } else {
      options.program = wrapper.front();
      options.args.assign(wrapper.begin() + 1, wrapper.end());
      options.args.push_back(kProgram);
      options.args.insert(options.args.end(), args.begin(), args.end());
    }
    options.set_env = std::move(env);
    options.out = host::Stdio::Null;
    options.kill_on_drop = true;
    auto started = host::ChildProcess::spawn(options);
    if (!started) throw std::runtime_error("cannot start " + kProgram + ": " + started.error().message);
    child_ = std::move(*started);
  }
  ~Program() { stop(); }

  pid_t pid() const { return child_->pid(); }
  bool running() { return !child_->try_wait().has_value(); }
  // The exit status, once it has ended.
  std::optional<int> exit_status() { return child_->try_wait(); }
  // The exit status once the program has ended by itself within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s) {
    std::optional<int> status;
    wait_until([&] { return (status = child_->try_wait()).has_value(); }, timeout);
    return status;
  }
  // Ends it, and waits until the session bus has let its single-instance name go, so the next
  // program started claims the name instead of handing over to this one.
  void stop() {
    if (!child_) return;
    child_->kill();
    wait_exit();
    wait_until([&] { return bus_name_owner(kBusName) != pid(); });
    child_.reset();
  }

 private:
  std::unique_ptr<host::ChildProcess> child_;
};

// A helper that prints lines (stand-ins, the key grabber): started, then read line by line.
class LineChild {
 public:
  explicit LineChild(std::vector<std::string> args) {
    host::SpawnOptions options;
    options.program = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    options.args = std::move(args);
    options.in = host::Stdio::Pipe;
    options.out = host::Stdio::Pipe;
    options.kill_on_drop = true;
    auto started = host::ChildProcess::spawn(options);
    if (!started) throw std::runtime_error("cannot start a helper: " + started.error().message);
    child_ = std::move(*started);
  }
  std::string read_line() {
    std::string line;
    char c;
    while (::read(child_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void write_line(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(child_->stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

 private:
  std::unique_ptr<host::ChildProcess> child_;
};

class ShellProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_private_home(dir_.path());
    ::unsetenv("KIV_RESTART_PARENT");
    test::write_file(dir_.path() / "web/app.html", kAppPage);
    if (web_client_at_start_) start_web_client();
    ASSERT_FALSE(bus_name_owner(kBusName)) << "another instance runs on this session bus";
    // A desktop with a tray: closing main hides it (without one, closing main quits).
    tray_host_ = std::make_unique<LineChild>(
        std::vector<std::string>{support_file("tray_watcher_standin.py"), "--log", tray_log_.string()});
    ASSERT_EQ(tray_host_->read_line(), "ready") << "python3-dbus and python3-gi installed?";
  }

  static std::string support_file(const std::string& name) {
    return (std::filesystem::path(KIV_TEST_SUPPORT_DIR) / name).string();
  }

  // Takes the tray host away: the desktop then shows no tray.
  void without_tray_host() {
    tray_host_.reset();
    ASSERT_TRUE(wait_until([] { return !bus_name_owner(kTrayWatcher); }));
  }
  // What the tray host has seen of `event` ("registered", "item", "menu", "clicked", "error").
  std::vector<Json> tray_events(const std::string& event) const {
    std::vector<Json> out;
    for (auto& entry : read_json_lines(tray_log_)) {
      if (entry.value("event", "") == event) out.push_back(entry);
    }
    return out;
  }

  void start_web_client() { web_ = std::make_unique<test::StandinWebClient>(dir_.path() / "web", kPort); }

  // What the page has reported so far, in the order the stand-in received it.
  std::vector<Json> reports() const {
    std::vector<Json> out;
    if (!web_) return out;
    for (const auto& request : web_->requests()) {
      if (request.value("method", "") != "POST" || request.value("path", "") != "/report") continue;
      if (auto entry = host::parse_json(request.value("body", ""))) out.push_back(*entry);
    }
    return out;
  }
  std::vector<Json> reports_of(const std::string& kind, const std::string& load = "") const {
    std::vector<Json> out;
    for (auto& entry : reports()) {
      if (entry.value("kind", "") == kind && (load.empty() || entry.value("load", "") == load)) out.push_back(entry);
    }
    return out;
  }
  // Waits until the page has sent `count` reports of `kind` (of one page load when given).
  std::vector<Json> wait_reports(const std::string& kind, std::size_t count, const std::string& load = "") const {
    std::vector<Json> found;
    wait_until([&] { return (found = reports_of(kind, load)).size() >= count; });
    return found;
  }
  // The page load after the first `earlier` ones.
  Json wait_load(std::size_t earlier = 0) const {
    auto loads = wait_reports("load", earlier + 1);
    return loads.size() > earlier ? loads[earlier] : Json();
  }

  // The X window of the program's visible `main`.
  static std::string main_window(pid_t pid) {
    auto found =
        run_command("xdotool", {"search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^KIV$"});
    return found.status == 0 ? found.output.substr(0, found.output.find('\n')) : std::string();
  }
  static std::string active_window() {
    auto active = run_command("xdotool", {"getactivewindow"});
    return active.output.substr(0, active.output.find('\n'));
  }

  // Sends `main` a close request, as the window manager's close button does.
  void close_main(Program& program) {
    ASSERT_TRUE(wait_until([] { return visible_kiv_windows() == 1; }));
    std::string id = main_window(program.pid());
    ASSERT_FALSE(id.empty()) << "no KIV window of " << program.pid();
    ASSERT_EQ(run_command("wmctrl", {"-i", "-c", id}).status, 0);
  }
  // Hides `main` with a close request and checks the program lives on.
  void hide_main(Program& program, const std::string& load) {
    auto hidden_before = count_visibility(load, "hidden");
    close_main(program);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_until([&] { return count_visibility(load, "hidden") > hidden_before; }));
    EXPECT_TRUE(wait_until([] { return visible_kiv_windows() == 0; }));
    EXPECT_TRUE(program.running());
  }
  void minimise_main(Program& program) {
    ASSERT_TRUE(wait_until([] { return visible_kiv_windows() == 1; }));
    std::string id = main_window(program.pid());
    ASSERT_FALSE(id.empty()) << "no KIV window of " << program.pid();
    ASSERT_EQ(run_command("xdotool", {"windowminimize", id}).status, 0);
    ASSERT_TRUE(wait_until([] { return visible_kiv_windows() == 0; }));
  }
  std::size_t count_visibility(const std::string& load, const std::string& state) const {
    std::size_t count = 0;
    for (auto& entry : reports_of("visibility", load)) count += entry.value("state", "") == state;
    return count;
  }

  // A second launch with `args`; its exit status. It reaches an instance of its own build, so
  // it says nothing about another build.
  std::optional<int> second_launch(std::vector<std::string> args,
                                   std::vector<std::pair<std::string, std::string>> env = {}) {
    const auto errors = dir_.path() / ("second-launch-" + std::to_string(++launches_) + ".err");
    Program second(std::move(args), std::move(env), stderr_to(errors));
    auto status = second.wait_exit();
    EXPECT_TRUE(lines_with(test::read_file(errors), "another build").empty()) << test::read_file(errors);
    return status;
  }

  // A second launch with `args`: its exit status and what it wrote to standard error.
  static std::pair<std::optional<int>, std::string> second_launch_output(std::vector<std::string> args) {
    host::SpawnOptions options;
    options.program = kProgram;
    options.args = std::move(args);
    options.out = host::Stdio::Null;
    options.err = host::Stdio::Pipe;
    options.kill_on_drop = true;
    auto started = host::ChildProcess::spawn(options);
    if (!started) return {std::nullopt, started.error().message};
    auto child = std::move(*started);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(child->stderr_pipe().get(), buffer, sizeof buffer)) > 0;) output.append(buffer, n);
    std::optional<int> status;
    wait_until([&] { return (status = child->try_wait()).has_value(); });
    return {status, output};
  }

  bool web_client_at_start_ = true;
  test::TempDir dir_;
  std::unique_ptr<test::StandinWebClient> web_;
  std::filesystem::path tray_log_ = dir_.path() / "tray.log";
  std::unique_ptr<LineChild> tray_host_;
  int launches_ = 0;
};

// Where the web client should be, something that takes a connection, reads the request and
// resets it: the boot page's probe fails as it does when the web client cannot be reached.
class UnreachableWebClient {
 public:
  UnreachableWebClient() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on the web client's port");
    }
    thread_ = std::thread([this] {
      for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        std::string request = test::read_request_head(client);
        {
          std::lock_guard lock(mutex_);
          request_lines_.push_back(request.substr(0, request.find("\r\n")));
        }
        linger reset{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(client);
      }
    });
  }
  ~UnreachableWebClient() { close(); }
  // Stops taking connections, and lets the port go for the real stand-in.
  void close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    fd_ = -1;
  }
  std::vector<std::string> request_lines() {
    std::lock_guard lock(mutex_);
    return request_lines_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> request_lines_;
};

// The web client cannot be reached when the program starts.
class ShellUnreachableTest : public ShellProgramTest {
 protected:
  ShellUnreachableTest() { web_client_at_start_ = false; }

  // Waits for the boot page's probe to fail, then brings the web client up and presses the
  // boot page's Retry (Tab to it, then Return) until a page of the web client has loaded.
  Json retry_until_loaded(UnreachableWebClient& unreachable, const std::string& probe_line) {
    EXPECT_TRUE(wait_until([&] { return !unreachable.request_lines().empty(); }, 30s));
    auto lines = unreachable.request_lines();
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_EQ(line, probe_line);
    unreachable.close();
    start_web_client();
    Json load;
    wait_until(
        [&] {
          if (!reports_of("load").empty()) return true;
          run_command("xdotool", {"key", "Tab", "Return"});
          return wait_until([&] { return !reports_of("load").empty(); }, 2s);
        },
        60s);
    auto loads = reports_of("load");
    return loads.empty() ? Json() : loads[0];
  }
};

TEST_F(ShellUnreachableTest, AColdStartLinkWaitsOnTheBootPageAndRetryHandsOverToIt) {
  UnreachableWebClient unreachable;
  Program program({"kiv://channel/abc/def"});
  Json load = retry_until_loaded(unreachable, "HEAD /app?ch=abc HTTP/1.1");
  ASSERT_TRUE(load.is_object());
  EXPECT_EQ(load.value("href", ""), kBase + "/app?ch=abc#msg/abc/def");
  // The retry probed the link's page, then loaded it; the plain start page was never asked for.
  std::vector<std::string> asked;
  for (const auto& request : web_->requests()) {
    if (request.value("method", "") != "POST")
      asked.push_back(request.value("method", "") + " " + request.value("path", ""));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"HEAD /app?ch=abc", "GET /app?ch=abc"}));
  EXPECT_TRUE(reports_of("deeplink").empty());
}

TEST_F(ShellUnreachableTest, LinksHandedOverWhileTheBootPageShowsWaitForTheWebClient) {
  UnreachableWebClient unreachable;
  Program program({});
  ASSERT_TRUE(wait_until([&] { return !unreachable.request_lines().empty(); }, 30s));
  // Two launches while main shows the boot page: only the newest link is kept.
  EXPECT_EQ(second_launch({"kiv://channel/first/1", "kiv://channel/second/2"}), 0);
  EXPECT_EQ(second_launch({"kiv://channel/newest/3"}), 0);
  Json load = retry_until_loaded(unreachable, "HEAD /app HTTP/1.1");
  ASSERT_TRUE(load.is_object());
  const std::string id = load.value("load", "");
  EXPECT_EQ(load.value("href", ""), kBase + "/app");
  auto links = wait_reports("deeplink", 1, id);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].value("detail", ""), "kiv://channel/newest/3");

  // Once the web client is there, links arrive at once, in order, and the kept one only once.
  EXPECT_EQ(second_launch({"kiv://channel/later/4", "kiv://channel/later/5"}), 0);
  links = wait_reports("deeplink", 3, id);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[1].value("detail", ""), "kiv://channel/later/4");
  EXPECT_EQ(links[2].value("detail", ""), "kiv://channel/later/5");
  EXPECT_EQ(reports_of("load").size(), 1u);
}

TEST_F(ShellProgramTest, LinksAreReadByTheUrlRulesAtStartAndOnASecondLaunch) {
  Program program({"kiv://channel/%zz"});
  Json load = wait_load();
  ASSERT_TRUE(load.is_object());
  EXPECT_EQ(load.value("href", ""), kBase + "/app?ch=%zz");
  const std::string id = load.value("load", "");

  // A link that is not UTF-8 arrives escaped, as the URL rules write it; the bus never sees the
  // raw bytes.
  auto [status, errors] = second_launch_output({"kiv://channel/%zz/m", "kiv://channel/\xff\xfe/caf\xc3\xa9"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors.find("CRITICAL"), std::string::npos) << errors;
  auto links = wait_reports("deeplink", 2, id);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].value("detail", ""), "kiv://channel/%zz/m");
  EXPECT_EQ(links[1].value("detail", ""), "kiv://channel/%FF%FE/caf%C3%A9");
  program.stop();

  // The same link at a cold start opens the same channel.
  Program again({"kiv://channel/\xff\xfe/caf\xc3\xa9"});
  Json second = wait_load(1);
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(second.value("href", ""), kBase + "/app?ch=%FF%FE#msg/%FF%FE/caf%C3%A9");
}

TEST_F(ShellProgramTest, ColdStartLinksOpenTheirChannelWithTheBrowserUserAgent) {
  struct Case {
    std::vector<std::string> args;
    std::string href;  // what the page reports as its location
  } cases[] = {
      {{"kiv://channel/abc"}, kBase + "/app?ch=abc"},
      {{"kiv://channel/abc/def/"}, kBase + "/app?ch=abc#msg/abc/def"},
      {{"kiv://channel/abc/def/ghi"}, kBase + "/app?ch=abc#msg/abc/def/ghi"},
      // Nothing left after trimming: the boot page hands over to the web client as usual.
      {{"kiv://channel/"}, kBase + "/app"},
      {{"kiv://channel"}, kBase + "/app?ch=channel"},
      {{"kiv://other/xyz"}, kBase + "/app?ch=other#msg/other/xyz"},
      {{"kiv://channel/first/1", "kiv://channel/second/2"}, kBase + "/app?ch=first#msg/first/1"},
      {{"--verbose", "kiv://channel/abc"}, kBase + "/app?ch=abc"},
      // & ? + # can add no parameter or fragment of their own; '/' stays in the message.
      {{"kiv://channel/a&ch=evil?x+y/m&ch=2?q+r/s#frag"},
       kBase + "/app?ch=a%26ch=evil%3Fx%2By#msg/a%26ch=evil%3Fx%2By/m%26ch=2%3Fq%2Br/s%23frag"},
      // The URL parser's own encoding applies on top: ' in the query, " in the fragment.
      {{"kiv://channel/it's/a\"b"}, kBase + "/app?ch=it%27s#msg/it's/a%22b"},
  };
  std::size_t loads = 0;
  for (const auto& c : cases) {
    std::string label = c.args.back();
    Program program(c.args);
    Json load = wait_load(loads);
    ASSERT_TRUE(load.is_object()) << label;
    ++loads;
    EXPECT_EQ(load.value("href", ""), c.href) << label;
    EXPECT_EQ(load.value("ua", ""), kUserAgent) << label;
    // The server saw the same address, without its fragment, and the same user agent.
    std::string path = c.href.substr(kBase.size());
    path = path.substr(0, path.find('#'));
    bool seen = false;
    for (const auto& request : web_->requests()) {
      if (request.value("method", "") == "GET" && request.value("path", "") == path) {
        seen = true;
        EXPECT_EQ(request.value("user_agent", ""), kUserAgent) << label;
      }
    }
    EXPECT_TRUE(seen) << label << ": no GET " << path;
    program.stop();
  }
  // No page was loaded twice: a link replaces the boot page's hand-over, it does not add to it.
  EXPECT_EQ(reports_of("load").size(), std::size(cases));
}

TEST_F(ShellProgramTest, SecondLaunchHandsOverItsLinksAndShowsMain) {
  Program first({});
  Json load = wait_load();
  ASSERT_TRUE(load.is_object());
  const std::string id = load.value("load", "");
  EXPECT_EQ(load.value("href", ""), kBase + "/app");

  ASSERT_TRUE(wait_until([] { return visible_kiv_windows() == 1; }));
  const std::string window = main_window(first.pid());

  const std::string tricky = "kiv://channel/x\"y'z\\w/it's";
  struct Case {
    std::string name;
    bool minimise;  // main minimised rather than hidden by a close request
    std::vector<std::string> args;
    std::vector<std::string> links;  // delivered to the page, in order
    bool display;                    // whether the second launch has the display at all
  } cases[] = {
      {"two links and a flag",
       false,
       {tricky, "--flag", "kiv://channel/abc"},
       {"kiv://channel/x%22y'z\\w/it's", "kiv://channel/abc"},
       true},
      {"no arguments", false, {}, {}, true},
      {"no arguments, main minimised", true, {}, {}, true},
      {"a link, no display", false, {"kiv://channel/nodisplay"}, {"kiv://channel/nodisplay"}, false},
  };
  std::size_t links_before = 0;
  for (const auto& c : cases) {
    if (c.minimise) {
      minimise_main(first);
    } else {
      hide_main(first, id);
    }
    if (HasFatalFailure()) return;
    auto visible_before = count_visibility(id, "visible");

    std::vector<std::pair<std::string, std::string>> env;
    // Without a display a launch that opened a window or started GTK would fail.
    if (!c.display) env = {{"DISPLAY", ":9999"}, {"WAYLAND_DISPLAY", "wayland-none"}};
    EXPECT_EQ(second_launch(c.args, env), 0) << c.name;

    // Exactly the one window, shown again and focused.
    EXPECT_TRUE(wait_until([] { return visible_kiv_windows() == 1; })) << c.name;
    EXPECT_TRUE(wait_until([&] { return active_window() == window; })) << c.name << ": active " << active_window();
    if (!c.minimise) {
      EXPECT_TRUE(wait_until([&] { return count_visibility(id, "visible") > visible_before; })) << c.name;
    }
    auto links = wait_reports("deeplink", links_before + c.links.size(), id);
    ASSERT_EQ(links.size(), links_before + c.links.size()) << c.name;
    for (std::size_t i = 0; i < c.links.size(); ++i) {
      EXPECT_EQ(links[links_before + i].value("detail", ""), c.links[i]) << c.name;
    }
    links_before = links.size();
    // The page was not navigated or reloaded.
    EXPECT_EQ(reports_of("load").size(), 1u) << c.name;
    EXPECT_TRUE(first.running()) << c.name;
  }
  EXPECT_EQ(reports_of("deeplink").size(), 3u);
}

// A process holding the program's bus name without taking launches, as an instance does while it
// shuts down: a launch meanwhile never becomes a second instance, and takes the name once it is free.
TEST_F(ShellProgramTest, ALaunchTakesThePlaceOfAnInstanceThatGoesAway) {
  host::GErrorPtr error;
  host::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  ASSERT_TRUE(address) << error.message("");
  auto holder = host::adopt(
      g_dbus_connection_new_for_address_sync(address.get(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, error.out()));
  ASSERT_TRUE(holder) << error.message("");
  host::GVariantPtr claimed(
      g_dbus_connection_call_sync(holder.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", kBusName.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  ASSERT_TRUE(claimed);

  // While the name stays held, a launch gives up in the end, without a window of its own.
  Program stuck({"kiv://channel/stuck"});
  EXPECT_EQ(stuck.wait_exit(), 0);
  EXPECT_TRUE(reports_of("load").empty());

  // When the holder goes, a launch waiting meanwhile runs as the instance, with its link.
  Program late({"kiv://channel/late"});
  ASSERT_TRUE(wait_until([&] { return connected_to_bus(late.pid()); }));
  EXPECT_TRUE(late.running());
  g_dbus_connection_close_sync(holder.get(), nullptr, nullptr);
  holder.reset();
  Json load = wait_load();
  ASSERT_TRUE(load.is_object());
  EXPECT_EQ(load.value("href", ""), kBase + "/app?ch=late");
  EXPECT_EQ(bus_name_owner(kBusName), late.pid());
}

TEST_F(ShellProgramTest, WithoutASessionBusEachLaunchRunsAlone) {
  const std::pair<std::string, std::string> no_bus{"DBUS_SESSION_BUS_ADDRESS",
                                                   "unix:path=" + (dir_.path() / "no-bus").string()};
  Program first({"kiv://channel/one"}, {no_bus});
  Json one = wait_load();
  ASSERT_TRUE(one.is_object());
  Program second({"kiv://channel/two"}, {no_bus});
  Json two = wait_load(1);
  ASSERT_TRUE(two.is_object());
  std::set<std::string> hrefs{one.value("href", ""), two.value("href", "")};
  EXPECT_EQ(hrefs, (std::set<std::string>{kBase + "/app?ch=one", kBase + "/app?ch=two"}));
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(second.running());
  EXPECT_TRUE(reports_of("deeplink").empty());
}

TEST_F(ShellProgramTest, QuickLiveHotkeyReachesThePageAndShowsMain) {
  Program program({});
  Json load = wait_load();
  ASSERT_TRUE(load.is_object());
  const std::string id = load.value("load", "");
  EXPECT_EQ(load["hotkey"], "Ctrl+Shift+1");

  hide_main(program, id);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(run_command("xdotool", {"key", "ctrl+shift+1"}).status, 0);
  auto hotkeys = wait_reports("hotkey", 1, id);
  ASSERT_EQ(hotkeys.size(), 1u);
  EXPECT_EQ(hotkeys[0].value("detail", ""), "quick-live");
  EXPECT_TRUE(wait_until([&] { return count_visibility(id, "visible") == 1; }));
  EXPECT_TRUE(wait_until([] { return visible_kiv_windows() == 1; }));

  // Each press acts. A key held past the server's auto-repeat delay (660 ms under Xvfb) repeats
  // its press: it acts once, and its release does nothing.
  ASSERT_EQ(run_command("xdotool", {"key", "ctrl+shift+1"}).status, 0);
  EXPECT_EQ(wait_reports("hotkey", 2, id).size(), 2u);
  ASSERT_EQ(run_command("xdotool", {"keydown", "ctrl+shift+1", "sleep", "1.5", "keyup", "ctrl+shift+1"}).status, 0);
  EXPECT_EQ(wait_reports("hotkey", 3, id).size(), 3u);
  // A link handed over afterwards marks the point by which any stray event would have come.
  EXPECT_EQ(second_launch({"kiv://channel/marker"}), 0);
  ASSERT_EQ(wait_reports("deeplink", 1, id).size(), 1u);
  EXPECT_EQ(reports_of("hotkey").size(), 3u);
  // Other digit and modifier combinations are not ours.
  ASSERT_EQ(run_command("xdotool", {"key", "ctrl+1", "shift+1", "ctrl+shift+2", "ctrl+alt+shift+1"}).status, 0);
  EXPECT_EQ(second_launch({"kiv://channel/marker2"}), 0);
  ASSERT_EQ(wait_reports("deeplink", 2, id).size(), 2u);
  EXPECT_EQ(reports_of("hotkey").size(), 3u);
}

TEST_F(ShellProgramTest, HotkeyGrabbedByAnotherProgramLeavesStartUpGoing) {
  LineChild grabber({(std::filesystem::path(KIV_TEST_SUPPORT_DIR) / "key_grabber.py").string()});
  ASSERT_EQ(grabber.read_line(), "grabbed") << "python3-xlib installed?";

  Program program({"kiv://channel/abc"});
  Json load = wait_load();
  ASSERT_TRUE(load.is_object());
  EXPECT_EQ(load.value("href", ""), kBase + "/app?ch=abc");
  EXPECT_TRUE(load["hotkey"].is_null()) << load.dump();

  ASSERT_EQ(run_command("xdotool", {"key", "ctrl+shift+1"}).status, 0);
  EXPECT_EQ(grabber.read_line(), "pressed");
  EXPECT_EQ(second_launch({"kiv://channel/marker"}), 0);
  ASSERT_EQ(wait_reports("deeplink", 1).size(), 1u);
  EXPECT_TRUE(reports_of("hotkey").empty());
  EXPECT_TRUE(program.running());
}

TEST_F(ShellProgramTest, TrayItemOpensMainWithItsPageAndQuits) {
  const auto& log = tray_log_;
  LineChild& watcher = *tray_host_;

  Program program({});
  Json load = wait_load();
  ASSERT_TRUE(load.is_object());
  const std::string id = load.value("load", "");

  ASSERT_TRUE(wait_until([&] { return !tray_events("menu").empty(); })) << test::read_file(log);
  EXPECT_TRUE(tray_events("error").empty()) << test::read_file(log);
  Json item = tray_events("item").at(0)["properties"];
  EXPECT_EQ(item.value("Id", ""), "main-tray");
  EXPECT_EQ(item.value("Title", ""), "KIV");
  EXPECT_EQ(item.value("IconAccessibleDesc", ""), "KIV");
  EXPECT_EQ(item.value("Status", ""), "Active");
  // The icon is the program's window icon, written where the item says.
  auto icon = std::filesystem::path(item.value("IconThemePath", "")) / (item.value("IconName", "") + ".png");
  EXPECT_EQ(test::read_file(icon).substr(1, 3), "PNG") << icon;
  Json menu = tray_events("menu").at(0)["items"];
  ASSERT_EQ(menu.size(), 2u) << menu.dump();
  EXPECT_EQ(menu[0].value("label", ""), "Open KIV");
  EXPECT_EQ(menu[1].value("label", ""), "Quit KIV");
  for (auto& entry : menu) EXPECT_TRUE(entry.value("enabled", false) && entry.value("visible", false)) << entry.dump();

  // Closing main only hides it; the tray's open brings back the same page.
  hide_main(program, id);
  ASSERT_FALSE(HasFatalFailure());
  watcher.write_line("click Open KIV");
  ASSERT_TRUE(wait_until([&] { return count_visibility(id, "visible") == 1; }));
  EXPECT_TRUE(wait_until([] { return visible_kiv_windows() == 1; }));
  EXPECT_EQ(reports_of("load").size(), 1u);
  // Open on a visible main changes nothing.
  watcher.write_line("click Open KIV");
  ASSERT_TRUE(wait_until([&] { return tray_events("clicked").size() == 2; }));

  watcher.write_line("click Quit KIV");
  EXPECT_EQ(program.wait_exit(), 0);
  EXPECT_TRUE(tray_events("error").empty()) << test::read_file(log);
  EXPECT_EQ(reports_of("load").size(), 1u);
}

TEST_F(ShellProgramTest, RestartHandsOverToANewProcessThatLaterLaunchesReach) {
  Program old({"kiv://channel/restart"});
  Json load = wait_load();
  ASSERT_TRUE(load.is_object());
  EXPECT_EQ(load.value("href", ""), kBase + "/app?ch=restart");
  const pid_t old_pid = old.pid();

  // The new process is the one started with the old one's pid as its restarting parent.
  pid_t fresh = 0;
  auto find_fresh = [&] {
    const std::string marker = "KIV_RESTART_PARENT=" + std::to_string(old_pid);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ignored;
      if (std::filesystem::read_symlink(entry.path() / "exe", ignored) != std::filesystem::path(kProgram)) continue;
      std::istringstream environ(test::read_file(entry.path() / "environ"));
      for (std::string variable; std::getline(environ, variable, '\0');) {
        if (variable == marker) {
          fresh = std::stoi(name);
          return true;
        }
      }
    }
    return false;
  };
  EXPECT_TRUE(wait_until(find_fresh)) << "no new process; reports: " << Json(reports()).dump();
  EXPECT_EQ(old.wait_exit(), 0);
  if (!fresh) return;
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      wait_until([&] { return process_ended(pid); });
      wait_until([&] { return bus_name_owner(kBusName) != pid; });
    }
  } reap{fresh};
  EXPECT_NE(fresh, old_pid);

  // The new process serves the web client again, without the link it was first started with.
  Json again = wait_load(1);
  ASSERT_TRUE(again.is_object()) << Json(reports()).dump();
  EXPECT_EQ(again.value("href", ""), kBase + "/app");
  EXPECT_NE(again.value("load", ""), load.value("load", ""));
  // The old page may or may not see its call answered before the old process goes; it is never refused.
  for (const auto& report : reports_of("restart")) EXPECT_FALSE(report.contains("error")) << report.dump();

  // A later launch reaches the new process.
  EXPECT_EQ(second_launch({"kiv://channel/after-restart"}), 0);
  auto links = wait_reports("deeplink", 1, again.value("load", ""));
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].value("detail", ""), "kiv://channel/after-restart");
  EXPECT_FALSE(process_ended(fresh));
}

// A hidden main with no tray to bring it back would leave a program that only `kill` ends:
// without a tray closing main quits. A tray of either kind keeps the close a hide (the
// StatusNotifier host of the other tests, or an XEmbed tray, which the indicator falls back to).
TEST_F(ShellProgramTest, ClosingMainQuitsWhenNoTrayCanBringItBack) {
  without_tray_host();
  ASSERT_FALSE(HasFatalFailure());
  {
    Program program({});
    ASSERT_TRUE(wait_load().is_object());
    close_main(program);
    EXPECT_EQ(program.wait_exit(), 0);
  }

  LineChild xembed_tray({support_file("xembed_tray_standin.py")});
  ASSERT_EQ(xembed_tray.read_line(), "ready") << "python3-xlib installed?";
  Program program({});
  Json load = wait_load(1);
  ASSERT_TRUE(load.is_object());
  hide_main(program, load.value("load", ""));
  ASSERT_FALSE(HasFatalFailure());
  // The program still answers: a second launch shows main again.
  EXPECT_EQ(second_launch({}), 0);
  EXPECT_TRUE(wait_until([] { return visible_kiv_windows() == 1; }));
  EXPECT_TRUE(program.running());
}

// The files of the application-indicator libraries that the program could open.
std::vector<std::string> indicator_library_files() {
  std::set<std::string> folders{"/usr/local/lib"};
  Dl_info gtk{};
  if (::dladdr(reinterpret_cast<const void*>(&gtk_init), &gtk) && gtk.dli_fname) {
    folders.insert(std::filesystem::path(gtk.dli_fname).parent_path().string());
  }
  std::set<std::string> files;
  for (const auto& folder : folders) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("libayatana-appindicator3.so", 0) != 0 && name.rfind("libappindicator3.so", 0) != 0) continue;
      auto file = std::filesystem::canonical(entry.path(), error);
      if (!error && std::filesystem::is_regular_file(file)) files.insert(file.string());
    }
  }
  return {files.begin(), files.end()};
}

// No indicator library: the program runs on without a tray, says so once, and closing main quits.
// The libraries are hidden in a mount namespace of the program's own.
TEST_F(ShellProgramTest, WithoutAnIndicatorLibraryItRunsWithoutATrayAndSaysSoOnce) {
  const auto hidden = indicator_library_files();
  ASSERT_FALSE(hidden.empty()) << "libayatana-appindicator3-1 installed?";
  std::string script;
  for (const auto& file : hidden) script += "mount --bind /dev/null '" + file + "' || exit 97; ";
  script += "exec 2>\"$0\"; exec \"$@\"";
  const auto errors = dir_.path() / "program.err";
  std::vector<std::string> wrapper{"/usr/bin/unshare", "--mount"};
  if (::geteuid() != 0) wrapper.push_back("--map-root-user");
  wrapper.insert(wrapper.end(), {"/bin/sh", "-c", script, errors.string()});

  Program program({}, {}, wrapper);
  ASSERT_TRUE(wait_until([&] { return !reports_of("load").empty() || !program.running(); }));
  if (auto status = program.exit_status();
      status && !std::filesystem::exists(errors) && (*status == 1 || *status == 97)) {
    GTEST_SKIP() << "no private mount namespace here (unshare or mount failed, status " << *status << ")";
  }
  Json load = wait_load();
  ASSERT_TRUE(load.is_object()) << test::read_file(errors);
  // The page is fully there: what it reports arrives.
  EXPECT_EQ(load.value("href", ""), kBase + "/app");
  EXPECT_TRUE(program.running());
  const auto said = lines_with(test::read_file(errors), "no tray");
  ASSERT_EQ(said.size(), 1u) << test::read_file(errors);
  EXPECT_NE(said[0].find("no application-indicator library"), std::string::npos) << said[0];
  EXPECT_TRUE(tray_events("registered").empty()) << test::read_file(tray_log_);

  // A tray host runs, but no tray entry was made: closing main quits.
  close_main(program);
  EXPECT_EQ(program.wait_exit(), 0);
  EXPECT_EQ(lines_with(test::read_file(errors), "no tray").size(), 1u) << test::read_file(errors);
}

// A stand-in for a running instance on the session bus: owns the program's name and answers
// launches with a build id, or with nothing as instances from before build ids do. The test's
// main context serves it (pump while a launch waits for it).
class StandinInstance {
 public:
  explicit StandinInstance(std::optional<std::string> build) : build_(std::move(build)) {
    connection_ = host::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!connection_) throw std::runtime_error("no session bus");
    std::string answer = build_ ? "<arg type='s' name='build' direction='out'/>" : "";
    std::string xml = std::string("<node><interface name='") + host::kSingleInstanceInterface +
                      "'><method name='Launch'><arg type='as' name='args' direction='in'/>"
                      "<arg type='s' name='cwd' direction='in'/>" +
                      answer + "</method></interface></node>";
    info_.reset(g_dbus_node_info_new_for_xml(xml.c_str(), nullptr));
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
            GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<StandinInstance*>(data);
          ++self->launches_;
          g_dbus_method_invocation_return_value(invocation,
                                                self->build_ ? g_variant_new("(s)", self->build_->c_str()) : nullptr);
        },
        nullptr,
        nullptr,
        {nullptr}};
    registration_ = g_dbus_connection_register_object(connection_.get(),
                                                      host::single_instance_object_path("dev.kiv.loopback").c_str(),
                                                      info_->interfaces[0], &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(connection_.get(), kBusName.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                          nullptr, nullptr, nullptr, nullptr);
    if (!test::pump_until([] { return bus_name_owner(kBusName) == ::getpid(); })) {
      throw std::runtime_error("the stand-in instance did not get the program's name");
    }
  }
  ~StandinInstance() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(connection_.get(), registration_);
    test::pump_until([] { return !bus_name_owner(kBusName); });
  }
  int launches() const { return launches_; }

 private:
  std::optional<std::string> build_;
  host::GObjectPtr<GDBusConnection> connection_;
  host::GOwned<GDBusNodeInfo, g_dbus_node_info_unref> info_;
  guint registration_ = 0;
  guint owner_ = 0;
  int launches_ = 0;
};

// After a rebuild the old process would take a launch silently: a launch that reaches an instance
// of another build says so, naming the process. (A launch reaching its own build says nothing:
// every second_launch of these tests checks that against the real program.)
TEST_F(ShellProgramTest, ALaunchSaysWhenTheRunningInstanceIsAnotherBuild) {
  const auto library = std::filesystem::path(kProgram).parent_path() / "libkiv-desktop-loopback-app.so";
  const std::string own = host::build_id_of_file(library.c_str());
  ASSERT_FALSE(own.empty()) << library;
  struct Case {
    std::string name;
    std::optional<std::string> answer;
    bool told;
  } cases[] = {
      {"the same build", own, false},
      {"another build", "0123456789abcdef0123456789abcdef01234567", true},
      {"a build from before build ids", std::nullopt, true},
  };
  for (const auto& c : cases) {
    StandinInstance instance(c.answer);
    const auto errors = dir_.path() / (c.name + ".err");
    Program launch({"kiv://channel/abc"}, {}, stderr_to(errors));
    std::optional<int> status;
    ASSERT_TRUE(test::pump_until([&] { return (status = launch.exit_status()).has_value(); })) << c.name;
    EXPECT_EQ(status, 0) << c.name;
    EXPECT_EQ(instance.launches(), 1) << c.name;
    const auto said = lines_with(test::read_file(errors), "another build");
    EXPECT_EQ(said.size(), c.told ? 1u : 0u) << c.name << ": " << test::read_file(errors);
    if (c.told && !said.empty()) {
      EXPECT_NE(said[0].find("(process " + std::to_string(::getpid()) + ")"), std::string::npos) << said[0];
    }
  }
  EXPECT_TRUE(reports_of("load").empty()) << "no launch ran as an instance";
}

// The quick-live session in-process: a real `main` made by create_kiv_window under openbox.
class QuickLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_private_home(dir_.path());
    // The web client's page counts the hotkeys it is told of; the boot page hands over to it.
    test::write_file(dir_.path() / "web/app.html",
                     "<!doctype html><title>KIV</title><script>window.hotkeys = [];"
                     "addEventListener('kiv-hotkey', (e) => window.hotkeys.push(e.detail));</script>");
    web_ = std::make_unique<test::StandinWebClient>(dir_.path() / "web");
    host::HostContext context;
    context.product_name = "KIV";
    context.version = "0.0.0";
    context.identifier = "dev.kiv.quick-live-test";
    context.web_client_base = web_->origin();
    context.pages.serve = [base = web_->origin()](std::string_view, std::string_view) {
      host::PageResponse response;
      response.content_type = "text/html";
      response.body = "<!doctype html><title>KIV</title><script>location.replace('" + base + "/app');</script>";
      return response;
    };
    host::AppBuilder builder;
    auto built = builder.build(context);
    ASSERT_TRUE(built) << built.error().message;
    app_ = std::move(*built);
    host::AppHost app = app_->handle();
    app.state().manage<QuickLiveState>();
    app.state().manage<QuickLiveHotkey>();
    app.state().manage<DownloadsState>();
    create_kiv_window(app, "main");
    main_ = app.find_window("main");
    ASSERT_TRUE(main_);
    ASSERT_TRUE(test::pump_until([&] {
      return !webkit_web_view_is_loading(main_->web_view()) && gtk_widget_get_mapped(main_->gtk_window()) &&
             main_->url() == web_->origin() + "/app";
    }));
  }

  QuickLiveState::Fields fields() {
    auto& state = app_->handle().state<QuickLiveState>();
    std::lock_guard lock(state.lock);
    return state.fields;
  }
  int hotkeys() {
    auto result = test::run_js(main_->web_view(), "return window.hotkeys.length;");
    return result ? (*result)["value"].get<int>() : -1;
  }

  enum class Look { Visible, Hidden, Minimized };
  Look look() {
    if (!main_->is_visible().value_or(false)) return Look::Hidden;
    return main_->is_minimized().value_or(false) ? Look::Minimized : Look::Visible;
  }
  bool reach(Look wanted) {
    return test::pump_until([&] { return look() == wanted; });
  }
  void put(Look wanted) {
    // Shown means taken on by the window manager and focused too: it activates a window it has
    // just mapped in its own time, and activating a minimised window restores it, which would
    // undo a minimise sent before.
    auto shown = [&] {
      return look() == Look::Visible && test::taken_on_by_window_manager(main_->gtk_window()) &&
             main_->is_focused().value_or(false);
    };
    // Under heavy load openbox now and then never takes on a window shown again just after it was
    // hidden (no WM_STATE comes, though GTK has mapped it). Only this setting-up hides and shows
    // it again then; what the session itself does is checked without a second try.
    for (int attempt = 1;; ++attempt) {
      if (look() == Look::Hidden) {
        ASSERT_TRUE(test::pump_until([&] { return test::let_go_by_window_manager(main_->gtk_window()); }))
            << "WM_STATE " << test::window_manager_state(main_->gtk_window()).value_or(-1);
      }
      host::show_window(*main_);
      const bool last = attempt == 3;
      if (test::pump_until(shown, last ? test::kPatience : std::chrono::seconds(10))) break;
      ASSERT_FALSE(last) << "WM_STATE " << test::window_manager_state(main_->gtk_window()).value_or(-1) << ", mapped "
                         << gtk_widget_get_mapped(main_->gtk_window()) << ", focused "
                         << main_->is_focused().value_or(false);
      std::fprintf(stderr, "the window manager did not take main on (WM_STATE %ld); hiding and showing it again\n",
                   test::window_manager_state(main_->gtk_window()).value_or(-1));
      main_->hide();
      ASSERT_TRUE(reach(Look::Hidden));
    }
    if (wanted == Look::Hidden) main_->hide();
    if (wanted == Look::Minimized) main_->minimize();
    ASSERT_TRUE(reach(wanted));
  }
  // The end of a session as the quick_live_done command runs it: on a worker thread.
  void end_session(bool restore) {
    bool done = false;
    std::thread worker([&] {
      quick_live_end(app_->handle(), restore);
      done = true;
    });
    test::pump_until([&] { return done; });
    worker.join();
  }

  test::TempDir dir_;
  std::unique_ptr<test::StandinWebClient> web_;
  std::unique_ptr<host::App> app_;
  std::shared_ptr<host::WebWindow> main_;
};

TEST_F(QuickLiveTest, SessionRecordsHowMainWasAndPutsItBack) {
  using R = std::optional<QuickRestore>;
  struct Case {
    std::string name;
    Look start;
    int presses;                      // the second press finds main visible
    R recorded;                       // the restore held while the session runs
    std::optional<bool> end_restore;  // how the session ends, if it does
    Look after;
  } cases[] = {
      {"hidden, end with restore", Look::Hidden, 1, QuickRestore::Hidden, true, Look::Hidden},
      {"minimised, end with restore", Look::Minimized, 1, QuickRestore::Minimized, true, Look::Minimized},
      {"visible, end with restore", Look::Visible, 1, std::nullopt, true, Look::Visible},
      {"pressed twice from hidden", Look::Hidden, 2, QuickRestore::Hidden, true, Look::Hidden},
      {"minimised, end without restore", Look::Minimized, 1, QuickRestore::Minimized, false, Look::Visible},
      {"hidden, end without restore", Look::Hidden, 1, QuickRestore::Hidden, false, Look::Visible},
      {"no session, end with restore", Look::Hidden, 0, std::nullopt, true, Look::Hidden},
      {"no session, end without restore", Look::Visible, 0, std::nullopt, false, Look::Visible},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.start);
    ASSERT_FALSE(HasFatalFailure());
    int hotkeys_before = hotkeys();
    for (int press = 0; press < c.presses; ++press) {
      quick_live(app_->handle());
      // Shown, unminimised and told, on every press.
      EXPECT_TRUE(reach(Look::Visible));
      EXPECT_TRUE(test::pump_until([&] { return hotkeys() == hotkeys_before + press + 1; }));
    }
    EXPECT_EQ(fields().active, c.presses > 0);
    EXPECT_EQ(fields().restore, c.recorded);
    if (c.end_restore) end_session(*c.end_restore);
    EXPECT_TRUE(reach(c.after));
    // Nothing queued for the window is still to come: main stays as it is now.
    EXPECT_TRUE(test::drain_ui_thread());
    EXPECT_EQ(static_cast<int>(look()), static_cast<int>(c.after));
    EXPECT_FALSE(fields().active);
    EXPECT_EQ(fields().restore, std::nullopt);
  }

  // Without `main` the shortcut does nothing at all, the state included.
  main_->destroy();
  ASSERT_TRUE(test::pump_until([&] { return !app_->handle().find_window("main"); }));
  quick_live(app_->handle());
  EXPECT_FALSE(fields().active);
  end_session(true);
  EXPECT_FALSE(fields().active);
}

}  // namespace
}  // namespace kiv::shell
