#include "exitnode/chunk_queue.hpp"

namespace kiv::exitnode {

namespace detail {
SenderCore::~SenderCore() {
  std::lock_guard lock(shared->mutex);
  shared->ended = true;
  shared->wake();
}
}  // namespace detail

std::pair<ChunkSender, ChunkReceiver> make_chunk_queue() {
  auto shared = std::make_shared<detail::QueueShared>();
  return {ChunkSender(std::make_shared<detail::SenderCore>(shared)), ChunkReceiver(shared)};
}

bool ChunkSender::send(Chunk chunk) const {
  if (!core_) return false;
  auto& shared = *core_->shared;
  std::lock_guard lock(shared.mutex);
  if (shared.receiver_gone) return false;
  shared.chunks.push_back(std::move(chunk));
  shared.wake();
  return true;
}

ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    timer_ = std::move(other.timer_);
  }
  return *this;
}

void ChunkReceiver::release() {
  if (!shared_) return;
  std::deque<Chunk> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_gone = true;
    shared_->waiting = nullptr;
    dropped.swap(shared_->chunks);
  }
  shared_.reset();
}

// Outer empty: nothing to take yet. Inner empty: the queue has ended.
std::optional<std::optional<Chunk>> ChunkReceiver::try_take() {
  std::lock_guard lock(shared_->mutex);
  shared_->waiting = nullptr;
  if (!shared_->chunks.empty()) {
    Chunk chunk = std::move(shared_->chunks.front());
    shared_->chunks.pop_front();
    return std::optional<Chunk>(std::move(chunk));
  }
  if (shared_->ended) return std::optional<Chunk>();
  return std::nullopt;
}

host::Task<std::optional<Chunk>> ChunkReceiver::next() {
  if (!shared_) co_return std::nullopt;
  if (!timer_) timer_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
  for (;;) {
    if (auto taken = try_take()) co_return std::move(*taken);
    // Sleep on the timer until a sender cancels it. The check and the start of the wait happen
    // under the queue's lock, so a chunk or the end cannot slip in between unnoticed.
    asio::error_code woken;  // the cancel that wakes us
    auto token = asio::redirect_error(asio::use_awaitable, woken);
    co_await asio::async_initiate<decltype(token), void(asio::error_code)>(
        [this](auto handler) {
          std::unique_lock lock(shared_->mutex);
          if (!shared_->chunks.empty() || shared_->ended) {
            lock.unlock();
            auto executor = asio::get_associated_executor(handler, timer_->get_executor());
            asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(asio::error_code()); });
            return;
          }
          timer_->expires_at(asio::steady_timer::time_point::max());
          shared_->waiting = timer_.get();
          timer_->async_wait(std::move(handler));
        },
        token);
  }
}

}  // namespace kiv::exitnode
