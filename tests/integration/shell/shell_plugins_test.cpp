// kiv-window and kiv-downloads with real windows: auxiliary windows on the boot page, and
// downloads made by the engine, opened through a recording xdg-open and revealed through a
// stand-in file manager on the private session bus.
#include "host/descriptors.hpp"
#include "host/gobject.hpp"
#include "support/shell_app_fixture.hpp"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace kiv::test {
namespace {

using host::Json;
using namespace std::chrono_literals;

// Answers every request with the headers of a long file and a first piece of it, then, once
// released (when the engine has chosen the download's destination), resets the connection (the
// download fails) or closes it cleanly (the engine calls the download finished, with fewer bytes
// than announced).
class TruncatingServer {
 public:
  explicit TruncatingServer(bool reset = true) {
    auto listener = listen_on_loopback();
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this, reset] {
      while (true) {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        const std::string request = read_request_head(client);
        // A first piece big enough for the engine to look at before it decides where the file goes.
        std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Disposition: attachment; filename=\"broken.bin\"\r\nContent-Length: 1048576\r\n\r\n" +
            std::string(4096, 'p');
        ssize_t written = ::write(client, answer.data(), answer.size());
        (void)written;
        {
          std::unique_lock lock(mutex_);
          released_changed_.wait(lock, [&] { return released_ || stopping_; });
          released_ = false;
        }
        if (reset) {
          linger hard{1, 0};
          ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(client);
      }
    });
  }
  ~TruncatingServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_changed_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // Lets the connection that holds a first piece end.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_changed_.notify_all();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/broken.bin"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

class ShellPluginsTest : public ShellAppTest {
 protected:
  void write_pages(const std::filesystem::path& root) override {
    ShellAppTest::write_pages(root);
    write_file(root / "download report.txt", "the quarterly report\n");
    // Served without a file name of its own: a link's download attribute names it.
    write_file(root / "notes.txt", "notes\n");
  }

  struct Download {
    bool finished = false;
    bool failed = false;
  };

  // Runs `start`, which starts a download in the page of `window`, and waits for the engine to
  // finish with that download (or to have refused it). `while_waiting` runs at every turn of the
  // loop meanwhile.
  Download download_after(host::WebWindow& window, const std::function<void()>& start,
                          const std::function<void()>& while_waiting = {}) {
    struct Watch {
      Download outcome;
      bool started = false;
    };
    auto watch = std::make_shared<Watch>();
    WebKitWebContext* context = webkit_web_view_get_context(window.web_view());
    auto started = host::connect<void(WebKitWebContext*, WebKitDownload*)>(
        context, "download-started", [watch](WebKitWebContext*, WebKitDownload* download) {
          if (watch->started) return;
          watch->started = true;
          // Each handler keeps the watch alive for as long as the download has it.
          host::connect_for_life<void(WebKitDownload*, GError*)>(
              download, "failed", [watch](WebKitDownload*, GError*) { watch->outcome.failed = true; });
          host::connect_for_life<void(WebKitDownload*)>(download, "finished",
                                                        [watch](WebKitDownload*) { watch->outcome.finished = true; });
        });
    start();
    EXPECT_TRUE(pump_until([&] {
      if (while_waiting) while_waiting();
      return watch->outcome.finished;
    }));
    return watch->outcome;
  }

  // The same, where `script` run in the page starts the download.
  Download download_started_by(host::WebWindow& window, const std::string& script,
                               const std::function<void()>& while_waiting = {}) {
    return download_after(
        window, [&] { EXPECT_TRUE(run_js(window.web_view(), script)) << script; }, while_waiting);
  }

  // Downloads `url` from the web client's page in `window`, as its own link with a download
  // attribute would (`name` is the attribute's value).
  Download download(host::WebWindow& window, const std::string& url, const std::string& name = "",
                    const std::function<void()>& while_waiting = {}) {
    return download_started_by(window,
                               "const a = document.createElement('a'); a.href = " + host::json_string_literal(url) +
                                   "; a.download = " + host::json_string_literal(name) +
                                   "; document.body.append(a); a.click(); a.remove();",
                               while_waiting);
  }

