#include "exitnode/base64.hpp"
#include "exitnode/exitnode.hpp"
#include "host/app.hpp"

#include <utility>
#include <vector>

namespace kiv::exitnode {

namespace {
const char* const kPoisoned = "exit state poisoned";
}

// Replaced or removed sending ends are moved out of the map and released only after the lock
// is dropped, so no other lock (the queue's) is taken while it is held.

ExitState::Generation ExitState::insert(StreamId stream, ChunkSender sender) {
  std::optional<Entry> replaced;
  Generation generation = 0;
  bool done = locked([&](auto& streams) {
    generation = next_generation_++;
    auto [it, inserted] = streams.try_emplace(stream);
    if (!inserted) replaced = std::move(it->second);
    it->second = Entry{generation, std::move(sender)};
  });
  if (!done) throw host::CommandError(kPoisoned);
  return generation;
}

ChunkSender ExitState::sender(StreamId stream) {
  std::optional<ChunkSender> copy;
  bool done = locked([&](auto& streams) {
    if (auto it = streams.find(stream); it != streams.end()) copy = it->second.sender;
  });
  if (!done) throw host::CommandError(kPoisoned);
  if (!copy) throw host::CommandError("no such stream");
  return std::move(*copy);
}

void ExitState::remove(StreamId stream) {
  std::optional<Entry> removed;
  locked([&](auto& streams) {
    if (auto it = streams.find(stream); it != streams.end()) {
      removed = std::move(it->second);
      streams.erase(it);
    }
  });
}

void ExitState::clear() {
  std::map<StreamId, Entry> removed;
  locked([&](auto& streams) { removed.swap(streams); });
}

void ExitState::forget(StreamId stream, Generation generation) {
  std::optional<Entry> removed;
  locked([&](auto& streams) {
    if (auto it = streams.find(stream); it != streams.end() && it->second.generation == generation) {
      removed = std::move(it->second);
      streams.erase(it);
    }
  });
}

bool ExitState::contains(StreamId stream) const {
  std::lock_guard lock(mutex_);
  return streams_.contains(stream);
}

std::size_t ExitState::size() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

bool ExitState::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

void forget(const host::AppHost& app, StreamId stream, ExitState::Generation generation) {
  app.state<ExitState>().forget(stream, generation);
}

std::string data_event_json(StreamId stream, std::span<const std::uint8_t> bytes) {
  // Base64 needs no escaping inside a JSON string.
  std::string text;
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
