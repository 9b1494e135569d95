// The framework's window and web-view command groups ("window", "webview"). Every command acts
// on the window whose page called it and never on another one.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include "host/command.hpp"

#include <memory>
#include <string>

namespace kiv::host {
class WebWindow;
}

namespace kiv::host::framework {

CommandPlugin window_plugin();
CommandPlugin webview_plugin();

// The page script of the "window" plugin: a primary press on an element marked
// `data-kiv-drag-region` (or on a non-interactive element inside one) moves the window, a
// double press toggles maximise.
const std::string& drag_region_script();

// The window a command acts on: the caller's own. A page may name it in a `label` argument
// (as scripts written for the framework do), but a label that names any other window is
// refused. Throws a CommandError when the label differs or the window is gone.
std::shared_ptr<WebWindow> calling_window(const CommandCall& call);

}  // namespace kiv::host::framework
