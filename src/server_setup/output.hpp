// Lines of the installer's output, cleaned: terminal control sequences removed, white space
// trimmed, and the pairing code picked out. Plain functions, no I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::server_setup {

// What precedes the pairing code in the installer's output.
inline constexpr std::string_view kPairingMarker = "link?code=";

// Removes terminal control sequences from one line of valid UTF-8. A carriage return outside a
// sequence drops what came before it, so only the last state of a redrawn line stays. The
// result is never longer than the input.
std::string strip_ansi(std::string_view line);

// The pairing code after the first marker in `text`: four letters or digits, a hyphen, four
// letters or digits, in upper case. Nothing when the first marker is not followed by one.
std::optional<std::string> pairing_code(std::string_view text);

// A raw line as it should be shown: stripped, and trimmed of Unicode white space. Nothing for a
// line that ends up empty.
std::optional<std::string> clean_line(std::string_view line);

}  // namespace kiv::server_setup