  std::set<std::string> downloaded_files() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(downloads_dir()))
      names.insert(entry.path().filename());
    return names;
  }

  std::string downloads_dir() const { return handle().dirs().downloads_dir.value().string(); }
  std::string report_url() const { return web_->origin() + "/download%20report.txt"; }

  std::vector<Json> reveals() const { return desktop_ ? desktop_->calls_named("ShowItems") : std::vector<Json>{}; }
};

TEST_F(ShellPluginsTest, NewWindowNumbersWindowsOnceEachAndShowsTheBootPage) {
  start();
  auto main = kiv_window("main");
  ASSERT_TRUE(main);
  // Three at once from the page.
  auto parallel =
      run_js(main->web_view(),
             "return await Promise.all([1, 2, 3].map(() => window.__KIV__.invoke('plugin:kiv-window|new_window')));");
  ASSERT_TRUE(parallel);
  EXPECT_EQ(*parallel, (Json{{"value", {nullptr, nullptr, nullptr}}}));
  auto labels = [&] {
    std::set<std::string> out;
    for (const auto& window : handle().windows()) out.insert(window->label());
    return out;
  };
  EXPECT_EQ(labels(), (std::set<std::string>{"aux-1", "aux-2", "aux-3", "main"}));

  handle().find_window("aux-2")->request_close();
  ASSERT_TRUE(pump_until([&] { return !handle().find_window("aux-2"); }));
  EXPECT_EQ(invoke(*main, "plugin:kiv-window|new_window"), nullptr);
  EXPECT_EQ(labels(), (std::set<std::string>{"aux-1", "aux-3", "aux-4", "main"}));

  for (const std::string label : {"aux-1", "aux-3", "aux-4"}) {
    auto window = handle().find_window(label);
    ASSERT_TRUE(window) << label;
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(window->web_view()); })) << label;
    auto page =
        run_js(window->web_view(),
               "return [location.href, document.title, !!document.querySelector('[role=status][aria-label=Loading]'),"
               " typeof window.__KIV__.invoke];");
    ASSERT_TRUE(page) << label;
    EXPECT_EQ((*page)["value"], (Json{"kivapp://localhost/index.html", "KIV", true, "function"})) << label;
    EXPECT_EQ(window->title(), "KIV") << label;
  }
}

// The window and the web view have the boot page's background from the first frame, so the
// window never flashes white before the page paints; under the web client's pages the web view
// has the engine's white again, as in a browser.
TEST_F(ShellPluginsTest, WindowsStartInTheBootPagesBackgroundUntilTheWebClientLoads) {
  // Colours as GDK writes them ("rgb(11,11,14)"): the engine keeps 8 bits a channel.
  auto css = [](const GdkRGBA& color) { return std::string(host::GCharPtr(gdk_rgba_to_string(&color)).get()); };
  start();
  auto main = kiv_window("main");
  ASSERT_TRUE(main);
  GdkRGBA boot;
  ASSERT_TRUE(gdk_rgba_parse(&boot, shell::kBootPageBackground));
  auto page_background = run_js(
      main->web_view(), "return getComputedStyle(document.documentElement).backgroundColor.replaceAll(' ', '');");
  ASSERT_TRUE(page_background);
  EXPECT_EQ((*page_background)["value"], css(boot)) << "the boot page and its window agree on the colour";

  GdkRGBA seen;
  webkit_web_view_get_background_color(main->web_view(), &seen);
  EXPECT_EQ(css(seen), css(boot));
  GdkRGBA* window_background = nullptr;
  GtkStyleContext* style = gtk_widget_get_style_context(main->gtk_window());
  gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color", &window_background, nullptr);
  ASSERT_TRUE(window_background);
  EXPECT_EQ(css(*window_background), css(boot));
  gdk_rgba_free(window_background);

  main->navigate(web_->origin() + "/app");
  ASSERT_TRUE(pump_until([&] {
    const char* uri = webkit_web_view_get_uri(main->web_view());
    return uri && std::string(uri) == web_->origin() + "/app" && !webkit_web_view_is_loading(main->web_view());
  }));
  webkit_web_view_get_background_color(main->web_view(), &seen);
  EXPECT_EQ(css(seen), "rgb(255,255,255)");
}

