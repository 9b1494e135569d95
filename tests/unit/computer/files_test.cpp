// Where the driver is found, and the allowed-workspaces file: real files in a temporary folder.
#include "computer/allowed.hpp"
#include "computer/driver.hpp"
#include "support/temp_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::computer {
namespace {

namespace fs = std::filesystem;
using kiv::test::read_file;
using kiv::test::TempDir;
using kiv::test::write_file;

// Each test runs with its temporary folder as the working folder, so a lookup that used a relative
// path would find the files made there.
class DriverLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // The working folder belongs to the whole process, and the temporary one is deleted with the
  // fixture, so later tests must not be left in it.
  void TearDown() override { fs::current_path(saved_cwd_); }

  fs::path at(const std::string& relative) const { return dir_.path() / relative; }
  void driver(const std::string& relative) const { write_file(at(relative), "#!/bin/sh\n"); }

  TempDir dir_;
  fs::path saved_cwd_;
};

TEST_F(DriverLookup, HomeFirstThenAbsolutePathEntriesInOrder) {
  driver("home/.local/bin/cua-driver");
  driver("a/cua-driver");
  driver("b/cua-driver");
  const std::string home = at("home").string(), a = at("a").string(), b = at("b").string();
  EXPECT_EQ(find_driver(home, a + ":" + b), at("home/.local/bin/cua-driver"));
  EXPECT_EQ(find_driver(home + "/", a), at("home/.local/bin/cua-driver"));
  // With no driver under HOME, the order of the PATH entries decides: b comes before a here and
  // wins, though both hold one.
  EXPECT_EQ(find_driver(at("nobody").string(), b + ":" + a), at("b/cua-driver"));
  // The "empty" folder is never created; an entry that does not exist is passed over and the
  // search goes on.
  EXPECT_EQ(find_driver(std::nullopt, at("empty").string() + ":" + a), at("a/cua-driver"));
  EXPECT_EQ(find_driver(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(find_driver(at("nobody").string(), at("empty").string()), std::nullopt);
}

TEST_F(DriverLookup, NothingIsTakenFromTheWorkingFolder) {
  // The working folder holds drivers at every relative place a lookup could reach.
  driver("cua-driver");
  driver("bin/cua-driver");
  driver(".local/bin/cua-driver");
  driver("abs/cua-driver");
  const std::string absolute = at("abs").string();
  // An empty entry, whether before the first colon or after the last, traditionally means the
  // working folder, as "." does. All of these are skipped, and so is the relative "bin", which
  // leaves the absolute entry to be found.
  for (const std::string& path : {":" + absolute, ".:" + absolute, "bin:" + absolute, absolute + ":"}) {
    EXPECT_EQ(find_driver(std::nullopt, path), at("abs/cua-driver")) << path;
  }
  // The files ./cua-driver and bin/cua-driver both exist, so finding nothing shows that the
  // entries were refused and not merely empty.
  EXPECT_EQ(find_driver(std::nullopt, ":.:bin"), std::nullopt);
  // An unset, empty or relative HOME is no home either.
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(".")}) {
    // Joined to an empty or "." home, .local/bin/cua-driver would name the file made above.
    EXPECT_EQ(find_driver(home, std::nullopt), std::nullopt);
  }
}

TEST_F(DriverLookup, AnyFileKindCountsButADanglingLinkDoesNot) {
  fs::create_directories(at("dir/cua-driver"));
  fs::create_directories(at("links"));
  fs::create_symlink(at("missing"), at("links/cua-driver"));
  driver("real/cua-driver");
  fs::create_directories(at("good"));
  fs::create_symlink(at("real/cua-driver"), at("good/cua-driver"));
  // Neither execute permission nor file kind is looked at.
  ::chmod(at("real/cua-driver").c_str(), 0600);
  // A folder of the right name is returned like a file. Trying to run it is what fails later, not
  // the lookup.
  EXPECT_EQ(find_driver(std::nullopt, at("dir").string()), at("dir/cua-driver"));
  // The dangling link does not end the search: the next entry is tried, and the path returned is
  // that of the link there, not of its target.
  EXPECT_EQ(find_driver(std::nullopt, at("links").string() + ":" + at("good").string()), at("good/cua-driver"));
}

class AllowedFile : public ::testing::Test {
 protected:
  // Neither of the two folders above the file exists at first, so the first write has to create
  // them.
  fs::path file() const { return dir_.path() / "config/dev.kiv.test/computer-use.json"; }
  fs::path temporary() const { return dir_.path() / "config/dev.kiv.test/computer-use.json.tmp"; }

  // Applies `workspace`/`on` the way computer_allow does.
  void allow(const std::string& workspace, bool on) {
    auto written = write_allowed(file(), with_workspace(read_allowed(file()), workspace, on));
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(written.has_value()) << written.error().message;
  }

  TempDir dir_;
};

