// The router's parse of a page's call text, without a web view: what a page's message becomes
// and how a text that is no call, or carries bad arguments, is answered.
#include "calls/router.hpp"
#include "host/ui_thread.hpp"
#include "webview/application.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace kiv::host {
namespace {

struct Answer {
  bool ok = false;
  std::string body;
};

class PageCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    HostContext context;
    context.product_name = "KIV";
    context.version = "0.2.46";
    context.identifier = "dev.kiv.unit";
    // Admits our own pages and one remote origin; keeps what it was asked.
    context.admission = [this](const AdmissionRequest& request) {
      std::lock_guard lock(mutex_);
      seen_.push_back(request);
      Admission admission;
      admission.admitted = request.origin.is_local() || request.origin.url == "https://kiv.example";
      return admission;
    };
    AppBuilder builder;
    builder.plugin(CommandPluginBuilder("test")
                       .sync("echo", [](AppHost&, const CommandCall& call) -> Json { return call.args(); })
                       .build());
    auto built = builder.build_headless(context);
    ASSERT_TRUE(built) << built.error().message;
    app_ = std::move(*built);
  }

  // Routes `text` as the window `main`'s page would send it, on the UI thread.
  Answer send(const std::string& text) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    AppHost app = app_->handle();
    run_on_ui_thread([&] {
      app.application()->router.route_page_call(app, text, "main", Responder([promise](bool ok, std::string body) {
                                                  promise->set_value({ok, std::move(body)});
                                                }));
    });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "<no answer>"};
    return future.get();
  }

  std::vector<AdmissionRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::unique_ptr<App> app_;
  std::mutex mutex_;
  std::vector<AdmissionRequest> seen_;
};

TEST_F(PageCalls, TextsBecomeCallsOrAreAnsweredAtOnce) {
  const std::string invalid =
      "invalid args for command `echo`: the arguments are not valid JSON, too large or nested "
      "too deeply";
  struct Case {
    std::string text;
    bool ok;
    std::string body;
  } cases[] = {
      {"kivapp://localhost\nd\nplugin%3Atest%7Cecho\n{\"a\":[1,2]}", true, "{\"a\":[1,2]}"},
      // No arguments at all read as an empty object.
      {"kivapp://localhost\nd\nplugin%3Atest%7Cecho\n", true, "{}"},
      {"https://kiv.example\nd\nplugin%3Atest%7Cecho\n{}", true, "{}"},
      // Only our own page scheme's origin is local.
      {"kivapp://localhost.kiv.example\nd\nplugin%3Atest%7Cecho\n{}", false,
       "Command plugin:test|echo not allowed by ACL"},
      {"kivapp://localhost\nd\nplugin%3Atest%7Cmissing\n{}", false, "Command missing not found"},
      {"kivapp://localhost\nd\nplugin%3Atest%7Cecho\n{\"a\":", false, invalid},
      {"kivapp://localhost\nd\nplugin%3Atest%7Cecho\n" + std::string(200, '[') + std::string(200, ']'), false, invalid},
      // Not a call: a separator is missing.
      {"kivapp://localhost\nplugin%3Atest%7Cecho\n{}", false, "call refused"},
  };
  for (const auto& c : cases) {
    auto answer = send(c.text);
    EXPECT_EQ(answer.ok, c.ok) << c.text;
    EXPECT_EQ(answer.body, c.body) << c.text;
  }
}

TEST_F(PageCalls, AdmissionSeesTheParsedKeyTheWindowAndTheSendingDocument) {
  ASSERT_TRUE(send("https://kiv.example\ndoc-1\nplugin%3Atest%7Cecho%7Cextra\n{}").ok);
  auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  const AdmissionRequest& request = requests.front();
  EXPECT_EQ(request.key.text(), "plugin:test|echo|extra");
  EXPECT_TRUE(request.key.is_plugin());
  EXPECT_EQ(request.key.plugin(), "test");
  EXPECT_EQ(request.key.command(), "echo");
  EXPECT_EQ(request.window_label, "main");
  EXPECT_EQ(request.webview_label, "main");
  EXPECT_EQ(request.origin.kind, CallOrigin::Kind::Remote);
  EXPECT_EQ(request.origin.url, "https://kiv.example");
  EXPECT_EQ(request.origin.document, "doc-1");
}

}  // namespace
}  // namespace kiv::host
