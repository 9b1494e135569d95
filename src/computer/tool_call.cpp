// computer_call: one tool call on a named driver session, opening the session when needed.
#include "computer/commands.hpp"
#include "computer/session.hpp"
#include "host/task.hpp"

#include <algorithm>
#include <array>

namespace kiv::computer {
namespace {

constexpr std::array<std::string_view, 35> kAllowedTools = {
    // clang-format off
    "list_apps",       "list_windows",      "get_window_state",  "verify_state",
    "get_accessibility_tree", "get_screen_size", "get_desktop_state", "get_cursor_position",
    "zoom",            "launch_app",        "kill_app",          "bring_to_front",
    "set_window_frame", "invoke_menu",      "click",             "double_click",
    "right_click",     "drag",              "type_text",         "press_key",
    "hotkey",          "set_value",         "scroll",            "move_cursor",
    "get_browser_state", "browser_navigate", "browser_click",    "browser_type",
    "browser_pointer", "browser_dialog",    "start_session",     "get_session",
    "end_session",     "set_agent_cursor_enabled", "check_permissions",
    // clang-format on
};

}  // namespace

bool is_allowed_tool(std::string_view tool) {
  return std::find(kAllowedTools.begin(), kAllowedTools.end(), tool) != kAllowedTools.end();
}

std::chrono::milliseconds tool_call_limit(std::optional<std::uint64_t> timeout_ms, const Limits& limits) {
  if (!timeout_ms) return limits.tool_call_default;
  const auto low = static_cast<std::uint64_t>(limits.tool_call_min.count());
  const auto high = static_cast<std::uint64_t>(limits.tool_call_max.count());
  return std::chrono::milliseconds(std::clamp(*timeout_ms, low, high));
}

Result<host::Json> tool_call_outcome(host::Json answer) {
  if (const auto error = answer.find("error"); error != answer.end()) {
    if (error->is_object()) {
      if (const auto message = error->find("message"); message != error->end() && message->is_string()) {
        return fail(message->get<std::string>());
      }
    }
    return fail("Cua Driver error");
  }
  const auto result = answer.find("result");
  return result == answer.end() ? host::Json(nullptr) : std::move(*result);
}

namespace {

host::Json tool_call_params(const std::string& tool, host::Json args) {
  host::Json params = host::Json::object();
  params["arguments"] = std::move(args);
  params["name"] = tool;
  return params;
}

// The driver's answer to a tool call made to `session`, the session `id` named: what the page
// gets. A failed exchange ends the session.
host::Task<host::Json> finish_tool_call(host::AppHost app, std::string id, std::shared_ptr<Session> session,
                                        Session::Request request, std::chrono::milliseconds limit) {
  auto answer = co_await session->complete(std::move(request), limit);
  if (!answer && !answer.error().broken) throw host::CommandError(answer.error().message);
  if (!answer) {
    auto& state = app.state<ComputerState>();
    session->kill();
    auto guard = co_await state.lock.lock();
    // Only this session: another call may have opened a fresh one under the id meanwhile.
    if (const auto found = state.sessions.find(id); found != state.sessions.end() && found->second == session) {
      state.sessions.erase(found);
    }
    throw host::CommandError(answer.error().message);
  }
  auto outcome = tool_call_outcome(std::move(*answer));
  if (!outcome) throw host::CommandError(outcome.error().message);
  co_return std::move(outcome).value();
}

// Marks the opening done when the opening call is, however it ends.
struct FinishOpening {
  std::shared_ptr<Opening> opening;
  ~FinishOpening() { opening->finish(); }
};

// The session `id` names, opened by this call when there is none. A call that finds the id
// being opened by another waits for that call, then looks again: so two calls naming one new id
// never start two drivers, and no call waits for the opening of another id.
host::Task<std::shared_ptr<Session>> session_for(ComputerState& state, const std::string& id, Limits limits) {
  for (;;) {
    std::shared_ptr<Opening> other, mine;
    std::optional<host::AsyncMutex::Guard> busy;
    {
      std::optional<host::AsyncMutex::Guard> guard = state.lock.try_lock();
      if (!guard) guard = co_await state.lock.lock();
      evict_sessions(state.sessions, limits);
      if (const auto found = state.sessions.find(id); found != state.sessions.end()) co_return found->second;
      if (const auto found = state.openings.find(id); found != state.openings.end() && !found->second->finished()) {
        other = found->second;
      } else {
        mine = std::make_shared<Opening>();
        busy = mine->busy.try_lock();  // nobody else has it yet
        state.openings.insert_or_assign(id, mine);
      }
    }
    if (other) {
      co_await other->busy.lock();  // let go at once: only its end matters
      continue;
    }
    // Declared after `busy`, so the opening is marked done before the waiters are let in.
    FinishOpening finishing{mine};
    auto opened = co_await open_session(limits, mine);
    std::shared_ptr<Session> session;
    {
      auto guard = co_await state.lock.lock();
      if (const auto found = state.openings.find(id); found != state.openings.end() && found->second == mine) {
        state.openings.erase(found);
      }
      // Ending every session cancelled it meanwhile: what it opened is killed, not kept.
      if (opened && !mine->cancelled()) {
        session = *opened;
        state.sessions.emplace(id, session);
      }
    }
    if (!opened) throw host::CommandError(opened.error().message);
    if (!session) {
      (*opened)->kill();
      throw host::CommandError(kClosed);
    }
    co_return session;
  }
}

// The call on the session `id`, opened first when there is none.
host::Task<host::Json> call_tool(host::AppHost app, std::string id, std::string tool, host::Json args,
                                 std::chrono::milliseconds limit, Limits limits) {
  auto session = co_await session_for(app.state<ComputerState>(), id, limits);
  session->touch();
  auto request = session->begin("tools/call", tool_call_params(tool, std::move(args)));
  co_return co_await finish_tool_call(std::move(app), std::move(id), std::move(session), std::move(request), limit);
}

}  // namespace

// Called on the dispatching thread. When the session is open and free to take the request, the
// request is written here and only the wait for the answer is left to the run time: the driver
// starts on it without waiting for a worker to wake. Anything else (a session to open, a lock
// taken, a full pipe) goes the whole way on the run time.
host::Task<host::Json> computer_call(host::AppHost app, host::CommandCall call, Limits limits) {
  auto id = call.arg<std::string>("session");
  auto tool = call.arg<std::string>("tool");
  auto args = call.arg<host::Json>("args");
  const auto timeout_ms = call.optional_arg<std::uint64_t>("timeoutMs");
  if (!is_allowed_tool(tool)) throw host::CommandError("'" + tool + "' is not allowed on this computer");
  const auto limit = tool_call_limit(timeout_ms, limits);

  auto& state = app.state<ComputerState>();
  std::shared_ptr<Session> session;
  if (auto guard = state.lock.try_lock()) {
    evict_sessions(state.sessions, limits);
    if (const auto found = state.sessions.find(id); found != state.sessions.end()) session = found->second;
  }
  if (!session) return call_tool(std::move(app), std::move(id), std::move(tool), std::move(args), limit, limits);
  session->touch();
  auto request = session->begin("tools/call", tool_call_params(tool, std::move(args)));
  session->write_now(request, limit);
  return finish_tool_call(std::move(app), std::move(id), std::move(session), std::move(request), limit);
}

}  // namespace kiv::computer
