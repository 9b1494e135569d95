// Who keeps whom alive: the application owns its windows, a window only refers to the
// application, and a window that someone still holds after it closed keeps nothing else alive.
// The sanitizers' build runs these with the leak check at exit.
#include "host/app.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace kiv::host {
namespace {

class WindowLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_private_home(dir_.path());
    HostContext context;
    context.product_name = "KIV";
    context.identifier = "dev.kiv.window-lifetime-test";
    context.pages.serve = [](std::string_view, std::string_view) {
      return PageResponse{200, "text/html", {}, "<!doctype html><title>local</title><p>a page of our own</p>"};
    };
    AppBuilder builder;
    // Keeps the calling window, as a command still at work would.
    builder.plugin(CommandPluginBuilder("test")
                       .sync("hold_window",
                             [this](AppHost&, const CommandCall& call) -> Json {
                               std::lock_guard lock(held_mutex_);
                               held_ = call.window();
                               return held_ != nullptr;
                             })
                       .build());
    auto built = builder.build(context);
    ASSERT_TRUE(built) << built.error().message;
    app_ = std::move(*built);
  }

  std::shared_ptr<WebWindow> take_held() {
    std::lock_guard lock(held_mutex_);
    return std::move(held_);
  }

  test::TempDir dir_;
  std::unique_ptr<App> app_;
  std::mutex held_mutex_;
  std::shared_ptr<WebWindow> held_;
};

TEST_F(WindowLifetimeTest, TheAppTakesItsOpenWindowsWithItWhenItGoes) {
  auto window = test::open_window(*app_, "main", "index.html");
  GtkWidget* widget = window->gtk_window();
  const std::weak_ptr<Application> app_alive = app_->handle().application();
  const std::weak_ptr<WebWindow> window_alive = window;
  window.reset();

  app_.reset();
  EXPECT_TRUE(app_alive.expired()) << "the app's windows keep it alive";
  EXPECT_TRUE(window_alive.expired()) << "the window outlives the app that owned it";
  // The widget is GTK's: destroying it now reaches neither.
  gtk_widget_destroy(widget);
}

TEST_F(WindowLifetimeTest, AClosedWindowACommandStillHoldsKeepsNothingElseAlive) {
  auto window = test::open_window(*app_, "main", "index.html");
  auto answer = test::run_js(window->web_view(), "return await window.__KIV__.invoke('plugin:test|hold_window');");
  ASSERT_EQ(answer, Json({{"value", true}}));
  window.reset();
  auto kept = take_held();
  ASSERT_TRUE(kept);

  kept->destroy();
  ASSERT_TRUE(test::pump_until([&] { return app_->handle().windows().empty(); })) << "the closed window stays mapped";
  EXPECT_FALSE(kept->is_alive());
  kept->set_title("closed");
  EXPECT_EQ(kept->title(), std::nullopt);

  const std::weak_ptr<Application> app_alive = app_->handle().application();
  app_.reset();
  EXPECT_TRUE(app_alive.expired()) << "a closed window keeps the app alive";
  // Still held after the app has gone: what is asked of it does nothing, and it goes last.
  kept->show();
  EXPECT_EQ(kept->url(), std::nullopt);
  kept.reset();
}

}  // namespace
}  // namespace kiv::host
