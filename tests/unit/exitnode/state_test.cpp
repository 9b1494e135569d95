// The outgoing queue, the stream table and the event texts, without sockets.
#include "exitnode/chunk_queue.hpp"
#include "exitnode/connect.hpp"
#include "exitnode/exitnode.hpp"
#include "exitnode/stream.hpp"
#include "host/runtime.hpp"
#include "state_access.hpp"

#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>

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
  auto body = [](ChunkReceiver receiver,
                 std::shared_ptr<std::promise<std::vector<Chunk>>> promise) -> host::Task<void> {
    std::vector<Chunk> got;
    while (auto next = co_await receiver.next()) got.push_back(std::move(*next));
    promise->set_value(std::move(got));
  };
  host::spawn(io.get_executor(), body(std::move(receiver), promise));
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

constexpr std::size_t kUnbounded = std::size_t(1) << 40;

// Takes a place and fills it at once.
bool send(const ChunkSender& sender, std::string_view text) { return sender.reserve(text.size()).fill(chunk(text)); }

// Whether a place's wait for room has ended yet, and how.
std::future<bool> room(asio::io_context& io, PendingChunk& place) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto result = promise->get_future();
  auto body = [](PendingChunk& place, std::shared_ptr<std::promise<bool>> promise) -> host::Task<void> {
    promise->set_value(co_await place.room());
  };
  host::spawn(io.get_executor(), body(place, promise));
  return result;
}

bool ready(std::future<bool>& f, std::chrono::milliseconds wait = 0ms) {
  return f.wait_for(wait) == std::future_status::ready;
}

TEST(ChunkQueue, DeliversInOrderAndEndsWhenTheLastSenderGoes) {
  IoThread loop;
  auto [sender, receiver] = make_chunk_queue(kUnbounded);
  auto copy = sender;
  auto got = drain(loop.io, std::move(receiver));

  EXPECT_TRUE(send(sender, "one"));
  EXPECT_TRUE(send(copy, ""));  // an empty chunk is a chunk
  sender.reset();
  // The copy still keeps the queue open.
  EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(send(copy, "two"));
  copy.reset();

  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<Chunk>{chunk("one"), chunk(""), chunk("two")}));
}

// A big write that takes long to get ready keeps its place ahead of a small one taken after it.
TEST(ChunkQueue, ChunksKeepTheOrderOfTheirPlacesNotOfTheirFilling) {
  IoThread loop;
  auto [sender, receiver] = make_chunk_queue(kUnbounded);
  PendingChunk big = sender.reserve(3);
  PendingChunk given_up = sender.reserve(5);
  PendingChunk small = sender.reserve(1);
  sender.reset();
  auto got = drain(loop.io, std::move(receiver));

  EXPECT_TRUE(small.fill(chunk("c")));
  { PendingChunk gone = std::move(given_up); }  // a write whose text did not decode
  EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout) << "the queue ended while a place was open";
  EXPECT_TRUE(big.fill(chunk("aaa")));

  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<Chunk>{chunk("aaa"), chunk("c")}));
}

