/*
 * Turns the text of an absolute URL into its parts and writes such parts back as text. parse_url
 * trims the input, reads the scheme, then treats file, the other special schemes, a "//" authority
 * and a path without one each in its own way. The authority goes through the host parsers, and
 * what follows it is cut into path, query and fragment. A part that does not parse makes the whole
 * result empty, so a caller never gets a half-filled ParsedUrl. Dot segments and escaping are left
 * to serialize_url. The functions share no mutable state.
 */
#include "base/url.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace kiv {
namespace {

// These helpers know ASCII alone and ignore the locale, so a byte of a UTF-8 sequence is neither
// letter nor digit and passes through to_lower unchanged.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The -1 for a character that is no hex digit must be tested before the value is used.
// parse_ipv4_number calls this for octal and decimal too and compares the result with its radix.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string preprocess(std::string_view in) {
  // The casts to unsigned char matter: where char is signed, a UTF-8 byte such as 0xC3 would be
  // negative and be trimmed like a control.
  std::size_t begin = 0;
  std::size_t end = in.size();
  while (begin < end && static_cast<unsigned char>(in[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(in[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    char c = in[i];
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Decodes in one pass and does not look at its own output again: "%2541" becomes "%41", not "A". A
// '%' without two hex digits after it is copied as it stands.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int high = hex_value(in[i + 1]);
      int low = hex_value(in[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Applied to an opaque host as written, so '%' is absent here: such a host keeps its escapes.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Applied to a domain after decoding, where a remaining '%' is a broken or doubled escape and the
// host is refused.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The parts are views into `text`, which must outlive them. Empty parts are kept ("a..b" gives
// "a", "" and "b") and empty text gives one empty part, so back() is valid on each result.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The IPv4 number parser of the standard; values beyond 2^40 are held at 2^40 (they fail
// the range checks either way).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  // A bare "0x" has no digits left after its prefix and counts as zero. A lone "0" never gets here
  // empty, since the octal branch needs two characters.
  if (text.empty()) return 0;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = hex_value(c);
    // With radix 8 this refuses "09", and with radix 10 it refuses the letters that hex_value
    // accepts.
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    // Holding the value here keeps the next step within 64 bits: 2^40 * 16 + 15 is far below 2^64,
    // however many digits follow.
    if (value > kCap) value = kCap;
  }
  return value;
}

// Decides whether a domain must be read as an IPv4 address. One trailing dot is ignored, so
// "1.2.3.4." counts, while an empty host does not.
bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Host of a special scheme. The order is fixed: decode, bring to lowercase ASCII, check for
// forbidden characters, then test for IPv4, so that an address written with escapes is still
// recognised.
std::optional<std::string> parse_special_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return "[" + *v6 + "]";
  }
  std::string domain = percent_decode(input);
  const bool ascii =
      std::none_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (ascii) {
    for (char& c : domain) c = to_lower(c);
  } else {
    // IDNA to ASCII: "bücher.example" is "xn--bcher-kva.example"; text that is not UTF-8 is no host.
    if (domain.find('\0') != std::string::npos) return std::nullopt;
    // c_str() ends at the first NUL, so a domain holding one is turned away before this call;
    // otherwise its tail would be silently lost. The string GLib returns is owned here and freed
    // with g_free.
    std::unique_ptr<char, decltype(&g_free)> converted(g_hostname_to_ascii(domain.c_str()), &g_free);
    if (!converted) return std::nullopt;
    // GLib drops a trailing dot (or ideographic full stop), which the host keeps.
    const bool trailing_dot = domain.ends_with(".") || domain.ends_with("\xE3\x80\x82") ||
                              domain.ends_with("\xEF\xBC\x8E") || domain.ends_with("\xEF\xBD\xA1");
    domain = converted.get();
    if (trailing_dot) domain.push_back('.');
  }
  if (domain.empty()) return std::nullopt;
  // This runs on the decoded text, so "a%2Fb" is refused for its '/' instead of yielding a host
  // that would read differently once written out.
  for (char c : domain) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// Host of a non-special scheme: letter case and escapes stay as written, and "1.2" is not read as
// an address. Only the bracketed IPv6 form is normalised.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return "[" + *v6 + "]";
  }
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::string(input);
}

// Reads the authority (credentials, host, port) into `url`.
bool parse_authority(std::string_view authority, ParsedUrl& url) {
  std::string_view host_and_port = authority;
  // The last '@' ends the credentials, so in "a@b@host" the username is "a@b". Within them the
  // first ':' divides, and later ones belong to the password.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    host_and_port = authority.substr(at + 1);
    std::size_t colon = credentials.find(':');
    url.username = std::string(credentials.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(credentials.substr(colon + 1));
    if (host_and_port.empty()) return false;
  }
  // The port starts at the first ':' outside brackets.
  std::size_t separator = std::string_view::npos;
  // Without this flag the port of "[::1]:8080" would be sought at the first ':' of the address.
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_and_port.size(); ++i) {
    char c = host_and_port[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) {
      separator = i;
      break;
    }
  }
  std::string_view host_text = host_and_port.substr(0, separator);
  bool has_port_text = separator != std::string_view::npos;
  if (host_text.empty()) {
    if (url.special) return false;
    if (has_port_text || url.has_credentials()) return false;
  }
  if (url.special) {
    auto host = parse_special_host(host_text);
    if (!host) return false;
    url.host = std::move(*host);
  } else if (!host_text.empty()) {
    auto host = parse_opaque_host(host_text);
    if (!host) return false;
    url.host = std::move(*host);
  }
  // Set for an empty host too: serialize_url relies on it to write the "//" back.
  url.has_host = true;
  if (has_port_text) {
    std::string_view port_text = host_and_port.substr(separator + 1);
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return false;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after each digit keeps `port` from overflowing on long input, while leading zeros
      // do no harm: "00080" is 80.
      if (port > 65535) return false;
    }
    // "host:" with nothing after the colon is accepted and leaves the port absent. A default port
    // is dropped as well: 443 is stored for http but not for https.
    if (!port_text.empty()) {
      auto fallback = default_port(url.scheme);
      if (!fallback || *fallback != port) url.port = static_cast<std::uint16_t>(port);
    }
  }
  return true;
}

// The fragment is cut off before the query, because a '?' after '#' belongs to the fragment:
// "/a#b?c" has the fragment "b?c" and no query.
void split_path_query_fragment(std::string_view rest, ParsedUrl& url) {
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.path = std::string(rest);
  if (url.special) {
    for (char& c : url.path) {
      if (c == '\\') c = '/';
    }
    if (url.path.empty()) url.path.push_back('/');
  }
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// Index of the first character past the authority, or the full size when nothing follows, so both
// substr(0, end) and substr(end) are valid for the callers. Only special schemes let a backslash
// end it.
std::size_t authority_end(std::string_view rest, bool special) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) return i;
  }
  return rest.size();
}

}  // namespace