// With the descriptors nearly used up (by many relayed streams, say), a new window is refused
// with a clear text instead of the engine ending the whole program; once descriptors are free
// again, windows open as before.
TEST_F(ShellPluginsTest, NewWindowWithoutDescriptorsLeftAnswersAnErrorAndTheProgramGoesOn) {
  start();
  auto main = kiv_window("main");
  ASSERT_TRUE(main);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit nearly_used_up = saved;
  nearly_used_up.rlim_cur = host::open_descriptors() + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &nearly_used_up), 0);

  const Json refused = invoke(*main, "plugin:kiv-window|new_window");
  ASSERT_TRUE(refused.contains("thrown")) << refused;
  const std::string text = refused["thrown"];
  EXPECT_EQ(text.rfind("failed to create window aux-1: too many open files: ", 0), 0u) << text;
  EXPECT_FALSE(handle().find_window("aux-1"));
  EXPECT_EQ(invoke(*main, "plugin:app|version"), "0.2.46");

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(invoke(*main, "plugin:kiv-window|new_window"), nullptr);
  EXPECT_TRUE(handle().find_window("aux-2"));
}

TEST_F(ShellPluginsTest, WithoutADownloadTheDownloadsFolderOpens) {
  start();
  auto main = kiv_window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(invoke(*main, "plugin:kiv-downloads|download_location"), nullptr);
  EXPECT_EQ(invoke(*main, "plugin:kiv-downloads|open_download"), nullptr);
  EXPECT_EQ(invoke(*main, "plugin:kiv-downloads|reveal_downloads"), nullptr);
  const std::vector<Json> twice{Json{downloads_dir()}, Json{downloads_dir()}};
  EXPECT_EQ(wait_for_starts(twice), twice);
  EXPECT_TRUE(reveals().empty());
}

TEST_F(ShellPluginsTest, AFinishedDownloadIsOpenedAndShownInTheFileManager) {
  start();
  auto main = web_client_main();
  ASSERT_TRUE(main);
  auto outcome = download(*main, report_url());
  ASSERT_FALSE(outcome.failed);
  auto location = invoke(*main, "plugin:kiv-downloads|download_location");
  ASSERT_TRUE(location.is_string()) << location;
  const std::string path = location;
  EXPECT_EQ(std::filesystem::path(path), std::filesystem::path(downloads_dir()) / "download report.txt");
  EXPECT_EQ(read_file(path), "the quarterly report\n");

  EXPECT_EQ(invoke(*main, "plugin:kiv-downloads|open_download"), nullptr);
  EXPECT_EQ(wait_for_starts({Json{path}}), (std::vector<Json>{Json{path}}));

  process().xdg_open->clear();
  EXPECT_EQ(invoke(*main, "plugin:kiv-downloads|reveal_downloads"), nullptr);
  ASSERT_TRUE(pump_until([&] { return !reveals().empty(); }));
  // Opening the download again marks the point by which a start of the reveal would have come.
  EXPECT_EQ(invoke(*main, "plugin:kiv-downloads|open_download"), nullptr);
  EXPECT_EQ(wait_for_starts({Json{path}}), (std::vector<Json>{Json{path}}));
  host::GCharPtr uri(g_filename_to_uri(std::filesystem::canonical(path).c_str(), nullptr, nullptr));
  auto shown = reveals();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["uris"], Json{uri.get()});
  EXPECT_EQ(shown[0]["startup_id"], "");
}

TEST_F(ShellPluginsTest, ADeletedDownloadFallsBackToTheDownloadsFolder) {
  start();
  auto main = web_client_main();
  ASSERT_TRUE(main);
  ASSERT_FALSE(download(*main, report_url()).failed);
  const std::string path = invoke(*main, "plugin:kiv-downloads|download_location");
  ASSERT_TRUE(std::filesystem::remove(path));
  EXPECT_EQ(invoke(*main, "plugin:kiv-downloads|open_download"), nullptr);
  EXPECT_EQ(invoke(*main, "plugin:kiv-downloads|reveal_downloads"), nullptr);
  const std::vector<Json> twice{Json{downloads_dir()}, Json{downloads_dir()}};
  EXPECT_EQ(wait_for_starts(twice), twice);
  EXPECT_TRUE(reveals().empty());
}

