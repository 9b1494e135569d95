// Error texts and the fatal exit path.
#pragma once

#include <string>
#include <string_view>

namespace kiv::host {

// "No such file or directory (os error 2)": the system's description, then the number.
std::string os_error_text(int error_number);

// Writes one line to standard error and ends the process with status 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace kiv::host
