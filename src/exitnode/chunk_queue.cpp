/*
 * Passes chunks from senders to one receiver in the order their places were reserved, while
 * bounding the bytes held. A sender reserves a place, may wait in room() until admit() lets it in,
 * then fills the place or gives it up; next() takes chunks from the front only. The state both
 * sides share sits in QueueShared under one mutex, and parked coroutines are reached through plain
 * Wakeup pointers that must be cleared before the Wakeup dies. A chunk's bytes stay counted until
 * the receiver asks for the next one.
 */
#include "exitnode/chunk_queue.hpp"
#include "host/runtime.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace kiv::exitnode {

namespace detail {

// One reserved position in the queue. `chunk` stays empty until fill(), and `waiter` points into
// the frame of a suspended room(), so it is not owned.
struct Place {
  std::uint64_t id = 0;
  std::size_t size = 0;  // what it counts against the bound once admitted
  bool admitted = false;
  std::optional<Chunk> chunk;
  Wakeup* waiter = nullptr;  // the write waiting for room
};

// Whenever the mutex is free, `held` equals the sizes of the admitted places plus `handed_out`;
// code that changes one of these must adjust the others under the same lock.
struct QueueShared {
  explicit QueueShared(std::size_t bound) : bound(bound) {}

  std::mutex mutex;
  const std::size_t bound;
  std::deque<Place> places;
  // Starts at 1 because a PendingChunk uses 0 to mean that it has no place.
  std::uint64_t next_place = 1;
  std::size_t held = 0;        // admitted places and the chunk handed out last
  std::size_t handed_out = 0;  // the chunk handed out last, being written
  bool ended = false;          // every sender released
  bool receiver_gone = false;
  Wakeup* receiver_waiting = nullptr;

  // Everything below runs under `mutex`.
  Place* find(std::uint64_t id) {
    auto it = std::find_if(places.begin(), places.end(), [id](const Place& p) { return p.id == id; });
    return it == places.end() ? nullptr : &*it;
  }

  void wake_receiver() {
    if (receiver_waiting) receiver_waiting->wake();
  }

  // Admits places in order while their bytes fit; an empty queue takes any one chunk.
  void admit() {
    for (Place& place : places) {
      // Skips rather than stops, since fill() can admit a place that stands behind one still
      // waiting.
      if (place.admitted) continue;
      // Stopping at the first place that does not fit keeps small chunks from overtaking it. With
      // a bound of 10 and 6 held, a place of 5 waits, and so does a place of 1 behind it. When
      // nothing is held, a place of 50 still gets in, or it would wait forever.
      if (held != 0 && held + place.size > bound) break;
      place.admitted = true;
      held += place.size;
      if (place.waiter) place.waiter->wake();
    }
  }
};

// Runs when the last owner of the core goes. A PendingChunk shares ownership with the senders, so
// the end is not announced while a reservation is still open.
SenderCore::~SenderCore() {
  std::lock_guard lock(shared->mutex);
  shared->ended = true;
  shared->wake_receiver();
}

}  // namespace detail

std::pair<ChunkSender, ChunkReceiver> make_chunk_queue(std::size_t bound) {
  auto shared = std::make_shared<detail::QueueShared>(bound);
  return {ChunkSender(std::make_shared<detail::SenderCore>(shared)), ChunkReceiver(shared)};
}

// ---- Sending --------------------------------------------------------------------------------

PendingChunk ChunkSender::reserve(std::size_t size) const {
  // Without a core or a receiver the result has no place, and its room() and fill() return false.
  if (!core_) return {};
  auto& shared = *core_->shared;
  std::lock_guard lock(shared.mutex);
  if (shared.receiver_gone) return {};
  const std::uint64_t id = shared.next_place++;
  detail::Place place;
  place.id = id;
  place.size = size;
  shared.places.push_back(std::move(place));
  shared.admit();
  return PendingChunk(core_, id);
}

PendingChunk& PendingChunk::operator=(PendingChunk&& other) noexcept {
  if (this != &other) {
    // Releases the place held so far before taking over the other one, which would otherwise stay
    // in the queue unfilled and block the receiver.
    give_up();
    core_ = std::move(other.core_);
    place_ = std::exchange(other.place_, 0);
  }
  return *this;
}

