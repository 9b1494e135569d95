/*
 * Supplies what a command call is made of: texts for argument errors, the responder, the call
 * object a handler sees, and the builder that collects a plugin's commands. Copies of a responder
 * share one State, whose atomic flag lets a single answer through. The builder wraps pooled and
 * blocking handlers as async ones. It remembers naming mistakes while the chain runs, and build(),
 * called last, throws if there was one.
 */
#include "host/command.hpp"

#include "host/app.hpp"
#include "host/blocking.hpp"

#include <atomic>
#include <cmath>
#include <sstream>

namespace kiv::host {

// ---- Argument errors ------------------------------------------------------------------------

ArgumentError::ArgumentError(std::string_view key, std::string_view command, std::string_view detail)
    : CommandError("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                   "`: " + std::string(detail)) {}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + dump_json(value) + "`";
    case Json::value_t::number_float: {
      double number = value.get<double>();
      std::ostringstream text;
      text << number;
      std::string shown = text.str();
      // The stream prints 3.0 as "3", which would read as an integer, so ".0" is added. 1e20
      // prints as "1e+20" and is left alone, as are infinities and NaN.
      if (std::isfinite(number) && shown.find_first_of(".eE") == std::string::npos) shown += ".0";
      return "floating point `" + shown + "`";
    }
    case Json::value_t::string: {
      // Long texts are cut so an error never echoes a huge argument back.
      std::string text = value.get<std::string>();
      // The cut counts bytes and can split a UTF-8 character; dump_json then puts U+FFFD for the
      // broken part instead of throwing.
      if (text.size() > 64) text = text.substr(0, 64) + "…";
      return "string " + dump_json(Json(text));
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace detail {

void throw_type_error(const Json& value, std::string_view expected, std::string_view key, std::string_view command) {
  throw ArgumentError(key, command,
                      "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected));
}

void throw_value_error(const Json& value, std::string_view expected, std::string_view key, std::string_view command) {
  throw ArgumentError(key, command,
                      "invalid value: " + describe_json_value(value) + ", expected " + std::string(expected));
}

}  // namespace detail

// ---- Responder ------------------------------------------------------------------------------

struct Responder::State {
  explicit State(Finish f) : finish(std::move(f)) {}
  // Runs when the last copy of the responder goes, on whichever thread drops it, so a call whose
  // handler never answered is still rejected.
  ~State() {
    if (!answered.exchange(true) && finish) finish(false, "the command ended without an answer");
  }
  // The exchange sets the flag and reads its old value in one step, so of two threads answering at
  // once one gets true; the other's answer is dropped silently.
  bool take() { return !answered.exchange(true); }
  Finish finish;
  std::atomic<bool> answered{false};
};

Responder::Responder(Finish finish) : state_(std::make_shared<State>(std::move(finish))) {}

void Responder::resolve(const Json& value) const {
  if (state_ && state_->take()) state_->finish(true, dump_json(value));
}

// The text goes out without being parsed or checked, so it must already be valid JSON.
void Responder::resolve_json_text(std::string text) const {
  if (state_ && state_->take()) state_->finish(true, std::move(text));
}

void Responder::reject(std::string_view text) const {
  if (state_ && state_->take()) state_->finish(false, std::string(text));
}

// A responder without state counts as answered, since it has nothing to answer through.
bool Responder::answered() const { return !state_ || state_->answered.load(); }

// ---- CommandCall ----------------------------------------------------------------------------

CommandCall::CommandCall(InvokeKey key, Json args, std::shared_ptr<WebWindow> window, std::string window_label,
                         CallOrigin origin, Admission admission, Responder responder) {
  auto data = std::make_shared<Data>();
  data->key = std::move(key);
  data->args = std::move(args);
  // Held weakly: a call in progress does not keep its window alive, and window() returns null once
  // it is gone.
  data->window = window;
  data->window_label = std::move(window_label);
  data->origin = std::move(origin);
  data->admission = std::move(admission);
  data->responder = std::move(responder);
  data_ = std::move(data);
}

std::shared_ptr<WebWindow> CommandCall::window() const { return data_->window.lock(); }

// Null arguments count as an empty map, so the key is simply absent; any other non-map throws. The
// result points into the call's shared data and must not outlive it.
const Json* CommandCall::find_arg(std::string_view key) const {
  const Json& args = data_->args;
  if (args.is_null()) return nullptr;
  if (!args.is_object()) {
    throw ArgumentError(key, command(), "invalid type: " + describe_json_value(args) + ", expected a map");
  }
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// ---- Plugins --------------------------------------------------------------------------------

bool CommandPlugin::has_command(std::string_view command) const { return commands_.find(command) != commands_.end(); }

// CommandPlugin::dispatch, where a call reaches its handler, is in calls/router.cpp, the rest of
// the call's way beside it.

CommandPluginBuilder::CommandPluginBuilder(std::string name) {
  auto valid_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; };
  if (name.empty() || !std::all_of(name.begin(), name.end(), valid_char)) {
    // Recorded, not thrown, so the chain can go on. The text needs the name, so this comes before
    // the move below.
    error_ = "invalid plugin name `" + name + "`";
  }
  plugin_.name_ = std::move(name);
}

CommandPluginBuilder& CommandPluginBuilder::add(std::string command, CommandPlugin::Entry entry) {
  // On a duplicate, emplace keeps the first handler. The name is copied in, not moved, because the
  // error text still needs it.
  if (!plugin_.commands_.emplace(command, std::move(entry)).second) {
    error_ = "command `" + command + "` registered twice";
  }
  return *this;
}

CommandPluginBuilder& CommandPluginBuilder::sync(std::string command, SyncHandler handler) {
  return add(std::move(command), {std::move(handler), {}, {}});
}

CommandPluginBuilder& CommandPluginBuilder::async(std::string command, AsyncHandler handler) {
  return add(std::move(command), {{}, std::move(handler), {}});
}

CommandPluginBuilder& CommandPluginBuilder::deferred(std::string command, DeferredHandler handler) {
  return add(std::move(command), {{}, {}, std::move(handler)});
}

namespace {

Task<Json> run_on_worker(std::shared_ptr<const SyncHandler> handler, AppHost app, CommandCall call) {
  co_return (*handler)(app, call);
}

Task<Json> run_on_own_thread(std::shared_ptr<const SyncHandler> handler, AppHost app, CommandCall call) {
  // The work borrows from this frame, which the waiting completion keeps alive until the answer
  // is back: the thread never holds the last handle to the application or the call.
  co_return co_await run_blocking([&] { return (*handler)(app, call); });
}

}  // namespace

CommandPluginBuilder& CommandPluginBuilder::pooled(std::string command, SyncHandler handler) {
  // The lambda is deliberately no coroutine: a coroutine would reach `shared` through a closure
  // that may be gone when the task resumes. Passed as an argument, the handle is kept in the
  // task's own frame.
  return async(std::move(command),
               [shared = std::make_shared<const SyncHandler>(std::move(handler))](AppHost app, CommandCall call) {
                 return run_on_worker(shared, std::move(app), std::move(call));
               });
}

// Wrapped like pooled(), but the handler runs through run_blocking while the task awaits it, so
// slow work does not hold the thread running the task.
CommandPluginBuilder& CommandPluginBuilder::blocking(std::string command, SyncHandler handler) {
  return async(std::move(command),
               [shared = std::make_shared<const SyncHandler>(std::move(handler))](AppHost app, CommandCall call) {
                 return run_on_own_thread(shared, std::move(app), std::move(call));
               });
}

// A second call replaces the hook, whereas page_script() appends and keeps the order.
CommandPluginBuilder& CommandPluginBuilder::setup(std::function<Result<>(AppHost&)> hook) {
  plugin_.setup_ = std::move(hook);
  return *this;
}

CommandPluginBuilder& CommandPluginBuilder::page_script(std::string script) {
  plugin_.page_scripts_.push_back(std::move(script));
  return *this;
}

// Moves the plugin out, so a builder is good for one successful build.
CommandPlugin CommandPluginBuilder::build() {
  if (error_) throw std::runtime_error(*error_);
  return std::move(plugin_);
}

// ---- Admission ------------------------------------------------------------------------------

Admission admit_local_only(const AdmissionRequest& request) {
  // The origin alone decides; the key and the window are not consulted.
  Admission admission;
  admission.admitted = request.origin.is_local();
  return admission;
}

}  // namespace kiv::host
