// The updater's commands in a headless application against the stand-in release feed on
// loopback, with releases signed by minisign with a key made for the test, installed into a
// temporary install tree.
#include "base/semver.hpp"
#include "host/app.hpp"
#include "host/plugins/updater.hpp"
#include "plugins/updater_feed.hpp"
#include "support/updater_fixture.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <future>
#include <mutex>

namespace kiv::host {
namespace {

using namespace kiv::test::updater;

const fs::path kFeedScript = fs::path(__FILE__).parent_path() / "../../../support/release_feed_standin.py";

std::optional<std::strong_ordering> semver_order(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  return compare_precedence(*x, *y);
}

struct Answer {
  bool ok = false;
  std::string body;
  Json json() const { return parse_json(body).value_or(Json("<not JSON: " + body + ">")); }
};

// Progress events as the page would receive them.
class EventLog {
 public:
  void add(const std::string& label, const Json& payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(label, payload);
  }
  std::vector<std::pair<std::string, Json>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    key_ = new TestKey(TestKey::make(*keys_ / "key"));
    other_ = new TestKey(TestKey::make(*keys_ / "other"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete keys_;
  }

  void SetUp() override {
    // Downloads are kept in the temporary folder until installed; nothing may stay behind.
    fs::create_directories(dir_ / "tmp");
    if (const char* tmp = std::getenv("TMPDIR")) saved_tmpdir_ = tmp;
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    tree_ = dir_ / "home/.local/lib/kiv-desktop";
    make_tree(tree_, "0.2.46");
    feed_ = std::make_unique<FeedStandin>(kFeedScript, dir_ / "feed");
    app_ = make_app(feed_->endpoint(), key_->public_base64, tree_ / "bin/kiv-desktop");
  }

  void TearDown() override {
    app_.reset();
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  std::unique_ptr<App> make_app(const std::string& endpoint, const std::string& pubkey, const fs::path& executable,
                                std::optional<fs::path> ca_file = {}) {
    UpdaterOptions options;
    options.compare_versions = semver_order;
    options.executable = executable;
    options.tls_ca_file = std::move(ca_file);
    options.emit = [events = events_](AppHost&, const std::string& label, const Json& payload) { events->add(label, payload); };
    AppBuilder builder;
    builder.plugin(updater_plugin(std::move(options)));
    HostContext context;
    context.product_name = "KIV";
    context.version = "0.2.46";
    context.identifier = "dev.kiv.unit";
    context.updater_endpoints = {endpoint};
    context.updater_pubkey = pubkey;
    auto app = builder.build_headless(context);
    if (!app) throw std::runtime_error(app.error().message);
    return std::move(*app);
  }

  Answer call(const std::string& command, Json args = Json::object(), App* app = nullptr) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    (app ? app : app_.get())
        ->invoke("plugin:updater|" + command, std::move(args), "main", CallOrigin::local("kivapp://localhost"),
                 [promise](bool ok, std::string body) { promise->set_value({ok, std::move(body)}); });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {false, "<no answer>"};
    return future.get();
  }

  // A release of `version` in the layout of an install tree, as a signed archive.
  struct Release {
    fs::path archive;
    std::string signature;  // the signature file's text
  };
  Release release(const std::string& version, const TestKey& key, bool legacy = false,
                  const std::function<void(const fs::path&)>& change = {}) {
    const fs::path tree = dir_ / ("release-" + std::to_string(++releases_));
    make_tree(tree, version);
    if (change) change(tree);
    Release out{dir_ / ("kiv-desktop-" + std::to_string(releases_) + "-linux.tar.gz"), {}};
    make_archive(tree, out.archive);
    out.signature = key.sign(out.archive, "kiv-desktop " + version, legacy);
    return out;
  }

  static std::string feed_json(const std::string& version, const std::string& url, const std::string& signature) {
    Json platforms = Json::object();
    platforms[std::string("linux-") + current_arch()] = {{"url", url}, {"signature", base64(signature)}};
    return Json{{"version", version}, {"notes", "What is new."}, {"pub_date", "2025-03-01T12:00:00Z"}, {"platforms", platforms}}
        .dump();
  }

  // Publishes a release and answers `check` for it; the update's id.
  std::uint32_t offer(const Release& r, const std::string& version = "0.2.47", bool truncated = false) {
    feed_->answer(200, feed_json(version, feed_->publish(r.archive, truncated), r.signature));
    auto answer = call("check");
    if (!answer.ok || !answer.json().is_object()) throw std::runtime_error("check: " + answer.body);
    return answer.json()["id"].get<std::uint32_t>();
  }

  std::optional<std::string> saved_tmpdir_;
  TempDir dir_;
  fs::path tree_;
  std::unique_ptr<FeedStandin> feed_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::unique_ptr<App> app_;
  int releases_ = 0;

  static TempDir* keys_;
  static TestKey* key_;
  static TestKey* other_;
};

TempDir* UpdaterTest::keys_ = nullptr;
TestKey* UpdaterTest::key_ = nullptr;
TestKey* UpdaterTest::other_ = nullptr;

TEST_F(UpdaterTest, NothingNewerAnswersNull) {
  auto r = release("0.2.47", *key_);
  const std::string url = feed_->publish(r.archive);
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"no content", 204, ""},
      {"the same version", 200, feed_json("0.2.46", url, r.signature)},
      {"the same version with build metadata", 200, feed_json("0.2.46+build.7", url, r.signature)},
      {"an older version", 200, feed_json("0.2.45", url, r.signature)},
      {"a pre-release of ours", 200, feed_json("0.2.46-rc.1", url, r.signature)},
      {"older, for no platform of ours", 200, R"({"version":"0.1.0","platforms":{}})"},
  };
  for (const auto& c : cases) {
    feed_->answer(c.status, c.body);
    auto answer = call("check");
    EXPECT_TRUE(answer.ok) << c.name << ": " << answer.body;
    EXPECT_EQ(answer.body, "null") << c.name;
  }
  // The endpoint was filled in for this program.
  auto log = feed_->request_log();
  ASSERT_FALSE(log.empty());
  auto first = parse_json(log.front()).value();
  EXPECT_EQ(first["path"], "/api/desktop/latest?target=linux&arch=" + current_arch() + "&current=0.2.46");
  EXPECT_EQ(first["headers"]["User-Agent"], "kiv-desktop/0.2.46");
}

TEST_F(UpdaterTest, ANewerReleaseIsDownloadedWithProgressAndInstalled) {
  auto r = release("0.2.47", *key_);
  const auto expected_tree = snapshot(dir_ / "release-1");
  feed_->answer(200, feed_json("0.2.47", feed_->publish(r.archive), r.signature));
  auto answer = call("check", {{"headers", {{"Authorization", "Bearer t"}}}, {"timeout", 5000}});
  ASSERT_TRUE(answer.ok) << answer.body;
  const Json update = answer.json();
  EXPECT_EQ(update["version"], "0.2.47");
  EXPECT_EQ(update["currentVersion"], "0.2.46");
  EXPECT_EQ(update["date"], "2025-03-01T12:00:00Z");
  EXPECT_EQ(update["notes"], "What is new.");
  ASSERT_TRUE(update["id"].is_number_unsigned());
  EXPECT_EQ(parse_json(feed_->request_log().back()).value()["headers"]["Authorization"], "Bearer t");

  answer = call("download_and_install", {{"id", update["id"]}});
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(answer.body, "null");

  auto events = events_->take();
  ASSERT_GE(events.size(), 3u);
  const auto size = fs::file_size(r.archive);
  EXPECT_EQ(events.front().first, "main");
  EXPECT_EQ(events.front().second, (Json{{"event", "Started"}, {"data", {{"contentLength", size}}}}));
  EXPECT_EQ(events.back().second, (Json{{"event", "Finished"}}));
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].second["event"], "Progress");
    sum += events[i].second["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum, size);

  EXPECT_EQ(snapshot(tree_), expected_tree);
  EXPECT_EQ(read_file(tree_ / "bin/kiv-desktop"), "#!/bin/sh\necho kiv-desktop 0.2.47\n");
  EXPECT_EQ(leftovers_beside(tree_), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

  // Done once; the same update again is refused.
  answer = call("install", {{"id", update["id"]}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.body, "the update " + update["id"].dump() + " is installed already");
}

TEST_F(UpdaterTest, DownloadThenInstallAndTheLegacySignature) {
  auto r = release("0.3.0-beta.2", *key_, /*legacy=*/true);
  const auto expected_tree = snapshot(dir_ / "release-1");
  auto id = offer(r, "0.3.0-beta.2");

  auto answer = call("install", {{"id", id}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.body, "the update " + std::to_string(id) + " has not been downloaded");

  answer = call("download", {{"id", id}});
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_NE(snapshot(tree_), expected_tree) << "download alone installs nothing";
  answer = call("install", {{"id", id}});
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(snapshot(tree_), expected_tree);
}

TEST_F(UpdaterTest, BadInputIsRefusedAndTheTreeIsLeftAsItWas) {
  const auto before = snapshot(tree_);
  auto good = release("0.2.47", *key_);
  auto by_other = release("0.2.47", *other_);
  auto no_program = release("0.2.47", *key_, false, [](const fs::path& tree) { fs::remove(tree / "bin/kiv-desktop"); });
  auto no_marker = release("0.2.47", *key_, false, [](const fs::path& tree) { fs::remove(tree / kMarker); });
  // A signed file that is not an archive.
  const fs::path not_archive = dir_ / "not-an-archive.tar.gz";
  write_file(not_archive, "this is not gzip");
  const Release garbage{not_archive, key_->sign(not_archive, "garbage")};
  // A good archive with the signature of another file by the right key.
  const Release wrong_signature{good.archive, no_marker.signature};
  const std::string url = feed_->publish(good.archive);

  std::string tampered = good.signature;
  const std::string comment = "trusted comment: kiv-desktop 0.2.47";
  tampered.replace(tampered.find(comment), comment.size(), "trusted comment: kiv-desktop 9.9.99");

  struct Case {
    const char* name;
    // Either a feed answer for `check` (`status`, `body`), or a release offered and installed.
    int status = 200;
    std::string body;
    std::optional<Release> release;
    bool truncated = false;
    std::string error;
  } cases[] = {
      {"feed not JSON", 200, "<html>we are down</html>", {}, false, "the release feed's answer is not JSON"},
      {"feed fails", 500, "oops", {}, false, "the release feed answered HTTP 500"},
      {"feed version not a version", 200, feed_json("latest", url, good.signature), {}, false,
       "the release feed's version is not a semantic version: \"latest\""},
      {"missing signature", 200,
       Json{{"version", "0.2.47"}, {"platforms", {{"linux-" + current_arch(), {{"url", url}}}}}}.dump(), {}, false,
       "the release feed's linux-" + current_arch() + " release has no signature"},
      {"signature not minisign", 200, feed_json("0.2.47", url, "untrusted comment: x\n"), {}, false,
       "the release's signature is not a minisign signature: expected four lines"},
      {"artifact on another scheme", 200, feed_json("0.2.47", "file:///etc/passwd", good.signature), {}, false,
       "the release's address is refused: not an http or https address: file:///etc/passwd"},
      {"signed by another key", 0, "", by_other, false, "the release is signed by another key"},
      {"signature of another file", 0, "", wrong_signature, false,
       "the release's signature does not verify: the file is not the one that was signed"},
      {"trusted comment changed", 0, "", Release{good.archive, tampered}, false,
       "the release's trusted comment does not verify"},
      {"truncated download", 0, "", good, true, "the release download "},
      {"not an archive", 0, "", garbage, false, "cannot unpack the release: "},
      {"no program in the release", 0, "", no_program, false,
       "cannot install the update: the release does not hold bin/kiv-desktop"},
      {"no marker in the release", 0, "", no_marker, false,
       "cannot install the update: the release does not hold share/kiv-desktop/install-tree"},
  };
  for (const auto& c : cases) {
    Answer answer;
    if (c.release) {
      auto id = offer(*c.release, "0.2.47", c.truncated);
      answer = call("download_and_install", {{"id", id}});
    } else {
      feed_->answer(c.status, c.body);
      answer = call("check");
    }
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.body.substr(0, c.error.size()), c.error) << c.name << ": " << answer.body;
    EXPECT_EQ(snapshot(tree_), before) << c.name;
    EXPECT_EQ(leftovers_beside(tree_), std::vector<std::string>{}) << c.name;
    // A refused download is not kept; one refused at install waits for another try.
    if (c.error.rfind("cannot ", 0) != 0) {
      EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << c.name;
    }
  }
}

TEST_F(UpdaterTest, ATruncatedDownloadSaysHowMuchArrived) {
  auto r = release("0.2.47", *key_);
  auto id = offer(r, "0.2.47", /*truncated=*/true);
  auto answer = call("download", {{"id", id}});
  EXPECT_FALSE(answer.ok);
  const auto size = fs::file_size(r.archive);
  // Either our own count or libsoup's report of the connection ending early.
  const bool ours = answer.body == "the release download ended early: got " + std::to_string(size / 2) + " of " +
                                       std::to_string(size) + " bytes";
  const bool soups = answer.body.rfind("the release download failed: ", 0) == 0;
  EXPECT_TRUE(ours || soups) << answer.body;
  // A later install has nothing to install.
  answer = call("install", {{"id", id}});
  EXPECT_EQ(answer.body, "the update " + std::to_string(id) + " has not been downloaded");
}

TEST_F(UpdaterTest, InstallRefusesAProgramThatIsNotInAnInstallTree) {
  auto r = release("0.2.47", *key_);
  const fs::path loose = dir_ / "somewhere/kiv-desktop";
  write_file(loose, "x");
  auto app = make_app(feed_->endpoint(), key_->public_base64, loose);
  feed_->answer(200, feed_json("0.2.47", feed_->publish(r.archive), r.signature));
  auto update = call("check", Json::object(), app.get());
  ASSERT_TRUE(update.ok) << update.body;
  auto answer = call("download_and_install", {{"id", update.json()["id"]}}, app.get());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.body, "cannot install the update: " + loose.string() +
                             " does not run from an installed release (a folder holding bin/kiv-desktop and "
                             "share/kiv-desktop/install-tree); update this copy the way it was installed");
  EXPECT_EQ(read_file(loose), "x");
}

TEST_F(UpdaterTest, RedirectsAreFollowedWithinTheSchemeRule) {
  auto r = release("0.2.47", *key_);
  const std::string direct = feed_->publish(r.archive);
  feed_->answer(200, feed_json("0.2.47", feed_->base() + "/redirect?to=" + direct, r.signature));
  auto update = call("check");
  ASSERT_TRUE(update.ok) << update.body;
  auto answer = call("download", {{"id", update.json()["id"]}});
  EXPECT_TRUE(answer.ok) << answer.body;
  feed_->answer(200, feed_json("0.2.47", feed_->base() + "/redirect?to=file:///etc/passwd", r.signature));
  update = call("check");
  ASSERT_TRUE(update.ok) << update.body;
  answer = call("download", {{"id", update.json()["id"]}});
  EXPECT_EQ(answer.body, "cannot fetch the release download: not an http or https address: file:///etc/passwd");
}

TEST_F(UpdaterTest, ArgumentsAndConfigurationErrors) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"download", Json::object(), "invalid args `id` for command `download`: command download missing required key id"},
      {"install", {{"id", "1"}}, "invalid args `id` for command `install`: invalid type: string \"1\", expected u32"},
      {"download", {{"id", 99}}, "no update with id 99: check for updates first"},
      {"install", {{"id", 99}}, "no update with id 99: check for updates first"},
      {"check", {{"headers", "x"}},
       "invalid args `headers` for command `check`: invalid type: string \"x\", expected a map of header texts"},
      {"check", {{"headers", {{"X-A", 1}}}},
       "invalid args `headers` for command `check`: invalid type: integer `1`, expected a header text"},
      {"check", {{"headers", {{"Bad Name", "v"}}}}, "invalid args `headers` for command `check`: invalid header name \"Bad Name\""},
      {"check", {{"headers", {{"X-A", "v\r\nX-Injected: 1"}}}},
       "invalid args `headers` for command `check`: invalid value for header \"X-A\""},
      {"check", {{"timeout", -5}}, "invalid args `timeout` for command `check`: invalid value: integer `-5`, expected u64"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.body, c.error) << c.command;
  }

  // A build without an update key offers nothing it could not accept.
  auto unkeyed = make_app(feed_->endpoint(), "", tree_ / "bin/kiv-desktop");
  EXPECT_EQ(call("check", Json::object(), unkeyed.get()).body, "no update key is configured: this build cannot accept updates");
  // Nothing listens at the feed's address.
  auto unreachable = make_app("http://127.0.0.1:9/api/desktop/latest", key_->public_base64, tree_ / "bin/kiv-desktop");
  auto answer = call("check", Json::object(), unreachable.get());
  EXPECT_EQ(answer.body.rfind("cannot reach the release feed: ", 0), 0u) << answer.body;
}

