// The process service: starting the program afresh on the web client's request.
#pragma once

#include "host/app.hpp"

#include <string>
#include <vector>

namespace kiv::host {

// `args`: the program's arguments without argv[0], given to the new process again (links
// among them excepted: a restart opens no link twice).
CommandPlugin process_plugin(std::vector<std::string> args);

}  // namespace kiv::host
