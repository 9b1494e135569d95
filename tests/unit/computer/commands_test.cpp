// The kiv-computer commands other than tool calls, in a headless application, against the
// stand-in driver and stand-ins of `hostname` and `curl`.
#include "computer_fixture.hpp"
#include "support/https_standin.hpp"

#include <sys/socket.h>

namespace kiv::computer::test {
namespace {

// Registered while statics are initialised, before the tests run, so XDG_CONFIG_HOME is already
// private when the first application is built. GoogleTest owns the object and deletes it.
const auto* const kConfigRoot = ::testing::AddGlobalTestEnvironment(new PrivateConfigRoot);

// The keys in the order they are written, whatever the values.
constexpr const char* kStatusKeys =
    R"(allowed_workspaces.*available.*device_name.*elevation.*installed.*permissions.*pinned.*platform.*version)";

class Status : public ComputerTest {};

// The whole body is compared as text, which fixes the key order, the lack of spaces and the nulls
// that stand for what cannot be known without a driver. Arguments the command does not use change
// nothing: the second call passes none and gets the same answer.
TEST_F(Status, WithoutADriver) {
  tool_script("hostname", "echo box1\n");
  ComputerApp app;
  const Answer answer = app.call("computer_status", {{"unused", 1}, {"keys", {1, 2}}});
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(answer.body,
            R"({"allowed_workspaces":[],"available":true,"device_name":"box1","elevation":null,"installed":false,)"
            R"("permissions":null,"pinned":"0.30.4","platform":"linux","version":""})");
  EXPECT_EQ(app.call("computer_status"), answer);
}

TEST_F(Status, VersionAsTheDriverReportsIt) {
  auto& driver = driver_at_home();
  struct Case {
    Json answer;  // of the stand-in's --version
    std::string version;
  };
  // A leading "cua-driver " is dropped from the output, and what came on stderr follows on a line
  // of its own. A non-zero exit discards the output, so "1.2" with exit 1 gives an empty version.
  const Case cases[] = {
      {{{"stdout", "cua-driver 0.31.0\n"}}, "0.31.0"},
      {{{"stdout", "cua-driver 0.31.0\n"}, {"stderr", "warning: stale socket\n"}}, "0.31.0\nwarning: stale socket"},
      {{{"stdout", "1.2\n"}, {"exit", 1}}, ""},
  };
  // One application serves all the cases, so each status call has to ask the driver again: a
  // remembered version would fail the second case.
  ComputerApp app;
  for (const auto& c : cases) {
    driver.scenario({{"--version", c.answer}});
    const Json status = app.call("computer_status").json();
    EXPECT_EQ(status["installed"], true);
    EXPECT_EQ(status["permissions"], (Json{{"accessibility", true}, {"screen_recording", true}}));
    EXPECT_EQ(status["version"], c.version) << c.answer;
    // Key order is a property of the text, so the raw body is matched here and not the parsed
    // value.
    EXPECT_THAT(app.call("computer_status").body, ::testing::ContainsRegex(kStatusKeys));
  }
}

// Being installed and having a version are separate: a driver that is found but gives no usable
// answer is reported as installed with an empty version.
TEST_F(Status, ADriverThatNeverAnswersOrCannotStart) {
  auto& driver = driver_at_home();
  driver.scenario({{"--version", {{"stdout", "0.1"}, {"hang", true}}}});
  Limits limits = test_limits();
  // Short, because this test really waits for the limit to pass. The "0.1" printed before the hang
  // must not be taken as the version.
  limits.query_run = 500ms;
  ComputerApp app(limits);
  const Json status = app.call("computer_status").json();
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["version"], "");
  // Killed at the limit (on a slow machine it may not even have got to its log).
  for (const auto& run : driver.runs({"--version"})) EXPECT_TRUE(gone(run["pid"]));

