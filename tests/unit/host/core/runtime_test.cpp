// The worker pool, the async mutex and child processes.
#include "host/runtime.hpp"
#include "host/process.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace kiv::host {
namespace {

// Runs a task on the workers and blocks the calling test thread until it ends, handing back its
// value or rethrowing its exception. T cannot be void, because set_value takes the awaited value.
template <class T>
T run(Runtime& runtime, Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  // The lambda takes its state as parameters, not captures: parameters are kept in the coroutine's
  // frame, while captures stay in the closure, which is gone at the end of this statement.
  runtime.start([](Task<T> task, std::promise<T>& promise) -> Task<void> {
    try {
      promise.set_value(co_await std::move(task));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }(std::move(task), promise));
  return future.get();
}

TEST(AsyncMutex, ServesWaitersInOrderWithoutOverlap) {
  Runtime runtime(4);
  AsyncMutex mutex;
  std::mutex log_mutex;
  std::vector<int> log;
  std::atomic<int> inside{0}, overlap{0}, done{0};
  std::promise<void> all_done;
  constexpr int kTasks = 64;
  for (int i = 0; i < kTasks; ++i) {
    runtime.start([](AsyncMutex& mutex, std::atomic<int>& inside, std::atomic<int>& overlap, std::atomic<int>& done,
                     std::promise<void>& all_done, int) -> Task<void> {
      auto guard = co_await mutex.lock();
      // fetch_add returns the count before the addition, so anything but 0 means another task is
      // between lock and release.
      if (inside.fetch_add(1) != 0) ++overlap;
      // The wait suspends the task with the lock held and leaves the worker free for others, which
      // gives an overlap time to show.
      asio::steady_timer timer(co_await host::this_executor(), std::chrono::microseconds(200));
      co_await timer.async_wait(host::use_task);
      // Counted down before the release; the other way round, the next holder could still read 1
      // and report an overlap that never was.
      inside.fetch_sub(1);
      guard.release();
      if (done.fetch_add(1) + 1 == kTasks) all_done.set_value();
    }(mutex, inside, overlap, done, all_done, i));
  }
  all_done.get_future().get();
  EXPECT_EQ(overlap, 0);
  // Each task releases its guard before it raises `done`, so the mutex has to be free by now.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// A task still waiting when the run time stops may hold what owns the run time (the app does):
// stopping must free it, and an I/O object it waited on, owned elsewhere, must still go cleanly.
TEST(Runtime, StopFreesTasksStillWaiting) {
  auto runtime = std::make_unique<Runtime>(2);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto reader = std::make_unique<asio::posix::stream_descriptor>(runtime->context(), fds[0]);
  auto on_timer = std::make_shared<int>(1);
  auto on_pipe = std::make_shared<int>(2);
  // Only the task frames own the integers after the moves below, so an expired weak pointer shows
  // that the frame holding it was destroyed.
  std::weak_ptr<int> timer_holder = on_timer, pipe_holder = on_pipe;
  std::promise<void> waiting_timer, waiting_pipe;
  runtime->start([](std::shared_ptr<int> /*held*/, std::promise<void>& waiting) -> Task<void> {
    asio::steady_timer timer(co_await host::this_executor(), std::chrono::hours(1));
    waiting.set_value();
    co_await timer.async_wait(host::use_task);
  }(std::move(on_timer), waiting_timer));
  runtime->start([](std::shared_ptr<int> /*held*/, asio::posix::stream_descriptor& reader,
                    std::promise<void>& waiting) -> Task<void> {
    char byte;
    waiting.set_value();
    // Nothing is ever written to the pipe and its write end stays open, so this read cannot end by
    // itself.
    co_await asio::async_read(reader, asio::buffer(&byte, 1), host::use_task);
  }(std::move(on_pipe), *reader, waiting_pipe));
  // One more, a few tasks deep in its chain: every frame of the chain goes.
  auto on_deep = std::make_shared<int>(3);
  std::weak_ptr<int> deep_holder = on_deep;
  std::promise<void> waiting_deep;
  auto innermost = [](std::promise<void>& waiting) -> Task<void> {
    asio::steady_timer timer(co_await host::this_executor(), std::chrono::hours(1));
    waiting.set_value();
    co_await timer.async_wait(host::use_task);
  };
  // The integer sits in the middle frame, between the one that was started and the one suspended
  // on the timer, so it goes only if freeing reaches through the chain.
  auto middle = [](std::shared_ptr<int> /*held*/, Task<void> inner) -> Task<void> { co_await std::move(inner); };
  runtime->start([](Task<void> inner) -> Task<void> {
    co_await std::move(inner);
  }(middle(std::move(on_deep), innermost(waiting_deep))));
  waiting_timer.get_future().get();
  waiting_pipe.get_future().get();
  waiting_deep.get_future().get();

  runtime->stop();
  // Checked while the run time object still exists: stop() itself must free the frames, not the
  // destructor.
  EXPECT_TRUE(timer_holder.expired());
  EXPECT_TRUE(pipe_holder.expired());
  EXPECT_TRUE(deep_holder.expired());
  // The descriptor is bound to the run time's context, so it has to go first. It closes the read
  // end, which leaves only the write end to close by hand.
  reader.reset();
  runtime.reset();
  close(fds[1]);
}

// Suspends through an Asio operation and goes on on a worker.
Task<void> hop() { co_await asio::post(co_await this_executor(), use_task); }

Task<int> add_one_later(int value) {
  co_await hop();
  co_return value + 1;
}

// The text is taken by value because the frame needs it after the suspension, when a caller's
// string may be gone.
Task<int> fail_later(std::string why) {
  co_await hop();
  throw std::runtime_error(why);
}

TEST(Tasks, ValuesAndFailuresCrossAwaitsAndAsioOperations) {
  Runtime runtime(4);
  auto nested = []() -> Task<int> { co_return co_await add_one_later(co_await add_one_later(1)); };
  EXPECT_EQ(run(runtime, nested()), 3);
  try {
    run(runtime, fail_later("no"));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "no");
  }
  // An operation's error code is thrown as a system error.
  auto read_closed = []() -> Task<int> {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) co_return -1;
    close(fds[1]);
    asio::posix::stream_descriptor reader(co_await this_executor(), fds[0]);
    reader.close();
    char byte;
    co_await reader.async_read_some(asio::buffer(&byte, 1), use_task);
    co_return 0;
  };
  try {
    run(runtime, read_closed());
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::bad_descriptor);
  }
}

