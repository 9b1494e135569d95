// Origins against what the engine itself gives a document: each URL is made the address of a
// page in a real web view, and the page's self.origin must be what Origin::of reads.
#include "base/origin.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace kiv {
namespace {

// The view sits in an offscreen GTK window, so it is realized and runs pages with nothing on
// screen. Both tests go through origin_after, which relies on the load counter kept by the signal
// handler.
class OriginPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_private_home(dir_.path());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    window_ = gtk_offscreen_window_new();
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    // WebKit also reports a failed load as finished, so a higher count means only that loading
    // ended. The handler writes to loads_ through a raw pointer, so the view must be gone before
    // the fixture is.
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
                     }),
                     &loads_);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at the GTK assertion, and window_ is then still null.
    // Destroying the window takes the view inside it along.
    if (window_) gtk_widget_destroy(window_);
  }

  // The page's self.origin once `load` has shown a page; nothing when none came.
  std::optional<std::string> origin_after(const std::function<void()>& load) {
    // Read before load() because a load that turns the main loop itself may finish inside the
    // call; with 3 loads before, the wait ends at 4.
    const int before = loads_;
    load();
    if (!test::pump_until([&] { return loads_ > before; })) return std::nullopt;
    auto origin = test::run_js(view_, "return self.origin;");
    if (!origin || !origin->contains("value")) return std::nullopt;
    return origin->at("value").get<std::string>();
  }

  test::TempDir dir_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int loads_ = 0;
};

TEST_F(OriginPageTest, IsWhatAPageOfTheUrlHasAsItsOrigin) {
  // The literals with \xBC and \x9C are split because a hex escape takes in every hex digit after
  // it, and the c of "cher" is one.
  for (const std::string url : {
           "https://kiv.example/app?ch=1",
           "https://KIV.example:443/x",
           "http://127.0.0.1:80/x",
           "http://127.0.0.1:47871/app",
           "http://[::1]:8080/",
           "ws://a.example/",
           "https://a.example./",
           "https://b\xC3\xBC"
           "cher.example/",
           "https://b\xC3\xBC"
           "cher.example./",
           "https://B\xC3\x9C"
           "CHER.example:8443/x",
           "https://fa\xC3\x9F.de/",
           "https://%C3%BC.example/",
           "kiv://channel/abc",
           "kiv://Channel:99/x",
           "kiv://",
           "mailto:a@b.example",
           "file:///tmp/a.html",
       }) {
    // The page is the URL's as far as the engine is concerned, without anything being fetched.
    auto origin = origin_after([&] { webkit_web_view_load_html(view_, "<p>page</p>", url.c_str()); });
    ASSERT_TRUE(origin) << url;
    EXPECT_EQ(Origin::of(url).serialize(), *origin) << url;
  }
  for (const std::string url : {"about:blank", "data:text/html,<p>page</p>"}) {
    auto origin = origin_after([&] { webkit_web_view_load_uri(view_, url.c_str()); });
    ASSERT_TRUE(origin) << url;
    EXPECT_EQ(Origin::of(url).serialize(), *origin) << url;
  }
}

TEST_F(OriginPageTest, ABlobHasTheOriginOfItsMaker) {
  for (const std::string maker : {"https://a.example/", "http://127.0.0.1:47871/app", "kiv://channel/abc"}) {
    // The maker's page has to be loaded first, since createObjectURL puts the current document's
    // origin into the blob URL.
    ASSERT_TRUE(origin_after([&] { webkit_web_view_load_html(view_, "<p>maker</p>", maker.c_str()); })) << maker;
    auto blob = test::run_js(view_, "return URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'}));");
    ASSERT_TRUE(blob && blob->contains("value")) << maker;
    const std::string url = blob->at("value").get<std::string>();
    // The script's own answer is ignored, as leaving the page may cut it off; the load counter
    // tells when the blob's page is there.
    auto origin = origin_after([&] { test::run_js(view_, "location.href = " + host::json_string_literal(url) + ";"); });
    ASSERT_TRUE(origin) << url;
    EXPECT_EQ(Origin::of(url).serialize(), *origin) << url;
    EXPECT_EQ(Origin::of(url).serialize(), Origin::of(maker).serialize()) << url;
  }
}

}  // namespace
}  // namespace kiv
