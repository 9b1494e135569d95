// The framework's own command groups that the host carries out itself.
#include "plugins/framework_plugins.hpp"
#include "webview/application.hpp"

#include <algorithm>

namespace kiv::host {
namespace {

// Event names: letters, digits and - / : _ only, so a name can never break out of a script.
bool valid_event_name(std::string_view name) {
  // The empty test is needed because std::all_of is true for an empty range. The limit of 256
  // counts bytes, and the explicit ranges refuse every byte of a non-ASCII character whatever the
  // locale: "tab/1:open" passes, "a.b" does not.
  return !name.empty() && name.size() <= 256 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

// Throws a CommandError for a bad name, and each handler below calls it before it registers,
// removes or sends, so a refused call leaves no effect behind.
std::string checked_event(const CommandCall& call) {
  auto event = call.arg<std::string>("event");
  if (!valid_event_name(event)) {
    throw CommandError("invalid event name `" + event + "`: use letters, digits and - / : _");
  }
  return event;
}

CommandPlugin app_plugin() {
  return CommandPluginBuilder("app")
      .sync("version", [](AppHost& app, const CommandCall&) -> Json { return app.context().version; })
      .sync("name", [](AppHost& app, const CommandCall&) -> Json { return app.context().product_name; })
      .build();
}

CommandPlugin event_plugin() {
  return CommandPluginBuilder("event")
      .sync("listen",
            [](AppHost& app, const CommandCall& call) -> Json {
              auto event = checked_event(call);
              auto handler = call.arg<std::uint64_t>("handler");
              // The number the page sends as `handler` is also the answer, and the page gives it
              // back as `eventId` to unlisten. The listener is stored with its window label and
              // document, the same pair that removal passes.
              app.application()->add_listener(call.window_label(),
                                              {call.origin().document, call.origin().url, handler, event});
              return handler;
            })
      .sync("unlisten",
            [](AppHost& app, const CommandCall& call) -> Json {
              // Called only for its throw: the removal goes by window, document and id, not by
              // event name.
              checked_event(call);
              auto id = call.arg<std::uint64_t>("eventId");
              app.application()->remove_listener(call.window_label(), call.origin().document, id);
              return nullptr;
            })
      .sync("emit",
            [](AppHost& app, const CommandCall& call) -> Json {
              auto event = checked_event(call);
              // An absent payload is sent as JSON null, so emit gets a value either way.
              auto payload = call.optional_arg<Json>("payload").value_or(nullptr);
              app.emit(event, payload);
              return nullptr;
            })
      .sync("emit_to",
            [](AppHost& app, const CommandCall& call) -> Json {
              auto target = call.arg<std::string>("target");
              auto event = checked_event(call);
              auto payload = call.optional_arg<Json>("payload").value_or(nullptr);
              app.emit_to(target, event, payload);
              return nullptr;
            })
      .build();
}

}  // namespace

// Builds new plugin objects on each call and hands them to the caller; nothing is kept here.
std::vector<CommandPlugin> core_plugins() {
  std::vector<CommandPlugin> plugins;
  plugins.push_back(app_plugin());
  plugins.push_back(event_plugin());
  plugins.push_back(framework::window_plugin());
  plugins.push_back(framework::webview_plugin());
  return plugins;
}

}  // namespace kiv::host
