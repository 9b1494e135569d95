// The "webview" command group: the page's zoom factor.
#include "host/app.hpp"
#include "plugins/framework_plugins.hpp"

#include <cmath>

namespace kiv::host::framework {

CommandPlugin webview_plugin() {
  return CommandPluginBuilder("webview")
      .sync("set_webview_zoom",
            [](AppHost&, const CommandCall& call) -> Json {
              auto window = calling_window(call);
              double value = call.arg<double>("value");
              // 1 is the page's natural size; NaN, infinities and nothing-or-less make no zoom.
              if (!std::isfinite(value) || value <= 0) {
                detail::throw_value_error(call.args().at("value"), "a finite number greater than 0", "value",
                                          call.command());
              }
              window->set_zoom(value);
              return nullptr;
            })
      .build();
}

}  // namespace kiv::host::framework
