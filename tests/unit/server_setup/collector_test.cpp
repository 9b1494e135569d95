// The output collectors on real pipes: lines cut across reads, bytes that are not UTF-8, very
// long lines, the window of newest lines, and output that arrives after its run is over.
#include "setup_fixture.hpp"

#include "server_setup/installer.hpp"
#include "server_setup/output.hpp"

#include "host/runtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kiv::server_setup::setuptest {
namespace {

// A pipe whose read end a collector of run `run` reads, and whose write end the test holds.
class CollectedPipe {
 public:
  CollectedPipe(host::Runtime& runtime, std::shared_ptr<Inner> inner, RunId run) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    write_end_ = host::Fd(fds[1]);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    auto finished = std::make_shared<std::promise<void>>();
    finished_ = finished->get_future();
    host::spawn(runtime.executor(), collect(host::Fd(fds[0]), std::move(inner), run),
                [finished](std::exception_ptr) { finished->set_value(); });
  }

  // Waits while the pipe is full, as an installer would; false when the collector stops reading
  // until the deadline.
  bool write(std::string_view bytes) const {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!bytes.empty()) {
      pollfd writable{write_end_.get(), POLLOUT, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&writable, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::write(write_end_.get(), bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Closes the write end and waits until the collector has read everything and ended.
  bool finish() {
    write_end_ = host::Fd();
    return finished_.wait_for(kDeadline) == std::future_status::ready;
  }

 private:
  host::Fd write_end_;
  std::future<void> finished_;
};

class Collector : public ::testing::Test {
 protected:
  Collector() { inner->run = 1; }

  Progress progress() {
    std::lock_guard lock(inner->progress_lock);
    return inner->progress;
  }
  std::vector<std::string> lines() {
    const auto kept = progress().lines;
    return {kept.begin(), kept.end()};
  }

  host::Runtime runtime;
  std::shared_ptr<Inner> inner = std::make_shared<Inner>();
};

using Lines = std::vector<std::string>;

TEST_F(Collector, CutsLinesAndCleansThem) {
  CollectedPipe out(runtime, inner, 1);
  out.write("one\r\ntwo\n\n \t \r\n\x1b[1mthree\x1b[0m\r\n");
  out.write("progress 10%\rprogress 100%\n");
  out.write("working\r\r\n");  // one carriage return stays and empties the line
  out.write("last line without a newline");
  ASSERT_TRUE(out.finish());
  EXPECT_EQ(lines(), (Lines{"one", "two", "three", "progress 100%", "last line without a newline"}));
}

TEST_F(Collector, FindsACodeWrittenOneByteAtATime) {
  CollectedPipe out(runtime, inner, 1);
  for (const char c : std::string("visit link?code=wxyz-1234 now\r\n")) out.write(std::string_view(&c, 1));
  out.write("link?code=LATE-CODE\n");
  ASSERT_TRUE(out.finish());
  EXPECT_EQ(progress().code, "WXYZ-1234");
  EXPECT_EQ(lines(), (Lines{"visit link?code=wxyz-1234 now", "link?code=LATE-CODE"}));
}

TEST_F(Collector, KeepsTheNewestLinesOfALongStream) {
  CollectedPipe out(runtime, inner, 1);
  std::string text;
  for (int i = 1; i <= 1000; ++i) text += "line " + std::to_string(i) + "\n";
  out.write(text);
  ASSERT_TRUE(out.finish());
  const Lines kept = lines();
  ASSERT_EQ(kept.size(), kLineLimit);
  EXPECT_EQ(kept.front(), "line 841");
  EXPECT_EQ(kept.back(), "line 1000");
}

TEST_F(Collector, KeepsOnlyTheStartOfAVeryLongLine) {
  CollectedPipe out(runtime, inner, 1);
  // Far more than the bound, in many reads, and a code that comes too late to be seen.
  const std::string start = "start " + std::string(kLineByteLimit - 6, 'x');
  ASSERT_TRUE(out.write(start));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(out.write(std::string(100'000, 'y')));
  ASSERT_TRUE(out.write(" link?code=LATE-CODE\r\nnext line link?code=next-code\n"));
  ASSERT_TRUE(out.finish());
  EXPECT_EQ(lines(), (Lines{start, "next line link?code=next-code"}));
  EXPECT_EQ(progress().code, "NEXT-CODE");
}

TEST_F(Collector, BytesThatAreNotUtf8AreShownAsReplacements) {
  CollectedPipe out(runtime, inner, 1);
  CollectedPipe err(runtime, inner, 1);
  out.write("before\n");
  out.write("\xff\n");
  out.write("bad \xc3 byte\n");
  out.write("Pair: https://kiv.example/link?code=ab12-cd34\n");
  ASSERT_TRUE(out.finish());
  err.write("error output \xfe goes on\n");
  ASSERT_TRUE(err.finish());
  EXPECT_EQ(lines(), (Lines{"before", "\xEF\xBF\xBD", "bad \xEF\xBF\xBD byte",
                            "Pair: https://kiv.example/link?code=ab12-cd34", "error output \xEF\xBF\xBD goes on"}));
  EXPECT_EQ(progress().code, "AB12-CD34");
}

TEST_F(Collector, OutputOfAnEarlierRunIsDropped) {
  CollectedPipe old_run(runtime, inner, 1);
  old_run.write("from the first run\n");
  {
    // A new run begins while a process of the old one still holds its pipe.
    std::lock_guard lock(inner->progress_lock);
    inner->run = 2;
    inner->progress = Progress{};
    inner->progress.running = true;
  }
  CollectedPipe new_run(runtime, inner, 2);
  new_run.write("from the second run\n");
  old_run.write("late output of the first run link?code=OLDR-UN01\n");
  ASSERT_TRUE(old_run.finish());
  ASSERT_TRUE(new_run.finish());
  EXPECT_EQ(lines(), Lines{"from the second run"});
  EXPECT_EQ(progress().code, std::nullopt);
}

}  // namespace
}  // namespace kiv::server_setup::setuptest
