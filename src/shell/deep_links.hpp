// Deep links of the kiv:// scheme.
#pragma once

#include "host/app.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kiv::shell {

// Where a link given at start opens the web client: base + "/app?ch=<channel>" and, with a
// message, "#msg/<channel>/<message>". Nothing when the link names no channel.
std::optional<std::string> cold_start_target(std::string_view web_client_base, std::string_view link);

// The boot page that hands over to `target` instead of the web client's start page.
std::string boot_page_for(std::string_view target);

// Points `main`'s boot page at the first link the program was started with, if any: the page
// probes the link's target and hands over to it, or offers Retry while the web client cannot be
// reached.
void open_start_link(const host::AppHost& app);

// The listener of links arriving while the program runs.
void forward_deep_links(const host::AppHost& app, const host::Json& urls);

}  // namespace kiv::shell
