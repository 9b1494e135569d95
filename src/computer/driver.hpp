// Finding the computer-use driver and asking it things: where it is, whether its background
// service runs, which version it is; and the machine's host name.
#pragma once

#include "computer/computer.hpp"
#include "host/process.hpp"
#include "host/task.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::computer {

inline constexpr const char* kDriverFileName = "cua-driver";
inline constexpr const char* kDriverHomePlace = ".local/bin/cua-driver";
// The driver version the program installs and reports as pinned.
inline constexpr const char* kDriverVersion = "0.30.4";

// How much of each output stream of a run is kept: what its caller reads of it, with room to
// spare. The rest is read and dropped, so a driver that floods its output cannot fill memory.
inline constexpr auto kStatusCapture = host::OutputCapture::head(64 * 1024);     // the marker, the socket line
inline constexpr auto kVersionCapture = host::OutputCapture::head(4 * 1024);     // one short line
inline constexpr auto kAutostartCapture = host::OutputCapture::head(16 * 1024);  // its failure text
inline constexpr auto kStopCapture = host::OutputCapture::head(0);               // read by nobody
inline constexpr auto kHostnameCapture = host::OutputCapture::head(4 * 1024);    // a host name is short

// Where the driver is: `home`/.local/bin/cua-driver, else the first entry of `path` (a PATH
// value) that holds a `cua-driver`. Anything the file system can describe counts, following
// links; entries that are not absolute (empty, ".", "bin") are skipped, so a driver is never
// taken from whatever folder the program was started in. Absent values count as unset.
std::optional<std::filesystem::path> find_driver(const std::optional<std::string>& home,
                                                 const std::optional<std::string>& path);
// The same from this process's HOME and PATH.
std::optional<std::filesystem::path> driver_path();

// The socket text in the output of the driver's `status`: none unless it says "is running"; then
// the rest of the first line (trimmed) that starts with "socket:", itself trimmed.
std::optional<std::string> socket_from_status(std::string_view output);

// The driver's version from its `--version` output: trimmed, then every "cua-driver " removed.
std::string version_from_output(std::string_view output);

// Asks the driver with `status` whether its background service runs: its socket text, or none.
host::Task<std::optional<std::string>> daemon_socket(std::filesystem::path driver, Limits limits);
// Asks again, a bounded number of times, until the service answers.
host::Task<std::optional<std::string>> ensure_daemon(std::filesystem::path driver, Limits limits);

// The host name `hostname` prints, trimmed; empty when it cannot be run. It has no time limit
// but holds no worker thread while it waits.
host::Task<std::string> device_name();

}  // namespace kiv::computer
