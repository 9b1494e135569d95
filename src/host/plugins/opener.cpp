/*
 * Opens URLs with the desktop's handler and shows files in its file manager. In the page, a script
 * turns clicks on http and https links that would leave the page into open_url commands; the
 * command checks the URL against the call's scopes by wildcard matching and only then starts
 * xdg-open. Revealing a path is a chain of asynchronous bus calls started on the UI thread, with
 * one heap object carrying the URI and the callback from step to step.
 */
#include "host/plugins/opener.hpp"

#include "host/app.hpp"
#include "host/gobject.hpp"
#include "host/process.hpp"
#include "host/ui_thread.hpp"

#include <gio/gio.h>

#include <memory>
#include <vector>

namespace kiv::host {
namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr const char* kFileManagerInterface = "org.freedesktop.FileManager1";

// Travels as the user data of each bus call. Whichever callback receives it takes it back into a
// unique_ptr, so it is freed on every path unless released to the next call. `done` is called
// without a test and must not be empty.
struct Reveal {
  std::string uri;
  std::function<void(bool)> done;
};

// Last step of a reveal: any error gives a null reply and is reported as false; the error text is
// not kept.
void show_items_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
  reveal->done(reply != nullptr);
}

void file_manager_bus_ready(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  auto bus = adopt(g_bus_get_finish(result, nullptr));
  if (!bus) {
    reveal->done(false);
    return;
  }
  // "^as" reads a null-terminated array, hence the trailing nullptr. g_variant_new copies the
  // strings, so neither the array nor the URI has to outlive this function.
  const gchar* uris[] = {reveal->uri.c_str(), nullptr};
  // A file manager that the bus can start is started; without any, the call fails at once.
  g_dbus_connection_call(bus.get(), kFileManagerName, kFileManagerPath, kFileManagerInterface, "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         show_items_done, reveal.release());
}

// A pattern split into literal runs and the two kinds of wildcard.
struct PatternPart {
  // A Star stays within one stretch between slashes, a DoubleStar crosses them. `c` has meaning
  // for a Literal only.
  enum class Kind { Literal, Star, DoubleStar } kind;
  char c = 0;
};

// Makes one part per literal character and pairs stars from the left: "a**b" gives a, DoubleStar,
// b, and "***" gives DoubleStar, Star. There is no escape, so a pattern cannot ask for a literal
// star.
std::vector<PatternPart> compile_pattern(std::string_view pattern) {
  std::vector<PatternPart> parts;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '*') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
        parts.push_back({PatternPart::Kind::DoubleStar});
        ++i;
      } else {
        parts.push_back({PatternPart::Kind::Star});
      }
    } else {
      parts.push_back({PatternPart::Kind::Literal, pattern[i]});
    }
  }
  return parts;
}

// The values of a scope's entries under "url"; entries of any other shape are passed over.
std::vector<std::string> url_patterns(const Json& entries) {
  std::vector<std::string> out;
  if (!entries.is_array()) return out;
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    auto it = entry.find("url");
    if (it != entry.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
  return out;
}

Json open_url_command(AppHost&, const CommandCall& call) {
  auto url = call.arg<std::string>("url");
  if (call.optional_arg<std::string>("with")) {
    throw CommandError("opening a url with a chosen program is not allowed");
  }
  // The scopes must be checked here, because open_path does no check of its own.
  if (!url_allowed_by_scopes(call.admission().scopes, url)) {
    throw CommandError("Not allowed to open url " + url);
  }
  if (auto opened = open_path(url); !opened) throw CommandError(opened.error().message);
  return nullptr;
}

}  // namespace

// Success means that xdg-open was started, not that it could open the target.
Result<> open_path(std::string_view target) {
  auto program = find_program("xdg-open");
  if (!program) return fail(std::string("cannot open `") + std::string(target) + "`: xdg-open was not found");
  SpawnOptions options;
  options.program = *program;
  options.args = {std::string(target)};
  if (auto started = spawn_detached(options); !started) return fail("cannot start xdg-open: ", started.error());
  return {};
}

void reveal_path(const std::filesystem::path& path, std::function<void(bool shown)> done) {
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!uri) {
    // Posted rather than called, so that `done` runs on the UI thread as it does after a bus
    // answer, and not inside the caller's own call. A relative path ends here too, since GLib
    // makes URIs from absolute paths only.
    post_to_ui_thread([done = std::move(done)] { done(false); });
    return;
  }
  // std::function needs a copyable callable, which a lambda holding a unique_ptr is not; the
  // shared_ptr around it allows the copy and still frees the Reveal if the work is dropped unrun.
  auto reveal = std::make_shared<std::unique_ptr<Reveal>>(std::make_unique<Reveal>(Reveal{uri.get(), std::move(done)}));
  // Started on the UI thread so the answers come back on its loop.
  auto start = [reveal] { g_bus_get(G_BUS_TYPE_SESSION, nullptr, file_manager_bus_ready, reveal->release()); };
  run_or_post_to_ui_thread(start);
}

