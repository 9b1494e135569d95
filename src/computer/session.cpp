#include "computer/pending_calls.hpp"

#include "computer/driver.hpp"
#include "computer/driver_lines.hpp"
#include "host/errors.hpp"
#include "host/text.hpp"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <variant>
#include <vector>

namespace kiv::computer {
namespace {

using asio::experimental::as_tuple;

// Resumes a suspended request on its executor.
class TaskWaiter : public Waiter {
 public:
  explicit TaskWaiter(host::detail::Resumption resumption) : resumption_(std::move(resumption)) {}
  void resume() override { std::move(resumption_).post(); }

 private:
  host::detail::Resumption resumption_;
};

// Strict JSON of a driver line: a byte-order mark is no part of it, and nesting is held to what
// a command's result may carry to the page.
std::optional<host::Json> parse_line(std::string_view line) {
  if (line.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return host::parse_json(line, host::kMaxCarriedJsonDepth);
}

// Reads the driver's output to its end and routes each answer to its request. Holds only the
// table of waiting requests, so a session that goes away is not kept alive by its reader.
host::Task<void> response_reader(asio::posix::stream_descriptor output, std::shared_ptr<PendingCalls> pending,
                                 std::size_t line_max) {
  std::vector<char> buffer(8192);
  DriverLines lines(line_max);
  auto deliver = [&](std::string&& line) { return deliver_line(*pending, line); };
  // Too long to keep: the request it answers, if its id could be read, fails now.
  auto dropped = [&](std::optional<std::uint64_t> id) {
    if (id) refuse_answer(*pending, *id, kAnswerTooLarge);
  };
  for (;;) {
    auto [error, n] = co_await output.async_read_some(asio::buffer(buffer), as_tuple(host::use_task));
    if (!lines.feed(std::string_view(buffer.data(), n), deliver, dropped)) break;
    if (error) {
      if (error == asio::error::eof) lines.finish(deliver, dropped);
      break;
    }
  }
  close_pending(*pending);
}

// Collects the driver's exit as soon as it happens, so an ended driver never lingers defunct
// while its session waits in the map.
host::Task<void> reap_on_exit(asio::posix::stream_descriptor exit_watch, std::weak_ptr<Session> session) {
  auto [error] = co_await exit_watch.async_wait(asio::posix::stream_descriptor::wait_read, as_tuple(host::use_task));
  if (error) co_return;
  if (auto owner = session.lock()) owner->ended();
}

// Writes `rest` whole, or gives up at `deadline` with kNoAnswer. Run on a strand of its own:
// the deadline's timer and the writes take turns on it.
host::Task<Result<>> write_before(asio::posix::stream_descriptor& input, std::string rest,
                                  std::chrono::steady_clock::time_point deadline) {
  host::Deadline watch(co_await host::this_executor(), deadline, [&input] {
    asio::error_code ignored;
    input.cancel(ignored);
  });
  std::string_view left = rest;
  asio::error_code error;
  // One write at a time, so a deadline that passes between two of them is seen.
  while (!left.empty() && !watch.passed()) {
    auto [failure, written] =
        co_await input.async_write_some(asio::buffer(left.data(), left.size()), as_tuple(host::use_task));
    left.remove_prefix(written);
    if (failure) {
      error = failure;
      break;
    }
  }
  watch.disarm();
  if (watch.passed()) co_return fail(kNoAnswer);
  if (error) co_return fail(host::os_error_text(error.value()));
  co_return Result<>();
}

}  // namespace

std::optional<std::uint64_t> answer_id(const host::Json& line) {
  if (!line.is_object()) return std::nullopt;
  const auto id = line.find("id");
  if (id == line.end() || !id->is_number_unsigned()) return std::nullopt;
  return id->get<std::uint64_t>();
}

std::string request_line(std::uint64_t id, std::string_view method, const host::Json& params) {
  host::Json request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  return host::dump_json(request) + '\n';
}

std::string notification_line(std::string_view method) {
  return host::dump_json(host::Json{{"jsonrpc", "2.0"}, {"method", method}}) + '\n';
}

namespace {

// Settles the request with `id`, if one waits, by `fill(slot)`, takes it out of the table and
// resumes it on this thread, without a hop through the run time's queue. The table's timer is
// left as it is: it finds nothing due when it fires.
template <class Fill>
void settle(PendingCalls& pending, std::uint64_t id, Fill&& fill) {
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard lock(pending.mutex);
    const auto entry = pending.waiting.find(id);
    if (entry == pending.waiting.end()) return;
    fill(*entry->second);
    waiter = std::move(entry->second->waiter);
    pending.waiting.erase(entry);
  }
  if (waiter) waiter->resume();
}

}  // namespace

bool deliver_line(PendingCalls& pending, std::string_view line) {
  if (!host::is_valid_utf8(line)) return false;
  auto value = parse_line(line);
  if (!value) {
    // Not JSON, or deeper than it may be: only the latter answers anybody.
    AnswerScan scan;
    scan.feed(line);
    if (scan.depth() > host::kMaxCarriedJsonDepth) {
      if (const auto id = scan.id()) refuse_answer(pending, *id, kAnswerTooDeep);
    }
    return true;
  }
  if (const auto id = answer_id(*value)) {
    settle(pending, *id, [&](ReplySlot& slot) { slot.answer = std::move(*value); });
  }
  return true;
}

void refuse_answer(PendingCalls& pending, std::uint64_t id, std::string why) {
  settle(pending, id, [&](ReplySlot& slot) { slot.unreadable = std::move(why); });
}

void close_pending(PendingCalls& pending) {
  std::vector<std::unique_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(pending.mutex);
    for (auto& [id, slot] : pending.waiting) {
      slot->closed = true;
      if (slot->waiter) waiters.push_back(std::move(slot->waiter));
    }
    pending.waiting.clear();
    pending.watchdog.cancel();
    pending.watchdog_at.reset();
  }
  for (auto& waiter : waiters) waiter->resume();
}

