// The TCP exit-node relay: the `kiv-exitnode` command plugin, through which the web client opens
// raw TCP streams from this machine, writes to them and closes them, and receives what they
// carry as "exitnode://event" events.
#pragma once

#include "exitnode/chunk_queue.hpp"
#include "host/command.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kiv::host {
class AppHost;
}

namespace kiv::exitnode {

using StreamId = std::uint32_t;

// The one event the relay emits, and the most one "data" event carries.
inline constexpr const char* kEventName = "exitnode://event";
inline constexpr std::size_t kReadBufferSize = 15000;

// Every bound and time limit of the relay. Tests change them; the program uses these values.
struct Limits {
  // Bytes written by the page and not yet written to the peer, per stream. A write that does not
  // fit is answered once it does.
  std::size_t queued_bytes_per_stream = 1 << 20;
  // Bytes read from peers and not yet received by the page, per stream and over all streams.
  // A reader waits while they are reached. Events on their way to a page travel ahead of the
  // answers to its other calls, so these bounds are also what a flood adds to those answers:
  // some four events per stream, seventy over all.
  std::size_t unsent_bytes_per_stream = 64 << 10;
  std::size_t unsent_bytes_overall = 1 << 20;
  // File descriptors kept for the program itself (its windows above all): a new stream is
  // refused rather than take one of them.
  std::size_t reserved_descriptors = 256;
  // How long a stream that is over for the page (its reader has ended) may take to write what is
  // still queued before its socket is closed regardless.
  std::chrono::milliseconds flush_after_end = std::chrono::seconds(30);
};

class Stream;

// The relay's managed state: by stream id, the sending end of the stream's outgoing queue and
// the stream whose events carry that id, under one lock. When an operation fails part-way while
// holding the lock, the lock is marked and stays so: the commands then answer
// "exit state poisoned" or change nothing.
class ExitState {
 public:
  // Streams are told apart by a number that no other stream of this state ever has, so the
  // reader of an earlier stream under a reused id can remove its own entry and only that.
  using Generation = std::uint64_t;

  Generation new_generation() { return next_generation_.fetch_add(1); }

  // Puts a new stream under `stream`. Returns the earlier stream under that id that still reads
  // (the entry it replaces, or one closed earlier), whose events must end before the new
  // stream's begin. Throws CommandError("exit state poisoned") when marked.
  std::shared_ptr<Stream> insert(StreamId stream, Generation generation, ChunkSender sender,
                                 std::weak_ptr<Stream> events);
  // A copy of the stream's sending end. Throws "exit state poisoned" or "no such stream".
  ChunkSender sender(StreamId stream);
  // Releases the stream's sending end; its reader keeps the id. Does nothing when marked.
  void remove(StreamId stream);
  // Removes every entry and returns every stream that still reads. Does nothing when marked.
  std::vector<std::shared_ptr<Stream>> clear();
  // Removes the entry of `stream` only while it is still the one of `generation`; does nothing
  // when marked.
  void forget(StreamId stream, Generation generation);

  // Whether `stream` takes writes.
  bool contains(StreamId stream) const;
  // How many streams take writes.
  std::size_t size() const;
  bool poisoned() const;

 private:
  friend struct ExitStateTestAccess;
  struct Entry {
    Generation generation = 0;
    ChunkSender sender;            // empty once closed
    std::weak_ptr<Stream> events;  // the stream whose events carry the id
  };

  // Runs `change` on the map under the lock, unless the lock is marked (then returns false).
  // An exception escaping `change` marks the lock and goes on. Entries that `change` moves out
  // are released by the caller after the lock is dropped.
  template <class F>
  bool locked(F&& change);

  std::atomic<Generation> next_generation_{1};
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::map<StreamId, Entry> streams_;
};

template <class F>
bool ExitState::locked(F&& change) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return false;
  try {
    change(streams_);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
  return true;
}

// The "exitnode://event" payloads, as compact JSON with the fields in the order stream, kind,
// data; a "closed" event has no data key at all.
std::string data_event_json(StreamId stream, std::span<const std::uint8_t> bytes);
std::string closed_event_json(StreamId stream);

// The `kiv-exitnode` plugin: exit_available, exit_open, exit_write, exit_close, exit_reset. Its
// streams share one read budget of `limits.unsent_bytes_overall`.
host::CommandPlugin plugin(Limits limits = {});

}  // namespace kiv::exitnode
