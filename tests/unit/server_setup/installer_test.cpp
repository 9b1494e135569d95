// The installer run through the plugin, as a page calls it: a stand-in installer served over
// HTTPS on loopback with a certificate made for the test, fetched and verified by curl and run
// by /bin/sh as a real child process.
#include "setup_fixture.hpp"

#include "server_setup/installer.hpp"

#include "support/https_standin.hpp"
#include "support/temp_files.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace kiv::server_setup::setuptest {
namespace {

namespace fs = std::filesystem;

// What /proc/<pid>/stat tells of a process.
struct ProcessStat {
  char state = 0;
  pid_t parent = 0, group = 0, session = 0;
  unsigned long long start_time = 0;
};

std::optional<ProcessStat> process_stat(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 2));
  ProcessStat out;
  fields >> out.state >> out.parent >> out.group >> out.session;
  std::string skipped;
  for (int field = 7; field < 22; ++field) fields >> skipped;  // tty_nr to itrealvalue
  fields >> out.start_time;
  if (!fields) return std::nullopt;
  return out;
}

// Whether the process `pid` that started at `start_time` has not ended (a zombie has).
bool running(pid_t pid, unsigned long long start_time) {
  const auto stat = process_stat(std::to_string(pid));
  return stat && stat->start_time == start_time && stat->state != 'Z' && stat->state != 'X';
}

// Processes of a process group that have not ended (zombies count as ended).
std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> members;
  DIR* proc = ::opendir("/proc");
  if (!proc) return members;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const auto stat = process_stat(entry->d_name);
    if (stat && stat->group == group && stat->state != 'Z' && stat->state != 'X') members.push_back(pid);
  }
  ::closedir(proc);
  return members;
}

std::vector<std::string> lines_of(const Json& status) { return status["lines"].get<std::vector<std::string>>(); }

bool has_line_with(const Json& status, const std::string& text) {
  for (const auto& line : lines_of(status)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class InstallerRun : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(tmp()); }

  fs::path tmp() const { return dir.path() / "tmp"; }
  fs::path marks() const { return dir.path() / "marks"; }

  // Serves `body` as the installer. Scripts reach the test's folders through $MARKS.
  void serve(const std::string& body) {
    fs::create_directories(marks());
    test::write_file(web.root() / "install.sh", "MARKS='" + marks().string() + "'\n" + body);
  }

  bool scratch_is_empty() const { return fs::is_empty(tmp()); }

  // Starts a long install (the shell, a child it started in the background, and a pairing
  // code) and waits until it has said all it says; its status then.
  Json start_long_install(SetupApp& app) {
    serve(R"sh(echo "leader $$"
sleep 600 &
echo "helper $!"
echo "started" >> "$MARKS/starts"
echo 'pair: link?code=LONG-RUN1'
wait
)sh");
    EXPECT_EQ(app.call("setup_start"), kNull);
    EXPECT_TRUE(app.wait_line("LONG-RUN1")) << app.status().dump();
    return app.status();
  }

  test::TempDir dir;
  test::HttpsStandin web{dir.path() / "web"};
  // curl trusts the stand-in's certificate and nothing else; temporary files go where the test
  // can see them.
  test::ScopedVariable ca_bundle{"CURL_CA_BUNDLE", web.certificate().string()};
  test::ScopedVariable cert_file{"SSL_CERT_FILE", std::nullopt};
  test::ScopedVariable cert_dir{"SSL_CERT_DIR", std::nullopt};
  test::ScopedVariable tmpdir{"TMPDIR", tmp().string()};
  // Short pauses keep the tests quick; the shipped ones are checked on their own.
  Limits quick{50ms, 30ms};
};

TEST_F(InstallerRun, ShippedPausesAndTheStateBeforeAnyRun) {
  EXPECT_EQ(Limits{}.check_interval, 500ms);
  EXPECT_EQ(Limits{}.finish_pause, 300ms);

  SetupApp app(web.base(), quick);
  const std::string idle = R"({"running":false,"done":false,"ok":false,"exit_code":null,"code":null,"lines":[]})";
  EXPECT_EQ(app.call("setup_status"), (Answer{true, idle}));
  EXPECT_EQ(app.call("setup_available", {{"ignored", 1}}), (Answer{true, "true"}));
  // Nothing to cancel: nothing changes.
  EXPECT_EQ(app.call("setup_cancel"), kNull);
  EXPECT_EQ(app.call("setup_status"), (Answer{true, idle}));
  EXPECT_EQ(app.call("setup_install"), (Answer{false, "Command setup_install not found"}));
}

