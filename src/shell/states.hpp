// The shell's managed states.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace kiv::shell {

// How `main` is put back when a quick-live session ends.
enum class QuickRestore { Hidden, Minimized };

struct QuickLiveState {
  struct Fields {
    bool active = false;
    std::optional<QuickRestore> restore;
  };
  std::mutex lock;
  Fields fields;
};

// The last download: its proposed destination, then the path written once it succeeded.
struct DownloadsState {
  std::mutex lock;
  std::optional<std::string> path;
  // True only once the engine reported the last download written, at `path`: a download still
  // running or one that failed is never opened.
  bool written = false;
};

// Whether the quick-live shortcut was registered; written once before the first window.
struct QuickLiveHotkey {
  std::atomic<bool> registered{false};
};

}  // namespace kiv::shell