host::Task<bool> PendingChunk::room() {
  if (!place_) co_return false;
  auto& shared = *core_->shared;
  Wakeup wakeup(co_await host::this_executor());
  // However this coroutine ends (its frame may also go with the run time), the queue must not
  // keep pointing at its wakeup.
  struct Unpark {
    // Declared after `wakeup`, so it is destroyed first and clears the pointer while its target
    // still exists. The comparison leaves another call's waiter alone.
    detail::QueueShared& shared;
    std::uint64_t place;
    Wakeup& wakeup;
    ~Unpark() {
      std::lock_guard lock(shared.mutex);
      if (auto* p = shared.find(place); p && p->waiter == &wakeup) p->waiter = nullptr;
    }
  } unpark{shared, place_, wakeup};
  for (;;) {
    {
      // Checking and registering under one lock means that an admission is either seen here or
      // finds the waiter to wake. The loop checks again after each wake.
      std::lock_guard lock(shared.mutex);
      detail::Place* place = shared.receiver_gone ? nullptr : shared.find(place_);
      if (!place || place->admitted) break;
      place->waiter = &wakeup;
    }
    co_await wakeup.wait();
  }
  // The lock was let go after the loop, so the receiver may have left since; the answer comes from
  // a fresh look.
  std::lock_guard lock(shared.mutex);
  co_return !shared.receiver_gone && shared.find(place_);
}

// Uses up the place whatever the outcome. It does not require room() first: an unadmitted place is
// admitted here out of turn, even if that takes `held` past the bound.
bool PendingChunk::fill(Chunk chunk) {
  if (!place_) return false;
  // Declared before the lock so that it is released after it. If this is the last reference,
  // ~SenderCore locks the same mutex and would deadlock under the guard.
  auto core = std::move(core_);
  const std::uint64_t id = std::exchange(place_, 0);
  auto& shared = *core->shared;
  std::lock_guard lock(shared.mutex);
  detail::Place* place = shared.receiver_gone ? nullptr : shared.find(id);
  if (!place) return false;
  // Swaps the reserved size for the real one: a place of 8 filled with 3 bytes lowers `held` by 5.
  if (place->admitted) shared.held -= place->size;
  place->admitted = true;
  place->size = chunk.size();
  shared.held += place->size;
  place->chunk = std::move(chunk);
  place->waiter = nullptr;
  shared.admit();  // the chunk may be smaller than its place was
  shared.wake_receiver();
  return true;
}

// Removes the place so that those behind it can move up. The receiver is woken because the new
// front may already be filled. As in fill(), `core` must outlive the lock.
void PendingChunk::give_up() {
  if (!place_) return;
  auto core = std::move(core_);
  const std::uint64_t id = std::exchange(place_, 0);
  auto& shared = *core->shared;
  std::lock_guard lock(shared.mutex);
  auto it = std::find_if(shared.places.begin(), shared.places.end(), [id](const auto& p) { return p.id == id; });
  if (it == shared.places.end()) return;
  if (it->admitted) shared.held -= it->size;
  shared.places.erase(it);
  shared.admit();
  shared.wake_receiver();
}

// ---- Receiving ------------------------------------------------------------------------------

ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    wakeup_ = std::move(other.wakeup_);
  }
  return *this;
}

void ChunkReceiver::release() {
  if (!shared_) return;
  // Takes the places out so that their chunks are freed after the mutex is released.
  std::deque<detail::Place> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_gone = true;
    shared_->receiver_waiting = nullptr;
    shared_->held = 0;
    shared_->handed_out = 0;
    for (auto& place : shared_->places) {
      // Each woken room() finds the receiver gone and returns false.
      if (place.waiter) place.waiter->wake();
    }
    dropped.swap(shared_->places);
  }
  shared_.reset();
}

std::size_t ChunkReceiver::held_bytes() const {
  if (!shared_) return 0;
  std::lock_guard lock(shared_->mutex);
  return shared_->held;
}

// Calling this again is what confirms that the previous chunk is finished with. Returns nullopt
// once the senders are gone and no place is left, or when the receiver has no queue.
host::Task<std::optional<Chunk>> ChunkReceiver::next() {
  if (!shared_) co_return std::nullopt;
  if (!wakeup_) wakeup_ = std::make_unique<Wakeup>(co_await host::this_executor());
  auto& shared = *shared_;
  {
    // The chunk handed out last has been written: its bytes make room for waiting writes.
    std::lock_guard lock(shared.mutex);
    shared.held -= shared.handed_out;
    shared.handed_out = 0;
    shared.admit();
  }
  for (;;) {
    std::optional<std::optional<Chunk>> taken;  // outer empty: nothing yet; inner empty: the end
    {
      std::lock_guard lock(shared.mutex);
      shared.receiver_waiting = nullptr;
      // Only the front counts: a filled place behind an unfilled one waits, which keeps the order
      // of reservation.
      if (!shared.places.empty() && shared.places.front().chunk) {
        Chunk chunk = std::move(*shared.places.front().chunk);
        shared.places.pop_front();
        // `held` is left alone, as the bytes merely move from the place to `handed_out` until the
        // next call.
        shared.handed_out = chunk.size();
        taken.emplace(std::move(chunk));
      } else if (shared.places.empty() && shared.ended) {
        taken.emplace();
      } else {
        shared.receiver_waiting = wakeup_.get();
      }
    }
    if (taken) co_return std::move(*taken);
    co_await wakeup_->wait();
  }
}

}  // namespace kiv::exitnode
