// Owning handles and signal connections that end with their owner.
#include "host/gobject.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>

namespace kiv::host {
namespace {

struct Counter {
  int calls = 0;
};

// GCancellable's "cancelled" is a plain signal emitted by g_cancellable_cancel.
void cancel_again(GCancellable* cancellable) {
  g_cancellable_reset(cancellable);
  g_cancellable_cancel(cancellable);
}

TEST(SignalConnection, HandlerRunsOnlyWhileItsOwnerLivesAndIsFreedWithIt) {
  auto cancellable = adopt(g_cancellable_new());
  auto counter = std::make_shared<Counter>();
  std::weak_ptr<Counter> handler_state = counter;
  {
    auto connection =
        connect<void(GCancellable*)>(cancellable.get(), "cancelled", [counter](GCancellable*) { ++counter->calls; });
    // Moving the connection keeps the handler connected.
    SignalConnection moved = std::move(connection);
    cancel_again(cancellable.get());
    EXPECT_EQ(counter->calls, 1);
  }
  cancel_again(cancellable.get());
  EXPECT_EQ(counter->calls, 1) << "the handler ran after its connection went";
  counter.reset();
  EXPECT_TRUE(handler_state.expired()) << "the handler was not freed with its connection";
}

TEST(SignalConnection, AnObjectThatGoesFirstLeavesTheConnectionHarmless) {
  auto counter = std::make_shared<Counter>();
  std::weak_ptr<Counter> handler_state = counter;
  SignalConnection connection;
  {
    auto cancellable = adopt(g_cancellable_new());
    connection =
        connect<void(GCancellable*)>(cancellable.get(), "cancelled", [counter](GCancellable*) { ++counter->calls; });
    g_cancellable_cancel(cancellable.get());
  }
  counter.reset();
  EXPECT_TRUE(handler_state.expired()) << "the handler outlived its object";
  connection.disconnect();  // the object is gone: nothing to do, and no warning
}

TEST(GErrorPtr, HoldsTheErrorACallSetAndFreesIt) {
  GErrorPtr error;
  EXPECT_FALSE(error);
  EXPECT_STREQ(error.message("none"), "none");
  gchar* contents = nullptr;
  EXPECT_FALSE(g_file_get_contents("/nonexistent-kiv/file", &contents, nullptr, error.out()));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, G_FILE_ERROR);
  EXPECT_NE(std::string(error.message()).find("nonexistent-kiv"), std::string::npos) << error.message();
  // Asking again for the out slot frees the error held before.
  EXPECT_TRUE(g_file_get_contents("/proc/self/stat", &contents, nullptr, error.out()));
  GCharPtr owned(contents);
  EXPECT_FALSE(error);
}

}  // namespace
}  // namespace kiv::host
