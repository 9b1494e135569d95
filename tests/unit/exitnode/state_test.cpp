// The outgoing queue, the stream table and the event texts, without sockets.
#include "exitnode/chunk_queue.hpp"
#include "exitnode/connect.hpp"
#include "exitnode/exitnode.hpp"
#include "state_access.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace kiv::exitnode {

namespace {

using namespace std::chrono_literals;

Chunk chunk(std::string_view text) { return {text.begin(), text.end()}; }

// Drains a receiver on its own io_context thread: every chunk until the end.
std::future<std::vector<Chunk>> drain(asio::io_context& io, ChunkReceiver receiver) {
  auto promise = std::make_shared<std::promise<std::vector<Chunk>>>();
  auto result = promise->get_future();
  asio::co_spawn(
      io,
      [receiver = std::move(receiver), promise]() mutable -> host::Task<void> {
        std::vector<Chunk> got;
        while (auto next = co_await receiver.next()) got.push_back(std::move(*next));
        promise->set_value(std::move(got));
      },
      asio::detached);
  return result;
}

struct IoThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~IoThread() {
    work.reset();
    io.stop();
    thread.join();
  }
};

TEST(ChunkQueue, DeliversInOrderAndEndsWhenTheLastSenderGoes) {
  IoThread loop;
  auto [sender, receiver] = make_chunk_queue();
  auto copy = sender;
  auto got = drain(loop.io, std::move(receiver));

  EXPECT_TRUE(sender.send(chunk("one")));
  EXPECT_TRUE(copy.send(chunk("")));  // an empty chunk is a chunk
  sender.reset();
  // The copy still keeps the queue open.
  EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(copy.send(chunk("two")));
  copy.reset();

  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<Chunk>{chunk("one"), chunk(""), chunk("two")}));
}

TEST(ChunkQueue, WakesAWaitingReceiverFromAnotherThread) {
  IoThread loop;
  auto [sender, receiver] = make_chunk_queue();
  auto got = drain(loop.io, std::move(receiver));
  std::thread other([sender = std::move(sender)]() mutable {
    for (int i = 0; i < 1000; ++i) sender.send(chunk(std::to_string(i)));
  });
  other.join();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  auto chunks = got.get();
  ASSERT_EQ(chunks.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(chunks[i], chunk(std::to_string(i)));
}

TEST(ChunkQueue, SendingFailsOnceTheReceiverIsReleased) {
  auto [sender, receiver] = make_chunk_queue();
  EXPECT_TRUE(sender.send(chunk("queued")));
  receiver.release();
  EXPECT_FALSE(sender.send(chunk("late")));
}

TEST(ChunkQueue, AWaitPendingWhenTheRunTimeGoesLeavesTheSenderUsable) {
  auto [sender, receiver] = make_chunk_queue();
  {
    IoThread loop;
    (void)drain(loop.io, std::move(receiver));
    // Let the receiver start waiting before the loop is torn down under it.
    auto probe = std::make_shared<std::promise<void>>();
    asio::post(loop.io, [probe] { probe->set_value(); });
    probe->get_future().wait();
  }
  // The waiting coroutine went with its io_context; releasing the sender now touches nothing.
  EXPECT_FALSE(sender.send(chunk("after")));
  sender.reset();
}

TEST(ExitState, ReplacingAnEntryEndsTheOlderQueueAfterItsChunks) {
  IoThread loop;
  ExitState state;
  auto [old_sender, old_receiver] = make_chunk_queue();
  auto old_got = drain(loop.io, std::move(old_receiver));
  state.insert(3, old_sender);
  EXPECT_TRUE(old_sender.send(chunk("for the old stream")));
  old_sender.reset();

  auto [new_sender, new_receiver] = make_chunk_queue();
  auto new_got = drain(loop.io, std::move(new_receiver));
  state.insert(3, std::move(new_sender));

  ASSERT_EQ(old_got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(old_got.get(), std::vector<Chunk>{chunk("for the old stream")});
  EXPECT_TRUE(state.sender(3).send(chunk("for the new stream")));
  state.remove(3);
  ASSERT_EQ(new_got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(new_got.get(), std::vector<Chunk>{chunk("for the new stream")});
}

TEST(ExitState, ForgetRemovesOnlyTheEntryOfItsOwnStream) {
  ExitState state;
  const auto first = state.insert(9, make_chunk_queue().first);
  const auto second = state.insert(9, make_chunk_queue().first);
  EXPECT_NE(first, second);

  state.forget(9, first);  // the reader of the replaced stream ends
  EXPECT_TRUE(state.contains(9));
  state.forget(9, second);
  EXPECT_FALSE(state.contains(9));
}

TEST(ExitState, LookupRemoveAndClear) {
  ExitState state;
  try {
    state.sender(1);
    ADD_FAILURE() << "no entry yet";
  } catch (const host::CommandError& e) {
    EXPECT_STREQ(e.what(), "no such stream");
  }
  state.insert(1, make_chunk_queue().first);
  state.insert(2, make_chunk_queue().first);
  state.insert(0xFFFFFFFF, make_chunk_queue().first);
  EXPECT_TRUE(state.sender(0xFFFFFFFF));
  state.remove(1);
  state.remove(1);  // twice is fine
  EXPECT_EQ(state.size(), 2u);
  state.clear();
  EXPECT_EQ(state.size(), 0u);
}

TEST(ExitState, AMarkedLockRefusesChangesForGood) {
  ExitState state;
  const auto generation = state.insert(4, make_chunk_queue().first);
  ExitStateTestAccess::fail_while_locked(state);
  ASSERT_TRUE(state.poisoned());

  for (auto attempt : {std::function<void()>([&] { state.insert(5, make_chunk_queue().first); }),
                       std::function<void()>([&] { state.sender(4); })}) {
    try {
      attempt();
      ADD_FAILURE() << "expected a refusal";
    } catch (const host::CommandError& e) {
      EXPECT_STREQ(e.what(), "exit state poisoned");
    }
  }
  state.remove(4);
  state.forget(4, generation);
  state.clear();
  EXPECT_TRUE(state.contains(4));
  EXPECT_FALSE(state.contains(5));
}

TEST(ExitEvent, FieldsAreWrittenInTheirOwnOrder) {
  const std::uint8_t hi[] = {'h', 'i'};
  EXPECT_EQ(data_event_json(5, hi), R"({"stream":5,"kind":"data","data":"aGk="})");
  EXPECT_EQ(data_event_json(0, {}), R"({"stream":0,"kind":"data","data":""})");
  EXPECT_EQ(closed_event_json(4294967295u), R"({"stream":4294967295,"kind":"closed"})");
}

TEST(LiteralAddress, OnlyDottedIpv4AndBareIpv6) {
  EXPECT_EQ(literal_address("127.0.0.1"), asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(literal_address("::1"), asio::ip::make_address("::1"));
  EXPECT_EQ(literal_address("::ffff:127.0.0.1"), asio::ip::make_address("::ffff:127.0.0.1"));
  for (const char* name : {"[::1]", "localhost", "127.1", "1.2.3", "", " 127.0.0.1", "fe80::1%lo"}) {
    EXPECT_FALSE(literal_address(name)) << name;
  }
  // A NUL byte must not let the part before it pass as the address.
  EXPECT_FALSE(literal_address(std::string_view("127.0.0.1\0.evil", 15)));
}

}  // namespace
}  // namespace kiv::exitnode