TEST(ChunkQueue, PlacesBeyondTheBoundWaitUntilTheBytesAheadAreWritten) {
  IoThread loop;
  auto [sender, receiver] = make_chunk_queue(10);
  PendingChunk first = sender.reserve(6);
  PendingChunk second = sender.reserve(6);
  PendingChunk third = sender.reserve(1);
  auto first_room = room(loop.io, first);
  auto second_room = room(loop.io, second);
  auto third_room = room(loop.io, third);
  ASSERT_TRUE(ready(first_room, 10s));
  EXPECT_TRUE(first_room.get());
  // Places are admitted in order: the small third one waits behind the second.
  EXPECT_FALSE(ready(second_room));
  EXPECT_FALSE(ready(third_room));
  EXPECT_EQ(receiver.held_bytes(), 6u);

  // Smaller than its place: 5 bytes held, and the second place (6) still does not fit beside it.
  ASSERT_TRUE(first.fill(chunk("aaaaa")));
  EXPECT_FALSE(ready(second_room));

  // The receiver takes the first chunk; it still counts while it is being written, and leaves
  // the bound when the receiver asks for the next one.
  auto [first_taken, rest] = [&] {
    auto p1 = std::make_shared<std::promise<std::optional<Chunk>>>();
    auto f1 = p1->get_future();
    auto p2 = std::make_shared<std::promise<std::optional<Chunk>>>();
    auto f2 = p2->get_future();
    using Promise = std::shared_ptr<std::promise<std::optional<Chunk>>>;
    auto body = [](ChunkReceiver& receiver, Promise p1, Promise p2) -> host::Task<void> {
      p1->set_value(co_await receiver.next());
      p2->set_value(co_await receiver.next());
    };
    host::spawn(loop.io.get_executor(), body(receiver, p1, p2));
    return std::pair{std::move(f1), std::move(f2)};
  }();
  ASSERT_EQ(first_taken.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first_taken.get(), chunk("aaaaa"));
  ASSERT_TRUE(ready(second_room, 10s));
  EXPECT_TRUE(second_room.get());
  ASSERT_TRUE(ready(third_room, 10s));
  EXPECT_TRUE(third_room.get());
  EXPECT_TRUE(second.fill(chunk("bbbbbb")));
  ASSERT_EQ(rest.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(rest.get(), chunk("bbbbbb"));
}

TEST(ChunkQueue, AChunkLargerThanTheBoundFitsAnEmptyQueue) {
  auto [sender, receiver] = make_chunk_queue(10);
  IoThread loop;
  PendingChunk big = sender.reserve(100);
  auto big_room = room(loop.io, big);
  ASSERT_TRUE(ready(big_room, 10s));
  EXPECT_TRUE(big_room.get());
  EXPECT_TRUE(big.fill(Chunk(100, 'x')));
}

TEST(ChunkQueue, ReleasingTheReceiverFailsWaitingAndLaterWrites) {
  IoThread loop;
  auto [sender, receiver] = make_chunk_queue(4);
  PendingChunk queued = sender.reserve(4);
  PendingChunk waiting = sender.reserve(4);
  auto waiting_room = room(loop.io, waiting);
  EXPECT_TRUE(queued.fill(chunk("full")));
  EXPECT_FALSE(ready(waiting_room));

  receiver.release();
  ASSERT_TRUE(ready(waiting_room, 10s));
  EXPECT_FALSE(waiting_room.get());
  EXPECT_FALSE(waiting.fill(chunk("late")));
  PendingChunk after = sender.reserve(1);
  auto after_room = room(loop.io, after);
  ASSERT_TRUE(ready(after_room, 10s));
  EXPECT_FALSE(after_room.get());
  EXPECT_FALSE(after.fill(chunk("x")));
}

TEST(ChunkQueue, WakesAWaitingReceiverFromAnotherThread) {
  IoThread loop;
  auto [sender, receiver] = make_chunk_queue(kUnbounded);
  auto got = drain(loop.io, std::move(receiver));
  std::thread other([sender = std::move(sender)]() mutable {
    for (int i = 0; i < 1000; ++i) send(sender, std::to_string(i));
  });
  other.join();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  auto chunks = got.get();
  ASSERT_EQ(chunks.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(chunks[i], chunk(std::to_string(i)));
}

TEST(ChunkQueue, AWaitPendingWhenTheRunTimeGoesLeavesTheSenderUsable) {
  auto [sender, receiver] = make_chunk_queue(1);
  PendingChunk queued = sender.reserve(1);
  PendingChunk waiting = sender.reserve(1);
  {
    IoThread loop;
    (void)drain(loop.io, std::move(receiver));
    (void)room(loop.io, waiting);
    // Let both start waiting before the loop is torn down under them.
    auto probe = std::make_shared<std::promise<void>>();
    asio::post(loop.io, [probe] { probe->set_value(); });
    probe->get_future().wait();
  }
  // The waiting coroutines went with their io_context; nothing points at them any more.
  EXPECT_FALSE(queued.fill(chunk("a")));
  EXPECT_FALSE(send(sender, "after"));
  sender.reset();
}

TEST(ReadBudget, ReadersAreServedInTheOrderTheyAsked) {
  IoThread loop;
  ReadBudget budget(30);
  Wakeup a(loop.io.get_executor()), b(loop.io.get_executor()), c(loop.io.get_executor());
  EXPECT_TRUE(budget.try_take(20, a));
  EXPECT_FALSE(budget.try_take(20, b));  // not enough left: b waits in line
  EXPECT_FALSE(budget.try_take(5, c));   // enough, but b asked first
  EXPECT_EQ(budget.available(), 10u);

  // Giving back wakes the first in line.
  auto b_woken = std::make_shared<std::promise<void>>();
  auto woken = b_woken->get_future();
  auto body = [](Wakeup& b, std::shared_ptr<std::promise<void>> b_woken) -> host::Task<void> {
    co_await b.wait();
    b_woken->set_value();
  };
  host::spawn(loop.io.get_executor(), body(b, b_woken));
  budget.give_back(20);
  ASSERT_EQ(woken.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(budget.try_take(20, b));
  EXPECT_TRUE(budget.try_take(5, c));
  EXPECT_EQ(budget.available(), 5u);

  // One who leaves the line no longer holds up those behind it.
  EXPECT_FALSE(budget.try_take(10, a));
  EXPECT_FALSE(budget.try_take(5, b));
  budget.leave(a);
  EXPECT_TRUE(budget.try_take(5, b));
}

// A stream that is never connected, standing for one whose reader runs.
std::shared_ptr<Stream> idle_stream(asio::io_context& io, StreamId id, ExitState& state) {
  return std::make_shared<Stream>(asio::ip::tcp::socket(io), id, state.new_generation(), Limits{},
                                  std::make_shared<ReadBudget>(Limits{}.unsent_bytes_overall));
}

TEST(ExitState, AStreamKeepsItsIdForEventsUntilANewerStreamOrAResetTakesIt) {
  asio::io_context io;
  ExitState state;
  auto first = idle_stream(io, 3, state);
  auto second = idle_stream(io, 3, state);
  EXPECT_EQ(state.insert(3, 1, make_chunk_queue(kUnbounded).first, first), nullptr);

  // Closing ends writes, not the reader's hold on the id.
  state.remove(3);
  EXPECT_FALSE(state.contains(3));
  EXPECT_EQ(state.size(), 0u);
  // Reopening hands back the earlier stream, whose events must end before the new one's.
  EXPECT_EQ(state.insert(3, 2, make_chunk_queue(kUnbounded).first, second), first);
  EXPECT_TRUE(state.contains(3));
  // A reset hands back every stream still reading.
  auto other = idle_stream(io, 4, state);
  state.insert(4, 3, make_chunk_queue(kUnbounded).first, other);
  EXPECT_EQ(state.clear(), (std::vector<std::shared_ptr<Stream>>{second, other}));
  EXPECT_EQ(state.size(), 0u);
}

TEST(ExitState, ReplacingAnEntryEndsTheOlderQueueAfterItsChunks) {
  IoThread loop;
  ExitState state;
  auto [old_sender, old_receiver] = make_chunk_queue(kUnbounded);
  auto old_got = drain(loop.io, std::move(old_receiver));
  state.insert(3, 1, old_sender, {});
  EXPECT_TRUE(send(old_sender, "for the old stream"));
  old_sender.reset();

  auto [new_sender, new_receiver] = make_chunk_queue(kUnbounded);
  auto new_got = drain(loop.io, std::move(new_receiver));
  state.insert(3, 2, std::move(new_sender), {});

  ASSERT_EQ(old_got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(old_got.get(), std::vector<Chunk>{chunk("for the old stream")});
  EXPECT_TRUE(send(state.sender(3), "for the new stream"));
  state.remove(3);
  ASSERT_EQ(new_got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(new_got.get(), std::vector<Chunk>{chunk("for the new stream")});
}

TEST(ExitState, ForgetRemovesOnlyTheEntryOfItsOwnStream) {
  ExitState state;
  const auto first = state.new_generation();
  const auto second = state.new_generation();
  EXPECT_NE(first, second);
  state.insert(9, first, make_chunk_queue(kUnbounded).first, {});
  state.insert(9, second, make_chunk_queue(kUnbounded).first, {});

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
  state.insert(1, 1, make_chunk_queue(kUnbounded).first, {});
  state.insert(2, 2, make_chunk_queue(kUnbounded).first, {});
  state.insert(0xFFFFFFFF, 3, make_chunk_queue(kUnbounded).first, {});
  EXPECT_TRUE(state.sender(0xFFFFFFFF));
  state.remove(1);
  state.remove(1);  // twice is fine
  EXPECT_EQ(state.size(), 2u);
  try {
    state.sender(1);
    ADD_FAILURE() << "closed";
  } catch (const host::CommandError& e) {
    EXPECT_STREQ(e.what(), "no such stream");
  }
  state.clear();
  EXPECT_EQ(state.size(), 0u);
}

TEST(ExitState, AMarkedLockRefusesChangesForGood) {
  ExitState state;
  state.insert(4, 1, make_chunk_queue(kUnbounded).first, {});
  ExitStateTestAccess::fail_while_locked(state);
  ASSERT_TRUE(state.poisoned());

  for (auto attempt : {std::function<void()>([&] { state.insert(5, 2, make_chunk_queue(kUnbounded).first, {}); }),
                       std::function<void()>([&] { state.sender(4); })}) {
    try {
      attempt();
      ADD_FAILURE() << "expected a refusal";
    } catch (const host::CommandError& e) {
      EXPECT_STREQ(e.what(), "exit state poisoned");
    }
  }
  state.remove(4);
  state.forget(4, 1);
  EXPECT_TRUE(state.clear().empty());
  EXPECT_TRUE(state.contains(4));
  EXPECT_FALSE(state.contains(5));
}

TEST(ExitState, ShippedLimits) {
  const Limits shipped;
  EXPECT_EQ(shipped.queued_bytes_per_stream, 1u << 20);
  EXPECT_EQ(shipped.unsent_bytes_per_stream, 64u << 10);
  EXPECT_EQ(shipped.unsent_bytes_overall, 1u << 20);
  EXPECT_EQ(shipped.reserved_descriptors, 256u);
  EXPECT_EQ(shipped.flush_after_end, std::chrono::seconds(30));
  // A read always fits an empty stream and an idle relay.
  EXPECT_GE(shipped.unsent_bytes_overall, shipped.unsent_bytes_per_stream);
  EXPECT_GE(shipped.unsent_bytes_per_stream, kReadBufferSize);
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
