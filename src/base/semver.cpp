/*
 * Parses semantic versions, writes them back and orders them by precedence. parse_semver cuts off
 * build metadata and pre-release, then checks each piece with parse_number or parse_identifiers
 * and returns the first error. compare_precedence relies on those checks, above all on numeric
 * identifiers having no leading zeros.
 */
#include "base/semver.hpp"

#include <algorithm>
#include <limits>

namespace kiv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// True for an empty text too, so both parsers refuse empty parts before calling it.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// Returns at least one part and keeps empty ones: "1..2" gives "1", "" and "2". The parts are
// views into text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

Result<std::uint64_t> parse_number(std::string_view part, std::string_view what) {
  if (part.empty()) return fail("empty " + std::string(what) + " version number");
  if (!all_digits(part)) return fail("invalid character in " + std::string(what) + " version number");
  if (part.size() > 1 && part.front() == '0') {
    return fail("invalid leading zero in " + std::string(what) + " version number");
  }
  std::uint64_t value = 0;
  for (char c : part) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. At
    // 1844674407370955161 a next digit 5 still fits, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return fail(std::string(what) + " version number exceeds 64 bits");
    }
    value = value * 10 + digit;
  }
  return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool numeric_rules, std::string_view what) {
  std::vector<std::string> out;
  for (std::string_view id : split(text, '.')) {
    if (id.empty()) return fail("empty identifier in " + std::string(what));
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return fail("invalid character in " + std::string(what));
    }
    // Applies to pre-release only: "01" is refused there but allowed in build metadata, and "0a"
    // is allowed in both.
    if (numeric_rules && id.size() > 1 && id.front() == '0' && all_digits(id)) {
      return fail("invalid leading zero in " + std::string(what));
    }
    out.emplace_back(id);
  }
  return out;
}

// Numbers compare by value and come before words, so "9" < "10" < "alpha".
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_numeric = all_digits(a), b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // No leading zeros, so a longer number is a larger one; no width limit is needed.
    if (auto c = a.size() <=> b.size(); c != 0) return c;
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  std::string_view core = text;
  std::optional<std::string_view> pre, build;
  // The plus is cut first because build metadata may hold hyphens: in "1.0.0+a-b" the hyphen
  // starts no pre-release.
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
  }
  std::vector<std::string_view> numbers = split(core, '.');
  if (numbers.size() != 3) return fail("expected major.minor.patch");
  static constexpr std::string_view kNumberNames[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = parse_number(numbers[i], kNumberNames[i]);
    if (!number) return std::unexpected(number.error());
    *fields[i] = *number;
  }
  // A bare trailing hyphen, as in "1.0.0-", gives an empty but present text, which
  // parse_identifiers refuses.
  if (pre) {
    auto identifiers = parse_identifiers(*pre, true, "pre-release");
    if (!identifiers) return std::unexpected(identifiers.error());
    version.pre_release = std::move(*identifiers);
  }
  if (build) {
    auto identifiers = parse_identifiers(*build, false, "build metadata");
    if (!identifiers) return std::unexpected(identifiers.error());
    version.build = std::move(*identifiers);
  }
  return version;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

// Build metadata is ignored, so an equal result does not mean that the two versions are identical.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases: 1.0.0-rc < 1.0.0.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // With all shared identifiers equal, the longer list wins: 1.0.0-alpha < 1.0.0-alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace kiv
