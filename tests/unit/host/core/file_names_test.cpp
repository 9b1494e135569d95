// Download file names: safe as one name, and short enough for the file system with the
// engine's ending for partial files.
#include "core/file_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::host {
namespace {

bool utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

TEST(DownloadFileName, IsOneSafeNameWithinTheLimit) {
  const std::string long_stem(300, 'a');
  const std::string accents = [] {
    std::string out;
    for (int i = 0; i < 150; ++i) out += "\xc3\xa9";  // é, two bytes each
    return out;
  }();
  struct Case {
    std::string suggested;
    std::size_t limit;
    std::string name;
  } cases[] = {
      {"report.pdf", 244, "report.pdf"},
      {"../../etc/passwd", 244, "passwd"},
      {"dir\\evil.desktop", 244, "evil.desktop"},
      {"..hidden", 244, "hidden"},
      {"  spaced  ", 244, "spaced"},
      {"a\x01\x1f\x7f"
       "b",
       244, "ab"},
      {"", 244, "download"},
      {"...", 244, "download"},
      // Too long: cut, keeping the extension.
      {long_stem + ".txt", 244, std::string(240, 'a') + ".txt"},
      {long_stem + ".tar.gz", 20, std::string(17, 'a') + ".gz"},
      // No cut inside a character.
      {accents + ".txt", 101, accents.substr(0, 96) + ".txt"},
      // A cut that ends in spaces or dots loses them.
      {std::string(10, 'a') + std::string(20, ' ') + "b.txt", 20, std::string(10, 'a') + ".txt"},
      // What follows the last dot is no extension when it is long or not plain letters and digits.
      {long_stem + ".this-is-not-an-extension", 30, std::string(30, 'a')},
      {long_stem, 30, std::string(30, 'a')},
  };
  for (const auto& c : cases) {
    auto name = safe_file_name(c.suggested, c.limit);
    EXPECT_EQ(name, c.name) << c.suggested.substr(0, 40);
    EXPECT_LE(name.size(), c.limit);
    EXPECT_TRUE(utf8(name));
  }
}

TEST(DownloadFileName, NumberedNamesFitToo) {
  EXPECT_EQ(numbered_file_name("report.pdf", 2, 244), "report (2).pdf");
  EXPECT_EQ(numbered_file_name("notes", 10, 244), "notes (10)");
  const std::string full = std::string(240, 'a') + ".txt";
  auto numbered = numbered_file_name(full, 12, 244);
  EXPECT_EQ(numbered, std::string(235, 'a') + " (12).txt");
  EXPECT_EQ(numbered.size(), 244u);
}

TEST(DownloadFileName, LimitLeavesRoomForThePartialFile) {
  auto limit = download_name_limit("/tmp");
  EXPECT_EQ(limit + kPartialDownloadSuffix.size(), 255u);
}

}  // namespace
}  // namespace kiv::host
