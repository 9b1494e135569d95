/*
 * Builds the feed's request address from a template, decides which addresses may be used, and
 * reads the feed's answer into a FeedRelease. Both feed readers go through feed_document, so they
 * refuse the same bodies in the same words. parse_feed undoes the outer Base64 of the signature,
 * which leaves text in the form parse_minisign_signature reads. check_release_comment works on the
 * comment found in such a signature and ties it to the expected release. Nothing is kept between
 * calls.
 */
#include "plugins/updater_feed.hpp"

#include "host/gobject.hpp"
#include "plugins/updater_minisign.hpp"

#include <glib.h>
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

namespace kiv::host {
namespace {

// The feed is a small document of texts; deeper nesting means it is not ours.
constexpr std::size_t kFeedDepth = 16;

// GLib needs a terminated text, hence the copy. With no extra characters allowed and UTF-8 off,
// all but letters, digits and "-._~" becomes %XX: "0.2.47+b1" gives "0.2.47%2Bb1".
std::string escaped(std::string_view value) {
  std::string text(value);
  GCharPtr out(g_uri_escape_string(text.c_str(), nullptr, FALSE));
  return out ? std::string(out.get()) : std::string();
}

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  // The search resumes after the inserted value, so a value holding the placeholder is not
  // replaced again. The placeholder must not be empty.
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

Result<Json> feed_document(std::string_view body) {
  auto document = parse_json(body, kFeedDepth);
  if (!document) return fail("the release feed's answer is not JSON");
  if (!document->is_object()) return fail("the release feed's answer is not a JSON object");
  return std::move(*document);
}

// Absent and null both give nothing; any other value must be a text.
Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
  // `key` goes into the failure text as it stands, so callers pass the feed's own field name.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(std::string("the release feed's ") + key + " is not a text");
  return it->get<std::string>();
}

}  // namespace

std::string fill_endpoint(std::string_view endpoint_template, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
  std::string url(endpoint_template);
  // The three passes run over the same text, yet a value cannot be taken for a later placeholder:
  // escaping has turned its braces into %7B and %7D.
  replace_all(url, "{{target}}", escaped(target));
  replace_all(url, "{{arch}}", escaped(arch));
  replace_all(url, "{{current_version}}", escaped(current_version));
  return url;
}

std::optional<std::string> web_scheme(std::string_view url) {
  std::string text(url);
  // GLib parses absolute addresses only, so a relative one such as "/feed.json" ends here as
  // nothing.
  GUriPtr parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!parsed) return std::nullopt;
  std::string scheme = g_uri_get_scheme(parsed.get());
  // A missing host is null and an empty one is ""; both rule the address out.
  bool has_host = g_uri_get_host(parsed.get()) && *g_uri_get_host(parsed.get());
  for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  if (!has_host || (scheme != "https" && scheme != "http")) return std::nullopt;
  return scheme;
}

Result<> check_release_url(std::string_view url, std::string_view endpoint) {
  auto scheme = web_scheme(url);
  if (!scheme) return fail("not an http or https address: " + std::string(url));
  if (*scheme == "https") return {};
  // An endpoint that web_scheme refuses gives nothing, which is not equal to "http", so plain http
  // stays refused in that case too.
  if (web_scheme(endpoint) == std::optional<std::string>("http")) return {};
  return fail("the release feed is served over https, so every address must be https: " + std::string(url));
}

std::string current_arch() {
  utsname names{};
  // A failed uname gives "unknown" rather than an error, so callers always get a text to put in
  // the address.
  if (::uname(&names) != 0) return "unknown";
  return names.machine;
}

