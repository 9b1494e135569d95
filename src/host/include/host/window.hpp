// Top-level windows, each holding one web view and known by a unique label.
//
// Every method may be called from any thread: actions are posted to the UI thread and return at
// once; questions wait for the UI thread's answer (inline on the UI thread). Once the window is
// destroyed, actions do nothing and questions answer their failure value.
#pragma once

#include "json.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace kiv::host {

class AppHost;
struct Application;
class WebWindow;

struct Size {
  double width = 0;
  double height = 0;
};
struct Position {
  double x = 0;
  double y = 0;
};
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// What a download handler is told.
struct DownloadEvent {
  enum class Kind { Requested, Finished };
  Kind kind = Kind::Requested;
  std::string url;
  // Requested: the destination the host proposes; Finished: the path written, if any.
  std::optional<std::string> path;
  bool success = false;
  // Requested: the origin of the page that started the download, as far as the engine tells it:
  // the page its Referer names; without one, the page that started the navigation whose response
  // it is, or clicked the link whose download attribute made it, when that page is of the URL's
  // own origin; the page that made a blob: URL. "null" when it does not tell (a data: URL, a
  // navigation to another origin than its starter's without a Referer, the context menu's).
  std::string page_origin = "null";
};
// Returns whether the download may go on. A download refused when it is requested is cancelled
// before anything is written, and its handler hears no more of it.
using DownloadHandler = std::function<bool(AppHost&, const DownloadEvent&)>;

// Keeps a window's top-level page on one web origin (besides the host's own pages). A page of
// another site that the window is asked to show is not loaded: its address goes to `leave`,
// as does a link of a scheme the web view cannot show (mailto:, tel:) that the user clicked.
// A document of another origin that gets in all the same (about:blank) is replaced by the
// window's first page.
struct HomeOrigin {
  std::string origin;  // as a page writes it in self.origin: "https://kiv.example"
  std::function<void(AppHost&, const std::string& url)> leave;
};

struct WindowOptions {
  std::string label;
  // An app-relative page of our own ("index.html") or an absolute URL.
  std::string url = "index.html";
  std::string title = "KIV";
  std::optional<Size> inner_size;
  std::optional<Size> min_inner_size;
  std::optional<Position> position;
  std::optional<std::string> user_agent;
  bool drag_drop = true;  // the web view's own handling of dropped data
  bool decorations = true;
  bool resizable = true;
  bool visible = true;
  // Whether showing the window gives it the keyboard focus. Either way the user can click into
  // it and type.
  bool focused = true;
  // Only what the page paints is seen: the window and the web view have no background.
  bool transparent = false;
  bool always_on_top = false;
  bool sticky = false;  // on every workspace
  bool skip_taskbar = false;
  bool skip_pager = false;
  // When set, pointer input reaches the window only over the first page element that matches
  // this CSS selector, followed as it moves and resizes; elsewhere clicks go through to what
  // lies below. Until the page reports, the whole window takes input.
  std::optional<std::string> input_region_element;
  bool shadow = true;
  // A CSS colour ("#0b0b0e") for the window, and for the web view while it shows the app's own
  // pages: the first frame then has the colour of the first page instead of the theme's white.
  // Pages from elsewhere get the engine's white back beneath them, as in a browser.
  std::optional<std::string> background;
  // Scripts run in the main frame before the page's own, after the host's bridge.
  std::vector<std::string> init_scripts;
  DownloadHandler download_handler;
  std::optional<HomeOrigin> home;
  // Called on the UI thread whenever a page has finished loading in the main frame.
  std::function<void(AppHost&, WebWindow&)> on_page_loaded;
};

class WebWindow : public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(std::weak_ptr<Application> app, std::string label);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const { return label_; }
  bool is_alive() const;

  // Actions.
  void show();
  void hide();
  void minimize();
  void unminimize();
  void maximize();
  void unmaximize();
  void toggle_maximize();
  void set_focus();
  void set_title(std::string title);
  void set_decorations(bool on);
  void set_always_on_top(bool on);
  void set_position(Position logical);
  void set_size(Size logical);
  void set_zoom(double level);
  // Lets pointer input fall through the window everywhere but `rects` (logical pixels).
  void set_input_region(std::vector<Rect> rects);
  // Restores normal input over the whole window.
  void clear_input_region();
  void navigate(std::string url);
  void eval(std::string script);
  // Evaluates `script` and calls `done` on the UI thread once it has run in the page, has failed,
  // or could not be started (the window is gone).
  void eval(std::string script, std::function<void()> done);
  // Asks the window to close, as the user's close button would (window-event handler first).
  void request_close();
  // Destroys the window at once, without asking.
  void destroy();
  // Starts a move drag from the last button press on the web view, while that button is still
  // held. Fails when there is none.
  bool start_dragging();

  // Questions. A failed question answers std::nullopt.
  std::optional<bool> is_visible();
  std::optional<bool> is_minimized();
  std::optional<bool> is_maximized();
  std::optional<bool> is_fullscreen();
  std::optional<bool> is_focused();
  std::optional<std::string> url();
  std::optional<std::string> title();
  std::optional<double> zoom();
  // Evaluates a script and waits for its result as JSON (std::nullopt on failure). Never call
  // this on the UI thread: the answer needs the loop to turn.
  std::optional<Json> eval_with_result(std::string script);

  // For the host's own use, on the UI thread.
  GtkWidget* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }

 private:
  friend class WindowFactory;
  template <class F>
  void act(F&& f);
  template <class R, class F>
  std::optional<R> ask(F&& f);

  // The application owns its windows; a window only refers to it, and checks it is still there.
  std::weak_ptr<Application> app_;
  std::string label_;
  GtkWidget* window_ = nullptr;        // owned by GTK; cleared on destroy (UI thread only)
  WebKitWebView* web_view_ = nullptr;  // child of window_
  bool minimized_ = false;
  bool maximized_ = false;
  bool fullscreen_ = false;
  bool own_page_background_ = false;  // the web view shows WindowOptions::background
  // The last primary press on the web view, for start_dragging.
  struct Press {
    int button = 0;
    double root_x = 0, root_y = 0;
    std::uint32_t time = 0;
  };
  std::optional<Press> last_press_;
  DownloadHandler download_handler_;
  std::optional<HomeOrigin> home_;
  std::function<void(AppHost&, WebWindow&)> page_loaded_;
  std::string first_page_;  // the URL the window was made with, resolved
  friend struct PageGuard;
  // The handlers connected to this window's widgets, disconnected when it goes.
  struct Signals;
  std::unique_ptr<Signals> signals_;
};

// A window event as the application-wide window-event handler sees it.
struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };
  Kind kind;
  // For CloseRequested: set to keep the window open.
  bool prevent_close = false;
};

}  // namespace kiv::host