  // A folder named cua-driver on PATH counts as installed, but cannot be run.
  fs::create_directories(dir_.path() / "path-dir/cua-driver");
  fs::remove(driver.path());
  set_path((dir_.path() / "path-dir").string() + ":" + kSystemPath);
  const Json folder = app.call("computer_status").json();
  EXPECT_EQ(folder["installed"], true);
  EXPECT_EQ(folder["version"], "");
}

// The name is what `hostname` prints, with the white space around it removed. Its exit status and
// stderr do not count: the second script fails and still gives "x".
TEST_F(Status, HostName) {
  ComputerApp app;
  tool_script("hostname", "printf 'box1\\n'\n");
  EXPECT_EQ(app.call("computer_status").json()["device_name"], "box1");
  tool_script("hostname", "printf '  x \\n'; echo noise >&2; exit 1\n");
  EXPECT_EQ(app.call("computer_status").json()["device_name"], "x");
  fs::remove(tools_ / "hostname");
  set_path(tools_.string());  // no hostname anywhere
  EXPECT_EQ(app.call("computer_status").json()["device_name"], "");
}

class Allow : public ComputerTest {};

// Switching a workspace on moves it to the end even when it is listed already: w1, w2 and w1 again
// leave w2, w1. Switching one off takes out just that name.
TEST_F(Allow, TheListReachesTheFileAndTheStatus) {
  ComputerApp app;
  EXPECT_EQ(app.call("computer_allow", {{"workspace", "w1"}, {"on", true}}), ok(nullptr));
  EXPECT_EQ(app.call("computer_allow", {{"workspace", "w2"}, {"on", true}}), ok(nullptr));
  EXPECT_EQ(app.call("computer_allow", {{"workspace", "w1"}, {"on", true}}), ok(nullptr));
  EXPECT_EQ(read_file(app.config_dir() / "computer-use.json"), R"({"allowed_workspaces":["w2","w1"]})");
  EXPECT_EQ(app.call("computer_status").json()["allowed_workspaces"], (Json{"w2", "w1"}));
  EXPECT_EQ(app.call("computer_allow", {{"workspace", "w2"}, {"on", false}}), ok(nullptr));
  EXPECT_EQ(app.call("computer_status").json()["allowed_workspaces"], (Json{"w1"}));
}

TEST_F(Allow, ArgumentsAreCheckedBeforeAnythingIsWritten) {
  ComputerApp app;
  EXPECT_EQ(app.call("computer_allow", {{"workspace", "w"}}),
            error("invalid args `on` for command `computer_allow`: command computer_allow missing required key on"));
  EXPECT_EQ(app.call("computer_allow", {{"on", true}}),
            error("invalid args `workspace` for command `computer_allow`: command computer_allow missing required key "
                  "workspace"));
  // The string "true" is not accepted for a boolean. Only the start of the message is compared, up
  // to where the reason begins.
  const Answer wrong = app.call("computer_allow", {{"workspace", "w"}, {"on", "true"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_THAT(wrong.body, ::testing::StartsWith("invalid args `on` for command `computer_allow`: "));
  // The configuration folder comes into being with the first write, so its absence shows that none
  // of the three refused calls got that far.
  EXPECT_FALSE(fs::exists(app.config_dir()));
}

TEST_F(Allow, AFailedWriteSaysWhy) {
  ComputerApp app;
  // A folder with the temporary file's name makes opening that file for writing fail, which is an
  // error a test can cause whatever user it runs as.
  fs::create_directories(app.config_dir() / "computer-use.json.tmp");
  EXPECT_EQ(app.call("computer_allow", {{"workspace", "w"}, {"on", true}}), error("Is a directory (os error 21)"));
}

class Dispatch : public ComputerTest {};

TEST_F(Dispatch, NamesMatchExactly) {
  ComputerApp app;
  EXPECT_EQ(app.call("Computer_status"), error("Command Computer_status not found"));
  // The name is quoted back as it came, trailing space included, hence the two spaces before "not
  // found".
  EXPECT_EQ(app.call("computer_status "), error("Command computer_status  not found"));
  EXPECT_EQ(app.call("computer_stop"), ok(nullptr));  // no session yet
}

class Manage : public ComputerTest {};

TEST_F(Manage, WithoutADriver) {
  ComputerApp app;
  // Each of these needs the driver's program, so all three give the same error when it cannot be
  // found.
  for (const char* command : {"computer_grant", "computer_restart_driver", "computer_allow_admin"}) {
    EXPECT_EQ(app.call(command), error("Cua Driver is not installed")) << command;
  }
}

TEST_F(Manage, WaitingForTheServiceAsksUntilItRuns) {
  auto& driver = driver_at_home();
  const Json stopped = {{"stdout", "Service is not running\n"}};
  const Json running = {{"stdout", "Service is running\nsocket: /tmp/cua.sock\n"}};
  // A list gives one answer per run, in order: two probes find the service stopped and the third
  // finds it running. With `daemon_retries` at 2, the third probe is also the last one allowed.
  driver.scenario({{"status", {stopped, stopped, running}}});
  ComputerApp app;
  EXPECT_EQ(app.call("computer_restart_driver"), ok(nullptr));
  EXPECT_EQ(driver.runs({"status"}).size(), 3u);

  // A service that never answers: one run and every retry, then the command still succeeds.
  driver.scenario({{"status", {{"stdout", "is running\nsocket: /s"}, {"exit", 1}}}});
  EXPECT_EQ(app.call("computer_restart_driver"), ok(nullptr));
  // The log keeps the earlier runs, so the total is 3 + 1 + 2 = 6. The output looks like that of a
  // running service, but the exit status of 1 means the probe does not count as an answer.
  EXPECT_EQ(driver.runs({"status"}).size(), 3u + 1 + 2);
}

TEST_F(Manage, GrantStartsThePermissionRunAndLeavesItRunning) {
  auto& driver = driver_at_home();
  // The permission run goes on until the test lets it end: the command must not wait for it.
  driver.scenario(
      {{"status", {{"stdout", "nothing"}}}, {"permissions grant", {{"wait_for", "granted"}, {"stdout", "granted"}}}});
  ComputerApp app;
  EXPECT_EQ(app.call("computer_grant"), ok(nullptr));
  // The command can return before its child has logged its start, so the log is polled. The
  // assertion is fatal because element 0 of the same list is read below.
  ASSERT_TRUE(wait_until([&] { return driver.runs({"permissions", "grant"}).size() == 1; }, kDeadline));
  // The scenario's `wait_for` names this file, beside the driver. Creating it lets the permission
  // run finish, without which the wait for its pid to vanish could not succeed.
  write_file(driver.path().parent_path() / "granted", "");
  EXPECT_EQ(driver.runs({"status"}).size(), 3u);  // the service never answered
  // Nobody waits for it, and yet it is not left defunct.
  EXPECT_TRUE(gone(driver.runs({"permissions", "grant"})[0]["pid"]));
}

// Goes through the command's three outcomes: autostart fails and the open session survives,
// everything works and the session is replaced, or the service stays down. The driver's log is
// never cleared, so the run counts add up across the parts.
TEST_F(Manage, AllowAdmin) {
  auto& driver = driver_at_home();
  const Json running = {{"stdout", "is running\nsocket: /s\n"}};
  // The error is the driver's stderr with the white space at both ends removed, so only "cannot
  // enable autostart" is left.
  driver.scenario({{"autostart enable", {{"stderr", " \n  cannot enable autostart\t\n\n"}, {"exit", 4}}},
                   {"status", running},
                   {"mcp", {{"mode", "script"}}}});
  ComputerApp app;
  // Opens a session before the command runs, so that the checks below can tell whether a failed
  // command leaves it alone.
  ASSERT_EQ(app.tool("s1", "list_apps"), ok({{"content", {{{"type", "text"}, {"text", "ok"}}}}}));
  EXPECT_EQ(app.call("computer_allow_admin"), error("cannot enable autostart"));
  // Autostart comes first, and its failure ends the command before the service is stopped.
  EXPECT_TRUE(driver.runs({"stop"}).empty());
  // The session is still open: the next call uses the same driver.
  ASSERT_TRUE(app.tool("s1", "list_apps").ok);
  EXPECT_EQ(driver.runs({"mcp"}).size(), 1u);

  // Autostart works, `stop` times out, the service answers again.
  driver.scenario({{"autostart enable", Json::object()},
                   {"stop", {{"hang", true}}},
                   {"status", running},
                   {"mcp", {{"mode", "script"}}}});
  Limits limits = test_limits();
  limits.stop_run = 5s;  // long enough for the stand-in to log its start on a loaded machine
  ComputerApp admin(limits);
  // A second application shares the driver but not the sessions, so its "s1" starts a second `mcp`
  // run beside the one `app` still holds.
  ASSERT_TRUE(admin.tool("s1", "list_apps").ok);
  // The newest `mcp` run is the one just started for `admin`. The pid is taken now because the
  // command is expected to end that process.
  const int session_pid = driver.runs({"mcp"}).back()["pid"];
  // A `stop` that hangs is cut off at `stop_run` and does not fail the command; what decides is
  // whether the service answers afterwards.
  EXPECT_EQ(admin.call("computer_allow_admin"), ok(nullptr));
  EXPECT_TRUE(gone(session_pid));
  EXPECT_EQ(driver.runs({"stop"}).size(), 1u);
  ASSERT_TRUE(admin.tool("s1", "list_apps").ok);
  // One run for `app`, one for `admin` before the command and one after it.
  EXPECT_EQ(driver.runs({"mcp"}).size(), 3u);  // a fresh session

  // The service does not come back.
  driver.scenario({{"autostart enable", Json::object()}, {"stop", Json::object()}, {"status", {{"exit", 1}}}});
  // Here autostart and `stop` succeed, but each status probe exits with 1, so the command gives up
  // once its retries are spent.
  EXPECT_EQ(admin.call("computer_allow_admin"), error("Cua Driver's background service did not start again"));
}

TEST_F(Manage, NoDriverRunInheritsOurDescriptors) {
  // A descriptor of ours without close-on-exec, like a relay socket or a web process's pipe.
  const int stray = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(stray, 0);
  auto& driver = driver_at_home();
  driver.scenario({{"--version", {{"stdout", "1"}}},
                   {"status", {{"stdout", "is running\nsocket: /s"}}},
                   {"permissions grant", Json::object()},
                   {"autostart enable", Json::object()},
                   {"stop", Json::object()},
                   {"mcp", {{"mode", "script"}}}});
  ComputerApp app;
  // Several at once, so one child's pipes exist while another starts.
  auto status = app.start("computer_status");
  auto grant = app.start("computer_grant");
  auto admin = app.start("computer_allow_admin");
  EXPECT_TRUE(status.get().ok);
  EXPECT_TRUE(grant.get().ok);
  EXPECT_TRUE(admin.get().ok);
  EXPECT_TRUE(app.tool("s", "list_apps").ok);
  // The grant command does not wait for its permission run, so the loop below could miss that run
  // if the log were read too early.
  ASSERT_TRUE(wait_until([&] { return driver.runs({"permissions", "grant"}).size() == 1; }, kDeadline));
  for (const auto& run : driver.runs()) EXPECT_EQ(run["fds"], Json::object()) << run["args"];
  ::close(stray);
}

class Install : public ComputerTest {};

TEST_F(Install, AnswersTheLastLinesOfWhatTheScriptPrinted) {
  // A stand-in curl that writes a script of 30 lines of output where it was asked to.
  tool_script("curl",
              "for a; do out=$next; next=; [ \"$a\" = -o ] && next=1; [ -n \"$out\" ] && file=$a; done\n"
              "echo \"curl sees ${CUA_DRIVER_RS_VERSION:-no version}\" >&2\n"
              "printf '%s\\n' 'i=1; while [ $i -le 30 ]; do echo \"line $i\"; i=$((i+1)); done' "
              "'echo \"version $CUA_DRIVER_RS_VERSION args $*\"' > \"$file\"\n");
  ComputerApp app;
  const Answer answer = app.call("computer_install");
  ASSERT_TRUE(answer.ok) << answer.body;
  std::string expected;
  for (int i = 21; i <= 30; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(answer.json(), expected + "version 0.30.4 args --no-modify-path\ncurl sees no version");
}

TEST_F(Install, AFailedFetchRunsNothing) {
  // A curl that fails after writing part of a script.
  tool_script("curl",
              "for a; do out=$next; next=; [ \"$a\" = -o ] && next=1; [ -n \"$out\" ] && file=$a; done\n"
              "echo 'touch \"$HOME/ran\"' > \"$file\"\n"
              "echo 'curl: (18) transfer closed with 100 bytes remaining to read' >&2; exit 18\n");
  ComputerApp app;
  EXPECT_EQ(app.call("computer_install"), error("curl: (18) transfer closed with 100 bytes remaining to read"));
  EXPECT_FALSE(fs::exists(home_ / "ran"));
  // The fetched script is not left behind.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp"));
}

TEST_F(Install, ATmpdirThatIsMissingLeavesTheScriptInTmp) {
  // A curl that says where it was asked to save the script.
  tool_script("curl",
              "for a; do out=$next; next=; [ \"$a\" = -o ] && next=1; [ -n \"$out\" ] && file=$a; done\n"
              "echo 'echo done' > \"$file\"; echo \"saved to $file\" >&2\n");
  ::setenv("TMPDIR", (dir_.path() / "missing").c_str(), 1);
  // If the missing folder led to a relative or empty path, the script would land in the working
  // folder, so that is looked at too.
  const auto here = fs::current_path();
  ComputerApp app;
  const Answer answer = app.call("computer_install");
  ASSERT_TRUE(answer.ok) << answer.body;
  const std::string text = answer.json().get<std::string>();
  ASSERT_TRUE(text.starts_with("done\nsaved to ")) << text;
  // What follows the fixed start is the path curl was given. It should be a file in a folder of
  // its own, /tmp/kiv-cua-install-…, and that folder has to be gone once the command has answered.
  const fs::path script = text.substr(std::string("done\nsaved to ").size());
  EXPECT_EQ(script.parent_path().parent_path(), "/tmp") << script;
  EXPECT_TRUE(script.parent_path().filename().string().starts_with("kiv-cua-install-")) << script;
  EXPECT_FALSE(fs::exists(script.parent_path()));
  EXPECT_FALSE(fs::exists(here / script.filename()));
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

TEST_F(Install, AScriptThatFailsOrRunsTooLong) {
  // This curl copies HOME's `script` file to where it was asked to save, so each part below
  // changes what gets installed by rewriting that one file.
  tool_script("curl",
              "for a; do out=$next; next=; [ \"$a\" = -o ] && next=1; [ -n \"$out\" ] && file=$a; done\n"
              "cat \"$HOME/script\" > \"$file\"\n");
  write_file(home_ / "script", "echo out; echo err >&2; exit 3\n");
  ComputerApp app;
  // A script that fails answers with the same joined text as one that succeeds, stdout before
  // stderr, but as an error.
  EXPECT_EQ(app.call("computer_install"), error("out\nerr"));

  // A flood of output: only a tail of it is kept, its lines cut at 64 KiB.
  write_file(home_ / "script", "seq 1 200000; head -c 100000 /dev/zero | tr '\\0' x; echo; seq 1 11 >&2; exit 5\n");
  // Again 12 lines are kept. The 11 numbers on stderr take the last places, which leaves one for
  // the end of stdout: the line of 100000 x's, cut to 65536. Nothing of the first `seq` remains.
  std::string tail = std::string(64 * 1024, 'x');
  for (int i = 1; i <= 11; ++i) tail += "\n" + std::to_string(i);
  EXPECT_EQ(app.call("computer_install"), error(tail));

  // With `exec` the sleep takes the shell's place, so there is no separate child to outlive the
  // kill. The error is just "timed out", without the "started" printed before.
  write_file(home_ / "script", "echo started; exec sleep 10\n");
  Limits limits = test_limits();
  limits.install_run = 300ms;
  ComputerApp slow(limits);
  EXPECT_EQ(slow.call("computer_install"), error("timed out"));
}

// The real thing: real curl against an HTTPS server on loopback whose certificate is made now.
class InstallOverHttps : public ComputerTest {
 protected:
  void SetUp() override {
    ComputerTest::SetUp();
    // Made after the base class has set up the private environment, in the same temporary folder.
    site_.emplace(dir_.path() / "site");
    // The script leaves three traces: a file in HOME, a line of output and a small driver where
    // the lookup goes first. The long comment comes last, so a copy cut short within it would
    // still hold every working command, and running it would show.
    write_file(site_->root() / "driver/install.sh",
               "touch \"$HOME/ran\"\n"
               "echo \"installing $CUA_DRIVER_RS_VERSION with $*\"\n"
               "mkdir -p \"$HOME/.local/bin\" && printf '#!/bin/sh\\necho cua-driver 0.30.4\\n' "
               "> \"$HOME/.local/bin/cua-driver\" && chmod +x \"$HOME/.local/bin/cua-driver\"\n"
               "#" +
                   std::string(4000, '-') + "\n");
  }

  // Destroyed before the base class's members, so the server is gone before the folder it serves
  // from is deleted.
  std::optional<kiv::test::HttpsStandin> site_;
};

TEST_F(InstallOverHttps, FetchesWholeAndRunsWithThePinnedVersion) {
  ::setenv("CURL_CA_BUNDLE", site_->certificate().c_str(), 1);
  // The second argument replaces the address the install script is fetched from, so real curl goes
  // to the loopback server.
  ComputerApp app(test_limits(), site_->base());
  EXPECT_EQ(app.call("computer_install"), ok("installing 0.30.4 with --no-modify-path"));
  EXPECT_TRUE(fs::exists(home_ / "ran"));
  fs::remove(home_ / "ran");
  const Json status = app.call("computer_status").json();
  // The script has just written the driver to ~/.local/bin, and the same application finds it
  // without being restarted.
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["version"], "0.30.4");
}

TEST_F(InstallOverHttps, RunsNothingUnlessTheWholeScriptCameOverVerifiedHttps) {
  ::setenv("CURL_CA_BUNDLE", site_->certificate().c_str(), 1);
  struct Case {
    std::string mode;
    std::string curl_error;
  };
  // Only curl's error number is compared, since the wording after it can differ between curl
  // releases. Number 18 is a partial transfer, 1 a protocol curl may not use, and 22 an HTTP error
  // status, which curl reports this way only when told to fail on one.
  const Case cases[] = {
      {"truncated", "curl: (18) "},     // cut short
      {"redirect-http", "curl: (1) "},  // redirected to plain http
      {"missing", "curl: (22) "},       // an error status
  };
  for (const auto& c : cases) {
    ComputerApp app(test_limits(), site_->base(c.mode));
    const Answer answer = app.call("computer_install");
    EXPECT_FALSE(answer.ok) << c.mode;
    EXPECT_THAT(answer.body, ::testing::StartsWith(c.curl_error)) << c.mode;
  }
  // A certificate nobody vouches for.
  ::unsetenv("CURL_CA_BUNDLE");
  // With the variable unset, curl falls back on its default certificates, which do not include the
  // one made for this test, and stops with error 60.
  ComputerApp app(test_limits(), site_->base());
  const Answer untrusted = app.call("computer_install");
  EXPECT_FALSE(untrusted.ok);
  EXPECT_THAT(untrusted.body, ::testing::StartsWith("curl: (60) "));
  // Nothing is deleted between the attempts, so these two checks cover all four of them.
  EXPECT_FALSE(fs::exists(home_ / "ran"));
  EXPECT_FALSE(fs::exists(home_ / ".local/bin/cua-driver"));
}

}  // namespace
}  // namespace kiv::computer::test
