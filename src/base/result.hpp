// One shape for everything that can fail and is not a command's answer: the value, or the
// reason it could not be had. A command's failure is a CommandError the page receives instead.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kiv {

// Why something failed, in words fit for a log line or a fatal message.
struct Error {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

// `return fail("why");` from any function that returns a Result.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error{std::move(message)}); }

// The same reason with what was being done put in front: "plugin x: " + reason.
inline std::unexpected<Error> fail(std::string_view context, const Error& cause) {
  return fail(std::string(context) + cause.message);
}

}  // namespace kiv
