// The program's first stage. It links only GLib and GIO: when an instance already runs, it hands
// this launch over and ends without loading the window system or the web engine. Otherwise it
// loads the program proper from the shared library beside it and runs it in this process.
#include "host/desktop/handover.hpp"
#include "host/desktop/painting.hpp"
#include "host/gobject.hpp"

#include <dlfcn.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifndef KIV_LAUNCHER_IDENTIFIER
#error "KIV_LAUNCHER_IDENTIFIER names the instance to hand over to"
#endif
#ifndef KIV_LAUNCHER_LIBRARY
#error "KIV_LAUNCHER_LIBRARY names the program's shared library"
#endif

namespace {

// `library`: the program's library this launch would run, whose build id tells whether the
// running instance is the same build.
bool handed_over(const std::vector<std::string>& args, const std::filesystem::path& library) {
  // A restart must start afresh even while the old process still owns the name.
  if (std::getenv("KIV_RESTART_PARENT")) return false;
  auto bus = kiv::host::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  GDBusConnection* connection = bus.get();
  kiv::host::HandOver hand_over;
  if (kiv::host::instance_running(connection, KIV_LAUNCHER_IDENTIFIER)) {
    hand_over = kiv::host::hand_over_launch(connection, KIV_LAUNCHER_IDENTIFIER, args, 1);
    if (!library.empty()) {
      kiv::host::report_other_build(connection, KIV_LAUNCHER_IDENTIFIER, hand_over,
                                    kiv::host::build_id_of_file(library.c_str()));
    }
  }
  return hand_over.delivered;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the first thread starts: it sets the environment the web engine's processes inherit.
  kiv::host::prefer_cpu_painting_without_gpu();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  auto dir = self.parent_path();
  std::filesystem::path library;
  for (const auto& candidate : {dir / KIV_LAUNCHER_LIBRARY, dir / ".." / "lib" / KIV_LAUNCHER_LIBRARY}) {
    if (std::filesystem::exists(candidate, error)) {
      library = candidate;
      break;
    }
  }
  if (handed_over(args, library)) return 0;

  if (library.empty()) {
    std::fprintf(stderr, "cannot find %s beside %s\n", KIV_LAUNCHER_LIBRARY, self.c_str());
    return 101;
  }
  void* loaded = ::dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!loaded) {
    std::fprintf(stderr, "cannot load %s: %s\n", library.c_str(), ::dlerror());
    return 101;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(::dlsym(loaded, "kiv_desktop_main"));
  if (!entry) {
    std::fprintf(stderr, "%s has no entry point\n", library.c_str());
    return 101;
  }
  return entry(argc, argv);
}
