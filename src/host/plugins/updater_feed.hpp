// The release feed: the endpoint filled in for this program, the addresses it may use, and the
// feed's JSON document.
//
//   {"version": "0.2.47", "notes": "…", "pub_date": "2025-03-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/kiv-desktop-0.2.47-linux-x86_64.tar.gz",
//                                   "signature": "<Base64 of the .minisig file>"}}}
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include "base/result.hpp"
#include "host/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::host {

// Fills "{{target}}", "{{arch}}" and "{{current_version}}" (each value percent-encoded for a URL).
std::string fill_endpoint(std::string_view endpoint_template, std::string_view target, std::string_view arch,
                          std::string_view current_version);

// "https" or "http" of an absolute URL; nothing for any other URL or text.
std::optional<std::string> web_scheme(std::string_view url);

// Whether a request may go to `url` when the feed's configured address is `endpoint`: https
// always; plain http only when the endpoint itself is plain http (loopback test builds).
// Fails with the reason when it may not.
Result<> check_release_url(std::string_view url, std::string_view endpoint);

// The processor architecture as the feed names it ("x86_64", "aarch64"), from uname.
std::string current_arch();

struct FeedRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // the signature file's text (decoded from the feed's Base64)
};

// What a release archive is: the program, its version and the platform it runs on
// ("kiv-desktop", "0.2.47", "linux-x86_64").
struct ReleaseIdentity {
  std::string program;
  std::string version;
  std::string platform;
};

// Reads a release's signed (trusted) comment,
//   "<program> <version> <platform> size:<bytes>"
// fields apart by one space, any further fields after the size left for later releases.
// Gives the archive's size in bytes when the comment names `expected`; fails with the reason.
Result<std::uint64_t> check_release_comment(std::string_view comment, const ReleaseIdentity& expected);

// The feed's version field. Fails (with the reason) when the body is not a JSON object or has
// no version text.
Result<std::string> feed_version(std::string_view body);

// The whole release for `platform` ("linux-x86_64"). Fails with the reason.
Result<FeedRelease> parse_feed(std::string_view body, std::string_view platform);

}  // namespace kiv::host
