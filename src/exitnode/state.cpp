/*
 * Keeps the map from stream id to sending end and event stream, and builds the event JSON. Every
 * change goes through locked, which refuses once an earlier change has thrown. An entry outlives
 * its sending end: remove only empties the sender, so insert and clear can still find a stream
 * that is reading, until forget or clear erases the entry.
 */
#include "exitnode/base64.hpp"
#include "exitnode/exitnode.hpp"
#include "exitnode/stream.hpp"

#include <algorithm>

#include <utility>
#include <vector>

namespace kiv::exitnode {

namespace {
const char* const kPoisoned = "exit state poisoned";
}

// Replaced or removed sending ends are moved out of the map and released only after the lock
// is dropped, so no other lock (the queue's) is taken while it is held.

std::shared_ptr<Stream> ExitState::insert(StreamId stream, Generation generation, ChunkSender sender,
                                          std::weak_ptr<Stream> events) {
  std::optional<Entry> replaced;
  bool done = locked([&](auto& streams) {
    auto [it, inserted] = streams.try_emplace(stream);
    // The old entry is saved before the assignment below, which would otherwise release its sender
    // under the lock.
    if (!inserted) replaced = std::move(it->second);
    it->second = Entry{generation, std::move(sender), std::move(events)};
  });
  if (!done) throw host::CommandError(kPoisoned);
  // Null when the id was unused or its earlier stream no longer exists.
  return replaced ? replaced->events.lock() : nullptr;
}

ChunkSender ExitState::sender(StreamId stream) {
  std::optional<ChunkSender> copy;
  bool done = locked([&](auto& streams) {
    // A closed entry has an empty sender and so counts as no such stream.
    if (auto it = streams.find(stream); it != streams.end() && it->second.sender) copy = it->second.sender;
  });
  if (!done) throw host::CommandError(kPoisoned);
  if (!copy) throw host::CommandError("no such stream");
  return std::move(*copy);
}

void ExitState::remove(StreamId stream) {
  ChunkSender removed;
  locked([&](auto& streams) {
    if (auto it = streams.find(stream); it != streams.end()) removed = std::exchange(it->second.sender, ChunkSender());
  });
}

std::vector<std::shared_ptr<Stream>> ExitState::clear() {
  std::map<StreamId, Entry> removed;
  locked([&](auto& streams) { removed.swap(streams); });
  std::vector<std::shared_ptr<Stream>> reading;
  for (auto& [id, entry] : removed) {
    if (auto stream = entry.events.lock()) reading.push_back(std::move(stream));
  }
  return reading;
}

void ExitState::forget(StreamId stream, Generation generation) {
  std::optional<Entry> removed;
  locked([&](auto& streams) {
    // If id 7 was reopened as generation 2, the late reader of generation 1 finds a mismatch and
    // leaves the new entry alone.
    if (auto it = streams.find(stream); it != streams.end() && it->second.generation == generation) {
      removed = std::move(it->second);
      streams.erase(it);
    }
  });
}

bool ExitState::contains(StreamId stream) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(stream);
  return it != streams_.end() && it->second.sender;
}

std::size_t ExitState::size() const {
  std::lock_guard lock(mutex_);
  // Entries kept only for their reader are not counted.
  return static_cast<std::size_t>(
      std::count_if(streams_.begin(), streams_.end(), [](const auto& entry) { return bool(entry.second.sender); }));
}

bool ExitState::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

std::string data_event_json(StreamId stream, std::span<const std::uint8_t> bytes) {
  // Base64 needs no escaping inside a JSON string.
  std::string text;
  // The fixed text takes 35 bytes and the id at most 10, so 48 covers both; 15000 bytes of data
  // add 20000 Base64 characters.
  text.reserve(48 + (bytes.size() + 2) / 3 * 4);
  text += R"({"stream":)";
  text += std::to_string(stream);
  text += R"(,"kind":"data","data":")";
  text += base64_encode(bytes);
  text += "\"}";
  return text;
}

std::string closed_event_json(StreamId stream) {
  return R"({"stream":)" + std::to_string(stream) + R"(,"kind":"closed"})";
}

}  // namespace kiv::exitnode
