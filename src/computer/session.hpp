// Driver sessions: one `cua-driver mcp` process each, spoken to with JSON-RPC 2.0 messages, one
// compact JSON text per line, on its standard input and output (the Model Context Protocol).
// Declared without Asio: the commands that use a session only await it.
#pragma once

#include "base/result.hpp"
#include "computer/computer.hpp"
#include "host/async_mutex.hpp"
#include "host/json.hpp"
#include "host/process.hpp"
#include "host/task.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The driver's input pipe, as the session's source opens it.
namespace asio {
class any_io_executor;
namespace posix {
template <typename Executor>
class basic_stream_descriptor;
using stream_descriptor = basic_stream_descriptor<any_io_executor>;
}  // namespace posix
}  // namespace asio

namespace kiv::computer {

struct PendingCalls;
struct ReplySlot;

inline constexpr const char* kNotInstalled = "Cua Driver is not installed on this computer";
inline constexpr const char* kClosed = "Cua Driver closed the session";
inline constexpr const char* kNoAnswer = "Cua Driver did not answer in time";
inline constexpr const char* kProtocolVersion = "2025-06-18";
// An answer the reader could not keep or parse; the request it answers fails with these at once.
inline constexpr const char* kAnswerTooLarge = "Cua Driver's answer was too large to read";
inline constexpr const char* kAnswerTooDeep = "Cua Driver's answer was nested too deeply to read";

// Why a request has no answer to give. `broken` when the session cannot be relied on any more
// (the write failed, the output ended, no answer in time); an answer too large or too deep to
// read leaves the session as it is.
struct RpcError {
  std::string message;
  bool broken = true;
};
template <class T>
using RpcResult = std::expected<T, RpcError>;

class Session {
 public:
  using Clock = std::chrono::steady_clock;

  // `input` is the driver's standard input, in non-blocking mode.
  Session(std::unique_ptr<host::ChildProcess> child, asio::posix::stream_descriptor input,
          std::shared_ptr<PendingCalls> pending);
  ~Session();  // kills the process if it still runs
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Whether the process has ended, or asking about it failed; an ended one is collected by asking.
  bool ended();
  // Whether the process still runs and the session was used less than `idle_limit` before `now`.
  bool alive(std::chrono::nanoseconds idle_limit, Clock::time_point now = Clock::now());
  // Sends the process SIGKILL without waiting; nothing when it has ended.
  void kill();
  void touch(Clock::time_point now = Clock::now());

  // A request waiting for its answer, in the table from `begin` on.
  struct Request {
    std::uint64_t id = 0;
    std::shared_ptr<ReplySlot> slot;
    std::string line;                           // the line to write
    std::optional<Clock::time_point> deadline;  // once the line is written
  };

  // One request and its answer: the whole parsed answer line, or the failure text. The time
  // limit starts once the request is written; the write itself is held to it too, so a driver
  // that stops reading cannot hold the call.
  host::Task<RpcResult<host::Json>> rpc(std::string_view method, const host::Json& params,
                                        std::chrono::nanoseconds limit);
  // The same in steps: `begin` puts the request in the table; `write_now` may write its line at
  // once, on the calling thread, without waiting; `complete` writes it when that did not, and
  // waits for the answer. So a caller on a thread that must not wait can start the request
  // itself and leave only the wait to the run time.
  Request begin(std::string_view method, const host::Json& params);
  // Writes the whole line when no other write is under way and the pipe has room for it; false,
  // with nothing written, otherwise.
  bool write_now(Request& request, std::chrono::nanoseconds limit);
  host::Task<RpcResult<host::Json>> complete(Request request, std::chrono::nanoseconds limit);
  // Writes one whole message under the input lock: done, or the system's text for the write
  // error, or kNoAnswer when the driver has not taken it by `deadline`.
  host::Task<Result<>> send(std::string line, Clock::time_point deadline);

 private:
  std::mutex child_mutex_;
  std::unique_ptr<host::ChildProcess> child_;
  host::AsyncMutex input_lock_;
  std::unique_ptr<asio::posix::stream_descriptor> input_;
  std::shared_ptr<PendingCalls> pending_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex last_used_mutex_;
  Clock::time_point last_used_;
};

// A session being opened for an id, in the state's openings while it is. Calls that name the
// id meanwhile wait on `busy`, which the opening call holds until it is done, then look again;
// ending every session cancels it.
class Opening {
 public:
  host::AsyncMutex busy;

  // A driver it started is killed now; one it has not started yet is never started, and what
  // it opens is not kept.
  void cancel();
  bool cancelled();
  // The driver was started: kept so that cancelling kills it. False when cancelled already.
  bool started(const std::shared_ptr<Session>& session);
  // Set when the opening call is done with it, whatever the outcome (also when it was dropped
  // unfinished): an opening left behind in the table is then no longer waited for.
  void finish() { finished_ = true; }
  bool finished() const { return finished_; }

 private:
  std::mutex mutex_;
  bool cancelled_ = false;
  std::weak_ptr<Session> session_;
  std::atomic<bool> finished_{false};
};

// Starts `cua-driver mcp` and opens a session on it: `initialize`, then the notification that
// it is done. The session is in no map yet. With `opening`, a cancelled opening fails with
// kClosed, as a call on a killed session does.
host::Task<Result<std::shared_ptr<Session>>> open_session(Limits limits, std::shared_ptr<Opening> opening = nullptr);

// Kills and removes every session whose process has ended or that idled past the limit.
void evict_sessions(std::unordered_map<std::string, std::shared_ptr<Session>>& sessions, const Limits& limits);

}  // namespace kiv::computer
