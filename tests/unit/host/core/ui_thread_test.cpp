// Work posted to the UI thread: every item runs there, in posting order, and work that runs a
// nested loop does not hold up what is queued behind it.
#include "host/ui_thread.hpp"
#include "support/wait.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv::host {
namespace {

// Runs the default main context on this thread until `done` holds or the patience runs out.
// Everything the tests wait for is work posted to the queue, which wakes the loop; a timer wakes
// it at the deadline.
bool pump_until(const std::function<bool()>& done) {
  bool expired = false;
  const guint deadline = g_timeout_add_full(
      G_PRIORITY_HIGH, static_cast<guint>(std::chrono::milliseconds(test::kPatience).count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(deadline);
  return done();
}

TEST(UiThreadQueue, RunsEveryPostOnTheUiThreadInEachPostersOrder) {
  mark_ui_thread();
  constexpr int kThreads = 4, kPosts = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> ran{0}, off_thread{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        // Only the UI thread touches `seen`: the test thread runs the loop.
        ASSERT_TRUE(post_to_ui_thread([&, t, i] {
          if (!on_ui_thread()) ++off_thread;
          seen[t].push_back(i);
          ++ran;
        }));
      }
    });
  }
  // Posts from the UI thread itself join the same queue.
  std::vector<int> own;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(post_to_ui_thread([&, i] { own.push_back(i); }));
  EXPECT_TRUE(pump_until([&] { return ran.load() == kThreads * kPosts; }));
  for (auto& poster : posters) poster.join();
  EXPECT_EQ(off_thread.load(), 0);
  for (const auto& list : seen) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kPosts));
    for (int i = 0; i < kPosts; ++i) ASSERT_EQ(list[i], i);
  }
  EXPECT_EQ(own, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(UiThreadQueue, WorkThatRunsANestedLoopDoesNotHoldUpLaterWork) {
  mark_ui_thread();
  std::vector<std::string> order;
  bool nested_done = false;
  ASSERT_TRUE(post_to_ui_thread([&] {
    order.push_back("outer");
    // Queued behind this item before it ran, and posted from another thread while it runs:
    // both must run inside its nested loop, or it would wait for ever.
    std::thread([&] { ASSERT_TRUE(post_to_ui_thread([&] { order.push_back("from another thread"); })); }).join();
    nested_done = pump_until([&] { return order.size() == 3; });
    order.push_back("outer done");
  }));
  ASSERT_TRUE(post_to_ui_thread([&] { order.push_back("queued behind"); }));
  ASSERT_TRUE(pump_until([&] { return order.size() == 4; }));
  EXPECT_TRUE(nested_done);
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "queued behind", "from another thread", "outer done"}));
}

TEST(UiThreadQueue, WorkThatKeepsPostingLetsTheLoopRunItsOtherSources) {
  mark_ui_thread();
  // Stands for input or drawing: a source of the same priority as the queue.
  bool other_ran = false;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &other_ran, nullptr);
  // Posts itself again until the other source has run; the cap only ends the test when the
  // loop never gets to that source.
  constexpr int kCap = 100000;
  int runs = 0;
  std::function<void()> again = [&] {
    if (!other_ran && ++runs < kCap) {
      ASSERT_TRUE(post_to_ui_thread(again));
    }
  };
  ASSERT_TRUE(post_to_ui_thread(again));
  ASSERT_TRUE(pump_until([&] { return other_ran; }));
  EXPECT_LT(runs, kCap);
  EXPECT_TRUE(pump_until([&] { return !g_main_context_pending(nullptr); }));
}

}  // namespace
}  // namespace kiv::host
