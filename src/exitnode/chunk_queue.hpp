// The outgoing queue of one relayed stream: unbounded, first in first out, many senders and one
// receiver. The queue ends when its last sender is released; the receiver still gets every
// chunk queued before that, then the end. Once the receiver is released, sending fails.
#pragma once

#include "host/runtime.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kiv::exitnode {

using Chunk = std::vector<std::uint8_t>;

namespace detail {
struct QueueShared {
  std::mutex mutex;
  std::deque<Chunk> chunks;
  bool ended = false;          // every sender released
  bool receiver_gone = false;  // the receiver released
  // The receiver's timer while it waits; a sender cancels it (under `mutex`) to wake it. The
  // timer belongs to the receiver, so a wait still pending when the run time shuts down goes
  // with the run time, and a sender released later finds nothing to wake.
  asio::steady_timer* waiting = nullptr;

  // Under `mutex`.
  void wake() {
    if (waiting) waiting->cancel();
  }
};

// Shared by every copy of a sender; ends the queue when the last copy lets go of it.
struct SenderCore {
  explicit SenderCore(std::shared_ptr<QueueShared> shared) : shared(std::move(shared)) {}
  ~SenderCore();
  SenderCore(const SenderCore&) = delete;
  SenderCore& operator=(const SenderCore&) = delete;
  std::shared_ptr<QueueShared> shared;
};
}  // namespace detail

// A sending end. Copies share one sending end's life: the queue ends once the last copy is
// destroyed (or reset).
class ChunkSender {
 public:
  ChunkSender() = default;
  // Queues `chunk`; false when the receiver has been released.
  bool send(Chunk chunk) const;
  void reset() { core_.reset(); }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend std::pair<ChunkSender, class ChunkReceiver> make_chunk_queue();
  explicit ChunkSender(std::shared_ptr<detail::SenderCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::SenderCore> core_;
};

// The receiving end; move-only.
class ChunkReceiver {
 public:
  ChunkReceiver() = default;
  ChunkReceiver(ChunkReceiver&&) noexcept = default;
  ChunkReceiver& operator=(ChunkReceiver&& other) noexcept;
  ChunkReceiver(const ChunkReceiver&) = delete;
  ChunkReceiver& operator=(const ChunkReceiver&) = delete;
  ~ChunkReceiver() { release(); }

  // The next chunk, or nothing once the queue has ended and every chunk was taken. One waiter
  // at a time.
  host::Task<std::optional<Chunk>> next();
  // Lets go of the queue: later sends fail and queued chunks are dropped.
  void release();

 private:
  friend std::pair<ChunkSender, ChunkReceiver> make_chunk_queue();
  explicit ChunkReceiver(std::shared_ptr<detail::QueueShared> shared) : shared_(std::move(shared)) {}
  std::optional<std::optional<Chunk>> try_take();
  std::shared_ptr<detail::QueueShared> shared_;
  std::unique_ptr<asio::steady_timer> timer_;
};

std::pair<ChunkSender, ChunkReceiver> make_chunk_queue();

}  // namespace kiv::exitnode
