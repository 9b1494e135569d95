// The TCP exit-node relay: the `kiv-exitnode` command plugin, through which the web client opens
// raw TCP streams from this machine, writes to them and closes them, and receives what they
// carry as "exitnode://event" events.
#pragma once

#include "exitnode/chunk_queue.hpp"
#include "host/command.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace kiv::host {
class AppHost;
}

namespace kiv::exitnode {

using StreamId = std::uint32_t;

// The one event the relay emits, and the most one "data" event carries.
inline constexpr const char* kEventName = "exitnode://event";
inline constexpr std::size_t kReadBufferSize = 15000;

// The relay's managed state: the sending end of each open stream's outgoing queue, by stream
// id, under one lock. When an operation fails part-way while holding the lock, the lock is
// marked and stays so: the commands then answer "exit state poisoned" or change nothing.
class ExitState {
 public:
  // Entries are told apart by a number that no other entry of this state ever has, so the
  // reader of an earlier stream under a reused id can remove its own entry and only that.
  using Generation = std::uint64_t;

  // Puts `sender` under `stream`, replacing (and releasing) any entry there. Returns the new
  // entry's generation. Throws CommandError("exit state poisoned") when marked.
  Generation insert(StreamId stream, ChunkSender sender);
  // A copy of the entry's sending end. Throws "exit state poisoned" or "no such stream".
  ChunkSender sender(StreamId stream);
  // Removes the entry of `stream`, if any; does nothing when marked.
  void remove(StreamId stream);
  // Removes every entry; does nothing when marked.
  void clear();
  // Removes the entry of `stream` only while it is still the one of `generation`; does nothing
  // when marked.
  void forget(StreamId stream, Generation generation);

  bool contains(StreamId stream) const;
  std::size_t size() const;
  bool poisoned() const;

 private:
  friend struct ExitStateTestAccess;
  struct Entry {
    Generation generation = 0;
    ChunkSender sender;
  };

  // Runs `change` on the map under the lock, unless the lock is marked (then returns false).
  // An exception escaping `change` marks the lock and goes on. Entries that `change` moves out
  // are released by the caller after the lock is dropped.
  template <class F>
  bool locked(F&& change);

  mutable std::mutex mutex_;
  bool poisoned_ = false;
  Generation next_generation_ = 1;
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

// Called by a stream's reader when it ends: drops that stream's entry from `ExitState`.
void forget(const host::AppHost& app, StreamId stream, ExitState::Generation generation);

// The `kiv-exitnode` plugin: exit_available, exit_open, exit_write, exit_close, exit_reset.
host::CommandPlugin plugin();

}  // namespace kiv::exitnode