TEST_F(InstallerRun, OutputIsCleanedAndThePairingCodeTaken) {
  serve(R"sh(printf '\033[1;32m==> Installing KIV\033[0m\r\n'
printf '10%%\r50%%\r100%%\n'
printf '   \t \n\n'
printf 'auto=%s color=%s\n' "$KIV_AUTO" "$NO_COLOR"
if read -r anything; then echo "stdin had input"; else echo "stdin is empty"; fi
echo "cwd=$(pwd)"
printf 'Open https://kiv.example/\033[4mlink?code=ab12-cd34\033[0m to pair\n'
echo 'a second code link?code=zzzz-zzzz is ignored'
echo 'warning: on standard error' >&2
printf 'last line without a newline'
)sh");
  SetupApp app(web.base(), quick);
  ASSERT_EQ(app.call("setup_start"), kNull);
  const Json done = app.wait_done();
  EXPECT_EQ(done["running"], false);
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["exit_code"], 0);
  EXPECT_EQ(done["code"], "AB12-CD34");

  auto lines = lines_of(done);
  // Standard error's line may come anywhere; standard output's keep their order.
  auto err = std::find(lines.begin(), lines.end(), "warning: on standard error");
  ASSERT_NE(err, lines.end());
  lines.erase(err);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "==> Installing KIV",
                       "100%",
                       "auto=1 color=1",
                       "stdin is empty",
                       "cwd=" + fs::current_path().string(),
                       "Open https://kiv.example/link?code=ab12-cd34 to pair",
                       "a second code link?code=zzzz-zzzz is ignored",
                       "last line without a newline",
                   }));
  // Fetched over HTTPS only, once; the script's folder is gone with the run.
  EXPECT_EQ(web.requests(), (std::vector<Json>{{{"scheme", "https"}, {"path", "/install.sh"}}}));
  EXPECT_TRUE(wait_until([&] { return scratch_is_empty(); }));
}

TEST_F(InstallerRun, ExitStatusDecidesOk) {
  struct Case {
    std::string script;
    Json exit_code;
    bool ok;
  };
  const Case cases[] = {
      {"echo fine\nexit 0\n", 0, true},
      {"exit 1\n", 1, false},
      {"exit 255\n", 255, false},
      // Ended by a signal from outside: no exit status.
      {"kill -KILL $$\n", nullptr, false},
  };
  SetupApp app(web.base(), quick);
  for (const auto& c : cases) {
    serve(c.script);
    ASSERT_EQ(app.call("setup_start"), kNull) << c.script;
    const Json done = app.wait_done();
    EXPECT_EQ(done["exit_code"], c.exit_code) << c.script;
    EXPECT_EQ(done["ok"], c.ok) << c.script;
    EXPECT_EQ(done["running"], false) << c.script;
  }
}

TEST_F(InstallerRun, AnInstallerThatEndsAtOnceIsDoneAfterBothPauses) {
  serve("exit 0\n");
  SetupApp app(web.base());  // the shipped pauses
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(app.call("setup_start"), kNull);
  const Json done = app.wait_done();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
  EXPECT_EQ(done["ok"], true);
}

TEST_F(InstallerRun, CancelEndsTheWholeProcessGroup) {
  SetupApp app(web.base(), quick);
  const Json before = start_long_install(app);
  EXPECT_EQ(before["running"], true);
  EXPECT_EQ(before["done"], false);
  ASSERT_EQ(lines_of(before).size(), 3u);
  const pid_t leader = std::stoi(lines_of(before)[0].substr(7));
  ASSERT_EQ(live_members(leader).size(), 2u);  // the shell and its sleep

  ASSERT_EQ(app.call("setup_cancel"), kNull);
  const Json done = app.wait_done();
  EXPECT_EQ(done["running"], false);
  EXPECT_EQ(done["exit_code"], nullptr);
  EXPECT_EQ(done["ok"], false);
  EXPECT_EQ(done["lines"], before["lines"]);
  EXPECT_EQ(done["code"], "LONG-RUN1");
  EXPECT_TRUE(wait_until([&] { return live_members(leader).empty(); })) << "a process of the install kept running";
  EXPECT_TRUE(wait_until([&] { return scratch_is_empty(); }));
  // Nothing is held any more: a second cancel changes nothing.
  EXPECT_EQ(app.call("setup_cancel"), kNull);
  EXPECT_EQ(app.status(), done);
}

