// Running a program to its end under a time limit, and the texts read from it.
#include "host/process.hpp"
#include "host/runtime.hpp"
#include "host/text.hpp"
#include "support/temp_files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

namespace kiv::host {
namespace {

using namespace std::chrono_literals;

RunResult block_on_run(Runtime& runtime, std::filesystem::path program, std::vector<std::string> args,
                       std::chrono::nanoseconds limit, OutputCapture capture = OutputCapture::everything()) {
  std::promise<RunResult> promise;
  auto future = promise.get_future();
  runtime.start([](std::promise<RunResult>& promise, std::filesystem::path program, std::vector<std::string> args,
                   std::chrono::nanoseconds limit, OutputCapture capture) -> Task<void> {
    promise.set_value(co_await run(std::move(program), std::move(args), limit, capture));
  }(promise, std::move(program), std::move(args), limit, capture));
  return future.get();
}

RunResult sh(Runtime& runtime, const std::string& script, std::chrono::nanoseconds limit = 60s,
             OutputCapture capture = OutputCapture::everything()) {
  return block_on_run(runtime, *find_program("sh"), {"-c", script}, limit, capture);
}

// Waits until no process has `pid`: neither running nor left defunct.
bool gone(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    ::usleep(10000);
  }
  return false;
}

pid_t read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 3000; ++i) {
    const std::string text = test::read_file(file);
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    ::usleep(10000);
  }
  return -1;
}

struct RunCase {
  const char* name;
  const char* script;
  bool ok;
  std::string text;
};

TEST(Run, ExitStatusDecidesAndOutputsAreJoinedStdoutFirst) {
  Runtime runtime(4);
  const RunCase cases[] = {
      {"exit 0", "printf a; printf b >&2; exit 0", true, "ab"},
      {"exit 3", "printf a; printf b >&2; exit 3", false, "ab"},
      {"stderr first in time", "printf b >&2; sleep 0.05; printf a", true, "ab"},
      {"nothing printed", "exit 0", true, ""},
      {"killed by a signal", "printf x; kill -TERM $$", false, "x"},
      // Each output is decoded alone: a sequence cut at the end of one is not completed by
      // the other (together the bytes would read as the euro sign).
      {"bad UTF-8 per stream", "printf '\\342\\202'; printf '\\254' >&2", true, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"no trimming", "printf '  x\\r\\n\\n'", true, "  x\r\n\n"},
  };
  for (const auto& c : cases) {
    const RunResult result = sh(runtime, c.script);
    EXPECT_EQ(result.ok, c.ok) << c.name;
    EXPECT_TRUE(result.ended) << c.name;
    EXPECT_EQ(result.text, c.text) << c.name;
  }
}

TEST(Run, ReadsBothOutputsAtOnce) {
  Runtime runtime(4);
  // 4 MiB on standard error before anything on standard output: a run that read the outputs one
  // after the other would wait forever on a full pipe.
  const RunResult result = sh(runtime, "head -c 4194304 /dev/zero | tr '\\0' e >&2; printf done");
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.text.size(), 4194304u + 4);
  EXPECT_EQ(result.text.substr(0, 4), "done");
}

// What a capture keeps does not depend on how the output was cut into reads.
TEST(Run, ACaptureKeepsItsBoundWhateverTheReads) {
  struct Case {
    const char* name;
    OutputCapture capture;
    std::string output;
    std::string kept;
  };
  const Case cases[] = {
      {"everything", OutputCapture::everything(), "a\nbc\r\nd", "a\nbc\r\nd"},
      {"head", OutputCapture::head(4), "abc\ndef\n", "abc\n"},
      {"head longer than the output", OutputCapture::head(100), "abc", "abc"},
      {"no head", OutputCapture::head(0), "abc", ""},
      {"last lines", OutputCapture::last_lines(2, 10), "1\n2\n3\n4\n", "3\n4\n"},
      // The bytes after the last line feed are kept besides the whole lines: they may be the
      // start of a line the other stream ends.
      {"last lines and the rest", OutputCapture::last_lines(2, 10), "1\n2\n3\n4", "2\n3\n4"},
      {"empty lines count", OutputCapture::last_lines(2, 10), "1\n\n\n", "\n\n"},
      {"CR stays", OutputCapture::last_lines(1, 10), "1\r\n2\r\n", "2\r\n"},
      {"long lines cut", OutputCapture::last_lines(2, 3), "abcdef\nghijkl\nxy", "abc\nghi\nxy"},
      {"a line at the bound is whole", OutputCapture::last_lines(1, 3), "abc\n", "abc\n"},
      {"no lines", OutputCapture::last_lines(2, 10), "", ""},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
      CapturedStream stream(c.capture);
      for (std::size_t at = 0; at < c.output.size(); at += step)
        stream.add(std::string_view(c.output).substr(at, step));
      EXPECT_EQ(stream.text(), c.kept) << c.name << ", reads of " << step;
    }
  }
}

