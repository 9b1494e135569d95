// The updater's commands in a headless application against the stand-in release feed on
// loopback, with releases signed by minisign with a key made for the test, installed into a
// temporary install tree.
#include "host/plugins/updater.hpp"
#include "base/semver.hpp"
#include "host/app.hpp"
#include "plugins/updater_feed.hpp"
#include "support/tar_writer.hpp"
#include "support/updater_fixture.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <future>
#include <mutex>

namespace kiv::host {
namespace {

using namespace kiv::test::updater;

// Resolved from this source file's own folder, tests/unit/host/plugins: three steps up lead to
// tests, then down into support. `__FILE__` is the path as the compiler was given it, so a
// relative one ties the test to the directory it runs in.
const fs::path kFeedScript = fs::path(__FILE__).parent_path() / "../../../support/release_feed_standin.py";

// The updater takes its version ordering from outside, and this adapter has three kinds of outcome
// to give: an order, or nullopt when either text does not parse. The feed version "latest" takes
// the nullopt path and ends in the "not a semantic version" error. Precedence ignores build
// metadata, so 0.2.46+build.7 compares equal to 0.2.46.
std::optional<std::strong_ordering> semver_order(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  return compare_precedence(*x, *y);
}

// The outcome of one command. On success `body` is JSON text, with "null" for no result; on
// failure it is the bare error message, which is why the tests compare it without quotes.
struct Answer {
  bool ok = false;
  std::string body;
  // A body that does not parse becomes a JSON string holding the text, so a failed comparison
  // prints what really came back. Being a string, it also fails the is_object() test in offer().
  Json json() const { return parse_json(body).value_or(Json("<not JSON: " + body + ">")); }
};

// Progress events as the page would receive them.
class EventLog {
 public:
  // The lock lets events be recorded on whatever thread the updater emits them from while the test
  // thread calls take().
  void add(const std::string& label, const Json& payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(label, payload);
  }
  // Hands over the events so far and leaves the log empty, so a second call returns just what was
  // added in between.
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
  // Keys are made once per suite, not per test. HttpsUpdaterTest inherits this function and the
  // static pointers, so its suite runs it again and gets fresh keys after the first suite's
  // teardown has deleted the old ones.
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    key_ = new TestKey(TestKey::make(*keys_ / "key"));
    other_ = new TestKey(TestKey::make(*keys_ / "other"));
  }
  static void TearDownTestSuite() {
    // The keys go before the folder they were made in.
    delete key_;
    delete other_;
    delete keys_;
  }

  // The order matters: TMPDIR is redirected and the install tree exists before the app is built,
  // and the feed runs first because the app needs its endpoint.
  void SetUp() override {
    // Downloads are kept in the temporary folder until installed; nothing may stay behind.
    fs::create_directories(dir_ / "tmp");
    // Copied into a string at once, because the setenv call that follows may invalidate the
    // pointer getenv returned.
    if (const char* tmp = std::getenv("TMPDIR")) saved_tmpdir_ = tmp;
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    // The depth of this path counts: HostileArchivesAreRefusedWhole climbs a fixed number of
    // folders from here to reach a folder directly under dir_.
    tree_ = dir_ / "home/.local/lib/kiv-desktop";
    // The same version that make_app reports as the running program's, so tree and program agree
    // at the start of each test.
    make_tree(tree_, "0.2.46");
    feed_ = std::make_unique<FeedStandin>(kFeedScript, dir_ / "feed");
    app_ = make_app(feed_->endpoint(), key_->public_base64, tree_ / "bin/kiv-desktop");
  }

