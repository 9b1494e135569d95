// The kiv-exitnode commands and the two tasks that move each stream's bytes.
//
// A stream's socket is shared by its writer and its reader; the socket closes when both have
// let go of it. The writer only sends and shuts down the sending side, the reader only receives.
// Both start after the connection is made, by which time the socket is already in non-blocking
// mode, so a send and a receive started at once on two threads only read the socket object; the
// reactor serialises the rest.

#include "exitnode/base64.hpp"
#include "exitnode/connect.hpp"
#include "exitnode/exitnode.hpp"
#include "host/app.hpp"
#include "host/errors.hpp"

#include <memory>
#include <variant>
#include <vector>

namespace kiv::exitnode {

using asio::ip::tcp;

namespace {

// Writes the whole chunk; false when a write fails or accepts nothing.
host::Task<bool> write_all(tcp::socket& socket, const Chunk& chunk) {
  std::size_t written = 0;
  while (written < chunk.size()) {
    asio::error_code ec;
    const std::size_t n = co_await socket.async_write_some(asio::buffer(chunk.data() + written, chunk.size() - written),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return false;
    written += n;
  }
  co_return true;
}

host::Task<void> writer_task(ChunkReceiver queue, std::shared_ptr<tcp::socket> socket) {
  for (;;) {
    std::optional<Chunk> chunk = co_await queue.next();
    if (!chunk) break;  // every sending end released and every chunk written
    if (!co_await write_all(*socket, *chunk)) break;  // what is still queued is dropped
  }
  asio::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  // From here on exit_write finds the queue closed.
  queue.release();
  socket.reset();
}

host::Task<void> reader_task(host::AppHost app, std::shared_ptr<tcp::socket> socket, StreamId stream,
                             ExitState::Generation generation) {
  std::vector<std::uint8_t> buffer(kReadBufferSize);
  for (;;) {
    asio::error_code ec;
    const std::size_t n =
        co_await socket->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    if (!app.emit_json_text(kEventName, data_event_json(stream, std::span(buffer.data(), n)))) break;
  }
  forget(app, stream, generation);
  app.emit_json_text(kEventName, closed_event_json(stream));
  socket.reset();
}

host::Task<host::Json> exit_open(host::AppHost app, host::CommandCall call) {
  const auto stream = call.arg<std::uint32_t>("stream");
  auto host_name = call.arg<std::string>("host");
  const auto port = call.arg<std::uint16_t>("port");

  auto endpoints = co_await resolve(std::move(host_name), port);
  auto socket = std::make_shared<tcp::socket>(co_await connect_first(std::move(endpoints)));
  asio::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);

  auto [sender, receiver] = make_chunk_queue();
  // On failure the new socket and queue go with this frame.
  const auto generation = app.state<ExitState>().insert(stream, std::move(sender));

  app.start_task(writer_task(std::move(receiver), socket));
  app.start_task(reader_task(app, std::move(socket), stream, generation));
  co_return nullptr;
}

host::Task<host::Json> exit_write(host::AppHost app, host::CommandCall call) {
  const auto stream = call.arg<std::uint32_t>("stream");
  const auto data = call.arg<std::string>("data");

  auto decoded = base64_decode(data);
  if (!decoded) throw host::CommandError(decoded.error().message);

  ChunkSender sender = app.state<ExitState>().sender(stream);
  if (!sender.send(std::move(*decoded))) throw host::CommandError("stream closed");
  co_return nullptr;
}

host::Json exit_available(host::AppHost&, const host::CommandCall&) { return true; }

host::Json exit_close(host::AppHost& app, const host::CommandCall& call) {
  const auto stream = call.arg<std::uint32_t>("stream");
  app.state<ExitState>().remove(stream);
  return nullptr;
}

host::Json exit_reset(host::AppHost& app, const host::CommandCall&) {
  app.state<ExitState>().clear();
  return nullptr;
}

}  // namespace

host::CommandPlugin plugin() {
  try {
    return host::CommandPluginBuilder("kiv-exitnode")
        .sync("exit_available", exit_available)
        .async("exit_open", exit_open)
        .async("exit_write", exit_write)
        .sync("exit_close", exit_close)
        .sync("exit_reset", exit_reset)
        .build();
  } catch (const std::exception&) {
    host::fatal("valid plugin");
  }
}

}  // namespace kiv::exitnode
