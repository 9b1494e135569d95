// The one parse of an invoke key that admission and dispatch both read.
#include "host/admission.hpp"

#include <gtest/gtest.h>

namespace kiv::host {
namespace {

TEST(InvokeKeys, SplitIntoPluginAndCommand) {
  struct Case {
    std::string key;
    bool plugin;
    std::string name, command;
  } cases[] = {
      {"plugin:kiv-window|new_window", true, "kiv-window", "new_window"},
      {"plugin:kiv-window", true, "kiv-window", ""},
      {"plugin:a|b|c", true, "a", "b"},
      {"open_in_browser", false, "", "open_in_browser"},
      {"plugin:", true, "", ""},
      // Only the exact prefix makes a plugin key.
      {"Plugin:a|b", false, "", "Plugin:a|b"},
  };
  for (const auto& c : cases) {
    const InvokeKey key(c.key);
    EXPECT_EQ(key.text(), c.key);
    EXPECT_EQ(key.is_plugin(), c.plugin) << c.key;
    EXPECT_EQ(key.plugin(), c.name) << c.key;
    EXPECT_EQ(key.command(), c.command) << c.key;
  }
}

}  // namespace
}  // namespace kiv::host