TEST(Tasks, AllOfRunsTogetherKeepsOrderAndWaitsForEveryOneBeforeRethrowing) {
  Runtime runtime(4);
  // Each task waits for the next one's start: run one after the other, they would never end.
  auto chained = [](std::shared_ptr<std::vector<std::promise<void>>> started) -> Task<std::vector<int>> {
    std::vector<Task<int>> tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.push_back([](std::shared_ptr<std::vector<std::promise<void>>> started, int i) -> Task<int> {
        (*started)[i].set_value();
        // Task 0 waits for promise 1 and task 1 for promise 2, while task 2 waits for none. Each
        // future is fetched by one task only, since get_future may be called once per promise.
        if (i + 1 < 3) co_await run_blocking([&] { (*started)[i + 1].get_future().wait(); });
        co_return i * 10;
      }(started, i));
    }
    co_return co_await all_of(std::move(tasks));
  };
  EXPECT_EQ(run(runtime, chained(std::make_shared<std::vector<std::promise<void>>>(3))), (std::vector<int>{0, 10, 20}));

  // The second task ends only once the first has failed: all_of must still wait for it.
  auto ended_late = std::make_shared<std::atomic<bool>>(false);
  auto failing = [](std::shared_ptr<std::atomic<bool>> ended_late) -> Task<std::vector<int>> {
    auto failed = std::make_shared<std::promise<void>>();
    std::shared_future<void> failing_now = failed->get_future().share();
    std::vector<Task<int>> tasks;
    tasks.push_back([](std::shared_ptr<std::promise<void>> failed) -> Task<int> {
      co_await hop();
      failed->set_value();
      throw std::runtime_error("first");
    }(failed));
    tasks.push_back(
        [](std::shared_future<void> failing_now, std::shared_ptr<std::atomic<bool>> ended_late) -> Task<int> {
          co_await run_blocking([&failing_now] { failing_now.wait(); });
          *ended_late = true;
          co_return 1;
        }(failing_now, ended_late));
    co_return co_await all_of(std::move(tasks));
  };
  EXPECT_THROW(run(runtime, failing(ended_late)), std::runtime_error);
  // Had all_of rethrown at the first failure, the flag could still be false here.
  EXPECT_TRUE(*ended_late);
  // An empty list has no last task to finish it, and must still complete with an empty result.
  EXPECT_TRUE(run(runtime, all_of(std::vector<Task<int>>())).empty());
}