// The shipped shape: an https feed, here with a certificate made for the test and trusted by
// the updater alone.
class HttpsUpdaterTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    if (!find_program("openssl")) GTEST_SKIP() << "openssl is not installed";
    cert_ = dir_ / "tls/cert.pem";
    const fs::path key = dir_ / "tls/key.pem";
    fs::create_directories(cert_.parent_path());
    ASSERT_EQ(run_program("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
                                      cert_.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                      "subjectAltName=IP:127.0.0.1"}),
              0);
    plain_ = std::move(feed_);
    feed_ = std::make_unique<FeedStandin>(kFeedScript, dir_ / "https-feed", std::pair{cert_, key});
    ASSERT_EQ(feed_->base().rfind("https://", 0), 0u);
    app_ = make_app(feed_->endpoint(), key_->public_base64, tree_ / "bin/kiv-desktop", cert_);
  }

  fs::path cert_;
  std::unique_ptr<FeedStandin> plain_;
};

TEST_F(HttpsUpdaterTest, ANewerReleaseIsInstalledOverHttps) {
  auto r = release("0.2.47", *key_);
  const auto expected_tree = snapshot(dir_ / "release-1");
  auto id = offer(r);
  auto answer = call("download_and_install", {{"id", id}});
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(snapshot(tree_), expected_tree);
}

