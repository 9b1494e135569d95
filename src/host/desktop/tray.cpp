#include "host/desktop/tray.hpp"

#include "host/gobject.hpp"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <filesystem>

namespace kiv::host {
namespace {

// The few entry points of libayatana-appindicator3 / libappindicator3 we use.
struct IndicatorApi {
  void* library = nullptr;
  void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
  void (*set_icon_full)(void* indicator, const char* name, const char* description) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;

  static Result<IndicatorApi> open() {
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
                             "libappindicator3.so"}) {
      void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (!library) continue;
      IndicatorApi api;
      api.library = library;
      api.create = reinterpret_cast<decltype(api.create)>(::dlsym(library, "app_indicator_new"));
      api.set_status = reinterpret_cast<decltype(api.set_status)>(::dlsym(library, "app_indicator_set_status"));
      api.set_menu = reinterpret_cast<decltype(api.set_menu)>(::dlsym(library, "app_indicator_set_menu"));
      api.set_icon_theme_path =
          reinterpret_cast<decltype(api.set_icon_theme_path)>(::dlsym(library, "app_indicator_set_icon_theme_path"));
      api.set_icon_full =
          reinterpret_cast<decltype(api.set_icon_full)>(::dlsym(library, "app_indicator_set_icon_full"));
      api.set_title = reinterpret_cast<decltype(api.set_title)>(::dlsym(library, "app_indicator_set_title"));
      if (api.create && api.set_status && api.set_menu && api.set_icon_theme_path && api.set_icon_full) return api;
      ::dlclose(library);
    }
    return fail("no application-indicator library could be opened");
  }
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;
constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

// Whether an XEmbed system tray manages this display's default screen.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x_display = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x_display));
  return XGetSelectionOwner(x_display, XInternAtom(x_display, selection.c_str(), False)) != None;
}

// Whether GTK's default icon theme searches `dir`, written exactly so.
bool icon_search_path_has(const std::filesystem::path& dir) {
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &count);
  GOwned<gchar*, g_strfreev> owned(paths);
  for (gint i = 0; i < count; ++i) {
    if (dir.native() == paths[i]) return true;
  }
  return false;
}

}  // namespace

struct TrayEntry::Impl {
  explicit Impl(AppHost host) : app(std::move(host)) {}
  AppHost app;
  TrayOptions options;
  IndicatorApi api;
  GObjectPtr<GObject> indicator;
  GtkWidget* menu = nullptr;  // a widget: GTK keeps it, and the indicator holds it once given
  guint watcher_watch = 0;
  bool watcher_present = false;
  // Last, so the menu's handlers go before anything they use.
  std::vector<SignalConnection> item_handlers;
};

TrayEntry::TrayEntry(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  // Followed from the start, so the question is answered without a bus round trip.
  impl_->watcher_watch = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kStatusNotifierWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->watcher_present = true;
      },
      +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->watcher_present = false; },
      impl_.get(), nullptr);
}

TrayEntry::~TrayEntry() {
  if (impl_->watcher_watch) g_bus_unwatch_name(impl_->watcher_watch);
}

// The library stays loaded: the tray made next uses it, and a library that registers types must
// not be unloaded anyway.
bool TrayEntry::library_available() { return IndicatorApi::open().has_value(); }

bool TrayEntry::has_host() const { return impl_->watcher_present || xembed_tray_present(); }

Result<std::unique_ptr<TrayEntry>> TrayEntry::create(AppHost app, TrayOptions options) {
  const HostContext& context = app.context();
  if (context.icon_rgba.empty()) return fail("the default window icon is missing");
  auto api = IndicatorApi::open();
  if (!api) return std::unexpected(api.error());

  // The indicator takes an icon by name from a theme folder: write the window icon there.
  auto dir = std::filesystem::path(g_get_user_runtime_dir()) / context.identifier / "tray";
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  std::string icon_name = options.id + "-icon";
  GBytesPtr bytes(g_bytes_new(context.icon_rgba.data(), context.icon_rgba.size()));
  auto pixbuf = adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, context.icon_width,
                                                context.icon_height, context.icon_width * 4));
  GErrorPtr failure;
  if (!gdk_pixbuf_save(pixbuf.get(), (dir / (icon_name + ".png")).c_str(), "png", failure.out(), nullptr)) {
    return fail(std::string("cannot write the tray icon: ") + failure.message());
  }

  auto impl = std::make_unique<Impl>(app);
  impl->options = std::move(options);
  impl->api = *api;
  impl->menu = gtk_menu_new();
  for (const auto& item : impl->options.menu) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    impl->item_handlers.push_back(
        connect<void(GtkMenuItem*)>(widget, "activate", [owner = impl.get(), id = item.id](GtkMenuItem*) {
          if (owner->options.on_menu) owner->options.on_menu(owner->app, id);
        }));
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), widget);
  }
  gtk_widget_show_all(impl->menu);

  // With no StatusNotifier host but an XEmbed tray, the library falls back to a GtkStatusIcon and
  // names it after the indicator's id. Naming a status icon whose tray window exists makes GTK
  // hide and unrealize that window; once it is shown again, GDK prints one "Gdk-CRITICAL ...
  // gdk_window_thaw_toplevel_updates: assertion ... failed". It is the toolkit's: a GTK program
  // that only makes a status icon and names it prints it too; without the naming it does not.
  impl->indicator.reset(
      static_cast<GObject*>(api->create(impl->options.id.c_str(), icon_name.c_str(), kCategoryApplicationStatus)));
  if (!impl->indicator) return fail("the tray entry could not be made");
  void* indicator = impl->indicator.get();
  // The folder goes into GTK's icon search path before the indicator hears of it. When the
  // indicator falls back to a GtkStatusIcon, it looks for the folder in that path with a loop
  // that reads past the end of the list unless it finds the folder (libayatana-appindicator
  // 0.5.92), and then appends it itself: found at once, the loop stops in bounds.
  if (!icon_search_path_has(dir)) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
  api->set_icon_theme_path(indicator, dir.c_str());
  api->set_icon_full(indicator, icon_name.c_str(), impl->options.tooltip.c_str());
  if (api->set_title) api->set_title(indicator, impl->options.tooltip.c_str());
  api->set_menu(indicator, GTK_MENU(impl->menu));
  api->set_status(indicator, kStatusActive);
  return std::unique_ptr<TrayEntry>(new TrayEntry(std::move(impl)));
}

}  // namespace kiv::host