std::optional<std::chrono::steady_clock::time_point> expire_pending(PendingCalls& pending,
                                                                    std::chrono::steady_clock::time_point now,
                                                                    std::vector<std::unique_ptr<Waiter>>& due) {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (auto entry = pending.waiting.begin(); entry != pending.waiting.end();) {
    ReplySlot& slot = *entry->second;
    if (slot.deadline && *slot.deadline <= now) {
      if (slot.waiter) due.push_back(std::move(slot.waiter));
      entry = pending.waiting.erase(entry);
      continue;
    }
    if (slot.deadline && (!next || *slot.deadline < *next)) next = slot.deadline;
    ++entry;
  }
  return next;
}

void watch_deadline(const std::shared_ptr<PendingCalls>& pending, std::chrono::steady_clock::time_point deadline) {
  if (pending->watchdog_at && *pending->watchdog_at <= deadline) return;
  pending->watchdog_at = deadline;
  const std::uint64_t generation = ++pending->watchdog_generation;
  pending->watchdog.expires_at(deadline);
  // Holds the table only weakly: the table owns the timer.
  pending->watchdog.async_wait([weak = std::weak_ptr(pending), generation](asio::error_code error) {
    if (error) return;  // set again for an earlier deadline, or the output ended
    const auto table = weak.lock();
    if (!table) return;
    std::vector<std::unique_ptr<Waiter>> due;
    {
      std::lock_guard lock(table->mutex);
      // Set again after it had fired: the newer wait does the work.
      if (generation != table->watchdog_generation) return;
      table->watchdog_at.reset();
      if (const auto next = expire_pending(*table, std::chrono::steady_clock::now(), due)) watch_deadline(table, *next);
    }
    for (auto& waiter : due) waiter->resume();
  });
}