// The comparison is exact, so the scheme must already be lowercase, as parse_url makes it; the
// same holds for default_port.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Takes one to four parts, each decimal, octal or hex. The last part fills the bytes the others
// leave: "1.2" is 1.0.0.2.
std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n parts the last one has 5 - n bytes to fill: a single part may go up to 2^32 - 1, the
  // last of four up to 255. The earlier parts were held to one byte each above.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  // Part i goes to byte i from the top. In "127.1" the sum is 1 + (127 << 24), which is 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  // Index of the piece that follows the "::", or -1 while none was seen. It also serves to refuse
  // a second "::".
  int compress = -1;
  std::size_t pointer = 0;
  // Returns -1 past the end, which no byte equals, so the loops can look ahead without a bounds
  // check and a NUL byte is not taken for the end.
  auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    // The "::" takes up one piece itself, so it stands for at least one zero piece.
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      if (compress != -1) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(pointer) != -1 && hex_value(static_cast<char>(at(pointer))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(pointer))));
      ++pointer;
      ++length;
    }
    // A '.' shows that the digits just read as hex were the first decimal number of an IPv4 tail,
    // so the pointer goes back to read them again. The tail fills two pieces, hence the limit of
    // 6.
    if (at(pointer) == '.') {
      if (length == 0) return std::nullopt;
      pointer -= static_cast<std::size_t>(length);
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (at(pointer) == -1 || !is_digit(static_cast<char>(at(pointer)))) return std::nullopt;
        while (at(pointer) != -1 && is_digit(static_cast<char>(at(pointer)))) {
          int number = at(pointer) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        // Two numbers share one 16-bit piece: 192 and 168 give 192 * 0x100 + 168, or 0xC0A8. The
        // index therefore moves on after the second and fourth number.
        address[static_cast<std::size_t>(piece_index)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(pointer) == ':') {
      ++pointer;
      // A single ':' must be followed by something, so "1:2:3:4:5:6:7:8:" fails. A second ':' is
      // left for the next round, which takes it as the "::".
      if (at(pointer) == -1) return std::nullopt;
    } else if (at(pointer) != -1) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces read after "::" to the end and leaves zeros in the gap. For "1::2" compress
  // is 2 and piece_index 3, so one swap takes the 2 from piece 2 to piece 7.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1;
  // Starting at 1 keeps a lone zero piece from being shortened, and the strict comparison below
  // keeps the first of equal runs: 1:0:0:2:0:0:3:4 becomes "1::2:0:0:3:4".
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    std::uint16_t piece = address[static_cast<std::size_t>(i)];
    if (ignore_zero && piece == 0) continue;
    ignore_zero = false;
    if (i == best_start) {
      // Past the first piece, the piece before has already written one ':', so a single one
      // completes the "::".
      out += (i == 0) ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string hex;
    // The body runs once even for zero, which gives "0"; leading zeros never appear, so 0x00DB
    // gives "db".
    do {
      hex.insert(hex.begin(), kHex[piece & 0xF]);
      piece = static_cast<std::uint16_t>(piece >> 4);
    } while (piece != 0);
    out += hex;
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::optional<ParsedUrl> parse_url(std::string_view input) {
  std::string text = preprocess(input);
  // A view into the local `text`. The parts copied into the ParsedUrl are strings of their own, so
  // nothing returned points here.
  std::string_view s = text;
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() && (is_alnum(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;

  ParsedUrl url;
  url.scheme.reserve(i);
  for (std::size_t k = 0; k < i; ++k) url.scheme.push_back(to_lower(s[k]));
  url.special = is_special_scheme(url.scheme);
  std::string_view rest = s.substr(i + 1);

  if (url.scheme == "file") {
    if (rest.size() >= 2 && is_slash(rest[0], true) && is_slash(rest[1], true)) {
      rest.remove_prefix(2);
      std::size_t end = authority_end(rest, true);
      std::string_view host_text = rest.substr(0, end);
      rest.remove_prefix(end);
      if (!host_text.empty()) {
        auto host = parse_special_host(host_text);
        if (!host) return std::nullopt;
        url.host = (*host == "localhost") ? std::string() : std::move(*host);
      }
      url.has_host = true;
    }
    split_path_query_fragment(rest, url);
    return url;
  }

  if (url.special) {
    // Any run of slashes and backslashes introduces the authority ("https:host" too).
    while (!rest.empty() && is_slash(rest.front(), true)) rest.remove_prefix(1);
    std::size_t end = authority_end(rest, true);
    if (!parse_authority(rest.substr(0, end), url)) return std::nullopt;
    split_path_query_fragment(rest.substr(end), url);
    return url;
  }

  // A backslash does not count as a slash here, since the scheme is not special.
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    std::size_t end = authority_end(rest, false);
    if (!parse_authority(rest.substr(0, end), url)) return std::nullopt;
    split_path_query_fragment(rest.substr(end), url);
    return url;
  }
  // "mailto:x" and a bare "foo:" have an opaque path; "foo:/a" has a hierarchical one whose dot
  // segments are resolved when it is written.
  url.opaque_path = rest.empty() || rest.front() != '/';
  split_path_query_fragment(rest, url);
  return url;
}

}  // namespace kiv

namespace kiv {
namespace {

// The standard's percent-encode sets, by what each part may not hold as it stands.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets, so an escape already in the text is not escaped twice. The Path set
// builds on Query and Userinfo on Path, while Fragment stands apart: it escapes '`' but not '#'.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::C0Control) return false;
  if (set == EncodeSet::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::Query) return query;
  if (set == EncodeSet::SpecialQuery) return query || c == '\'';
  const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::Path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') || c == '|';
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Where char is signed, a byte above 0x7F would otherwise give a negative index into the
    // digits. The UTF-8 bytes C3 BC come out as "%C3%BC".
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

bool is_single_dot(std::string_view segment) { return segment == "." || segment == "%2e" || segment == "%2E"; }

// Tries each cut into two single dots, which covers "..", ".%2e", "%2E." and the other mixed
// spellings.
bool is_double_dot(std::string_view segment) {
  for (std::size_t cut = 1; cut < segment.size(); ++cut) {
    if (is_single_dot(segment.substr(0, cut)) && is_single_dot(segment.substr(cut))) return true;
  }
  return false;
}

// A hierarchical path's segments with "." and ".." resolved as the standard resolves them.
std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.empty()) return segments;
  if (path.front() == '/') path.remove_prefix(1);
  const auto parts = split(path, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if (is_double_dot(parts[i])) {
      // A ".." at the root has nothing to remove and is dropped, so "/../a" is "/a".
      if (!segments.empty()) segments.pop_back();
      // A closing dot segment leaves an empty one behind to keep the final slash: "/a/b/.."
      // becomes "/a/", not "/a".
      if (last) segments.emplace_back();
    } else if (is_single_dot(parts[i])) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(parts[i]);
    }
  }
  return segments;
}

}  // namespace

// Omits an empty password together with its ':', but keeps '?' and '#' for a query or fragment
// that is present and empty. The segments are views into url.path, so `url` must stay unchanged
// while this runs.
std::string serialize_url(const ParsedUrl& url) {
  std::string out = url.scheme + ":";
  if (url.has_host) {
    out += "//";
    if (url.has_credentials()) {
      append_encoded(out, url.username, EncodeSet::Userinfo);
      if (!url.password.empty()) {
        out.push_back(':');
        append_encoded(out, url.password, EncodeSet::Userinfo);
      }
      out.push_back('@');
    }
    // A special host is plain ASCII already; an opaque host keeps its text, escaped.
    append_encoded(out, url.host, EncodeSet::C0Control);
    if (url.port) out += ":" + std::to_string(*url.port);
  }
  if (url.opaque_path) {
    append_encoded(out, url.path, EncodeSet::C0Control);
  } else {
    const auto segments = path_segments(url.path);
    // Without a host, a path beginning with an empty segment would read back as a host.
    if (!url.has_host && segments.size() > 1 && segments.front().empty()) out += "/.";
    for (std::string_view segment : segments) {
      out.push_back('/');
      append_encoded(out, segment, EncodeSet::Path);
    }
  }
  if (url.query) {
    out.push_back('?');
    append_encoded(out, *url.query, url.special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  if (url.fragment) {
    out.push_back('#');
    append_encoded(out, *url.fragment, EncodeSet::Fragment);
  }
  return out;
}

}  // namespace kiv
