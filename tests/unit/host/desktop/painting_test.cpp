// Whether the web engine is asked to paint on the CPU: only where no GPU device exists, and never
// against the user's own choice.
#include "host/desktop/painting.hpp"
#include "support/temp_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kiv::host {
namespace {

constexpr const char* kVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Puts the variable back as it was when the test began.
class KeepVariable {
 public:
  KeepVariable() {
    if (const char* value = std::getenv(kVariable)) saved_ = value;
    ::unsetenv(kVariable);
  }
  ~KeepVariable() {
    if (saved_) {
      ::setenv(kVariable, saved_->c_str(), 1);
    } else {
      ::unsetenv(kVariable);
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(CpuPainting, AskedForOnlyWithoutAGpuDeviceAndWithoutTheUsersChoice) {
  struct Case {
    const char* what;
    std::vector<std::string> device_files;  // under the fake /dev
    const char* user_value;                 // the variable as the user left it, or null
    bool asks;
    const char* value_after;
  };
  const Case cases[] = {
      {"no device folder for DRM at all", {}, nullptr, true, "1"},
      {"an empty DRM folder (a container)", {"dri/"}, nullptr, true, "1"},
      {"only unrelated devices", {"null", "dri/by-path/"}, nullptr, true, "1"},
      {"a render node", {"dri/renderD128"}, nullptr, false, nullptr},
      {"a card without a render node", {"dri/card0"}, nullptr, false, nullptr},
      {"NVIDIA's driver without DRM", {"nvidiactl", "nvidia0"}, nullptr, false, nullptr},
      {"the user turned it off", {}, "0", false, "0"},
      {"the user turned it on", {"dri/renderD128"}, "1", false, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeepVariable keep;
    test::TempDir dev;
    for (const std::string& file : c.device_files) {
      if (file.back() == '/') {
        std::filesystem::create_directories(dev.path() / file);
      } else {
        std::filesystem::create_directories((dev.path() / file).parent_path());
        std::ofstream(dev.path() / file).flush();
      }
    }
    if (c.user_value) ::setenv(kVariable, c.user_value, 1);
    EXPECT_EQ(prefer_cpu_painting_without_gpu(dev.path()), c.asks);
    const char* after = std::getenv(kVariable);
    if (c.value_after) {
      ASSERT_NE(after, nullptr);
      EXPECT_STREQ(after, c.value_after);
    } else {
      EXPECT_EQ(after, nullptr);
    }
  }
}

}  // namespace
}  // namespace kiv::host
