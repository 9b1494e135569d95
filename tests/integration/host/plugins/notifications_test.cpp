// Desktop notifications from the web client's page, received by a stand-in notification server
// on the private session bus.
#include "support/shell_app_fixture.hpp"

namespace kiv::test {
namespace {

using host::Json;
using namespace std::chrono_literals;

class NotificationsTest : public ShellAppTest {
 protected:
  std::vector<Json> notifications() const { return desktop_->calls_named("Notify"); }
};

TEST_F(NotificationsTest, TheWebClientShowsNotificationsWithTitleBodyAndProductName) {
  DesktopBusStandin::Options plain_server;
  plain_server.body_markup = false;
  start(plain_server);
  auto main = web_client_window("main", "/app");
  ASSERT_TRUE(main);
  EXPECT_EQ(invoke(*main, "plugin:kiv-notify|notify",
                   {{"title", "Agent <Ada> & co"},
                    {"body", "asks: 1 < 2 && 3 > 2?"},
                    {"channelId", "c1"},
                    {"messageId", nullptr}}),
            nullptr);
  EXPECT_EQ(
      invoke(*main, "plugin:notification|notify", {{"title", "Framework"}, {"body", "from the notification service"}}),
      nullptr);
  EXPECT_EQ(invoke(*main, "plugin:notification|is_permission_granted"), true);
  EXPECT_EQ(invoke(*main, "plugin:notification|request_permission"), "granted");
  // A bad call shows nothing.
  EXPECT_EQ(invoke(*main, "plugin:kiv-notify|notify", {{"title", "no body"}}),
            (Json{{"thrown", "invalid args `body` for command `notify`: command notify missing required key body"}}));
  // Notifications arrive in call order: once a last one has come, no earlier one is on its way.
  EXPECT_EQ(invoke(*main, "plugin:notification|notify", {{"title", "last"}}), nullptr);
  ASSERT_TRUE(pump_until([&] {
    auto shown = notifications();
    return !shown.empty() && shown.back()["summary"] == "last";
  }));
  auto shown = notifications();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0]["app_name"], "KIV");
  // This server reads no markup: title and body arrive exactly as given.
  EXPECT_EQ(shown[0]["summary"], "Agent <Ada> & co");
  EXPECT_EQ(shown[0]["body"], "asks: 1 < 2 && 3 > 2?");
  EXPECT_EQ(shown[0]["actions"], Json::array());
  EXPECT_EQ(shown[0]["expire_timeout"], -1);
  EXPECT_EQ(shown[1]["app_name"], "KIV");
  EXPECT_EQ(shown[1]["summary"], "Framework");
  EXPECT_EQ(shown[1]["body"], "from the notification service");
}

TEST_F(NotificationsTest, WithoutANotificationServerNotifyStillAnswers) {
  start(std::nullopt);
  auto main = web_client_window("main", "/app");
  ASSERT_TRUE(main);
  EXPECT_EQ(invoke(*main, "plugin:kiv-notify|notify", {{"title", "t"}, {"body", "b"}}), nullptr);
  EXPECT_EQ(invoke(*main, "plugin:notification|notify", {{"title", "t"}}), nullptr);
  // The page and the loop go on as before.
  EXPECT_EQ(invoke(*main, "plugin:kiv-dictation|dictation_available"), false);
}

}  // namespace
}  // namespace kiv::test
