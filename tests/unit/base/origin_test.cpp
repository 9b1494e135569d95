// Origins, held against the web engine's own reading of each URL.
#include "base/origin.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <string>

namespace kiv {
namespace {

// How the engine's reading of a URL (webkit_security_origin_new_for_uri) gives the origin a
// document of that URL has.
enum class Engine {
  Reads,           // as it reads it
  OpaqueDocument,  // it reads "scheme://", but such a document has an opaque origin
  BlobInner,       // it does not look into blob: URLs; a blob has the origin of the URL inside
};

std::string engine_reading(const std::string& url) {
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(url.c_str());
  if (!origin) return "null";
  gchar* text = webkit_security_origin_to_string(origin);
  std::string out = text ? text : "null";
  g_free(text);
  webkit_security_origin_unref(origin);
  return out;
}

TEST(Origin, IsWhatTheEngineGivesADocumentOfTheUrl) {
  struct Case {
    std::string url;
    std::string origin;
    Engine engine = Engine::Reads;
  } cases[] = {
      {"https://kiv.example/app?ch=1#msg", "https://kiv.example"},
      {"HTTPS://KIV.example:443/", "https://kiv.example"},
      {"https://user:pw@kiv.example/", "https://kiv.example"},
      {"http://127.0.0.1:47871/app", "http://127.0.0.1:47871"},
      {"http://127.0.0.1:80/app", "http://127.0.0.1"},
      {"http://0x7f.1/", "http://127.0.0.1"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"ws://a.example:80/", "ws://a.example"},
      {"wss://a.example:443", "wss://a.example"},
      {"ftp://a.example:21/", "ftp://a.example"},
      {"https://a.example./", "https://a.example."},
      // Hosts that are not ASCII, in their IDNA form.
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example"},
      {"https://B\xC3\x9C"
       "CHER.example:8443/x",
       "https://xn--bcher-kva.example:8443"},
      {"https://%C3%BC.example/", "https://xn--tda.example"},
      {"https://fa\xC3\x9F.de/", "https://xn--fa-hia.de"},       // non-transitional: ß stays
      {"https://\xE2\x85\xAB.example/", "https://xii.example"},  // mapped (Roman numeral twelve)
      {"https://a\xE3\x80\x82"
       "example/",
       "https://a.example"},  // ideographic full stop
      {"https://b\xC3\xBC"
       "cher.example./",
       "https://xn--bcher-kva.example."},
      {"https://b\xC3\xBC"
       "cher.example\xE3\x80\x82/",
       "https://xn--bcher-kva.example."},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example"},
      // Our page scheme and other schemes the engine gives a host-based origin.
      {"kivapp://localhost/index.html", "kivapp://localhost"},
      {"kiv://channel/abc", "kiv://channel"},
      {"kiv://Channel:99/x", "kiv://channel:99"},
      {"kiv://", "kiv://"},
      {"mailto:a@b.example", "mailto://"},
      // Opaque.
      {"about:blank", "null", Engine::OpaqueDocument},
      {"data:text/plain,hi", "null", Engine::OpaqueDocument},
      {"file:///home/user/a.txt", "null", Engine::OpaqueDocument},
      {"blob:https://a.example/x", "https://a.example", Engine::BlobInner},
      {"blob:http://127.0.0.1:47871/6f1c-22", "http://127.0.0.1:47871", Engine::BlobInner},
      {"blob:kivapp://localhost/6f1c-22", "kivapp://localhost", Engine::BlobInner},
      {"blob:null/6f1c-22", "null", Engine::BlobInner},
      // Not URLs.
      {"no url", "null"},
      {"https://", "null"},
      {"https://exa mple/", "null"},
      {"https://\xFF.example/", "null"},
  };
  for (const auto& c : cases) {
    const Origin origin = Origin::of(c.url);
    EXPECT_EQ(origin.serialize(), c.origin) << c.url;
    EXPECT_EQ(origin.is_opaque(), c.origin == "null") << c.url;
    switch (c.engine) {
      case Engine::Reads:
        EXPECT_EQ(engine_reading(c.url), c.origin) << c.url;
        break;
      case Engine::OpaqueDocument:
        EXPECT_EQ(engine_reading(c.url), c.url.substr(0, c.url.find(':')) + "://") << c.url;
        break;
      case Engine::BlobInner:
        EXPECT_EQ(engine_reading(c.url.substr(5)), c.origin) << c.url;
        break;
    }
  }
}

TEST(Origin, SameOriginComparesSchemeHostAndPort) {
  const Origin web = Origin::of("https://kiv.example/app");
  EXPECT_TRUE(web.same_origin(Origin::of("HTTPS://KIV.EXAMPLE:443/other?x#y")));
  EXPECT_TRUE(web.same_origin(Origin::of("https://kiv.example")));
  EXPECT_TRUE(web.same_origin(Origin::of("blob:https://kiv.example/5f0c")));
  for (const char* other : {"http://kiv.example/", "https://kiv.example:8443/", "https://a.kiv.example/",
                            "https://kiv.example.evil.example/", "wss://kiv.example/", "kiv://kiv.example/"}) {
    EXPECT_FALSE(web.same_origin(Origin::of(other))) << other;
  }
  EXPECT_TRUE(Origin::of("https://b\xC3\xBC"
                         "cher.example/")
                  .same_origin(Origin::of("https://xn--bcher-kva.example")));
  // An opaque origin is the same as none, not even as another written the same way.
  const Origin data = Origin::of("data:text/plain,hi");
  EXPECT_FALSE(data.same_origin(data));
  EXPECT_FALSE(data.same_origin(Origin::of("about:blank")));
  EXPECT_FALSE(Origin().same_origin(Origin::of("null")));
}

}  // namespace
}  // namespace kiv