TEST_F(ShellPluginsTest, WithoutAFileManagerRevealOpensTheDownloadsFolder) {
  DesktopBusStandin::Options notifications_only;
  notifications_only.file_manager = false;
  start(notifications_only);
  auto main = web_client_main();
  ASSERT_TRUE(main);
  ASSERT_FALSE(download(*main, report_url()).failed);
  EXPECT_EQ(invoke(*main, "plugin:kiv-downloads|reveal_downloads"), nullptr);
  EXPECT_EQ(wait_for_starts({Json{downloads_dir()}}), (std::vector<Json>{Json{downloads_dir()}}));
  EXPECT_TRUE(reveals().empty());
}

TEST_F(ShellPluginsTest, AFailedOrCutShortDownloadIsNeverOpened) {
  start();
  auto main = web_client_main();
  ASSERT_TRUE(main);
  ASSERT_FALSE(download(*main, report_url()).failed);
  const std::string written = invoke(*main, "plugin:kiv-downloads|download_location");

  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "connection reset" : "clean close before the announced length");
    TruncatingServer server(reset);
    // The server ends the connection once the destination proposed for it is recorded.
    bool released = false;
    auto outcome = download(*main, server.url(), "", [&] {
      if (released) return;
      auto& downloads = handle().state<shell::DownloadsState>();
      std::lock_guard lock(downloads.lock);
      if (downloads.path && std::filesystem::path(*downloads.path).stem().string().rfind("broken", 0) == 0) {
        server.release();
        released = true;
      }
    });
    if (reset) {
      ASSERT_TRUE(outcome.failed);
    }
    // The location still names what was proposed for the broken download.
    auto location = invoke(*main, "plugin:kiv-downloads|download_location");
    ASSERT_TRUE(location.is_string()) << location;
    const std::string proposed = location;
    EXPECT_EQ(std::filesystem::path(proposed).stem().string().rfind("broken", 0), 0u);
    // Whatever stands there now (a partial file, or another file of that name) is not opened.
    if (!std::filesystem::exists(proposed)) write_file(proposed, "not the download");

    EXPECT_EQ(invoke(*main, "plugin:kiv-downloads|open_download"), nullptr);
    // Each round opens the Downloads folder once more; the broken file never.
    const std::vector<Json> folder_starts(reset ? 1 : 2, Json{downloads_dir()});
    EXPECT_EQ(wait_for_starts(folder_starts), folder_starts);
    EXPECT_NE(proposed, written);
  }
}

