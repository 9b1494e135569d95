// The table of a driver session's requests that wait for an answer, and the texts of its lines.
#pragma once

#include "computer/session.hpp"
#include "host/runtime.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

namespace kiv::computer {

// A request suspended until its answer, the end of the driver's output or its deadline,
// whichever comes first; the one that comes first resumes it, on its own thread.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void resume() = 0;
};

// One request's wait for its answer. Every field only under the table's lock.
struct ReplySlot {
  std::optional<host::Json> answer;
  std::optional<std::string> unreadable;  // why the answer that came could not be read
  bool closed = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // once the request waits
  std::unique_ptr<Waiter> waiter;                                 // once the request waits

  // Answered, refused or closed: the request waits no more.
  bool settled() const { return answer || unreadable || closed; }
};

// The requests of one session that wait for an answer, by id, under one lock, with one timer for
// all their deadlines. The timer is set again only for a deadline earlier than the one it waits
// for, so a call answered in time does no timer work: no timer to set, none to cancel, and no
// cancelled wait that wakes a thread of the run time. Shared by the session and its reader; the
// reader keeps only this alive, never the session.
struct PendingCalls {
  explicit PendingCalls(const asio::any_io_executor& executor) : watchdog(executor) {}
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> waiting;
  asio::steady_timer watchdog;
  std::optional<std::chrono::steady_clock::time_point> watchdog_at;  // while it waits
  std::uint64_t watchdog_generation = 0;
};

// The id of an answer line: only an object whose `id` is a whole number written without sign,
// fraction or exponent that fits 64 bits has one.
std::optional<std::uint64_t> answer_id(const host::Json& line);

// The line written for a request or a notification (no id, no params): compact JSON with sorted
// keys and a line feed.
std::string request_line(std::uint64_t id, std::string_view method, const host::Json& params);
std::string notification_line(std::string_view method);

// Hands one line of the driver's output to the request it answers. False when the line is not
// UTF-8, which ends the reading; lines that are not JSON or answer nobody are skipped. A line
// nested deeper than host::kMaxCarriedJsonDepth fails the request its id names, when it can be read.
bool deliver_line(PendingCalls& pending, std::string_view line);
// Fails the request with `id`, if one waits, with `why`: its answer came but cannot be read.
void refuse_answer(PendingCalls& pending, std::uint64_t id, std::string why);
// At the end of the driver's output: every waiting request fails as closed.
void close_pending(PendingCalls& pending);
// Takes out every waiting request whose deadline is not after `now` and adds its waiter to
// `due`; the earliest deadline left, if any. Under the table's lock.
std::optional<std::chrono::steady_clock::time_point> expire_pending(PendingCalls& pending,
                                                                    std::chrono::steady_clock::time_point now,
                                                                    std::vector<std::unique_ptr<Waiter>>& due);
// Makes the table's timer fire by `deadline`, unless it fires earlier already. Under the lock.
void watch_deadline(const std::shared_ptr<PendingCalls>& pending, std::chrono::steady_clock::time_point deadline);

}  // namespace kiv::computer
