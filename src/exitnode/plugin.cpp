// The kiv-exitnode commands.

#include "exitnode/base64.hpp"
#include "exitnode/connect.hpp"
#include "exitnode/exitnode.hpp"
#include "exitnode/stream.hpp"
#include "host/app.hpp"
#include "host/errors.hpp"
#include "host/runtime.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace kiv::exitnode {

using asio::ip::tcp;

namespace {

host::Task<host::Json> exit_open(host::AppHost app, host::CommandCall call, Limits limits,
                                 std::shared_ptr<ReadBudget> read_budget) {
  const auto id = call.arg<std::uint32_t>("stream");
  auto host_name = call.arg<std::string>("host");
  const auto port = call.arg<std::uint16_t>("port");
  auto& state = app.state<ExitState>();

  check_descriptor_room(limits.reserved_descriptors);
  auto endpoints = co_await resolve(std::move(host_name), port);
  tcp::socket socket = co_await connect_first(std::move(endpoints));
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  auto [sender, receiver] = make_chunk_queue(limits.queued_bytes_per_stream);
  const auto generation = state.new_generation();
  auto stream = std::make_shared<Stream>(std::move(socket), id, generation, limits, std::move(read_budget));
  // On failure the new stream, its socket and its queue go with this frame.
  std::shared_ptr<Stream> earlier = state.insert(id, generation, std::move(sender), stream);
  // Everything of the earlier stream under this id reaches the page before anything of the new
  // one: its "closed" event now, and nothing after it.
  if (earlier) earlier->end(app);

  stream->start(app, std::move(receiver));
  co_return nullptr;
}

// The most bytes a Base64 text can decode to.
std::size_t decoded_size_bound(std::size_t text_size) { return text_size / 4 * 3; }

host::Task<host::Json> write_when_it_fits(std::string data, std::optional<PendingChunk> place,
                                          std::optional<std::string> lookup_error) {
  // Waits while the queue is full; the text is decoded only when its bytes may go in.
  const bool room = place && co_await place->room();
  auto decoded = base64_decode(data);
  if (!decoded) throw host::CommandError(decoded.error().message);
  if (lookup_error) throw host::CommandError(*lookup_error);
  if (!room || !place->fill(std::move(*decoded))) throw host::CommandError("stream closed");
  co_return nullptr;
}

// Not a coroutine: this part runs on the thread that dispatches commands, in the order the calls
// came, so each chunk takes its place in the queue in call order, whatever its size and however
// long decoding takes.
host::Task<host::Json> exit_write(host::AppHost app, host::CommandCall call) {
  const auto id = call.arg<std::uint32_t>("stream");
  auto data = call.arg<std::string>("data");
  std::optional<PendingChunk> place;
  std::optional<std::string> lookup_error;
  try {
    place = app.state<ExitState>().sender(id).reserve(decoded_size_bound(data.size()));
  } catch (const host::CommandError& error) {
    lookup_error = error.what();
  }
  return write_when_it_fits(std::move(data), std::move(place), std::move(lookup_error));
}

host::Json exit_available(host::AppHost&, const host::CommandCall&) { return true; }

host::Json exit_close(host::AppHost& app, const host::CommandCall& call) {
  const auto stream = call.arg<std::uint32_t>("stream");
  app.state<ExitState>().remove(stream);
  return nullptr;
}

host::Json exit_reset(host::AppHost& app, const host::CommandCall&) {
  for (const auto& stream : app.state<ExitState>().clear()) stream->end(app);
  return nullptr;
}

}  // namespace

host::CommandPlugin plugin(Limits limits) {
  auto read_budget = std::make_shared<ReadBudget>(limits.unsent_bytes_overall);
  try {
    return host::CommandPluginBuilder("kiv-exitnode")
        .sync("exit_available", exit_available)
        .async("exit_open",
               [limits, read_budget](host::AppHost app, host::CommandCall call) {
                 return exit_open(std::move(app), std::move(call), limits, read_budget);
               })
        .async("exit_write", exit_write)
        .sync("exit_close", exit_close)
        .sync("exit_reset", exit_reset)
        .build();
  } catch (const std::exception&) {
    host::fatal("valid plugin");
  }
}

}  // namespace kiv::exitnode