Session::Session(std::unique_ptr<host::ChildProcess> child, asio::posix::stream_descriptor input,
                 std::shared_ptr<PendingCalls> pending)
    : child_(std::move(child)),
      input_(std::make_unique<asio::posix::stream_descriptor>(std::move(input))),
      pending_(std::move(pending)),
      last_used_(Clock::now()) {}

Session::~Session() = default;

bool Session::ended() {
  std::lock_guard lock(child_mutex_);
  // A process whose state cannot be learnt is not relied on either.
  return child_->status().state != host::ChildStatus::State::Running;
}

bool Session::alive(std::chrono::nanoseconds idle_limit, Clock::time_point now) {
  if (ended()) return false;
  std::lock_guard lock(last_used_mutex_);
  return now - last_used_ < idle_limit;
}

void Session::kill() {
  std::lock_guard lock(child_mutex_);
  child_->kill();
}

void Session::touch(Clock::time_point now) {
  std::lock_guard lock(last_used_mutex_);
  last_used_ = now;
}

host::Task<RpcResult<host::Json>> Session::rpc(std::string_view method, const host::Json& params,
                                               std::chrono::nanoseconds limit) {
  return complete(begin(method, params), limit);
}

Session::Request Session::begin(std::string_view method, const host::Json& params) {
  Request request;
  request.id = next_id_.fetch_add(1);
  request.slot = std::make_shared<ReplySlot>();
  request.line = request_line(request.id, method, params);
  std::lock_guard lock(pending_->mutex);
  pending_->waiting.emplace(request.id, request.slot);
  return request;
}

bool Session::write_now(Request& request, std::chrono::nanoseconds limit) {
  // A pipe takes a line this short whole or not at all, so a refusal leaves nothing half sent.
  if (request.deadline || request.line.size() > PIPE_BUF) return false;
  const auto guard = input_lock_.try_lock();
  if (!guard) return false;
  ssize_t n;
  do {
    n = ::write(input_->native_handle(), request.line.data(), request.line.size());
  } while (n < 0 && errno == EINTR);
  // A full pipe, or an error that `complete` meets again and reports.
  if (n != static_cast<ssize_t>(request.line.size())) return false;
  request.deadline = Clock::now() + limit;
  return true;
}

host::Task<RpcResult<host::Json>> Session::complete(Request request, std::chrono::nanoseconds limit) {
  const auto& slot = request.slot;
  auto failed = [](std::string message, bool broken = true) {
    return std::unexpected(RpcError{std::move(message), broken});
  };
  if (!request.deadline) {
    const auto sent = co_await send(std::move(request.line), Clock::now() + limit);
    if (!sent) {
      std::lock_guard lock(pending_->mutex);
      pending_->waiting.erase(request.id);
      co_return failed(sent.error().message);
    }
    // The limit counts from the end of the write.
    request.deadline = Clock::now() + limit;
  }
  // The wait starts under the table's lock, so an answer that came while the write was under
  // way is not missed; one that came already is taken without suspending.
  auto wait = [&](host::detail::Resumption resumption) {
    std::lock_guard lock(pending_->mutex);
    if (slot->settled()) {
      std::move(resumption).post();
      return;
    }
    slot->waiter = std::make_unique<TaskWaiter>(std::move(resumption));
    slot->deadline = request.deadline;
    watch_deadline(pending_, *slot->deadline);
  };
  bool settled;
  {
    std::lock_guard lock(pending_->mutex);
    settled = slot->settled();
  }
  if (!settled) {
    auto suspension = host::suspend_with(std::move(wait));
    co_await suspension;
  }
  std::lock_guard lock(pending_->mutex);
  if (slot->answer) co_return std::move(*slot->answer);
  if (slot->unreadable) co_return failed(std::move(*slot->unreadable), false);
  if (slot->closed) co_return failed(kClosed);
  pending_->waiting.erase(request.id);
  co_return failed(kNoAnswer);
}

