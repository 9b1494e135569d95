// Build-time tool: turns the embedded pages and the default window icon into a C++ source.
//
//   embed_assets --output=<file.cpp> --web-client-base=<url>
//                --page=<key>=<file.html>... --icon=<32x32.png>
//
// Each page has every "__KIV_WEB_CLIENT_BASE__" replaced by the web client's base URL, escaped
// for a double-quoted script string, and is then Brotli-compressed (quality 11). The icon is
// decoded into 32 x 32 RGBA bytes, rows from the top. The output defines the tables declared
// in config/embedded_pages.hpp.

#include "host/gobject.hpp"

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kBasePlaceholder = "__KIV_WEB_CLIENT_BASE__";
constexpr int kIconSize = 32;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text as it may stand between the double quotes of a script string inside an HTML
// <script> element: JSON escapes, and no '<', '>' or '&' that the HTML parser could act on.
std::string script_string_content(std::string_view text) {
  std::string out;
  char buffer[8];
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
      case '>':
      case '&':
        std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
        out += buffer;
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string brotli_compress(const std::string& input) {
  std::string out(BrotliEncoderMaxCompressedSize(input.size()), '\0');
  std::size_t out_size = out.size();
  if (out.empty() || !BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, input.size(),
                                            reinterpret_cast<const std::uint8_t*>(input.data()), &out_size,
                                            reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string decode_icon(const std::string& path) {
  kiv::host::GErrorPtr error;
  auto loaded = kiv::host::adopt(gdk_pixbuf_new_from_file(path.c_str(), error.out()));
  if (!loaded) fail("cannot decode " + path + ": " + error.message());
  auto pixbuf = kiv::host::adopt(gdk_pixbuf_add_alpha(loaded.get(), FALSE, 0, 0, 0));
  if (!pixbuf) fail("cannot convert " + path + " to RGBA");
  if (gdk_pixbuf_get_width(pixbuf.get()) != kIconSize || gdk_pixbuf_get_height(pixbuf.get()) != kIconSize ||
      gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 || gdk_pixbuf_get_n_channels(pixbuf.get()) != 4) {
    fail(path + " is not a 32 x 32 image with 8-bit channels");
  }
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  std::string rgba;
  rgba.reserve(kIconSize * kIconSize * 4);
  for (int row = 0; row < kIconSize; ++row) {
    rgba.append(reinterpret_cast<const char*>(pixels + static_cast<std::ptrdiff_t>(row) * stride), kIconSize * 4);
  }
  return rgba;
}

void write_bytes(std::ostringstream& out, std::string_view name, const std::string& bytes) {
  out << "const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  out << "\n};\n";
}

std::string cpp_string_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> output, base, icon;
  std::vector<std::pair<std::string, std::string>> pages;  // key, file
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value_of = [&](std::string_view option) -> std::optional<std::string> {
      if (arg.substr(0, option.size()) == option) return std::string(arg.substr(option.size()));
      return std::nullopt;
    };
    if (auto v = value_of("--output=")) {
      output = *v;
    } else if (auto v = value_of("--web-client-base=")) {
      base = *v;
    } else if (auto v = value_of("--icon=")) {
      icon = *v;
    } else if (auto v = value_of("--page=")) {
      std::size_t eq = v->find('=');
      if (eq == std::string::npos || eq == 0 || (*v)[0] != '/') fail("--page wants /<key>=<file>, got " + *v);
      pages.emplace_back(v->substr(0, eq), v->substr(eq + 1));
    } else {
      fail("unknown argument " + std::string(arg));
    }
  }
  if (!output || !base || !icon || pages.empty()) {
    fail("usage: embed_assets --output=<file> --web-client-base=<url> --page=<key>=<file>... --icon=<png>");
  }

  const std::string base_content = script_string_content(*base);
  std::ostringstream out;
  out << "// Generated by embed_assets from splash/ and icons/32x32.png; do not edit.\n"
      << "#include \"config/embedded_pages.hpp\"\n\n"
      << "namespace kiv::config::detail {\n\n"
      << "namespace {\n\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::string html = replace_all(read_file(pages[i].second), kBasePlaceholder, base_content);
    write_bytes(out, "kPage" + std::to_string(i), brotli_compress(html));
    out << '\n';
  }
  out << "}  // namespace\n\n"
      << "const StoredPage kStoredPages[] = {\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    out << "    {" << cpp_string_literal(pages[i].first) << ", kPage" << i << ", sizeof kPage" << i << "},\n";
  }
  out << "};\n"
      << "const std::size_t kStoredPageCount = " << pages.size() << ";\n\n";
  write_bytes(out, "kDefaultWindowIconRgba", decode_icon(*icon));
  out << "\n}  // namespace kiv::config::detail\n";

  std::ofstream file(*output, std::ios::binary | std::ios::trunc);
  file << out.str();
  file.close();
  if (!file) fail("cannot write " + *output);
  return 0;
}