// Only compares texts: that the comment was signed by the right key is for
// MinisignVerifier::check_comment to establish first. The format is checked before the fields,
// then program, version and platform in that order, so the reason names the first mismatch.
Result<std::uint64_t> check_release_comment(std::string_view comment, const ReleaseIdentity& expected) {
  std::vector<std::string_view> fields;
  for (std::string_view rest = comment;;) {
    const auto space = rest.find(' ');
    // Without a further space, substr takes the whole rest, so the last field is stored before the
    // loop ends. Two spaces in a row, or one at the end, give an empty field, which is refused
    // below.
    fields.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  constexpr std::string_view kSizePrefix = "size:";
  std::uint64_t size = 0;
  // The count comes first because fields[3] is read after it. For "kiv-desktop 0.2.47 linux-x86_64
  // size:1234" the digits are "1234" and size becomes 1234.
  const bool well_formed =
      fields.size() >= 4 && std::none_of(fields.begin(), fields.end(), [](auto field) { return field.empty(); }) &&
      fields[3].substr(0, kSizePrefix.size()) == kSizePrefix && [&] {
        const auto digits = fields[3].substr(kSizePrefix.size());
        // from_chars stops at the first character that is no digit and reports overflow in status.
        // "12x" therefore fails on end, and a number beyond 64 bits fails on status.
        const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
        return !digits.empty() && status == std::errc() && end == digits.data() + digits.size();
      }();
  if (!well_formed) {
    return fail("the release's trusted comment is not \"<program> <version> <platform> size:<bytes>\": \"" +
                std::string(comment) + "\"");
  }
  if (fields[0] != expected.program) {
    return fail("the release is signed for another program: " + std::string(fields[0]) + ", not " + expected.program);
  }
  if (fields[1] != expected.version) {
    return fail("the release is signed as version " + std::string(fields[1]) + ", not as the feed's " +
                expected.version);
  }
  if (fields[2] != expected.platform) {
    return fail("the release is signed for " + std::string(fields[2]) + ", not for " + expected.platform);
  }
  return size;
}

Result<std::string> feed_version(std::string_view body) {
  auto document = feed_document(body);
  if (!document) return std::unexpected(document.error());
  auto it = document->find("version");
  if (it == document->end() || !it->is_string()) return fail("the release feed has no version");
  return it->get<std::string>();
}

Result<FeedRelease> parse_feed(std::string_view body, std::string_view platform) {
  auto document = feed_document(body);
  if (!document) return std::unexpected(document.error());
  FeedRelease release;
  // feed_version applies its own rule here as well, so a body it refuses is never accepted as a
  // release.
  auto version = feed_version(body);
  if (!version) return std::unexpected(version.error());
  release.version = *version;
  auto notes = optional_text(*document, "notes");
  if (!notes) return std::unexpected(notes.error());
  release.notes = std::move(*notes);
  auto pub_date = optional_text(*document, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  release.pub_date = std::move(*pub_date);

  const std::string name(platform);
  auto platforms = document->find("platforms");
  if (platforms == document->end() || !platforms->is_object() || !platforms->contains(name)) {
    return fail("the release feed has no release for " + name);
  }
  // The key is known to exist from the check above, so [] finds the entry and does not insert one.
  const Json& entry = (*platforms)[name];
  // Reads a field the release cannot do without: absent, null, not a text and empty all give the
  // same failure. The entry's own type is tested before `it` is used, since the entry may be any
  // JSON value.
  auto text_field = [&](const char* key) -> Result<std::string> {
    auto it = entry.is_object() ? entry.find(key) : entry.end();
    if (!entry.is_object() || it == entry.end() || !it->is_string() || it->get<std::string>().empty()) {
      return fail("the release feed's " + name + " release has no " + key);
    }
    return it->get<std::string>();
  };
  auto url = text_field("url");
  if (!url) return std::unexpected(url.error());
  auto signature = text_field("signature");
  if (!signature) return std::unexpected(signature.error());
  // Only the outer layer is decoded. The signature lines inside the file are Base64 themselves and
  // stay so until parse_minisign_signature.
  auto signature_file = decode_base64(*signature);
  if (!signature_file) return fail("the release's signature is not Base64 of a minisign signature file");
  release.url = *url;
  release.signature = *signature_file;
  return release;
}

}  // namespace kiv::host