  // The app is destroyed while TMPDIR still points into dir_, so nothing it does on the way out
  // lands in the real temporary folder. GoogleTest also calls this after a skipped or failed
  // SetUp.
  void TearDown() override {
    app_.reset();
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Builds a separate app with its own updater. The version is fixed at 0.2.46, so what counts as
  // newer is the same for each app; endpoint, key, executable, trust and limits vary by test. Apps
  // made here write to the same event log.
  std::unique_ptr<App> make_app(const std::string& endpoint, const std::string& pubkey, const fs::path& executable,
                                std::optional<fs::path> ca_file = {}, UpdaterLimits limits = {}) {
    UpdaterOptions options;
    options.compare_versions = semver_order;
    options.package_name = "kiv-desktop";
    options.limits = limits;
    options.executable = executable;
    // Left empty, the updater relies on the certificates the system trusts; the HTTPS fixture
    // passes its own certificate instead.
    options.tls_ca_file = std::move(ca_file);
    // The lambda holds its own shared_ptr to the log rather than `this`, so the log lives as long
    // as the callback does.
    options.emit = [events = events_](AppHost&, const std::string& label, const Json& payload) {
      events->add(label, payload);
    };
    AppBuilder builder;
    builder.plugin(updater_plugin(std::move(options)));
    HostContext context;
    context.product_name = "KIV";
    context.version = "0.2.46";
    context.identifier = "dev.kiv.unit";
    context.updater_endpoints = {endpoint};
    context.updater_pubkey = pubkey;
    auto app = builder.build_headless(context);
    // GoogleTest's ASSERT macros need a function returning void, so helpers that return a value
    // throw instead; the framework reports the exception as a failure of the running test.
    if (!app) throw std::runtime_error(app.error().message);
    return std::move(*app);
  }

  // Sends a call; its answer arrives through the future.
  std::future<Answer> call_async(const std::string& command, Json args = Json::object(), App* app = nullptr) {
    // std::promise can be moved but not copied. Holding it through a shared_ptr keeps the callback
    // copyable and keeps the promise alive after this function has returned.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    (app ? app : app_.get())
        ->invoke("plugin:updater|" + command, std::move(args), "main", CallOrigin::local("kivapp://localhost"),
                 [promise](bool ok, std::string body) {
                   // A promise accepts one value, so a second answer to the same call would throw
                   // std::future_error.
                   promise->set_value({ok, std::move(body)});
                 });
    return future;
  }

  // A command that never answers becomes a failed Answer after 60 seconds instead of hanging the
  // run. get() empties the future, so each future may be passed here once.
  static Answer answer_of(std::future<Answer>& future) {
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {false, "<no answer>"};
    return future.get();
  }

  Answer call(const std::string& command, Json args = Json::object(), App* app = nullptr) {
    auto future = call_async(command, std::move(args), app);
    return answer_of(future);
  }

  // The same text serves as the key under "platforms" in the feed and as the platform field of the
  // signed comment; the updater compares the two sides, so both must come from here.
  static std::string platform() { return "linux-" + current_arch(); }

  // A signed archive.
  struct Release {
    // Archive and signature are kept apart so that a test can pair them wrongly, such as a changed
    // archive with the signature of the good one.
    fs::path archive;
    std::string signature;  // the signature file's text
  };
  // Counts before naming, so the first archive of a test is number 1. Tests that call release()
  // first rely on this when they take their expected snapshot from "release-1".
  fs::path next_archive() { return dir_ / ("kiv-desktop-" + std::to_string(++releases_) + "-linux.tar.gz"); }

  // Signs an archive as the release of `version` for this platform, as make-release does.
  Release signed_release(const fs::path& archive, const std::string& version, const TestKey& key, bool legacy = false) {
    // The size that goes into the signed comment is read from disk here, so the archive must be
    // completely written before it is signed.
    return {archive, key.sign(archive, release_comment(version, platform(), fs::file_size(archive)), legacy)};
  }

  // A release of `version` in the layout of an install tree, as a signed archive.
  Release release(const std::string& version, const TestKey& key, bool legacy = false,
                  const std::function<void(const fs::path&)>& change = {}) {
    // Must come before the next line: next_archive() advances releases_, and the tree's folder
    // takes its number from the new value.
    const fs::path archive = next_archive();
    const fs::path tree = dir_ / ("release-" + std::to_string(releases_));
    make_tree(tree, version);
    // Runs before packing, so the archive and its signature both cover the altered tree. A release
    // without its program is therefore still correctly signed, and gets as far as the install step
    // before it is refused.
    if (change) change(tree);
    make_archive(tree, archive);
    return signed_release(archive, version, key, legacy);
  }

  // A complete release tree as archive members, followed by `extra`.
  static std::vector<TarMember> release_members(const std::string& version, std::vector<TarMember> extra = {}) {
    // These seven members make a release that would install by itself, so a refusal can be put
    // down to what `extra` adds.
    std::vector<TarMember> members = {
        TarMember::directory("bin"),
        TarMember::file("bin/kiv-desktop", "#!/bin/sh\necho kiv-desktop " + version + "\n", 0755),
        TarMember::directory("lib"),
        TarMember::file("lib/libkiv-desktop-app.so", "program of " + version),
        TarMember::directory("share"),
        TarMember::directory("share/kiv-desktop"),
        TarMember::file(kMarker, "kiv-desktop install tree\n"),
    };
    members.insert(members.end(), extra.begin(), extra.end());
    return members;
  }

  static std::string feed_json(const std::string& version, const std::string& url, const std::string& signature) {
    Json platforms = Json::object();
    // The feed carries the whole multi-line signature file as base64 in a single field. `version`
    // and `signature` are not checked here, which lets tests feed in "latest" or text that is no
    // signature.
    platforms[platform()] = {{"url", url}, {"signature", base64(signature)}};
    return Json{
        {"version", version}, {"notes", "What is new."}, {"pub_date", "2025-03-01T12:00:00Z"}, {"platforms", platforms}}
        .dump();
  }

  // Publishes a release and answers `check` for it; the update's id.
  std::uint32_t offer(const Release& r, const std::string& version = "0.2.47",
                      FeedStandin::Serving serving = FeedStandin::Serving::Whole, App* app = nullptr) {
    // Goes through the fixture's current feed_, which the HTTPS fixture has swapped for its own.
    // The archive is published first because the feed's answer needs its address.
    feed_->answer(200, feed_json(version, feed_->publish(r.archive, serving), r.signature));
    auto answer = call("check", Json::object(), app);
    // check answers null when nothing is newer. Throwing here stops the test at the offer, before
    // a meaningless id could make a later refusal look like the expected one. It also means that a
    // release passed to offer() must be acceptable to check.
    if (!answer.ok || !answer.json().is_object()) throw std::runtime_error("check: " + answer.body);
    return answer.json()["id"].get<std::uint32_t>();
  }

  // Stays empty when TMPDIR was not set, which lets TearDown unset the variable rather than leave
  // it set to an empty text.
  std::optional<std::string> saved_tmpdir_;
  // Members are destroyed in reverse order, so the feed, which works in a subfolder of this one,
  // is gone before the folder object is.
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

// The release itself is properly signed, so null can only come from the version comparison or the
// 204. 0.2.46-rc.1 ranks below 0.2.46 because a pre-release precedes its release. The last case
// has no entry for this platform and still gets null, not an error: the version is judged before
// the platform is looked up.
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
  // front() on an empty vector is undefined, so the test has to stop here if no request was
  // logged.
  ASSERT_FALSE(log.empty());
  auto first = parse_json(log.front()).value();
  EXPECT_EQ(first["path"], "/api/desktop/latest?target=linux&arch=" + current_arch() + "&current=0.2.46");
  EXPECT_EQ(first["headers"]["User-Agent"], "kiv-desktop/0.2.46");
}

TEST_F(UpdaterTest, ANewerReleaseIsDownloadedWithProgressAndInstalled) {
  auto r = release("0.2.47", *key_);
  // This is the folder release() packed, so it describes exactly what the tree should look like
  // afterwards.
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
  // The last request logged is the check just made, which shows that the headers passed to the
  // command reach the feed.
  EXPECT_EQ(parse_json(feed_->request_log().back()).value()["headers"]["Authorization"], "Bearer t");

  answer = call("download_and_install", {{"id", update["id"]}});
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(answer.body, "null");

  auto events = events_->take();
  // At least one Started, one Progress and one Finished; front() and back() below depend on the
  // log not being empty.
  ASSERT_GE(events.size(), 3u);
  const auto size = fs::file_size(r.archive);
  // The label is "main", the one call_async passes when it invokes the command, so progress goes
  // back to the caller.
  EXPECT_EQ(events.front().first, "main");
  EXPECT_EQ(events.front().second, (Json{{"event", "Started"}, {"data", {{"contentLength", size}}}}));
  EXPECT_EQ(events.back().second, (Json{{"event", "Finished"}}));
  std::uint64_t sum = 0;
  // Skips the first and last event. The bound is written as i + 1 < size because size is unsigned,
  // and size - 1 would wrap around for an empty log. The chunk lengths must add up to the
  // archive's size exactly, so no chunk is reported twice or left out.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].second["event"], "Progress");
    sum += events[i].second["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum, size);

  // Equality of the whole snapshot also shows that nothing of the 0.2.46 tree survives beside the
  // new files.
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
  // 0.3.0-beta.2 is a pre-release, yet newer than 0.2.46 because the minor number decides first: 3
  // against 2.
  auto r = release("0.3.0-beta.2", *key_, /*legacy=*/true);
  const auto expected_tree = snapshot(dir_ / "release-1");
  auto id = offer(r, "0.3.0-beta.2");

  // Installing by an id that check has handed out is refused until download has run for it. The
  // refusal does not spoil the update, as the same id is downloaded and installed below.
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

// Cases fall into two groups. Bad feed answers must fail in check itself; bad releases must pass
// check and fail in download_and_install. The same conditions are tested after both: old tree
// intact, nothing beside it, temporary folder empty.
TEST_F(UpdaterTest, BadInputIsRefusedAndTheTreeIsLeftAsItWas) {
  const auto before = snapshot(tree_);
  auto good = release("0.2.47", *key_);
  auto by_other = release("0.2.47", *other_);
  auto no_program = release("0.2.47", *key_, false, [](const fs::path& tree) { fs::remove(tree / "bin/kiv-desktop"); });
  auto no_marker = release("0.2.47", *key_, false, [](const fs::path& tree) { fs::remove(tree / kMarker); });
  // A signed file that is not an archive.
  const fs::path not_archive = dir_ / "not-an-archive.tar.gz";
  write_file(not_archive, "this is not gzip");
  // Correctly signed with the right size and version, so the signature checks pass and the failure
  // has to come from unpacking.
  const Release garbage = signed_release(not_archive, "0.2.47", *key_);
  // The good archive with one byte changed, under the good archive's signature.
  const fs::path changed = dir_ / "changed.tar.gz";
  std::string bytes = read_file(good.archive);
  // Flips the lowest bit of the middle byte. The length stays the same, so the size check cannot
  // catch it and the signature must.
  bytes[bytes.size() / 2] ^= 1;
  write_file(changed, bytes);
  // The good archive signed as one byte shorter than it is.
  const fs::path longer = dir_ / "longer.tar.gz";
  fs::copy_file(good.archive, longer);
  const auto size = fs::file_size(longer);
  // The signature and its comment are genuine; only the stated size is one byte below the real
  // one. The refusal therefore comes from counting the bytes that arrive against the signed size.
  const Release signed_shorter{longer, key_->sign(longer, release_comment("0.2.47", platform(), size - 1))};
  const std::string url = feed_->publish(good.archive);

  std::string tampered = good.signature;
  // The newline in the search text matters: the first line of a minisign file begins "untrusted
  // comment: ", which contains "trusted comment: " as well. Adding 1 steps over that newline to
  // the start of the line.
  const auto comment_at = tampered.find("\ntrusted comment: ") + 1;
  // Replaces that one line and leaves both signature lines as they were. Minisign's second
  // signature covers the trusted comment, so it no longer fits. The new text also names the wrong
  // version, but the expected error is about verification, which shows that comes before the
  // fields are believed.
  tampered.replace(comment_at, tampered.find('\n', comment_at) - comment_at,
                   "trusted comment: " + release_comment("9.9.99", platform(), size));

  using Serving = FeedStandin::Serving;
  struct Case {
    const char* name;
    // Either a feed answer for `check` (`status`, `body`), or a release offered and installed.
    int status = 200;
    std::string body;
    // Decides which kind of case this is: when set, `status` and `body` are ignored and the
    // release is offered and installed.
    std::optional<Release> release;
    Serving serving = Serving::Whole;
    // Compared as a prefix, since some messages end in details that are not fixed here, such as
    // the unpacker's own reason after "cannot unpack the release: ".
    std::string error;
  } cases[] = {
      {"feed not JSON", 200, "<html>we are down</html>", {}, Serving::Whole, "the release feed's answer is not JSON"},
      {"feed fails", 500, "oops", {}, Serving::Whole, "the release feed answered HTTP 500"},
      {"feed version not a version",
       200,
       feed_json("latest", url, good.signature),
       {},
       Serving::Whole,
       "the release feed's version is not a semantic version: \"latest\""},
      {"missing signature",
       200,
       Json{{"version", "0.2.47"}, {"platforms", {{platform(), {{"url", url}}}}}}.dump(),
       {},
       Serving::Whole,
       "the release feed's " + platform() + " release has no signature"},
      {"signature not minisign",
       200,
       feed_json("0.2.47", url, "untrusted comment: x\n"),
       {},
       Serving::Whole,
       "the release's signature is not a minisign signature: expected four lines"},
      {"artifact on another scheme",
       200,
       feed_json("0.2.47", "file:///etc/passwd", good.signature),
       {},
       Serving::Whole,
       "the release's address is refused: not an http or https address: file:///etc/passwd"},
      {"signed by another key", 0, "", by_other, Serving::Whole, "the release is signed by another key"},
      {"archive changed", 0, "", Release{changed, good.signature}, Serving::Whole,
       "the release's signature does not verify: the file is not the one that was signed"},
      {"trusted comment changed", 0, "", Release{good.archive, tampered}, Serving::Whole,
       "the release's trusted comment does not verify"},
      {"longer than signed", 0, "", signed_shorter, Serving::Whole,
       "the release download is longer than the signed " + std::to_string(size - 1) + " bytes"},
      {"truncated download", 0, "", good, Serving::Truncated, "the release download ended early: "},
      {"not an archive", 0, "", garbage, Serving::Whole, "cannot unpack the release: "},
      {"no program in the release", 0, "", no_program, Serving::Whole,
       "cannot install the update: the release does not hold bin/kiv-desktop"},
      {"no marker in the release", 0, "", no_marker, Serving::Whole,
       "cannot install the update: the release does not hold share/kiv-desktop/install-tree"},
  };
  for (const auto& c : cases) {
    Answer answer;
    if (c.release) {
      // offer() throws if check refuses, so reaching the next line proves that the fault was found
      // while downloading or installing.
      auto id = offer(*c.release, "0.2.47", c.serving);
      answer = call("download_and_install", {{"id", id}});
    } else {
      feed_->answer(c.status, c.body);
      answer = call("check");
    }
    EXPECT_FALSE(answer.ok) << c.name;
    // substr stops at the end of a shorter body, so an answer cut short compares unequal instead
    // of throwing.
    EXPECT_EQ(answer.body.substr(0, c.error.size()), c.error) << c.name << ": " << answer.body;
    EXPECT_EQ(snapshot(tree_), before) << c.name;
    EXPECT_EQ(leftovers_beside(tree_), std::vector<std::string>{}) << c.name;
    // Neither a refused download nor a failed install keeps anything.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << c.name;
  }
}

// A release signed by the right key installs only when its signed comment names this program,
// the version the feed offers and this platform; nothing else is even fetched.
TEST_F(UpdaterTest, OnlyAnArchiveSignedAsTheOfferedReleaseIsInstalled) {
  // One archive, holding version 0.2.40, serves each case and is always signed with the right key.
  // What varies is the signed comment and the version the feed claims.
  const auto before = snapshot(tree_);
  // Chosen to differ from the machine the test runs on, so the case means the same on either
  // architecture.
  const std::string other_platform = current_arch() == "aarch64" ? "linux-x86_64" : "linux-aarch64";
  const fs::path archive = next_archive();
  make_tree(dir_ / "release-0.2.40", "0.2.40");
  make_archive(dir_ / "release-0.2.40", archive);
  const auto size = fs::file_size(archive);
  auto signed_as = [&](const std::string& comment) { return Release{archive, key_->sign(archive, comment)}; };
  const std::string malformed =
      "the release's trusted comment is not \"<program> <version> <platform> size:<bytes>\": ";
  struct Case {
    const char* name;
    std::string feed_version;
    std::string comment;
    std::string error;
  } cases[] = {
      {"an old release under a new version", "9.9.9", release_comment("0.2.40", platform(), size),
       "the release is signed as version 0.2.40, not as the feed's 9.9.9"},
      {"another platform", "0.2.47", release_comment("0.2.47", other_platform, size),
       "the release is signed for " + other_platform + ", not for " + platform()},
      {"another program", "7.0.0", release_comment("7.0.0", platform(), size, "some-other-tool"),
       "the release is signed for another program: some-other-tool, not kiv-desktop"},
      {"the comment without its size", "0.2.47", "kiv-desktop 0.2.47 " + platform(),
       malformed + "\"kiv-desktop 0.2.47 " + platform() + "\""},
      {"minisign's own comment", "0.2.47", "timestamp:1740830400", malformed + "\"timestamp:1740830400\""},
  };
  for (const auto& c : cases) {
    // Taken before the offer, so the loop below looks at this case's requests alone. The check
    // request is among them and is allowed; a request for a path under /files/ would mean the
    // archive was fetched before its signed comment was judged.
    const auto fetched = feed_->request_log().size();
    auto id = offer(signed_as(c.comment), c.feed_version);
    auto answer = call("download_and_install", {{"id", id}});
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.body, c.error) << c.name;
    auto log = feed_->request_log();
    for (std::size_t i = fetched; i < log.size(); ++i) {
      EXPECT_EQ(log[i].find("/files/"), std::string::npos) << c.name << ": fetched " << log[i];
    }
    EXPECT_EQ(snapshot(tree_), before) << c.name;
    EXPECT_EQ(leftovers_beside(tree_), std::vector<std::string>{}) << c.name;
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << c.name;
  }
}

// Signed archives that try to put more into the install tree than files, folders and links
// inside it. Each is refused whole: the tree, the folder beside it and the temporary folder
// stay as they were, and nothing appears outside.
TEST_F(UpdaterTest, HostileArchivesAreRefusedWhole) {
  UpdaterLimits limits;
  // 1 << 20 is 1048576 bytes. The bounds are set low so that small archives can cross them: one
  // member unpacking to 1048577 bytes, or a few dozen empty files.
  limits.max_unpacked_bytes = 1 << 20;
  limits.max_unpacked_entries = 50;
  // Replaces the app from SetUp, since the limits are fixed when the updater plugin is built.
  app_ = make_app(feed_->endpoint(), key_->public_base64, tree_ / "bin/kiv-desktop", {}, limits);
  const auto before = snapshot(tree_);
  // A folder a naive unpacker would write into through an escaping link or path.
  const fs::path outside = dir_ / "outside";
  // The folder has to exist. Otherwise a write through an escaping link would fail for want of a
  // target, and finding nothing there would prove little.
  fs::create_directories(outside);
  // From <dir>/home/.local/lib/.kiv-desktop.update-X/tree/share, where a release is unpacked.
  const std::string up_to_outside = "../../../../../../outside";

  using Kind = TarMember::Kind;
  std::vector<TarMember> many;
  // 60 files on top of the seven members of release_members make 67 entries, over the limit of 50.
  // They are empty so that the limit on bytes cannot be what stops them.
  for (int i = 0; i < 60; ++i) many.push_back(TarMember::file("share/many/" + std::to_string(i), ""));
  // The set-user-id case repeats bin/kiv-desktop, which release_members already contains, but
  // expects the message about the bit: the mode is judged before the duplicate.
  struct Case {
    const char* name;
    // Added after a complete release, in this order, which matters for links. In the two-link case
    // share/root points to "..", the tree itself. Read as plain text, root/../outside stays within
    // share; followed through the link it is the folder above the tree. The check has to follow
    // links met earlier in the archive.
    std::vector<TarMember> members;
    std::string error;
  } cases[] = {
      {"a set-user-id program",
       {TarMember::file("bin/kiv-desktop", "#!/bin/sh\n", 04755)},
       "bin/kiv-desktop has the set-user-id or set-group-id bit"},
      {"a set-group-id folder",
       {TarMember::directory("share/group", 02755)},
       "share/group has the set-user-id or set-group-id bit"},
      {"a FIFO", {TarMember::of_kind(Kind::Fifo, "share/fifo", 0666)}, "share/fifo is a FIFO"},
      {"a character device",
       {TarMember::of_kind(Kind::CharDevice, "share/null", 0666)},
       "share/null is a character device"},
      {"a block device", {TarMember::of_kind(Kind::BlockDevice, "share/disk", 0660)}, "share/disk is a block device"},
      {"a hard link",
       {TarMember::of_kind(Kind::HardLink, "share/copy", 0644, "bin/kiv-desktop")},
       "share/copy is a hard link"},
      {"a parent folder in a path",
       {TarMember::file("share/../../escaped", "x")},
       "the path \"share/../../escaped\" is not a plain path inside the tree"},
      {"an absolute path",
       {TarMember::file((outside / "escaped").string(), "x")},
       "the path \"" + (outside / "escaped").string() + "\" is not a plain path inside the tree"},
      {"an absolute link", {TarMember::symlink("share/etc", "/etc")}, "the link share/etc leads out of the tree"},
      {"a link up and out",
       {TarMember::symlink("share/out", up_to_outside)},
       "the link share/out leads out of the tree"},
      {"a link out through another link",
       {TarMember::symlink("share/root", ".."), TarMember::symlink("share/out", "root/../outside")},
       "the link share/out leads out of the tree"},
      {"a file written through a link",
       {TarMember::symlink("share/out", up_to_outside), TarMember::file("share/out/escaped", "x")},
       "share/out/escaped would be written through a link"},
      {"an entry twice",
       {TarMember::file("lib/libkiv-desktop-app.so", "replaced")},
       "lib/libkiv-desktop-app.so appears twice"},
      {"a file replaced by a link",
       {TarMember::symlink("lib/libkiv-desktop-app.so", "../bin/kiv-desktop")},
       "lib/libkiv-desktop-app.so appears twice"},
      {"more bytes than the bound",
       {TarMember{Kind::File, "share/zeros", 0644, {}, (1 << 20) + 1, {}}},
       "it unpacks to more than the limit of 1048576 bytes"},
      {"more entries than the bound", many, "it holds more than the limit of 50 entries"},
  };
  for (auto& c : cases) {
    const fs::path archive = next_archive();
    write_tar_gz(archive, release_members("0.2.47", c.members));
    // Signed with the right key, version, platform and size, so each case gets past the signature
    // and is judged by the unpacker.
    auto id = offer(signed_release(archive, "0.2.47", *key_));
    auto answer = call("download_and_install", {{"id", id}});
    EXPECT_FALSE(answer.ok) << c.name;
    // Compared in full, unlike the prefixes used for other bad input, so that a case refused for
    // the wrong reason does not pass.
    EXPECT_EQ(answer.body, "cannot unpack the release: " + c.error) << c.name;
    EXPECT_EQ(snapshot(tree_), before) << c.name;
    EXPECT_EQ(leftovers_beside(tree_), std::vector<std::string>{}) << c.name;
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << c.name;
    EXPECT_TRUE(fs::is_empty(outside)) << c.name;
  }
}

// What a release may hold: folders, files and links that stay inside, with the archive's own
// "./" prefix. Nobody but the owner may write to the installed tree.
TEST_F(UpdaterTest, FilesFoldersAndLinksInsideTheTreeInstall) {
  // The archive is written member by member to control its modes and names. lib and the icon
  // folders have no directory entry of their own, so they must be created for the files in them.
  // The dangling link climbs from share/kiv-desktop to share, into a folder that does not exist,
  // back to share and up to the tree's root, so it never leaves the tree.
  const fs::path archive = next_archive();
  write_tar_gz(archive,
               {TarMember::directory("./"), TarMember::directory("./bin", 0777),
                TarMember::file("./bin/kiv-desktop", "#!/bin/sh\necho kiv-desktop 0.2.47\n", 0777),
                TarMember::file("lib/libkiv-desktop-app.so", "program of 0.2.47"),
                TarMember::file(kMarker, "kiv-desktop install tree\n"), TarMember::directory("share/read-only", 0555),
                TarMember::file("share/icons/hicolor/32x32/apps/kiv.png", "png", 0600),
                TarMember::symlink("share/icons/hicolor/32x32/apps/dev.kiv.test.png", "kiv.png"),
                TarMember::symlink("share/kiv-desktop/program", "../../bin/kiv-desktop"),
                TarMember::symlink("share/kiv-desktop/dangling", "../missing/../..")});
  auto id = offer(signed_release(archive, "0.2.47", *key_));
  auto answer = call("download_and_install", {{"id", id}});
  ASSERT_TRUE(answer.ok) << answer.body;

  // symlink_status looks at the entry itself, not at what a link points to; the mask keeps the
  // nine read, write and execute bits.
  auto mode = [&](const std::string& path) { return fs::symlink_status(tree_ / path).permissions() & fs::perms::all; };
  using fs::perms;
  const auto rwxr_xr_x =
      perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec;
  // Stored as 0777 and installed as 0755: group and others lose the write bit.
  EXPECT_EQ(mode("bin"), rwxr_xr_x);
  EXPECT_EQ(mode("bin/kiv-desktop"), rwxr_xr_x);
  // Stored as 0555 and installed as 0755. Without the owner's write bit, a later update could not
  // remove what the folder holds.
  EXPECT_EQ(mode("share/read-only"), rwxr_xr_x) << "folders stay the owner's to replace";
  // Stored as 0600 and kept so: the rule takes permissions from group and others but does not hand
  // them any for a file.
  EXPECT_EQ(mode("share/icons/hicolor/32x32/apps/kiv.png"), perms::owner_read | perms::owner_write);
  EXPECT_EQ(fs::read_symlink(tree_ / "share/icons/hicolor/32x32/apps/dev.kiv.test.png"), "kiv.png");
  EXPECT_EQ(read_file(tree_ / "share/kiv-desktop/program"), "#!/bin/sh\necho kiv-desktop 0.2.47\n");
  // The target is kept letter for letter, not shortened to an equivalent path. It is read with
  // read_symlink because there is nothing behind it to open.
  EXPECT_EQ(fs::read_symlink(tree_ / "share/kiv-desktop/dangling"), "../missing/../..");
  EXPECT_EQ(leftovers_beside(tree_), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// However the archive's bytes stop short, the answer says so and how many arrived.
TEST_F(UpdaterTest, ADownloadCutShortSaysHowMuchArrived) {
  using Serving = FeedStandin::Serving;
  auto r = release("0.2.47", *key_);
  const auto size = fs::file_size(r.archive);
  struct Case {
    const char* name;
    Serving serving;
  } cases[] = {
      {"the length announced", Serving::Truncated},
      {"chunked, closed at a chunk boundary", Serving::ChunkedCut},
  };
  for (const auto& c : cases) {
    auto id = offer(r, "0.2.47", c.serving);
    auto answer = call("download", {{"id", id}});
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.body, "the release download ended early: got " + std::to_string(size / 2) + " of " +
                               std::to_string(size) + " bytes")
        << c.name;
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << c.name;
    // A later install has nothing to install.
    answer = call("install", {{"id", id}});
    // The partial download must not count as one: install answers just as if download had never
    // been called.
    EXPECT_EQ(answer.body, "the update " + std::to_string(id) + " has not been downloaded") << c.name;
  }
  // Whole and chunked, it installs.
  auto id = offer(r, "0.2.47", Serving::Chunked);
  auto answer = call("download_and_install", {{"id", id}});
  EXPECT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(read_file(tree_ / "bin/kiv-desktop"), "#!/bin/sh\necho kiv-desktop 0.2.47\n");
}

// Installs of one update that overlap: one installs, the others answer in plain words.
TEST_F(UpdaterTest, OverlappingInstallsOfOneUpdateInstallOnce) {
  auto r = release("0.2.47", *key_);
  const auto expected_tree = snapshot(dir_ / "release-1");
  auto id = offer(r);
  // Downloaded beforehand, so the calls below compete over installing and none of them can fail
  // for lack of a download.
  ASSERT_TRUE(call("download", {{"id", id}}).ok);
  const std::string installed = "the update " + std::to_string(id) + " is installed already";
  std::vector<std::future<Answer>> calls;
  // call_async returns without waiting for the answer, so the four commands can be under way
  // together.
  for (int i = 0; i < 3; ++i) calls.push_back(call_async("install", {{"id", id}}));
  calls.push_back(call_async("download_and_install", {{"id", id}}));
  int done = 0;
  // Which call wins is not fixed, so successes are counted instead of expecting a particular one.
  // The losers must say that the update is installed, even though the winner has used up the
  // download.
  for (auto& future : calls) {
    auto answer = answer_of(future);
    if (answer.ok) {
      ++done;
    } else {
      EXPECT_EQ(answer.body, installed);
    }
  }
  EXPECT_EQ(done, 1);
  EXPECT_EQ(snapshot(tree_), expected_tree);
  EXPECT_EQ(leftovers_beside(tree_), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// Once a release is installed (and until the restart into it), neither the same version nor
// an older one offered by a later check replaces it.
TEST_F(UpdaterTest, NoReinstallOrDowngradeOfTheInstalledRelease) {
  auto newer = release("0.2.48", *key_);
  const auto expected_tree = snapshot(dir_ / "release-1");
  // The running program still calls itself 0.2.46 after this, so check goes on offering both
  // 0.2.48 and 0.2.47 as newer. The refusals below must therefore compare with the version that
  // was installed, not with the one that is running.
  ASSERT_TRUE(call("download_and_install", {{"id", offer(newer, "0.2.48")}}).ok);

  auto older = release("0.2.47", *key_);
  struct Case {
    const char* name;
    Release release;
    std::string version;
  } cases[] = {{"the same version again", newer, "0.2.48"}, {"an older version", older, "0.2.47"}};
  for (const auto& c : cases) {
    auto id = offer(c.release, c.version);
    const std::string refused = "the update " + std::to_string(id) + " (" + c.version +
                                ") is not newer than 0.2.48, which is installed already: restart to run it";
    // Refused at download already, so nothing is fetched that could not be installed.
    EXPECT_EQ(call("download", {{"id", id}}).body, refused) << c.name;
    EXPECT_EQ(call("download_and_install", {{"id", id}}).body, refused) << c.name;
    EXPECT_EQ(snapshot(tree_), expected_tree) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(UpdaterTest, InstallRefusesAProgramThatIsNotInAnInstallTree) {
  auto r = release("0.2.47", *key_);
  // The folder above this program has neither bin/kiv-desktop nor the marker, so no install tree
  // can be found from the executable's path.
  const fs::path loose = dir_ / "somewhere/kiv-desktop";
  write_file(loose, "x");
  auto app = make_app(feed_->endpoint(), key_->public_base64, loose);
  feed_->answer(200, feed_json("0.2.47", feed_->publish(r.archive), r.signature));
  // check succeeds for a loose copy too; the refusal comes when installing. The id belongs to this
  // app's check, so the install has to go to the same app and not to app_.
  auto update = call("check", Json::object(), app.get());
  ASSERT_TRUE(update.ok) << update.body;
  auto answer = call("download_and_install", {{"id", update.json()["id"]}}, app.get());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.body, "cannot install the update: " + loose.string() +
                             " does not run from an installed release (a folder holding bin/kiv-desktop and "
                             "share/kiv-desktop/install-tree); update this copy the way it was installed");
  EXPECT_EQ(read_file(loose), "x");
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "a failed install keeps no download";
}

TEST_F(UpdaterTest, RedirectsAreFollowedWithinTheSchemeRule) {
  auto r = release("0.2.47", *key_);
  const std::string direct = feed_->publish(r.archive);
  // The feed names an http address, which passes check. Where it leads is first seen when the
  // download follows the redirect.
  feed_->answer(200, feed_json("0.2.47", feed_->base() + "/redirect?to=" + direct, r.signature));
  auto update = call("check");
  ASSERT_TRUE(update.ok) << update.body;
  auto answer = call("download", {{"id", update.json()["id"]}});
  EXPECT_TRUE(answer.ok) << answer.body;
  // Again an acceptable http address on its face, so check still succeeds below. The scheme rule
  // has to be applied anew to the redirect's target.
  feed_->answer(200, feed_json("0.2.47", feed_->base() + "/redirect?to=file:///etc/passwd", r.signature));
  update = call("check");
  ASSERT_TRUE(update.ok) << update.body;
  answer = call("download", {{"id", update.json()["id"]}});
  EXPECT_EQ(answer.body, "cannot fetch the release download: not an http or https address: file:///etc/passwd");
}

// No feed answer is set up for the table, and no check has succeeded, so id 99 is unknown and the
// errors for check come from its arguments alone. The header value with a line break is refused
// because it would otherwise begin a header line of its own in the request.
TEST_F(UpdaterTest, ArgumentsAndConfigurationErrors) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"download", Json::object(),
       "invalid args `id` for command `download`: command download missing required key id"},
      {"install", {{"id", "1"}}, "invalid args `id` for command `install`: invalid type: string \"1\", expected u32"},
      {"download", {{"id", 99}}, "no update with id 99: check for updates first"},
      {"install", {{"id", 99}}, "no update with id 99: check for updates first"},
      {"check",
       {{"headers", "x"}},
       "invalid args `headers` for command `check`: invalid type: string \"x\", expected a map of header texts"},
      {"check",
       {{"headers", {{"X-A", 1}}}},
       "invalid args `headers` for command `check`: invalid type: integer `1`, expected a header text"},
      {"check",
       {{"headers", {{"Bad Name", "v"}}}},
       "invalid args `headers` for command `check`: invalid header name \"Bad Name\""},
      {"check",
       {{"headers", {{"X-A", "v\r\nX-Injected: 1"}}}},
       "invalid args `headers` for command `check`: invalid value for header \"X-A\""},
      {"check",
       {{"timeout", -5}},
       "invalid args `timeout` for command `check`: invalid value: integer `-5`, expected u64"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.body, c.error) << c.command;
  }

  // A build without an update key offers nothing it could not accept.
  auto unkeyed = make_app(feed_->endpoint(), "", tree_ / "bin/kiv-desktop");
  // Without a key the command fails at check, before any release is offered, instead of at the
  // install.
  EXPECT_EQ(call("check", Json::object(), unkeyed.get()).body,
            "no update key is configured: this build cannot accept updates");
  // Nothing listens at the feed's address.
  auto unreachable = make_app("http://127.0.0.1:9/api/desktop/latest", key_->public_base64, tree_ / "bin/kiv-desktop");
  auto answer = call("check", Json::object(), unreachable.get());
  // rfind with position 0 can match at the start only, which makes this a prefix test. The rest of
  // the message comes from the network error and may differ between systems.
  EXPECT_EQ(answer.body.rfind("cannot reach the release feed: ", 0), 0u) << answer.body;
}

// The shipped shape: an https feed, here with a certificate made for the test and trusted by
// the updater alone.
class HttpsUpdaterTest : public UpdaterTest {
 protected:
  // The base SetUp runs first for the tree, TMPDIR and a plain feed; feed_ and app_ are then
  // replaced, so the inherited helpers such as offer() work over https unchanged.
  void SetUp() override {
    UpdaterTest::SetUp();
    // GTEST_SKIP returns from SetUp and the test body does not run. It comes after the base SetUp,
    // so TearDown finds TMPDIR saved and can restore it.
    if (!find_program("openssl")) GTEST_SKIP() << "openssl is not installed";
    cert_ = dir_ / "tls/cert.pem";
    const fs::path key = dir_ / "tls/key.pem";
    fs::create_directories(cert_.parent_path());
    // The certificate signs itself, so it can serve as its own authority. The feed is reached by
    // IP address, which clients match against an IP entry in subjectAltName and not against the
    // common name. -nodes leaves the key without a passphrase, so the server can load it
    // unattended.
    ASSERT_EQ(run_program("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
                                      cert_.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                      "subjectAltName=IP:127.0.0.1"}),
              0);
    // Moved, not destroyed: the plain feed keeps running so that a test can offer its addresses
    // and read its request log.
    plain_ = std::move(feed_);
    feed_ = std::make_unique<FeedStandin>(kFeedScript, dir_ / "https-feed", std::pair{cert_, key});
    ASSERT_EQ(feed_->base().rfind("https://", 0), 0u);
    // Passes the certificate as the updater's authority and drops the app that pointed at the
    // plain feed.
    app_ = make_app(feed_->endpoint(), key_->public_base64, tree_ / "bin/kiv-desktop", cert_);
  }

  fs::path cert_;
  std::unique_ptr<FeedStandin> plain_;
};

// The same path as over plain http, through offer() and the swapped feed_: both the check and the
// archive download have to accept the test's certificate.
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
  // The address stands in the feed's answer, so check can refuse it by itself.
  auto answer = call("check");
  EXPECT_EQ(answer.body, "the release's address is refused: " + rule + plain_url);

  // An https address that redirects to plain http.
  feed_->answer(200, feed_json("0.2.47", feed_->base() + "/redirect?to=" + plain_url, r.signature));
  // This time the address is https and check accepts it; the plain address appears only as the
  // redirect's target, so the refusal moves to the download.
  answer = call("check");
  ASSERT_TRUE(answer.ok) << answer.body;
  answer = call("download_and_install", {{"id", answer.json()["id"]}});
  EXPECT_EQ(answer.body, "cannot fetch the release download: " + rule + plain_url);
  // Publishing an archive logs no request, and the plain feed has not been asked for anything
  // since SetUp, so one entry here would mean that a refused address had been contacted.
  EXPECT_EQ(plain_->request_log(), std::vector<std::string>{}) << "nothing was fetched over plain http";

  // A peer whose certificate the system does not trust. (A server of its own: the TLS layer
  // resumes sessions it has verified before, per address, for the whole process.)
  FeedStandin unknown(kFeedScript, dir_ / "https-unknown", std::pair{cert_, dir_ / "tls/key.pem"});
  // Built without a CA file, so the system's trust decides, and it does not know the test's
  // certificate. The server presents the same certificate that the fixture's own app accepts; the
  // difference lies in the updater's options.
  auto untrusting = make_app(unknown.endpoint(), key_->public_base64, tree_ / "bin/kiv-desktop");
  answer = call("check", Json::object(), untrusting.get());
  EXPECT_EQ(answer.body.rfind("cannot reach the release feed: ", 0), 0u) << answer.body;

  EXPECT_EQ(snapshot(tree_), before);
  EXPECT_EQ(leftovers_beside(tree_), std::vector<std::string>{});
}

}  // namespace
}  // namespace kiv::host
