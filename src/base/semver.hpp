// Semantic Versioning 2.0.0: parsing and precedence.
#pragma once

#include "base/result.hpp"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers after '-', as written; empty when there is no pre-release part.
  std::vector<std::string> pre_release;
  // Dot-separated identifiers after '+'; they take no part in precedence.
  std::vector<std::string> build;

  // Identical in every part, build metadata included.
  bool operator==(const SemVer&) const = default;

  // The canonical text: "1.2.3-rc.1+build.5".
  std::string to_string() const;
};

// Parses one version, the whole text and nothing else. Numeric identifiers (the three numbers
// and numeric pre-release identifiers) have no leading zeros; identifiers are non-empty and
// use [0-9A-Za-z-] only. The three numbers must fit in 64 bits.
Result<SemVer> parse_semver(std::string_view text);

// Precedence: major, minor and patch numerically; a pre-release ranks below the release;
// pre-release identifiers compare left to right, numeric ones numerically and below
// alphanumeric ones, those in ASCII order, and a longer list ranks higher when all before are
// equal. Build metadata is ignored, so two versions can be equivalent without being ==.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace kiv