TEST_F(InstallerRun, CancelEndsWhatTheInstallerStartedOutsideItsGroupToo) {
  serve(R"sh(echo "leader $$"
setsid sh -c 'echo "escapee $$"; exec sleep 600' &
wait
)sh");
  SetupApp app(web.base(), quick);
  ASSERT_EQ(app.call("setup_start"), kNull);
  ASSERT_TRUE(app.wait_line("escapee ")) << app.status().dump();
  const Json before = app.status();
  pid_t leader = 0, escapee = 0;
  for (const auto& line : lines_of(before)) {
    if (line.starts_with("leader ")) leader = std::stoi(line.substr(7));
    if (line.starts_with("escapee ")) escapee = std::stoi(line.substr(8));
  }
  ASSERT_GT(leader, 0) << before.dump();
  const auto stat = process_stat(std::to_string(escapee));
  ASSERT_TRUE(stat);
  // A session and group of its own, but still the installer's child.
  EXPECT_EQ(stat->session, escapee);
  EXPECT_NE(stat->group, leader);
  EXPECT_EQ(stat->parent, leader);

  ASSERT_EQ(app.call("setup_cancel"), kNull);
  EXPECT_TRUE(wait_until([&] { return !running(escapee, stat->start_time); })) << "the setsid child kept running";
  EXPECT_TRUE(wait_until([&] { return live_members(leader).empty(); }));
  EXPECT_EQ(app.wait_done()["exit_code"], nullptr);
  if (running(escapee, stat->start_time)) ::kill(escapee, SIGKILL);
}

TEST_F(InstallerRun, ASecondStartWhileOneRunsStartsNothing) {
  SetupApp app(web.base(), quick);
  const Json before = start_long_install(app);
  EXPECT_EQ(app.call("setup_start"), kNull);
  EXPECT_EQ(app.call("setup_start"), kNull);
  EXPECT_EQ(app.status(), before);
  EXPECT_EQ(test::read_file(marks() / "starts"), "started\n");
  EXPECT_EQ(web.requests().size(), 1u);

  ASSERT_EQ(app.call("setup_cancel"), kNull);
  app.wait_done();
}

TEST_F(InstallerRun, ANewRunStartsFromAnEmptyRecord) {
  serve("echo 'link?code=FRST-RUN1'\nexit 3\n");
  SetupApp app(web.base(), quick);
  ASSERT_EQ(app.call("setup_start"), kNull);
  const Json first = app.wait_done();
  ASSERT_EQ(first["exit_code"], 3);
  ASSERT_EQ(first["code"], "FRST-RUN1");

  // The second installer says nothing until the test lets it go on.
  serve("while [ ! -e \"$MARKS/go\" ]; do sleep 0.02; done\necho 'second run'\n");
  ASSERT_EQ(app.call("setup_start"), kNull);
  EXPECT_EQ(app.call("setup_status"),
            (Answer{true, R"({"running":true,"done":false,"ok":false,"exit_code":null,"code":null,"lines":[]})"}));
  test::write_file(marks() / "go", "");
  const Json second = app.wait_done();
  EXPECT_EQ(lines_of(second), std::vector<std::string>{"second run"});
  EXPECT_EQ(second["code"], nullptr);
  EXPECT_EQ(second["exit_code"], 0);
}

TEST_F(InstallerRun, AFetchThatFailsRunsNothingAndSaysWhy) {
  serve("touch \"$MARKS/ran\"\necho 'the installer ran'\n");
  struct Case {
    std::string mode;
    int exit_code;
    std::string says;
  };
  const Case cases[] = {
      {"truncated", 18, "curl: (18)"},    // cut short: half of the script came
      {"redirect-http", 1, "curl: (1)"},  // plain HTTP is refused, also after a redirect
      {"missing", 22, "curl: (22)"},      // an HTTP error status
  };
  for (const auto& c : cases) {
    SetupApp app(web.base(c.mode), quick);
    ASSERT_EQ(app.call("setup_start"), kNull) << c.mode;
    const Json done = app.wait_done();
    EXPECT_EQ(done["exit_code"], c.exit_code) << c.mode;
    EXPECT_EQ(done["ok"], false) << c.mode;
    EXPECT_TRUE(has_line_with(done, c.says)) << c.mode << ": " << done.dump();
    EXPECT_FALSE(fs::exists(marks() / "ran")) << c.mode;
  }
  for (const auto& request : web.requests()) EXPECT_EQ(request["scheme"], "https") << request.dump();

  // A redirect that stays on HTTPS is followed.
  SetupApp app(web.base("redirect-https"), quick);
  ASSERT_EQ(app.call("setup_start"), kNull);
  EXPECT_EQ(app.wait_done()["ok"], true);
  EXPECT_TRUE(fs::exists(marks() / "ran"));
}

