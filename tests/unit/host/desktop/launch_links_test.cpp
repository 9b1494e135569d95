// What a launch's arguments become on their way to the running instance: the text the bus
// carries, and the links the deep-link service finds in them.
#include "host/desktop/deep_link.hpp"
#include "host/desktop/handover.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::host {
namespace {

TEST(BusSafeArgument, EscapesOnlyBytesThatAreNotUtf8) {
  struct Case {
    std::string argument;
    std::string carried;
  } cases[] = {
      {"kiv://channel/abc", "kiv://channel/abc"},
      {"kiv://channel/caf\xc3\xa9", "kiv://channel/caf\xc3\xa9"},
      {"kiv://channel/%zz", "kiv://channel/%zz"},
      {"kiv://channel/\xff", "kiv://channel/%FF"},
      {"\xc3(\xe2\x82\xac\xe2\x82", "%C3(\xe2\x82\xac%E2%82"},
      {"--flag", "--flag"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bus_safe_argument(c.argument), c.carried) << c.argument;
  }
}

TEST(DeepLinks, FindsLinksByTheUrlRulesAtStartAndAfterAHandOver) {
  DeepLinks links({"kiv"});
  const std::vector<std::string> args = {
      "--verbose",
      "kiv://channel/abc",
      "KIV://channel/Up",
      "kiv://channel/%zz",
      "kiv://channel/x\"y'z\\w/it's",
      "kiv://channel/\xff\xfe",
      "kiv://channel/a/../b",
      "https://kiv.example/app",
      "kiv://chan nel/x",
      "/home/user/file.txt",
  };
  const std::vector<std::string> found = {
      // clang-format off
      "kiv://channel/abc",  "kiv://channel/Up",      "kiv://channel/%zz", "kiv://channel/x%22y'z\\w/it's",
      "kiv://channel/%FF%FE", "kiv://channel/b",
      // clang-format on
  };
  EXPECT_EQ(links.links_in(args), found);
  // A second launch's arguments travel as bus-safe text: the same links come out.
  std::vector<std::string> carried;
  for (const auto& arg : args) carried.push_back(bus_safe_argument(arg));
  EXPECT_EQ(links.links_in(carried), found);
}

}  // namespace
}  // namespace kiv::host
