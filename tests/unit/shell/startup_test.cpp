// Start-up: the built-in context and the cold-start deep-link target.
#include "config/context.hpp"
#include "shell/deep_links.hpp"
#include "shell/shell.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

namespace kiv::shell {
namespace {

// The callback runs inside build_context and reports on the thread that calls it. Then both ways
// of failing, a returned error and a thrown exception, must end the process with status 101.
TEST(BuildContext, RunsOnABigStackAndEndsWith101WhenAConstantDoesNotParse) {
  std::size_t stack = 0;
  auto context = build_context([&] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    return config::inner();
  });
  ASSERT_TRUE(context);
  // The bound is 8388608 bytes, tested as a minimum because the system may grant more than was
  // asked for.
  EXPECT_GE(stack, 8u * 1024u * 1024u);
  EXPECT_EQ(context->package.version.to_string(), "0.2.46");

  auto settings = config::shipped_settings();
  settings.web_client_base = "not a url";
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run. The
  // pattern is matched against the child's stderr, and ".+" insists on some reason after the
  // colon.
  EXPECT_EXIT(build_context([&] { return config::inner(settings, ""); }), ::testing::ExitedWithCode(101),
              "creating the generated application context panicked: .+");
  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // void.
  EXPECT_EXIT(build_context([]() -> Result<std::shared_ptr<const config::BuiltinContext>> {
                throw std::runtime_error("constant broke");
              }),
              ::testing::ExitedWithCode(101), "creating the generated application context panicked: constant broke");
}

// The first path segment becomes ch, and the fragment repeats the path only when something follows
// that segment.
TEST(ColdStartLink, TargetsTheChannelAndMessage) {
  const std::string base = "https://kiv.example";
  struct Case {
    std::string link;
    // nullopt marks a link that must yield no target.
    std::optional<std::string> target;
  } cases[] = {
      {"kiv://channel/abc", base + "/app?ch=abc"},
      {"kiv://channel/abc/def/", base + "/app?ch=abc#msg/abc/def"},
      {"kiv://channel/abc/def/ghi", base + "/app?ch=abc#msg/abc/def/ghi"},
      {"kiv://channel/", std::nullopt},
      {"kiv://", std::nullopt},
      {"kiv://channel", base + "/app?ch=channel"},
      {"kiv://other/xyz", base + "/app?ch=other#msg/other/xyz"},
      {"kiv://kiv://channel/channel/abc", base + "/app?ch=abc"},
      // A link cannot add a parameter or a fragment of its own.
      {"kiv://channel/a&admin=1/m?x#y", base + "/app?ch=a%26admin=1#msg/a%26admin=1/m%3Fx%23y"},
      {"kiv://channel/a+b/c d", base + "/app?ch=a%2Bb#msg/a%2Bb/c%20d"},
      {"kiv://channel/abc/it's", base + "/app?ch=abc#msg/abc/it's"},
      {"kiv://channel/%41bc", base + "/app?ch=%41bc"},
  };
  for (const auto& c : cases) EXPECT_EQ(cold_start_target(base, c.link), c.target) << c.link;
}

}  // namespace
}  // namespace kiv::shell