TEST_F(InstallerRun, AServerThatCurlCannotVerifyIsRefused) {
  serve("touch \"$MARKS/ran\"\n");
  // A certificate of the same name, but not the one the server has.
  test::TestCertificate other(dir.path() / "other-tls");
  ca_bundle.set(other.certificate.string());
  SetupApp app(web.base(), quick);
  ASSERT_EQ(app.call("setup_start"), kNull);
  const Json done = app.wait_done();
  EXPECT_EQ(done["exit_code"], 60);
  EXPECT_TRUE(has_line_with(done, "curl: (60)")) << done.dump();
  EXPECT_FALSE(fs::exists(marks() / "ran"));
}

TEST_F(InstallerRun, AnInstallerThatCannotStartFailsTheCallAndFinishesTheRun) {
  // An environment the system refuses to pass on: /bin/sh cannot be started with it.
  test::ScopedVariable huge("KIV_TEST_HUGE", std::string(256 * 1024, 'x'));
  SetupApp app(web.base(), quick);
  const std::string why = "Argument list too long (os error 7)";
  EXPECT_EQ(app.call("setup_start"), (Answer{false, why}));
  EXPECT_EQ(app.call("setup_status"),
            (Answer{true, R"({"running":false,"done":true,"ok":false,"exit_code":null,"code":null,)"
                          R"("lines":["could not start the installer: )" +
                              why + R"("]})"}));
  EXPECT_TRUE(web.requests().empty());
  EXPECT_TRUE(scratch_is_empty());
}

TEST_F(InstallerRun, ATmpdirThatIsMissingLeavesTheScriptInTmp) {
  serve("echo \"script=$0\"\n");
  tmpdir.set((dir.path() / "missing").string());
  SetupApp app(web.base(), quick);
  ASSERT_EQ(app.call("setup_start"), kNull);
  const Json done = app.wait_done();
  EXPECT_EQ(done["ok"], true) << done.dump();
  const auto lines = lines_of(done);
  ASSERT_EQ(lines.size(), 1u) << done.dump();
  const fs::path script = lines[0].substr(7);
  EXPECT_EQ(script.parent_path().parent_path(), "/tmp") << script;
  EXPECT_TRUE(script.parent_path().filename().string().starts_with("kiv-installer-")) << script;
  EXPECT_TRUE(wait_until([&] { return !fs::exists(script.parent_path()); }));
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(InstallerCommand, FetchesOverHttpsThenRunsTheSavedScript) {
  const auto command = installer_command("https://kiv.example", "/tmp/kiv-installer-x/it's.sh");
  EXPECT_EQ(command.program, "/bin/sh");
  ASSERT_EQ(command.args.size(), 2u);
  EXPECT_EQ(command.args[0], "-c");
  EXPECT_EQ(command.args[1],
            "curl -fsSL --proto =https --proto-redir =https -o '/tmp/kiv-installer-x/it'\\''s.sh' "
            "'https://kiv.example/install.sh' && exec /bin/sh '/tmp/kiv-installer-x/it'\\''s.sh'");
  EXPECT_EQ(command.set_env, (std::vector<std::pair<std::string, std::string>>{{"KIV_AUTO", "1"}, {"NO_COLOR", "1"}}));
  EXPECT_EQ(command.in, host::Stdio::Null);
  EXPECT_EQ(command.out, host::Stdio::Pipe);
  EXPECT_EQ(command.err, host::Stdio::Pipe);
  EXPECT_FALSE(command.kill_on_drop);
  EXPECT_TRUE(command.new_process_group);
}

}  // namespace
}  // namespace kiv::server_setup::setuptest