// Past the bound the output is still read to its end: the child neither waits on a full pipe
// nor dies of a broken one, and its exit status counts.
TEST(Run, OutputPastTheBoundIsReadAndDropped) {
  Runtime runtime(4);
  const char* script =
      "head -c 4194304 /dev/zero | tr '\\0' e; echo; echo out-end; "
      "head -c 4194304 /dev/zero | tr '\\0' f >&2; echo >&2; echo err-end >&2";
  const RunResult head = sh(runtime, script, 60s, OutputCapture::head(3));
  EXPECT_TRUE(head.ok);
  EXPECT_EQ(head.text, "eeefff");
  const RunResult tail = sh(runtime, script, 60s, OutputCapture::last_lines(2, 8));
  EXPECT_TRUE(tail.ok);
  EXPECT_EQ(tail.text, "eeeeeeee\nout-end\nffffffff\nerr-end\n");
}

TEST(Run, AProgramThatCannotStartGivesTheSystemText) {
  Runtime runtime(4);
  const RunResult missing = block_on_run(runtime, "/nonexistent/program", {}, 10s);
  EXPECT_FALSE(missing.ok);
  EXPECT_FALSE(missing.ended);
  EXPECT_EQ(missing.text, "No such file or directory (os error 2)");
  const RunResult directory = block_on_run(runtime, "/tmp", {}, 10s);
  EXPECT_FALSE(directory.ok);
  EXPECT_EQ(directory.text, "Permission denied (os error 13)");
}

TEST(Run, AtTheLimitTheChildIsKilledAndReaped) {
  Runtime runtime(4);
  test::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const RunResult result = sh(runtime, "printf partial; echo $$ > '" + pid_file.string() + "'; exec sleep 60", 300ms);
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.ended);
  EXPECT_EQ(result.text, "timed out");
  const pid_t pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(gone(pid)) << "the child still runs or was left defunct";
}

TEST(Run, AGrandchildHoldingTheOutputKeepsTheRunWaitingUntilTheLimit) {
  Runtime runtime(4);
  test::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  // The child exits at once; the grandchild it leaves keeps standard output open.
  const RunResult result =
      sh(runtime, "sh -c 'echo $$ > \"" + pid_file.string() + "\"; exec sleep 60' & exit 0", 300ms);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.text, "timed out");
  // Only the child is killed; the grandchild is not ours to end.
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
}

TEST(Run, AFinishedChildIsNotLeftDefunct) {
  Runtime runtime(4);
  const RunResult result = sh(runtime, "echo $$");
  ASSERT_TRUE(result.ok);
  EXPECT_TRUE(gone(std::stoi(result.text)));
}

TEST(Run, EnvironmentInputAndStandardErrorCanBeSet) {
  Runtime runtime(4);
  SpawnOptions options;
  options.program = *find_program("sh");
  options.args = {"-c", "printf %s \"$KIV_RUN_TEST\"; cat; echo dropped >&2"};
  options.set_env = {{"KIV_RUN_TEST", "value"}};
  options.in = Stdio::Null;
  options.err = Stdio::Null;
  std::promise<RunResult> promise;
  runtime.start([](std::promise<RunResult>& promise, SpawnOptions options) -> Task<void> {
    promise.set_value(co_await run(std::move(options), 10s));
  }(promise, options));
  const RunResult result = promise.get_future().get();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.text, "value");
}

TEST(Utf8, LossyDecodingReplacesEachMaximalBadSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xE2\x82z", "\xEF\xBF\xBDz"},                            // a cut sequence counts once
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong lead, then a lone continuation
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(decode_utf8_lossy(in), out);
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n x y \n", "x y"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xE2\x80\xA8x\xE2\x80\x89", "x"},  // line separator, thin space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_whitespace(in), out) << in;
}

TEST(LineSplitter, CutsAtLineFeedsAndKeepsTheRestForTheEnd) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\r\nb"}, {"a", "b"}},          // CR LF; a last line without a line feed
      {{"a\r", "\nb\r"}, {"a", "b\r"}},  // CR LF split across reads; a lone CR stays
      {{"\n\n"}, {"", ""}},
      {{"x\ry\n"}, {"x\ry"}},
      {{"lo", "ng", " line\n"}, {"long line"}},
      {{""}, {}},
  };
  for (const auto& c : cases) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks) {
      splitter.feed(chunk, [&](std::string&& line) {
        lines.push_back(std::move(line));
        return true;
      });
    }
    if (auto last = splitter.finish()) lines.push_back(*last);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(LineSplitter, StopsWhenTold) {
  LineSplitter splitter;
  int seen = 0;
  EXPECT_FALSE(splitter.feed("a\nb\nc", [&](std::string&&) { return ++seen < 1; }));
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace kiv::host
