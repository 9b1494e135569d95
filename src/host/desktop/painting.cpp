/*
 * Switches WebKit to CPU painting through an environment variable when no GPU device node is found
 * under the given device directory.
 */
#include "host/desktop/painting.hpp"

#include <cstdlib>
#include <string>

namespace kiv::host {

namespace {
constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
}  // namespace

bool gpu_device_present(const std::filesystem::path& dev) {
  std::error_code error;
  if (std::filesystem::exists(dev / "nvidiactl", error)) return true;
  // A missing dri directory leaves nothing to iterate.
  for (const auto& entry : std::filesystem::directory_iterator(dev / "dri", error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("card", 0) == 0 || name.rfind("renderD", 0) == 0) return true;
  }
  return false;
}

bool prefer_cpu_painting_without_gpu(const std::filesystem::path& dev) {
  // A value already in the environment wins, whatever it is.
  if (std::getenv(kCpuPainting) || gpu_device_present(dev)) return false;
  return ::setenv(kCpuPainting, "1", 0) == 0;
}

}  // namespace kiv::host