// A page of another site framed in the web client cannot put files in the Downloads folder, nor
// become the download that open_download opens: with a Referer or without, by a script in its
// frame or by a click of the user's that takes the whole window. The web client's own pages
// save theirs, a Referer or not.
TEST_F(ShellPluginsTest, OnlyTheWebClientsOwnPagesSaveDownloads) {
  start();
  const auto other_root = dir_ / "other";
  // The frame is one link, which the web client's page sets (and has clicked) through a message.
  write_file(other_root / "frame.html", R"HTML(<!doctype html><title>other</title>
<style>html, body { margin: 0; height: 100%; } a { display: block; width: 100%; height: 100%; }</style>
<a id="link">link</a>
<script>
  const link = document.getElementById('link');
  addEventListener('message', (event) => {
    const {url, name, rel, target, click} = event.data;
    link.href = url;
    link.rel = rel;
    link.target = target;
    if (name === null) link.removeAttribute('download'); else link.download = name;
    if (click) link.click();
    event.source.postMessage('set', '*');
  });
</script>)HTML");
  write_file(other_root / "run-me.desktop", "[Desktop Entry]\nExec=true\n");
  write_file(other_root / "download-run-me.desktop", "[Desktop Entry]\nExec=true\n");  // an attachment
  StandinWebClient other(other_root);
  // Framed from another port of the web client's host, and from another host.
  const std::string frame_style = "position: fixed; top: 0; width: 300px; height: 200px; border: 0";
  write_file(dir_ / "web" / "framed.html",
             "<!doctype html><title>framed</title>"
             "<iframe id=\"port\" src=\"" +
                 other.origin() + "/frame.html\" style=\"left: 0; " + frame_style +
                 "\" onload=\"window.framesLoaded = (window.framesLoaded || 0) + 1\"></iframe>"
                 "<iframe id=\"host\" src=\"" +
                 other.origin("localhost") + "/frame.html\" style=\"left: 320px; " + frame_style +
                 "\" onload=\"window.framesLoaded = (window.framesLoaded || 0) + 1\"></iframe>"
                 "<script>"
                 "  const setLink = (id, link) => new Promise((resolve) => {"
                 "    addEventListener('message', function set(event) {"
                 "      if (event.data !== 'set') return;"
                 "      removeEventListener('message', set);"
                 "      resolve(null);"
                 "    });"
                 "    document.getElementById(id).contentWindow.postMessage(link, '*');"
                 "  });"
                 "</script>");
  auto main = web_client_main("/framed.html");
  ASSERT_TRUE(main);
  ASSERT_TRUE(pump_until([&] {
    auto loaded = run_js(main->web_view(), "return window.framesLoaded === 2;");
    return loaded && (*loaded)["value"] == true;
  }));

  struct Link {
    std::string name;
    std::string url;  // relative ones are the framed site's own
    Json download;    // the link's download attribute; null for none
  } links[] = {
      {"its own file, by a download attribute", "/run-me.desktop", "run-me.desktop"},
      {"its own file, served as an attachment", "/download-run-me.desktop", nullptr},
      // A download attribute on a link to another origin is ignored: the link navigates.
      {"the web client's file, served as an attachment", report_url(), "report.txt"},
  };
  auto refused_from_frames = [&] {
    for (const std::string frame : {"port", "host"}) {
      for (const auto& link : links) {
        for (const std::string rel : {"", "noreferrer"}) {
          SCOPED_TRACE(frame + ": " + link.name + (rel.empty() ? "" : ", without a Referer"));
          Json set{{"url", link.url}, {"name", link.download}, {"rel", rel}};
          // A script in the frame clicks its link, which downloads in the frame.
          set["target"] = "";
          set["click"] = true;
          EXPECT_TRUE(download_started_by(*main, "return await setLink('" + frame + "', " + host::dump_json(set) + ");")
                          .failed);
          // The user clicks the link, which takes the whole window.
          set["target"] = "_top";
          set["click"] = false;
          ASSERT_TRUE(run_js(main->web_view(), "return await setLink('" + frame + "', " + host::dump_json(set) + ");"));
          EXPECT_TRUE(download_after(*main, [&] { user_click(*main, frame); }).failed);
        }
      }
    }
  };

  refused_from_frames();
  // A data: URL does not tell which page made it: refused too.
  EXPECT_TRUE(download(*main, "data:text/plain,planted", "data.txt").failed);
  // The user's context menu on a framed site's link to the web client's file: no page asked.
  {
    ASSERT_TRUE(run_js(main->web_view(), "return await setLink('port', " +
                                             host::dump_json(Json{{"url", web_->origin() + "/notes.txt"},
                                                                  {"name", nullptr},
                                                                  {"rel", ""},
                                                                  {"target", ""},
                                                                  {"click", false}}) +
                                             ");"));
    // "Download Linked File", chosen once the menu is up; the menu then closes, as after a click.
    auto choose_download = host::connect<gboolean(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*)>(
        main->web_view(), "context-menu",
        [](WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*) -> gboolean {
          for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
            auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
            if (webkit_context_menu_item_get_stock_action(entry) != WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK)
              continue;
            struct Choice {
              host::GObjectPtr<GAction> action;
              GtkWidget* view;
            };
            g_idle_add_full(
                G_PRIORITY_DEFAULT_IDLE,
                [](gpointer data) -> gboolean {
                  auto* choice = static_cast<Choice*>(data);
                  g_action_activate(choice->action.get(), nullptr);
                  for (GList* shown = gtk_menu_get_for_attach_widget(choice->view); shown; shown = shown->next) {
                    gtk_menu_shell_deactivate(GTK_MENU_SHELL(shown->data));
                  }
                  return G_SOURCE_REMOVE;
                },
                new Choice{host::share(webkit_context_menu_item_get_gaction(entry)), GTK_WIDGET(view)},
                [](gpointer data) { delete static_cast<Choice*>(data); });
          }
          return FALSE;
        });
    EXPECT_TRUE(download_after(*main, [&] { user_click(*main, "port", 3); }).failed);
  }
  EXPECT_TRUE(downloaded_files().empty());
  EXPECT_EQ(invoke(*main, "plugin:kiv-downloads|download_location"), nullptr);
  EXPECT_EQ(invoke(*main, "plugin:kiv-downloads|open_download"), nullptr);
  const std::vector<Json> folder{Json{downloads_dir()}};
  EXPECT_EQ(wait_for_starts(folder), folder);

  // What the web client's page starts is saved, a Referer or not (a page served with
  // "Referrer-Policy: no-referrer" sends none).
  const auto notes = std::filesystem::path(downloads_dir()) / "notes.txt";
  const auto report = std::filesystem::path(downloads_dir()) / "download report.txt";
  const auto report_again = std::filesystem::path(downloads_dir()) / "download report (1).txt";
  const auto made = std::filesystem::path(downloads_dir()) / "made.txt";
  struct Own {
    std::string name;
    std::string script;
    std::filesystem::path saved;
    std::string content;
  } own[] = {
      {"a link with a download attribute and no Referer",
       "const a = document.createElement('a'); a.href = '/notes.txt'; a.download = 'notes.txt'; a.rel = 'noreferrer';"
       "document.body.append(a); a.click(); a.remove();",
       notes, "notes\n"},
      {"a link to a file served as an attachment, no Referer",
       "const a = document.createElement('a'); a.href = " + host::json_string_literal(report_url()) +
           "; a.rel = 'noreferrer'; document.body.append(a); a.click(); a.remove();",
       report, "the quarterly report\n"},
      {"a frame of the page's own, pointed at the file, no Referer",
       "const frame = document.createElement('iframe'); frame.referrerPolicy = 'no-referrer';"
       "frame.src = " +
           host::json_string_literal(report_url()) + "; document.body.append(frame);",
       report_again, "the quarterly report\n"},
      {"a blob: URL the page made",
       "const a = document.createElement('a'); a.href = URL.createObjectURL(new Blob(['made here']));"
       "a.download = 'made.txt'; document.body.append(a); a.click(); a.remove();",
       made, "made here"},
  };
  for (const auto& c : own) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(download_started_by(*main, c.script).failed);
    const Json location = invoke(*main, "plugin:kiv-downloads|download_location");
    ASSERT_TRUE(location.is_string()) << location;
    EXPECT_EQ(std::filesystem::path(location.get<std::string>()), c.saved);
    EXPECT_EQ(read_file(c.saved), c.content);
  }

  // The frames' next attempts change nothing.
  refused_from_frames();
  EXPECT_EQ(invoke(*main, "plugin:kiv-downloads|download_location"), made.string());
  EXPECT_EQ(downloaded_files(),
            (std::set<std::string>{"notes.txt", "download report.txt", "download report (1).txt", "made.txt"}));
}

