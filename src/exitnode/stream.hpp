// One relayed stream: its socket and the two tasks that move its bytes. The writer moves the
// chunks queued by exit_write onto the connection; the reader turns what the peer sends into
// "exitnode://event" events and reports the end.
#pragma once

#include "exitnode/chunk_queue.hpp"
#include "exitnode/exitnode.hpp"
#include "exitnode/read_budget.hpp"
#include "exitnode/wakeup.hpp"
#include "host/app.hpp"
#include "host/runtime.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>

namespace kiv::exitnode {

// Both tasks run on the stream's strand, and everything else that touches the socket is posted
// there. The socket closes when both tasks have ended, or when the writer still has not finished
// `Limits::flush_after_end` after the reader ended.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  // `read_budget` is shared by every stream: what all of them may hold unsent to the page.
  Stream(asio::ip::tcp::socket socket, StreamId id, ExitState::Generation generation, const Limits& limits,
         std::shared_ptr<ReadBudget> read_budget);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  StreamId id() const { return id_; }

  // Starts the writer, then the reader.
  void start(const host::AppHost& app, ChunkReceiver queue);
  // Ends the stream for the page now: its "closed" event unless it had it (and no event after
  // that), and its reader stops. What is queued is still written before the socket closes.
  void end(const host::AppHost& app);

 private:
  static host::Task<void> write_queue(std::shared_ptr<Stream> self, ChunkReceiver queue);
  static host::Task<void> read_to_page(std::shared_ptr<Stream> self, host::AppHost app);
  // Waits until the bytes of one more read fit, per stream and overall, and takes them from the
  // overall budget; false once reading has stopped.
  host::Task<bool> room_to_read();
  // Emits one "data" event unless the stream's events have ended; false when not emitted.
  bool emit_data(const host::AppHost& app, std::span<const std::uint8_t> bytes);
  void emit_closed(const host::AppHost& app);
  void close_after_flush_limit();

  const StreamId id_;
  const ExitState::Generation generation_;
  const std::size_t unsent_bound_;
  const std::chrono::milliseconds flush_limit_;
  const std::shared_ptr<ReadBudget> overall_;
  asio::strand<asio::any_io_executor> strand_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer flush_deadline_;
  Wakeup reader_wakeup_;  // room to read, or reading stopped
  std::atomic<bool> reading_stopped_{false};
  std::atomic<std::size_t> unsent_{0};  // read and not yet received by the page
  // Orders the stream's events against its end: nothing follows "closed", which comes once.
  std::mutex events_mutex_;
  bool events_ended_ = false;
};

}  // namespace kiv::exitnode
