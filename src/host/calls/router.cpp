#include "calls/router.hpp"

#include "calls/wire.hpp"
#include "host/ui_thread.hpp"

#include <memory>
#include <optional>

namespace kiv::host {

CallRouter::CallRouter(std::vector<CommandPlugin> plugins, AppCommandHandler app_command)
    : plugins_(std::move(plugins)), app_command_(std::move(app_command)) {}

// ---- Parse ----------------------------------------------------------------------------------

void CallRouter::route_page_call(AppHost app, std::string_view text, std::string window_label,
                                 Responder responder) const {
  auto message = wire::parse_call_message(text);
  if (!message) {
    responder.reject("call refused");
    return;
  }
  InvokeKey key(std::move(message->key));
  // Most calls carry no arguments: the bridge then sends "{}", which needs no parser.
  std::optional<Json> args = message->body.size() > wire::kMaxCallArguments   ? std::nullopt
                             : message->body.empty() || message->body == "{}" ? std::optional<Json>(Json::object())
                                                                              : parse_json(message->body);
  if (!args) {
    responder.reject("invalid args for command `" + key.command() +
                     "`: the arguments are not valid JSON, too large or nested too deeply");
    return;
  }
  // Only our own page scheme is local; the module wrote the origin from the sending document.
  const bool local = message->origin == kPageOrigin;
  CallOrigin origin =
      local ? CallOrigin::local(std::move(message->origin)) : CallOrigin::remote(std::move(message->origin));
  origin.document = std::move(message->document);
  route(std::move(app), IncomingCall{{std::move(key), window_label, std::move(window_label), std::move(origin)},
                                     std::move(*args),
                                     std::move(responder)});
}

// ---- Admit, find the plugin, dispatch -------------------------------------------------------

void CallRouter::route(AppHost app, IncomingCall incoming) const {
  // Admit or refuse by the calling window and the origin of the frame that sent the call, before
  // any handler runs.
  const AdmissionRequest& request = incoming.request;
  const AdmissionHook& admit = app.context().admission;
  Admission admission = admit ? admit(request) : admit_local_only(request);
  if (!admission.admitted) {
    incoming.responder.reject("Command " + request.key.text() + " not allowed by ACL");
    return;
  }
  auto window = app.find_window(request.window_label);
  const CommandCall call(std::move(incoming.request.key), std::move(incoming.args), std::move(window),
                         std::move(incoming.request.window_label), std::move(incoming.request.origin),
                         std::move(admission), std::move(incoming.responder));
  // A bare name goes to the program's app-level handler, a plugin key to its plugin.
  bool handled = false;
  try {
    if (!call.is_plugin_command()) {
      handled = app_command_ && app_command_(app, call);
    } else if (const CommandPlugin* plugin = find_plugin(call.plugin())) {
      handled = plugin->dispatch(app, call);
    }
  } catch (const std::exception& error) {
    call.reject(error.what());
    return;
  }
  if (!handled) call.reject("Command " + call.command() + " not found");
}

void CallRouter::post(AppHost app, IncomingCall incoming) const {
  auto call = std::make_shared<IncomingCall>(std::move(incoming));
  if (auto posted = post_to_ui_thread([this, app, call] { route(app, std::move(*call)); }); !posted) {
    call->responder.reject(posted.error().message);
  }
}

const CommandPlugin* CallRouter::find_plugin(std::string_view name) const {
  for (const auto& plugin : plugins_) {
    if (plugin.name() == name) return &plugin;
  }
  return nullptr;
}

// ---- Dispatch to the handler, which answers --------------------------------------------------

bool CommandPlugin::dispatch(AppHost& app, const CommandCall& call) const {
  auto it = commands_.find(call.command());
  if (it == commands_.end()) return false;
  const Entry& entry = it->second;
  // A handler that throws rejects its call; the call was still dispatched.
  std::optional<Task<Json>> body;
  try {
    if (entry.deferred) {
      entry.deferred(app, call);
      return true;
    }
    if (entry.sync) {
      call.resolve(entry.sync(app, call));
      return true;
    }
    // The handler is called here, on the dispatching thread and in call order; its coroutine body
    // then runs on the pool. A handler that is a plain function returning a task can so do
    // order-sensitive work before the task starts.
    body.emplace(entry.async(app, call));
  } catch (const std::exception& error) {
    call.reject(error.what());
    return true;
  }
  app.start_task([](Task<Json> body, CommandCall call) -> Task<void> {
    try {
      Json result = co_await std::move(body);
      call.resolve(result);
    } catch (const std::exception& error) {
      call.reject(error.what());
    }
  }(std::move(*body), call));
  return true;
}

}  // namespace kiv::host
