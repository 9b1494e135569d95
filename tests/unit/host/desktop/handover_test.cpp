// Build ids, by which a launch tells whether the running instance is the same build as itself.
#include "host/desktop/handover.hpp"
#include "support/temp_files.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace kiv::host {
namespace {

bool is_hex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(BuildId, ALoadedObjectAndItsFileAgree) {
  // This test program: the linker records a build id (GCC's default on Debian).
  const std::string loaded = build_id_of_loaded(reinterpret_cast<const void*>(&is_hex));
  ASSERT_FALSE(loaded.empty());
  EXPECT_TRUE(is_hex(loaded)) << loaded;
  EXPECT_EQ(loaded.size(), 40u) << "a SHA-1 build id";
  EXPECT_EQ(build_id_of_file("/proc/self/exe"), loaded);
  // A library holds its own.
  const std::string of_libc = build_id_of_loaded(reinterpret_cast<const void*>(&::strlen));
  EXPECT_FALSE(of_libc.empty());
  EXPECT_NE(of_libc, loaded);
}

TEST(BuildId, FilesWithoutOneGiveNothing) {
  test::TempDir dir;
  std::string self;
  {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    self.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(self.size(), 4096u);
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"text", "#!/bin/sh\necho not an ELF file\n"},
      {"only the ELF header", self.substr(0, 64)},
      {"cut before the notes", self.substr(0, 200)},
  };
  for (const auto& c : cases) {
    test::write_file(dir.path() / c.name, c.content);
    EXPECT_EQ(build_id_of_file((dir.path() / c.name).c_str()), "") << c.name;
  }
  EXPECT_EQ(build_id_of_file((dir.path() / "missing").c_str()), "");
  EXPECT_EQ(build_id_of_file(dir.path().c_str()), "");
}

}  // namespace
}  // namespace kiv::host