// The pattern must cover the whole URL. Tracking all reachable positions at once avoids
// backtracking, so the cost stays at parts times URL length however many stars there are.
bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  const auto parts = compile_pattern(pattern);
  // reachable[j]: the parts seen so far can match exactly the first j characters of the URL.
  std::vector<char> reachable(url.size() + 1, 0), next(url.size() + 1, 0);
  reachable[0] = 1;
  for (const auto& part : parts) {
    std::fill(next.begin(), next.end(), 0);
    switch (part.kind) {
      case PatternPart::Kind::Literal:
        for (std::size_t j = 0; j < url.size(); ++j) {
          if (reachable[j] && url[j] == part.c) next[j + 1] = 1;
        }
        break;
      case PatternPart::Kind::DoubleStar:
        // From the first reachable position onward every position is reachable, slashes included;
        // the run may be empty.
        for (std::size_t j = 0, on = 0; j <= url.size(); ++j) {
          on = on || reachable[j];
          next[j] = static_cast<char>(on);
        }
        break;
      case PatternPart::Kind::Star:
        for (std::size_t j = 0, on = 0; j <= url.size(); ++j) {
          if (j > 0 && url[j - 1] == '/') on = 0;
          on = on || reachable[j];
          next[j] = static_cast<char>(on);
        }
        break;
    }
    reachable.swap(next);
  }
  return reachable[url.size()] != 0;
}

// A deny match in any scope wins, even over an allow from an earlier one, which is why an allow
// match only sets the flag and the loop goes on. With no scopes or no matching pattern the answer
// is false.
bool url_allowed_by_scopes(const std::vector<CallScope>& scopes, std::string_view url) {
  bool allowed = false;
  for (const auto& scope : scopes) {
    for (const auto& pattern : url_patterns(scope.deny)) {
      if (url_pattern_matches(pattern, url)) return false;
    }
    for (const auto& pattern : url_patterns(scope.allow)) {
      if (url_pattern_matches(pattern, url)) allowed = true;
    }
  }
  return allowed;
}

const std::string& opener_page_script() {
  // The flag on the window makes a second run do nothing. A plain click on a link without a target
  // is left to navigate, while the same click with Ctrl or Shift goes to open_url.
  static const std::string script = R"JS((() => {
  const api = window.__KIV__;
  if (!api || window.__kivOpenerLinks) return;
  Object.defineProperty(window, '__kivOpenerLinks', { value: true, writable: false, configurable: false });
  const invoke = api.invoke;
  // What open_url opens. A mailto: or tel: link is left to the window, which hands it to the
  // desktop itself: a click is never taken for something that would then be refused.
  const protocols = ['http:', 'https:'];
  const linkOf = (event) => {
    const path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    for (const node of path) {
      if ((node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) && node.href) return node;
    }
    return null;
  };
  // Whether a link opens in this page itself: no target (its own, or the document's base
  // target), _self, or in a top-level page _top and _parent, or the name of a frame of the page.
  // Any other target, _blank or a name like "docs", would be a new window.
  const opensHere = (link) => {
    let target = link.getAttribute('target');
    if (target === null) {
      const base = document.querySelector('base[target]');
      target = base ? base.getAttribute('target') : '';
    }
    target = String(target).trim();
    const keyword = target.toLowerCase();
    if (keyword === '' || keyword === '_self' || keyword === '_top' || keyword === '_parent') return true;
    if (keyword === '_blank') return false;
    return Array.from(document.querySelectorAll('iframe, frame')).some((frame) => frame.name === target);
  };
  // Listening on the window, after the page's own handlers: a click the page handled is left alone.
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = linkOf(event);
    if (!link) return;
    if (opensHere(link) && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href);
    } catch (error) {
      return;
    }
    if (!protocols.includes(url.protocol)) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  });
})();)JS";
  return script;
}

// The page script calls "plugin:opener|open_url", so both names here must stay in step with it.
CommandPlugin opener_plugin() {
  return CommandPluginBuilder("opener").sync("open_url", open_url_command).page_script(opener_page_script()).build();
}

}  // namespace kiv::host