// A name longer than the file system takes is shortened, keeping its extension; the download is
// saved under it and download_location names that file.
TEST_F(ShellPluginsTest, AnOverlongNameIsShortenedToFit) {
  start();
  auto main = web_client_main();
  ASSERT_TRUE(main);
  const std::string long_name = std::string(300, 'r') + ".txt";
  const std::string notes = web_->origin() + "/notes.txt";
  ASSERT_FALSE(download(*main, notes, long_name).failed);
  const std::string path = invoke(*main, "plugin:kiv-downloads|download_location");
  const std::string name = std::filesystem::path(path).filename();
  // The engine writes "<name>.wkdownload" first: the name leaves room for that.
  EXPECT_EQ(name, std::string(240, 'r') + ".txt");
  EXPECT_EQ(read_file(path), "notes\n");
  EXPECT_EQ(downloaded_files(), (std::set<std::string>{name}));

  // A second one of that name gets a number and still fits.
  ASSERT_FALSE(download(*main, notes, long_name).failed);
  const std::string second = invoke(*main, "plugin:kiv-downloads|download_location");
  EXPECT_EQ(std::filesystem::path(second).filename(), std::string(236, 'r') + " (1).txt");
  EXPECT_EQ(read_file(second), "notes\n");
}

}  // namespace
}  // namespace kiv::test
