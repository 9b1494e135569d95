/*
 * Runs one connection as two coroutines on a strand, each holding a shared pointer, so the stream
 * is destroyed after both let go. The writer drains the queue, then shuts down sending. The reader
 * takes budget, reads, emits, and gets the budget back as the page receives the data. Either the
 * reader or end() may finish the events; events_mutex_ decides which comes first.
 */
#include "exitnode/stream.hpp"
#include "host/runtime.hpp"

#include <asio/buffer.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>

#include <sys/socket.h>

#include <utility>
#include <vector>

namespace kiv::exitnode {

using asio::ip::tcp;

namespace {

// Writes the whole chunk; false when a write fails or accepts nothing.
host::Task<bool> write_all(tcp::socket& socket, const Chunk& chunk) {
  std::size_t written = 0;
  // A write may accept only part: of 10 bytes, 4 may go first and 6 next. An empty chunk succeeds
  // without a write.
  while (written < chunk.size()) {
    asio::error_code ec;
    const std::size_t n = co_await socket.async_write_some(asio::buffer(chunk.data() + written, chunk.size() - written),
                                                           asio::redirect_error(host::use_task, ec));
    if (ec || n == 0) co_return false;
    written += n;
  }
  co_return true;
}

}  // namespace

// strand_ is declared before socket_, so it takes the executor from the parameter before that is
// moved from.
Stream::Stream(tcp::socket socket, StreamId id, ExitState::Generation generation, const Limits& limits,
               std::shared_ptr<ReadBudget> read_budget)
    : id_(id),
      generation_(generation),
      unsent_bound_(limits.unsent_bytes_per_stream),
      flush_limit_(limits.flush_after_end),
      overall_(std::move(read_budget)),
      strand_(asio::make_strand(socket.get_executor())),
      socket_(std::move(socket)),
      flush_deadline_(strand_),
      reader_wakeup_(strand_) {}

Stream::~Stream() {
  if (!socket_.is_open()) return;
  // Bytes the peer sent that were never read would turn the close into a reset, which can cost
  // the peer the bytes written to it last. Read them away first (within reason: a peer that
  // keeps sending gets its reset).
  std::uint8_t sink[16384];
  // At most 64 reads of 16384 bytes, 1 MiB in all, and none of them blocks.
  for (int i = 0; i < 64 && ::recv(socket_.native_handle(), sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  asio::error_code ignored;
  socket_.close(ignored);
}

void Stream::start(const host::AppHost& app, ChunkReceiver queue) {
  auto self = shared_from_this();
  host::spawn(strand_, write_queue(self, std::move(queue)));
  host::spawn(strand_, read_to_page(self, app));
}

void Stream::end(const host::AppHost& app) {
  // Set before the wake, so a reader waiting for room sees it and stops instead of waiting again.
  reading_stopped_ = true;
  emit_closed(app);
  reader_wakeup_.wake();
  // Ends a read in progress: it returns at once with nothing.
  asio::post(strand_, [self = shared_from_this()] {
    asio::error_code ignored;
    self->socket_.shutdown(tcp::socket::shutdown_receive, ignored);
  });
}

host::Task<void> Stream::write_queue(std::shared_ptr<Stream> self, ChunkReceiver queue) {
  while (std::optional<Chunk> chunk = co_await queue.next()) {
    if (!co_await write_all(self->socket_, *chunk)) break;  // what is still queued is dropped
  }
  // Closes only the sending half: the peer sees the end of the data while the reader may go on.
  asio::error_code ignored;
  self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
  // From here on exit_write finds the queue closed.
  queue.release();
}

host::Task<void> Stream::read_to_page(std::shared_ptr<Stream> self, host::AppHost app) {
  std::vector<std::uint8_t> buffer(kReadBufferSize);
  while (co_await self->room_to_read()) {
    asio::error_code ec;
    std::size_t n =
        co_await self->socket_.async_read_some(asio::buffer(buffer), asio::redirect_error(host::use_task, ec));
    if (ec) n = 0;
    // room_to_read took a full 15000: a read of 4000 returns 11000 now and the other 4000 once the
    // page has them.
    self->overall_->give_back(kReadBufferSize - n);
    if (n == 0 || self->reading_stopped_) {
      self->overall_->give_back(n);
      break;
    }
    if (!self->emit_data(app, std::span(buffer.data(), n))) break;
  }
  // Erasing the entry also releases its sending end, without which the writer would keep waiting
  // for chunks. It comes before "closed", so by then this stream takes no new writes.
  app.state<ExitState>().forget(self->id_, self->generation_);
  self->emit_closed(app);
  self->close_after_flush_limit();
}

host::Task<bool> Stream::room_to_read() {
  // The line holds a bare pointer to reader_wakeup_, so it must be removed on every way out. After
  // a successful take it does nothing.
  struct LeaveLine {
    ReadBudget& budget;
    Wakeup& waiter;
    ~LeaveLine() { budget.leave(waiter); }
  } leave{*overall_, reader_wakeup_};
  for (;;) {
    if (reading_stopped_) co_return false;
    const std::size_t unsent = unsent_.load();
    // With a bound of 65536, 45000 unsent allows another read (60000) but 60000 does not (75000).
    // Nothing unsent always allows one, or a bound below 15000 would stall the stream.
    const bool stream_has_room = unsent == 0 || unsent + kReadBufferSize <= unsent_bound_;
    if (stream_has_room && overall_->try_take(kReadBufferSize, reader_wakeup_)) co_return true;
    co_await reader_wakeup_.wait();
  }
}

bool Stream::emit_data(const host::AppHost& app, std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  std::lock_guard lock(events_mutex_);
  if (events_ended_) {
    overall_->give_back(size);
    return false;
  }
  // Raised before the event is handed over, so the callback's subtraction cannot come first and
  // wrap below zero.
  unsent_ += size;
  // The callback holds the stream weakly but the budget strongly, so the bytes return even when
  // the stream is gone.
  auto received = [weak = weak_from_this(), overall = overall_, size] {
    overall->give_back(size);
    if (auto self = weak.lock()) {
      self->unsent_ -= size;
      self->reader_wakeup_.wake();
    }
  };
  return app.emit_json_text(kEventName, data_event_json(id_, bytes), std::move(received));
}

void Stream::emit_closed(const host::AppHost& app) {
  std::lock_guard lock(events_mutex_);
  if (std::exchange(events_ended_, true)) return;
  app.emit_json_text(kEventName, closed_event_json(id_));
}

void Stream::close_after_flush_limit() {
  flush_deadline_.expires_after(flush_limit_);
  // The timer does not keep the stream alive; if the writer ends first, destruction cancels the
  // wait.
  flush_deadline_.async_wait([weak = weak_from_this()](asio::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      asio::error_code ignored;
      self->socket_.close(ignored);  // the writer's pending write fails and it ends
    }
  });
}

}  // namespace kiv::exitnode
