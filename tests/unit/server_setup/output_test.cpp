// Cleaning installer output: control sequences, white space, the pairing code and the window
// of newest lines.
#include "server_setup/output.hpp"
#include "server_setup/progress.hpp"

#include "host/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::server_setup {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << host::dump_json(c.input); }

class StripAnsi : public ::testing::TestWithParam<TextCase> {};

TEST_P(StripAnsi, CleansOneLine) {
  const std::string out = strip_ansi(GetParam().input);
  EXPECT_EQ(out, GetParam().expected);
  EXPECT_LE(out.size(), GetParam().input.size());
  EXPECT_EQ(out.find_first_of("\r\x1b"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, StripAnsi,
    ::testing::Values(
        TextCase{"\x1b[1;32mdone\x1b[0m", "done"}, TextCase{"10%\r55%\r100%", "100%"}, TextCase{"working\r", ""},
        TextCase{"\x1b]0;title\x07ready", "ready"},
        // Only a letter ends a control sequence: the tilde does not.
        TextCase{"\x1b[2~ab", "b"}, TextCase{"\x1b(Bok", "(Bok"}, TextCase{"ab\x1b", "ab"}, TextCase{"ab\x1b[12", "ab"},
        TextCase{"ab\x1b]title", "ab"}, TextCase{"ab\x1b\rcd", "cd"}, TextCase{"\x1b\x1b[31mx", "x"},
        // A carriage return inside a sequence is part of it.
        TextCase{"\x1b[31\rmx", "x"},
        TextCase{"a\x1b]8;;\rb\x07"
                 "c",
                 "ac"},
        // A word made a link: two commands closed by ESC backslash, the word between stays.
        TextCase{"see \x1b]8;;https://kiv.example/\x1b\\the docs\x1b]8;;\x1b\\ now", "see the docs now"},
        // ESC inside a command takes the whole next character with it, even a multi-byte one.
        TextCase{"\x1b]x\x1b\xC3\xA9rest", "rest"}, TextCase{"\x1b]x\x1b", ""},
        // Non-ASCII text and other control characters are kept; non-ASCII inside a sequence goes.
        TextCase{"gr\xC3\xBC\xC3\x9F \xE2\x9C\x93\tb\x08\x07", "gr\xC3\xBC\xC3\x9F \xE2\x9C\x93\tb\x08\x07"},
        TextCase{"\x1b[\xE2\x9C\x93\x31mok", "ok"}, TextCase{"", ""}, TextCase{"plain text", "plain text"}));

class Trim : public ::testing::TestWithParam<TextCase> {};

TEST_P(Trim, CleaningRemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(clean_line(GetParam().input).value_or(""), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Trim,
    ::testing::Values(TextCase{" \t\n\v\fx\f\v\n\t ", "x"},
                      TextCase{"\xC2\x85\xC2\xA0x\xC2\xA0\xC2\x85", "x"},      // U+0085, U+00A0
                      TextCase{"\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A", "x"},  // U+1680, U+2000, U+200A
                      TextCase{"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "x"},
                      TextCase{"  inner  space\xC2\xA0stays ", "inner  space\xC2\xA0stays"},
                      // Not white space: zero-width space U+200B, word joiner U+2060, BOM U+FEFF, NUL.
                      TextCase{"\xE2\x80\x8Bx\xE2\x81\xA0", "\xE2\x80\x8Bx\xE2\x81\xA0"},
                      TextCase{"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
                      TextCase{std::string("\0x", 2), std::string("\0x", 2)}, TextCase{"\xC3\xA9", "\xC3\xA9"},
                      TextCase{" \t \xE3\x80\x80 ", ""}, TextCase{"", ""}));

struct CodeCase {
  std::string text;
  std::optional<std::string> code;
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << host::dump_json(c.text); }

class PairingCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(PairingCode, IsTakenAfterTheFirstMarker) { EXPECT_EQ(pairing_code(GetParam().text), GetParam().code); }

INSTANTIATE_TEST_SUITE_P(
    Texts, PairingCode,
    ::testing::Values(CodeCase{"open https://kiv.example/link?code=ab12-cd34 to pair", "AB12-CD34"},
                      CodeCase{"link?code=ABCD-1234", "ABCD-1234"},
                      // What follows the nine characters does not matter, letters and digits included.
                      CodeCase{"link?code=abcd-efghij", "ABCD-EFGH"}, CodeCase{"link?code=abcd-efgh.", "ABCD-EFGH"},
                      CodeCase{"link?code=abcd-efg", std::nullopt}, CodeCase{"link?code=abcd-efg.", std::nullopt},
                      CodeCase{"link?code=abcde-fgh", std::nullopt}, CodeCase{"link?code=ab_d-efgh", std::nullopt},
                      CodeCase{"link?code=abcd-ef\xC3\xA9h", std::nullopt},
                      CodeCase{"link?code=\xC3\xA9\x62\x63\x64-efgh", std::nullopt},
                      CodeCase{"link?code= abc-defg", std::nullopt},
                      // Only the first marker counts, even when a later one is well formed.
                      CodeCase{"link?code=bad link?code=abcd-efgh", std::nullopt},
                      CodeCase{"LINK?CODE=abcd-efgh", std::nullopt}, CodeCase{"link?code=", std::nullopt},
                      CodeCase{"no marker here abcd-efgh", std::nullopt}));

// What OutputLines makes of a stream, fed whole and fed one byte at a time.
std::vector<std::string> cut_lines(std::string_view stream, std::size_t limit, bool byte_by_byte) {
  OutputLines lines(limit);
  std::vector<std::string> out;
  const auto keep = [&](std::string&& line) { out.push_back(std::move(line)); };
  if (byte_by_byte) {
    for (const char c : stream) lines.feed(std::string_view(&c, 1), keep);
  } else {
    lines.feed(stream, keep);
  }
  if (auto last = lines.finish()) out.push_back(std::move(*last));
  return out;
}

TEST(OutputLines, KeepTheStartOfLongLinesAndShowBadBytesAsReplacements) {
  const std::string euro = "\xE2\x82\xAC", replacement = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> lines;
  };
  // Lines of at most 8 bytes.
  const Case cases[] = {
      {"short lines", "one\r\ntwo\n\nlast", {"one", "two", "", "last"}},
      {"two carriage returns keep one", "a\r\r\n", {"a\r"}},
      {"no line after the last line feed", "a\n", {"a"}},
      {"a line at the bound", "12345678\r\nnext\n", {"12345678", "next"}},
      {"the rest of a long line is dropped", "1234567890abcdef\nnext\n", {"12345678", "next"}},
      {"also a last line without a line feed", "1234567890", {"12345678"}},
      {"no half character at the cut", "123456" + euro + "xyz\n", {"123456"}},
      {"no half of a four-byte one", "12345\xF0\x9F\x98\x80\n", {"12345"}},
      {"a whole character at the cut stays", "12345" + euro + "xyz\n", {"12345" + euro}},
      {"a bad byte",
       "a\xFF"
       "b\n\xC3(\n",
       {"a" + replacement + "b", replacement + "("}},
      {"a character cut short by the line feed", "ab\xE2\x82\n", {"ab" + replacement}},
      {"bad bytes grown past the bound", "\xFF\xFF\xFF\xFFxyz\n", {replacement + replacement}},
      {"a carriage return at the cut", "1234567\r8\n", {"1234567\r"}},
  };
  for (const auto& c : cases) {
    for (const bool byte_by_byte : {false, true}) {
      EXPECT_EQ(cut_lines(c.stream, 8, byte_by_byte), c.lines) << c.name << (byte_by_byte ? ", byte by byte" : "");
    }
  }
}

TEST(OutputLines, ShippedBoundAndAMarkerBeyondIt) {
  EXPECT_EQ(kLineByteLimit, 64u * 1024);
  // The code of a line is looked for in what is kept of it.
  const std::string before(kLineByteLimit - 12, 'x');
  const auto lines = cut_lines(before + "link?code=abcd-efgh\n" + before + "link?code=ab\n", kLineByteLimit, false);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), kLineByteLimit);
  EXPECT_EQ(pairing_code(lines[0]), std::nullopt);
  EXPECT_EQ(lines[1], before + "link?code=ab");
}

TEST(CleanLine, StripsThenTrimsAndDropsWhatEndsEmpty) {
  EXPECT_EQ(clean_line("  \x1b[32m  ok \x1b[0m \t"), "ok");
  EXPECT_EQ(clean_line("\x1b[1mlink?code=\x1b[0mabcd-efgh"), "link?code=abcd-efgh");
  EXPECT_EQ(clean_line(""), std::nullopt);
  EXPECT_EQ(clean_line(" \t "), std::nullopt);
  EXPECT_EQ(clean_line("text\r"), std::nullopt);
  EXPECT_EQ(clean_line("\x1b[0m\xC2\xA0"), std::nullopt);
}

TEST(Progress, KeepsTheNewestLinesAndTheFirstCode) {
  Progress progress;
  for (int i = 1; i <= 1000; ++i) {
    std::string line = "line " + std::to_string(i);
    if (i == 500) line = "link?code=first-code";  // malformed: not taken
    if (i == 600) line = "pair at link?code=abcd-0600";
    if (i == 700) line = "link?code=wxyz-0700";  // a later code is ignored
    record_line(progress, line);
    if (i == 160 || i == 161) {
      EXPECT_EQ(progress.lines.size(), 160u);
    }
  }
  ASSERT_EQ(progress.lines.size(), kLineLimit);
  EXPECT_EQ(progress.lines.front(), "line 841");
  EXPECT_EQ(progress.lines.back(), "line 1000");
  EXPECT_EQ(progress.code, "ABCD-0600");
}

TEST(Progress, JsonKeepsTheRecordsFieldOrder) {
  Progress progress;
  EXPECT_EQ(progress_json(progress),
            R"({"running":false,"done":false,"ok":false,"exit_code":null,"code":null,"lines":[]})");
  progress.done = progress.ok = true;
  progress.exit_code = 0;
  progress.code = "ABCD-EFGH";
  progress.lines = {"one \"quoted\"", "tab\there", "caf\xC3\xA9"};
  EXPECT_EQ(progress_json(progress), R"({"running":false,"done":true,"ok":true,"exit_code":0,"code":"ABCD-EFGH",)"
                                     R"("lines":["one \"quoted\"","tab\there","café"]})");
  progress.exit_code = 255;
  EXPECT_NE(progress_json(progress).find(R"("exit_code":255)"), std::string::npos);
}

}  // namespace
}  // namespace kiv::server_setup
