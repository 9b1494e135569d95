#include "server_setup/local_setup.hpp"

#include "host/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace kiv::server_setup {
namespace {

constexpr std::string_view kConfigPath = ".kiv/config.json";
constexpr std::string_view kProgramPath = ".local/bin/kiv";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The whole file when it is a regular file of at most kConfigByteLimit bytes that can be read;
// nothing otherwise. Opened without blocking, so a pipe or device put in its place cannot stall
// the call.
std::optional<std::string> read_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= static_cast<off_t>(kConfigByteLimit)) {
    text.emplace();
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      // A file that grows past the bound while it is read counts as too large too.
      if (n < 0 || text->size() + static_cast<std::size_t>(n) > kConfigByteLimit) {
        text.reset();
        break;
      }
      text->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

std::optional<host::Json> read_config(const std::string& path) {
  auto text = read_regular_file(path);
  // The JSON reader would skip a byte-order mark; such a file is not plain JSON text to us.
  if (!text || !host::is_valid_utf8(*text) || text->starts_with(kByteOrderMark)) return std::nullopt;
  return host::parse_json(*text);
}

std::optional<std::string> non_empty_string(const std::optional<host::Json>& config, const char* key) {
  if (!config || !config->is_object()) return std::nullopt;
  const auto found = config->find(key);
  if (found == config->end() || !found->is_string()) return std::nullopt;
  auto value = found->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME")) return std::string(home);
  if (const char* profile = std::getenv("USERPROFILE")) return std::string(profile);
  return std::nullopt;
}

std::string under_home(std::string_view home, std::string_view relative) {
  std::string path(home);
  if (!path.empty() && path.back() != '/') path += '/';
  path += relative;
  return path;
}

LocalSetup read_local_setup(const std::optional<std::string>& home) {
  LocalSetup setup;
  if (!home) return setup;
  const auto config = read_config(under_home(*home, kConfigPath));
  setup.workspace_id = non_empty_string(config, "kiv_workspace_id");
  setup.machine_id = non_empty_string(config, "kiv_machine_id");
  setup.paired = setup.workspace_id.has_value();
  struct stat info {};
  setup.installed = ::stat(under_home(*home, kProgramPath).c_str(), &info) == 0;
  return setup;
}

host::Json local_setup_json(const LocalSetup& setup) {
  const auto text_or_null = [](const std::optional<std::string>& value) {
    return value ? host::Json(*value) : host::Json(nullptr);
  };
  return {{"installed", setup.installed},
          {"machine_id", text_or_null(setup.machine_id)},
          {"paired", setup.paired},
          {"workspace_id", text_or_null(setup.workspace_id)}};
}

}  // namespace kiv::server_setup
