#include "core/file_names.hpp"

#include "host/text.hpp"

#include <unistd.h>

namespace kiv::host {
namespace {

// Where an extension worth keeping starts: a short run of letters and digits after the last
// dot, not at the very start. The name's end when there is none.
std::size_t extension_start(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() || name.size() - dot > 17) {
    return name.size();
  }
  for (char c : name.substr(dot + 1)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain) return name.size();
  }
  return dot;
}

// `stem` cut so that it and `tail` fit together in `max_bytes`.
std::string fit(std::string_view stem, std::string_view tail, std::size_t max_bytes) {
  if (tail.size() + 1 > max_bytes) tail = {};
  std::string out(utf8_prefix(stem, max_bytes - tail.size()));
  // A cut may leave the stem ending in a space or a dot.
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  if (out.empty()) out = std::string(utf8_prefix("download", max_bytes - tail.size()));
  return out + std::string(tail);
}

}  // namespace

std::string safe_file_name(std::string_view suggested, std::size_t max_bytes) {
  const auto slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (char c : suggested) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  }
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(name.begin());
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.empty()) name = "download";
  if (name.size() <= max_bytes) return name;
  const std::string_view view = name;
  const auto extension = extension_start(view);
  return fit(view.substr(0, extension), view.substr(extension), max_bytes);
}

std::string numbered_file_name(std::string_view name, unsigned long long n, std::size_t max_bytes) {
  const auto extension = extension_start(name);
  return fit(name.substr(0, extension), " (" + std::to_string(n) + ")" + std::string(name.substr(extension)),
             max_bytes);
}

std::size_t download_name_limit(const std::filesystem::path& dir) {
  long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = 255;
  const auto usable = static_cast<std::size_t>(limit);
  return usable > kPartialDownloadSuffix.size() + 16 ? usable - kPartialDownloadSuffix.size() : 16;
}

}  // namespace kiv::host