host::Task<Result<>> Session::send(std::string line, Clock::time_point deadline) {
  std::optional<host::AsyncMutex::Guard> guard = input_lock_.try_lock();
  if (!guard) guard = co_await input_lock_.lock();
  // Straight into the pipe while it has room, which is nearly always.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(input_->native_handle(), rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      co_return fail(host::os_error_text(n < 0 ? errno : EIO));
    }
  }
  if (rest.empty()) co_return Result<>();
  // The pipe is full: wait for room, but not beyond the deadline, or a driver that stopped
  // reading would hold the write, and the lock, for ever.
  co_return co_await host::on_own_strand(write_before(*input_, std::string(rest), deadline));
}

void Opening::cancel() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    session = session_.lock();
  }
  if (session) session->kill();
}

bool Opening::cancelled() {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool Opening::started(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return false;
  session_ = session;
  return true;
}

host::Task<Result<std::shared_ptr<Session>>> open_session(Limits limits, std::shared_ptr<Opening> opening) {
  const auto driver = driver_path();
  if (!driver) co_return fail(kNotInstalled);
  co_await ensure_daemon(*driver, limits);
  if (opening && opening->cancelled()) co_return fail(kClosed);

  host::SpawnOptions options;
  options.program = *driver;
  options.args = {"mcp"};
  options.in = host::Stdio::Pipe;
  options.out = host::Stdio::Pipe;
  options.err = host::Stdio::Null;
  options.kill_on_drop = true;
  auto started = host::ChildProcess::spawn(options);
  if (!started) co_return fail("could not start Cua Driver: " + started.error().message);
  std::unique_ptr<host::ChildProcess> child = std::move(*started);
  if (!child->stdin_pipe()) co_return fail("no stdin");
  if (!child->stdout_pipe()) co_return fail("no stdout");

  auto executor = co_await host::this_executor();
  // Our end only: the driver's end of the pipe stays as it was.
  ::fcntl(child->stdin_pipe().get(), F_SETFL, ::fcntl(child->stdin_pipe().get(), F_GETFL) | O_NONBLOCK);
  asio::posix::stream_descriptor input(executor, child->stdin_pipe().release());
  asio::posix::stream_descriptor output(executor, child->stdout_pipe().release());
  asio::posix::stream_descriptor exit_watch(executor, ::dup(child->pidfd()));
  auto pending = std::make_shared<PendingCalls>(executor);
  auto session = std::make_shared<Session>(std::move(child), std::move(input), pending);
  host::spawn(executor, response_reader(std::move(output), std::move(pending), limits.answer_line_max));
  host::spawn(executor, reap_on_exit(std::move(exit_watch), session));
  if (opening && !opening->started(session)) co_return fail(kClosed);

  // From here on a failure drops `session`, which kills the driver; its reader then ends.
  host::Json params = {{"capabilities", host::Json::object()},
                       {"clientInfo", {{"name", "kiv-desktop"}, {"version", "0.1.0"}}},
                       {"protocolVersion", kProtocolVersion}};
  auto answer = co_await session->rpc("initialize", params, limits.handshake);
  if (!answer) co_return fail(answer.error().message);
  if (const auto refusal = answer->find("error"); answer->is_object() && refusal != answer->end()) {
    co_return fail("Cua Driver refused the session: " + host::dump_json(*refusal));
  }
  const auto notified =
      co_await session->send(notification_line("notifications/initialized"), Session::Clock::now() + limits.handshake);
  if (!notified) co_return std::unexpected(notified.error());
  co_return session;
}

void evict_sessions(std::unordered_map<std::string, std::shared_ptr<Session>>& sessions, const Limits& limits) {
  const auto now = Session::Clock::now();
  std::erase_if(sessions, [&](auto& entry) {
    if (entry.second->alive(limits.session_idle, now)) return false;
    entry.second->kill();
    return true;
  });
}

}  // namespace kiv::computer
