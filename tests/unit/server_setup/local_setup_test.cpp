// What setup_local reads under a real temporary home: the configuration file's contents, size and
// kinds, the program's presence, where the home directory comes from, and the thread it reads on.
#include "server_setup/local_setup.hpp"

#include "setup_fixture.hpp"

#include "host/ui_thread.hpp"
#include "support/temp_files.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace kiv::server_setup {

// Table-driven cases each make a new temporary home, put an entry at .kiv/config.json or
// .local/bin/kiv, and compare what read_local_setup returns for that home with an expected
// LocalSetup. The HomeVariables tests turn from an explicit home to process-wide sources, HOME,
// USERPROFILE and the working directory, and so have to restore them. The last test goes through
// the setup_local command and uses the working directory as a probe for the thread that did the
// reading.
void PrintTo(const LocalSetup& s, std::ostream* os) { *os << local_setup_json(s).dump(); }

namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Pairing follows from the workspace id alone, so a machine id without one leaves paired false.
// installed keeps its default; a test that puts a program in place sets it itself.
LocalSetup paired(std::optional<std::string> workspace, std::optional<std::string> machine = std::nullopt) {
  LocalSetup s;
  s.workspace_id = std::move(workspace);
  s.machine_id = std::move(machine);
  s.paired = s.workspace_id.has_value();
  return s;
}

struct ConfigCase {
  const char* name;
  std::function<void(const fs::path& config)> make;
  LocalSetup expected;
};

ConfigCase text(const char* name, std::string contents, LocalSetup expected) {
  // The contents are captured by value because the lambda runs later, in the loop over the table,
  // when this call's parameters are gone.
  return {name, [contents](const fs::path& config) { write_file(config, contents); }, std::move(expected)};
}

// A configuration with a workspace id, padded with blanks to `size` bytes.
std::string padded_config(std::size_t size) {
  std::string text = R"({"kiv_workspace_id":"ws"})";
  // The JSON takes 25 bytes, so both sizes used here, the limit and one byte more, only append
  // blanks, which JSON allows after the value. The size alone then decides between the two rows.
  text.resize(size, ' ');
  return text;
}

TEST(LocalSetup, ReadsTheTwoIdsOnlyFromAJsonObjectOfUtf8Text) {
  EXPECT_EQ(kConfigByteLimit, 1024u * 1024);
  const LocalSetup none;
  // A refused file gives the same empty record as a missing one. Each id has to be a non-empty
  // string: an empty one counts as absent, while three blanks are kept as an id.
  const ConfigCase cases[] = {
      {"no file", [](const fs::path&) {}, none},
      text("both ids", R"({"kiv_workspace_id":"ws-1","kiv_machine_id":"m-1","other":[1,2]})", paired("ws-1", "m-1")),
      text("white space around the value", " \t\r\n{\"kiv_workspace_id\":\"ws\"}\n\t ", paired("ws")),
      text("blanks are kept", R"({"kiv_workspace_id":"   "})", paired("   ")),
      text("machine id alone", R"({"kiv_machine_id":"m-1"})", paired(std::nullopt, "m-1")),
      text("empty ids", R"({"kiv_workspace_id":"","kiv_machine_id":""})", none),
      text("number", R"({"kiv_workspace_id":5,"kiv_machine_id":5})", none),
      text("boolean", R"({"kiv_workspace_id":true})", none),
      text("null", R"({"kiv_workspace_id":null})", none),
      text("array", R"({"kiv_workspace_id":["ws"]})", none),
      text("object", R"({"kiv_workspace_id":{"id":"ws"}})", none),
      text("top-level array", R"([{"kiv_workspace_id":"ws"}])", none),
      text("top-level string", R"("ws")", none),
      text("top-level number", "5", none),
      text("trailing text", R"({"kiv_workspace_id":"ws"} x)", none),
      text("two values", R"({"kiv_workspace_id":"ws"}{})", none),
      text("not JSON", "kiv_workspace_id=ws", none),
      text("empty file", "", none),
      text("not UTF-8", "{\"kiv_workspace_id\":\"ws\xff\"}", none),
      text("byte-order mark", "\xEF\xBB\xBF{\"kiv_workspace_id\":\"ws\"}", none),
      text("non-ASCII id", R"({"kiv_workspace_id":"café"})", paired("café")),
      text("as large as may be", padded_config(kConfigByteLimit), paired("ws")),
      text("larger", padded_config(kConfigByteLimit + 1), none),
      {"directory", [](const fs::path& config) { fs::create_directories(config); }, none},
      // A pipe in its place is neither read nor waited on.
      {"pipe", [](const fs::path& config) { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); }, none},
      {"link to a file",
       [](const fs::path& config) {
         write_file(config.parent_path() / "real.json", R"({"kiv_workspace_id":"ws"})");
         fs::create_symlink("real.json", config);
       },
       paired("ws")},
  };
  for (const auto& c : cases) {
    TempDir home;
    fs::create_directories(home.path() / ".kiv");
    c.make(home.path() / ".kiv/config.json");
    // Opening a pipe for reading in blocking mode waits for a writer, and none comes here, so such
    // a reader would hang the pipe row instead of failing it.
    EXPECT_EQ(read_local_setup(home.path().string()), c.expected) << c.name;
  }
}