TEST_F(AllowedFile, SequencesOfChanges) {
  struct Step {
    const char* workspace;
    bool on;
    const char* text;  // the file afterwards
  };
  // The steps build on one another. Switching on moves a name to the end, so w1 in [w1, W1, w2]
  // gives [W1, w2, w1]. Switching off a name that is not there still writes the file. Names differ
  // by case, the empty string is a name like any other, and é is written as its UTF-8 bytes while
  // quotes and line breaks are escaped.
  const Step steps[] = {
      {"w1", false, R"({"allowed_workspaces":[]})"},
      {"w1", true, R"({"allowed_workspaces":["w1"]})"},
      {"W1", true, R"({"allowed_workspaces":["w1","W1"]})"},
      {"w2", true, R"({"allowed_workspaces":["w1","W1","w2"]})"},
      {"w1", true, R"({"allowed_workspaces":["W1","w2","w1"]})"},
      {"", true, R"({"allowed_workspaces":["W1","w2","w1",""]})"},
      {"w2", false, R"({"allowed_workspaces":["W1","w1",""]})"},
      {"", false, R"({"allowed_workspaces":["W1","w1"]})"},
      {"é \"q\"\n", true, "{\"allowed_workspaces\":[\"W1\",\"w1\",\"\xC3\xA9 \\\"q\\\"\\n\"]}"},
  };
  for (const auto& step : steps) {
    allow(step.workspace, step.on);
    EXPECT_EQ(read_file(file()), step.text) << step.workspace << " " << step.on;
    EXPECT_FALSE(fs::exists(temporary()));
  }
}

TEST_F(AllowedFile, DuplicatesAreRemovedTogether) {
  write_file(file(), R"({"allowed_workspaces":["a","b","a","c"]})");
  EXPECT_EQ(read_allowed(file()), (std::vector<std::string>{"a", "b", "a", "c"}));
  // Both a's are taken out before one is appended, so [a, b, a, c] becomes [b, c, a].
  allow("a", true);
  EXPECT_EQ(read_file(file()), R"({"allowed_workspaces":["b","c","a"]})");
  allow("a", false);
  EXPECT_EQ(read_file(file()), R"({"allowed_workspaces":["b","c"]})");
}

TEST_F(AllowedFile, WhatReadsAsNoList) {
  // A single wrong element spoils the whole list: ["a", 1] does not read as ["a"]. Text after the
  // object, a byte that is not UTF-8 and a byte order mark in front have the same effect, and none
  // of them is reported as an error.
  const std::string unreadable[] = {
      "not json",
      R"({"allowed_workspaces":["a",1]})",
      R"({"allowed_workspaces":"a"})",
      R"({"allowed_workspaces":null})",
      R"(["a"])",
      R"({"other":["a"]})",
      R"({"allowed_workspaces":["a"]} x)",
      "{\"allowed_workspaces\":[\"\xFF\"]}",
      "\xEF\xBB\xBF{\"allowed_workspaces\":[\"a\"]}",
      "",
  };
  for (const auto& text : unreadable) {
    write_file(file(), text);
    EXPECT_TRUE(read_allowed(file()).empty()) << text;
  }
  // White space around the object and keys that are not known do no harm when reading.
  write_file(file(), R"( {"extra":1,"allowed_workspaces":["a",""]} )");
  EXPECT_EQ(read_allowed(file()), (std::vector<std::string>{"a", ""}));
  // The next change writes a clean file without the other keys.
  allow("b", true);
  EXPECT_EQ(read_file(file()), R"({"allowed_workspaces":["a","","b"]})");
  fs::remove(file());
  // A missing file reads as an empty list, just like an unreadable one.
  EXPECT_TRUE(read_allowed(file()).empty());
}

TEST_F(AllowedFile, ALeftoverTemporaryFileIsReplaced) {
  write_file(temporary(), "half a write");
  allow("w", true);
  EXPECT_EQ(read_file(file()), R"({"allowed_workspaces":["w"]})");
  EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(AllowedFile, FailuresGiveTheSystemTextAndLeaveTheFile) {
  write_file(file(), R"({"allowed_workspaces":["kept"]})");
  // A folder where the temporary file should go.
  fs::create_directories(temporary());
  // The new text goes to the temporary file first, so when that cannot be opened the real file has
  // not been touched.
  auto written = write_allowed(file(), {"new"});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "Is a directory (os error 21)");
  EXPECT_EQ(read_file(file()), R"({"allowed_workspaces":["kept"]})");
  fs::remove(temporary());

  // A folder where the file itself should be: the rename fails and the temporary file stays.
  fs::remove(file());
  // The inner folder makes the target a folder with something in it, which a rename cannot replace
  // with a file.
  fs::create_directories(file() / "inside");
  written = write_allowed(file(), {"new"});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "Is a directory (os error 21)");
  // The write itself was complete and only the rename failed, so the temporary file holds the
  // whole new list.
  EXPECT_EQ(read_file(temporary()), R"({"allowed_workspaces":["new"]})");
  EXPECT_TRUE(read_allowed(file()).empty());

  // A file where the configuration folder, or one above it, should be.
  const fs::path blocked = dir_.path() / "blocked";
  write_file(blocked, "");
  // The two errors differ by depth. Here the folder to be created is itself an existing file,
  // which gives error 17; in the next call that file is one level higher, and creating a folder
  // beneath it gives error 20.
  written = write_allowed(blocked / "computer-use.json", {"x"});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "File exists (os error 17)");
  written = write_allowed(blocked / "app/computer-use.json", {"x"});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "Not a directory (os error 20)");
}

}  // namespace
}  // namespace kiv::computer
