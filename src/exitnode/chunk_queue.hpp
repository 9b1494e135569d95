// The outgoing queue of one relayed stream: first in first out, many senders and one receiver,
// holding at most a bound of bytes.
//
// A write first takes its place in the queue, then waits until its bytes fit under the bound,
// then fills its place; the receiver takes chunks in place order. So chunks keep the order in
// which their writes took their places, however long each one takes to get ready. A single
// chunk larger than the bound fits once the queue is empty.
//
// The queue ends when its last sending end is released (a place not yet filled holds one): the
// receiver still gets every chunk queued before that, then the end. Once the receiver is
// released, places still waiting fail and nothing more is queued.
#pragma once

#include "exitnode/wakeup.hpp"
#include "host/runtime.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kiv::exitnode {

using Chunk = std::vector<std::uint8_t>;

namespace detail {
struct QueueShared;

// Shared by every copy of a sender and by every place taken through it; ends the queue when
// the last of them lets go.
struct SenderCore {
  explicit SenderCore(std::shared_ptr<QueueShared> shared) : shared(std::move(shared)) {}
  ~SenderCore();
  SenderCore(const SenderCore&) = delete;
  SenderCore& operator=(const SenderCore&) = delete;
  std::shared_ptr<QueueShared> shared;
};
}  // namespace detail

// A place in the queue for one chunk; move-only. Given up, if never filled, when destroyed.
class PendingChunk {
 public:
  PendingChunk() = default;
  PendingChunk(PendingChunk&& other) noexcept : core_(std::move(other.core_)), place_(std::exchange(other.place_, 0)) {}
  PendingChunk& operator=(PendingChunk&& other) noexcept;
  PendingChunk(const PendingChunk&) = delete;
  PendingChunk& operator=(const PendingChunk&) = delete;
  ~PendingChunk() { give_up(); }

  // Waits until the place's bytes fit under the queue's bound; false when the receiver is gone.
  host::Task<bool> room();
  // Puts the chunk in its place (at most the size the place was taken for); false when the
  // receiver is gone. The place then no longer holds the queue open.
  bool fill(Chunk chunk);

 private:
  friend class ChunkSender;
  PendingChunk(std::shared_ptr<detail::SenderCore> core, std::uint64_t place) : core_(std::move(core)), place_(place) {}
  void give_up();
  std::shared_ptr<detail::SenderCore> core_;
  std::uint64_t place_ = 0;  // 0: no place (the receiver was gone, or the place is filled)
};

// A sending end. Copies share one sending end's life.
class ChunkSender {
 public:
  ChunkSender() = default;
  // Takes the next place, for a chunk of at most `size` bytes.
  PendingChunk reserve(std::size_t size) const;
  void reset() { core_.reset(); }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend std::pair<ChunkSender, class ChunkReceiver> make_chunk_queue(std::size_t bound);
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

  // The next chunk, or nothing once the queue has ended and every chunk was taken. The chunk
  // taken last counts against the bound until the next call, that is while it is written.
  host::Task<std::optional<Chunk>> next();
  // Lets go of the queue: queued chunks are dropped, waiting places and later ones fail.
  void release();

  // Bytes the queue holds now, the chunk being written included.
  std::size_t held_bytes() const;

 private:
  friend std::pair<ChunkSender, ChunkReceiver> make_chunk_queue(std::size_t bound);
  explicit ChunkReceiver(std::shared_ptr<detail::QueueShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::QueueShared> shared_;
  std::unique_ptr<Wakeup> wakeup_;
};

std::pair<ChunkSender, ChunkReceiver> make_chunk_queue(std::size_t bound);

}  // namespace kiv::exitnode