// Links are followed: one that leads to an empty file counts, a dangling one does not, although
// lstat would find the link itself. Type, contents and execute permission play no part.
TEST(LocalSetup, AnyEntryThatStatFindsCountsAsInstalled) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& program)> make;
    bool installed;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, false},
      {"file without execute permission", [](const fs::path& p) { write_file(p, "#!/bin/sh\n"); }, true},
      {"directory", [](const fs::path& p) { fs::create_directories(p); }, true},
      {"link to a file",
       [](const fs::path& p) {
         write_file(p.parent_path() / "kiv-1.0", "");
         fs::create_symlink("kiv-1.0", p);
       },
       true},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("missing", p); }, false},
  };
  for (const auto& c : cases) {
    TempDir home;
    fs::create_directories(home.path() / ".local/bin");
    c.make(home.path() / ".local/bin/kiv");
    const LocalSetup found = read_local_setup(home.path().string());
    EXPECT_EQ(found.installed, c.installed) << c.name;
    EXPECT_FALSE(found.paired) << c.name;
  }
  // Installed and paired are independent of each other.
  TempDir home;
  write_file(home.path() / ".kiv/config.json", R"({"kiv_workspace_id":"ws"})");
  EXPECT_EQ(read_local_setup(home.path().string()), paired("ws"));
  write_file(home.path() / ".local/bin/kiv", "");
  EXPECT_TRUE(read_local_setup(home.path().string()).installed);
}

// One slash joins the two parts unless the home is empty or already ends in one. An empty home
// leaves a relative path, whereas nullopt means no home at all and gives the empty record.
TEST(LocalSetup, PathsJoinUnderTheHomeDirectory) {
  EXPECT_EQ(under_home("/home/a", ".kiv/config.json"), "/home/a/.kiv/config.json");
  EXPECT_EQ(under_home("/home/a/", ".kiv/config.json"), "/home/a/.kiv/config.json");
  EXPECT_EQ(under_home("", ".local/bin/kiv"), ".local/bin/kiv");
  EXPECT_EQ(under_home("/", ".local/bin/kiv"), "/.local/bin/kiv");
  EXPECT_EQ(read_local_setup(std::nullopt), LocalSetup{});
}

// HOME, USERPROFILE and the working directory for one test, put back after it.
class HomeVariables : public ::testing::Test {
 protected:
  // The test body's temporary directories are destroyed before this runs, so the current directory
  // may be gone; the saved absolute path can still be entered.
  void TearDown() override { fs::current_path(cwd_); }

  test::ScopedVariable home{"HOME", std::nullopt};
  test::ScopedVariable profile{"USERPROFILE", std::nullopt};

 private:
  fs::path cwd_ = fs::current_path();
};

TEST_F(HomeVariables, HomeWinsOverUserProfileEvenWhenEmpty) {
  TempDir profile_dir, working;
  write_file(profile_dir.path() / ".kiv/config.json", R"({"kiv_workspace_id":"from-profile"})");
  write_file(working.path() / ".kiv/config.json", R"({"kiv_workspace_id":"from-working-directory"})");
  write_file(working.path() / ".local/bin/kiv", "");
  fs::current_path(working.path());

  // With both variables unset the working directory is no substitute, although it holds a
  // configuration and a program at this point.
  EXPECT_EQ(home_directory(), std::nullopt);
  EXPECT_EQ(read_local_setup(home_directory()), LocalSetup{});

  profile.set(profile_dir.path().string());
  EXPECT_EQ(read_local_setup(home_directory()), paired("from-profile"));

  // An empty HOME means the working directory; USERPROFILE is not looked at.
  home.set("");
  EXPECT_EQ(home_directory(), "");
  LocalSetup relative = paired("from-working-directory");
  relative.installed = true;
  EXPECT_EQ(read_local_setup(home_directory()), relative);
}

TEST_F(HomeVariables, SetupLocalReadsOffTheUiThread) {
  // With an empty HOME the files are looked for in the working directory of the thread that
  // reads them; the UI thread gets one of its own, so the answer tells where they were read.
  TempDir ui_thread_folder, working;
  write_file(ui_thread_folder.path() / ".kiv/config.json", R"({"kiv_workspace_id":"read-on-the-ui-thread"})");
  write_file(working.path() / ".kiv/config.json", R"({"kiv_workspace_id":"read-elsewhere"})");
  fs::current_path(working.path());
  home.set("");
  setuptest::SetupApp app("https://kiv.invalid");
  // Threads of a Linux process share one working directory until unshare(CLONE_FS) gives the
  // caller its own; without it chdir would move them all and both folders could not be told apart.
  // A thread started by the UI thread after this would share its new folder. If either call fails,
  // errno comes back instead of 0.
  const int moved = host::run_on_ui_thread(
      [&] { return ::unshare(CLONE_FS) == 0 && ::chdir(ui_thread_folder.path().c_str()) == 0 ? 0 : errno; });
  ASSERT_EQ(moved, 0) << std::strerror(moved);
  EXPECT_EQ(app.call("setup_local"),
            (setuptest::Answer{
                true, R"({"installed":false,"machine_id":null,"paired":true,"workspace_id":"read-elsewhere"})"}));
}

}  // namespace
}  // namespace kiv::server_setup