TEST(Tasks, OnOwnStrandRunsThereAndComesBack) {
  Runtime runtime(4);
  auto check = []() -> Task<int> {
    auto inner = []() -> Task<bool> {
      auto executor = co_await this_executor();
      // target gives a pointer only when the executor held is exactly of the type asked for, and
      // null otherwise.
      co_return executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
    };
    const bool on_strand = co_await on_own_strand(inner());
    auto after = co_await this_executor();
    // The two checks add up as bits: 3 is both, 1 means the plain executor did not come back, 2
    // that the inner task was not on a strand.
    co_return (on_strand ? 1 : 0) + (after.target<asio::io_context::executor_type>() != nullptr ? 2 : 0);
  };
  EXPECT_EQ(run(runtime, check()), 3);
}

TEST(RunBlocking, ReturnsValuesAndRethrows) {
  Runtime runtime(4);
  EXPECT_EQ(run(runtime, run_blocking([] { return 41 + 1; })), 42);
  // The int return type has to be spelled out: a lambda that only throws would deduce void, which
  // run cannot take.
  EXPECT_THROW(run(runtime, run_blocking([]() -> int { throw std::runtime_error("no"); })), std::runtime_error);
}

TEST(ChildProcess, PipesExitStatusAndNoLeakedDescriptors) {
  Runtime runtime(4);
  // A descriptor of ours that the child must not inherit, even without close-on-exec.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  SpawnOptions options;
  options.program = *find_program("sh");
  options.args = {"-c", "read line; echo \"got $line\"; ls /proc/self/fd | wc -l >&2; exit 7"};
  options.in = Stdio::Pipe;
  options.out = Stdio::Pipe;
  options.err = Stdio::Pipe;
  auto started = ChildProcess::spawn(options);
  ASSERT_TRUE(started) << started.error().message;
  auto child = std::move(*started);
  ASSERT_EQ(::write(child->stdin_pipe().get(), "hello\n", 6), 6);
  child->stdin_pipe() = Fd();
  std::string out, err;
  char buffer[256];
  // Reading one output to its end before the other works because the child writes only a short
  // line to standard error; more than a pipe holds would block both sides.
  for (ssize_t n; (n = ::read(child->stdout_pipe().get(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  for (ssize_t n; (n = ::read(child->stderr_pipe().get(), buffer, sizeof buffer)) > 0;) err.append(buffer, n);
  EXPECT_EQ(out, "got hello\n");
  // 0, 1, 2 and the directory ls itself reads.
  EXPECT_EQ(std::stoi(err), 4);
  EXPECT_EQ(run(runtime, child->wait()), 7);
  ::close(leaked);
}

TEST(ChildProcess, ReportsAMissingProgramAndKillsOnDrop) {
  SpawnOptions missing;
  missing.program = "/nonexistent/program";
  auto refused = ChildProcess::spawn(missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "No such file or directory (os error 2)");

  SpawnOptions sleeper;
  sleeper.program = *find_program("sleep");
  sleeper.args = {"30"};
  sleeper.kill_on_drop = true;
  auto started = ChildProcess::spawn(sleeper);
  ASSERT_TRUE(started) << started.error().message;
  auto child = std::move(*started);
  pid_t pid = child->pid();
  child.reset();
  // Killed and then collected in the background: the pid goes away entirely.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) ::usleep(10000);
  // Signal 0 sends nothing and only asks whether the pid exists. A killed child that was not
  // collected still counts as existing, so this passes only after it has been waited for.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace kiv::host