TEST_F(HttpsUpdaterTest, PlainHttpAndUntrustedPeersAreRefused) {
  const auto before = snapshot(tree_);
  auto r = release("0.2.47", *key_);
  const std::string plain_url = plain_->publish(r.archive);
  const std::string rule = "the release feed is served over https, so every address must be https: ";

  // The feed names a plain-http address: refused before anything is fetched from it.
  feed_->answer(200, feed_json("0.2.47", plain_url, r.signature));
  auto answer = call("check");
  EXPECT_EQ(answer.body, "the release's address is refused: " + rule + plain_url);

  // An https address that redirects to plain http.
  feed_->answer(200, feed_json("0.2.47", feed_->base() + "/redirect?to=" + plain_url, r.signature));
  answer = call("check");
  ASSERT_TRUE(answer.ok) << answer.body;
  answer = call("download_and_install", {{"id", answer.json()["id"]}});
  EXPECT_EQ(answer.body, "cannot fetch the release download: " + rule + plain_url);
  EXPECT_EQ(plain_->request_log(), std::vector<std::string>{}) << "nothing was fetched over plain http";

  // A peer whose certificate the system does not trust. (A server of its own: the TLS layer
  // resumes sessions it has verified before, per address, for the whole process.)
  FeedStandin unknown(kFeedScript, dir_ / "https-unknown", std::pair{cert_, dir_ / "tls/key.pem"});
  auto untrusting = make_app(unknown.endpoint(), key_->public_base64, tree_ / "bin/kiv-desktop");
  answer = call("check", Json::object(), untrusting.get());
  EXPECT_EQ(answer.body.rfind("cannot reach the release feed: ", 0), 0u) << answer.body;

  EXPECT_EQ(snapshot(tree_), before);
  EXPECT_EQ(leftovers_beside(tree_), std::vector<std::string>{});
}

}  // namespace
}  // namespace kiv::host
