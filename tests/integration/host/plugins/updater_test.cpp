// Self-update of the real program: kiv-desktop-loopback runs from an install tree in a private
// HOME; its web client page, served with the release feed by the stand-in on the loopback port
// the program was built for, checks for the update, downloads and installs it, and restarts.
// The release is signed with the committed test key whose public half the loopback build
// carries; its program is a script that records that it was started.
#include "host/json.hpp"
#include "host/process.hpp"
#include "support/temp_files.hpp"
#include "support/updater_fixture.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>
#include <thread>

namespace kiv::test {
namespace {

namespace up = kiv::test::updater;
using host::Json;
using namespace std::chrono_literals;

const std::filesystem::path kSupport = KIV_TEST_SUPPORT_DIR;
const std::filesystem::path kProgram = KIV_LOOPBACK_PROGRAM;

// Reports each step to the stand-in; the test reads the reports from its request log.
constexpr const char* kAppPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>KIV stand-in</title></head><body><script>
  const report = (entry) => fetch('/report', {method: 'POST', body: JSON.stringify(entry)});
  (async () => {
    const { invoke, listen } = window.__KIV__;
    try {
      const events = [];
      await listen('updater://download', ({ payload }) => events.push(payload));
      const update = await invoke('plugin:updater|check');
      await report({kind: 'check', update});
      await invoke('plugin:updater|download_and_install', {id: update.id});
      await report({kind: 'installed', events});
      await invoke('plugin:process|restart');
    } catch (error) {
      await report({kind: 'error', error: String(error)});
    }
  })();
</script></body></html>)HTML";

std::string machine() {
  utsname names{};
  ::uname(&names);
  return names.machine;
}

TEST(UpdaterProgram, InstallsTheNewReleaseAndRestartsIntoIt) {
  TempDir dir;
  use_private_home(dir.path());
  ::unsetenv("KIV_RESTART_PARENT");
  const std::filesystem::path tree = dir.path() / "home/.local/lib/kiv-desktop";
  const std::string name = kProgram.filename().string();

  // The running release: the real program in its install tree.
  up::make_tree(tree, "0.2.46");
  std::filesystem::remove(tree / "bin/kiv-desktop");
  std::filesystem::copy_file(kProgram, tree / "bin" / name);
  // The program proper, which the first stage loads from the tree's lib/.
  const std::string library = "lib" + name + "-app.so";
  std::filesystem::create_directories(tree / "lib");
  std::filesystem::copy_file(kProgram.parent_path() / library, tree / "lib" / library);

  // The new release: a program that records its start.
  const std::filesystem::path started = dir.path() / "started.txt";
  const std::filesystem::path next = dir.path() / "next";
  up::make_tree(next, "0.2.47");
  std::filesystem::rename(next / "bin/kiv-desktop", next / "bin" / name);
  std::filesystem::rename(next / "lib/libkiv-desktop-app.so", next / "lib" / library);
  up::write_file(next / "bin" / name,
                 "#!/bin/sh\necho \"kiv-desktop 0.2.47 after $KIV_RESTART_PARENT\" > '" + started.string() + "'\n",
                 std::filesystem::perms::owner_all);
  const auto release_tree = up::snapshot(next);
  const std::filesystem::path archive = dir.path() / ("kiv-desktop-0.2.47-linux-" + machine() + ".tar.gz");
  up::make_archive(next, archive);
  up::TestKey key{kSupport / "updater-test-key/test-only.pub", kSupport / "updater-test-key/test-only.key", {}};
  const std::string signature =
      key.sign(archive, up::release_comment("0.2.47", "linux-" + machine(), std::filesystem::file_size(archive)));

  up::FeedStandin feed(kSupport / "release_feed_standin.py", dir.path() / "feed", {}, KIV_LOOPBACK_PORT);
  up::write_file(feed.root() / "site/app.html", kAppPage);
  Json platforms = Json::object();
  platforms["linux-" + machine()] = {{"url", feed.publish(archive)}, {"signature", up::base64(signature)}};
  feed.answer(200, Json{{"version", "0.2.47"}, {"notes", "n"}, {"platforms", platforms}}.dump());

  host::SpawnOptions options;
  options.program = tree / "bin" / name;
  options.out = host::Stdio::Null;
  options.kill_on_drop = true;
  auto spawned = host::ChildProcess::spawn(options);
  ASSERT_TRUE(spawned) << spawned.error().message;
  auto program = std::move(*spawned);

  auto reports = [&] {
    std::vector<Json> out;
    for (const auto& line : feed.request_log()) {
      auto entry = host::parse_json(line);
      if (entry && entry->value("method", "") == "POST")
        out.push_back(host::parse_json(entry->value("body", "")).value_or(Json()));
    }
    return out;
  };
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started) || reports().size() >= 2; }, 90s))
      << "reports: " << Json(reports()).dump();
  // The shell makes the file before it writes the line: wait for the whole line.
  auto started_line = [&] {
    const std::string text = up::read_file(started);
    return !text.empty() && text.back() == '\n';
  };
  ASSERT_TRUE(wait_until(started_line, 90s)) << Json(reports()).dump();

  auto seen = reports();
  ASSERT_EQ(seen.size(), 2u) << Json(seen).dump();
  EXPECT_EQ(seen[0]["kind"], "check");
  EXPECT_EQ(seen[0]["update"]["version"], "0.2.47");
  EXPECT_EQ(seen[0]["update"]["currentVersion"], "0.2.46");
  EXPECT_EQ(seen[1]["kind"], "installed");
  const Json& events = seen[1]["events"];
  ASSERT_GE(events.size(), 3u) << events.dump();
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_EQ(events.front()["data"]["contentLength"], std::filesystem::file_size(archive));
  EXPECT_EQ(events.back(), Json({{"event", "Finished"}}));

  // The new release runs, started by the old program, which then ended.
  EXPECT_EQ(up::read_file(started), "kiv-desktop 0.2.47 after " + std::to_string(program->pid()) + "\n");
  std::optional<int> status;
  EXPECT_TRUE(wait_until([&] { return (status = program->try_wait()).has_value(); }, 60s));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(up::snapshot(tree), release_tree);
  EXPECT_EQ(up::leftovers_beside(tree), std::vector<std::string>{});
}

}  // namespace
}  // namespace kiv::test
