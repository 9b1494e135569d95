// Command calls from pages, command plugins and their dispatch.
#pragma once

#include "admission.hpp"
#include "base/result.hpp"
#include "json.hpp"
#include "task.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace kiv::host {

class AppHost;
class WebWindow;

// A command's failure: the plain text the page receives.
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(const std::string& text) : std::runtime_error(text) {}
};

// "invalid args `{key}` for command `{command}`: {detail}".
class ArgumentError : public CommandError {
 public:
  ArgumentError(std::string_view key, std::string_view command, std::string_view detail);
};

// The detail texts of argument errors, shaped like the page expects them:
// "invalid type: string \"x\", expected u32".
std::string describe_json_value(const Json& value);

namespace detail {
template <class T>
struct ArgTraits;
}

// Answers a call exactly once. The first answer wins; an answer after that is dropped. When the
// last copy is destroyed unanswered, the call is answered with an error so the page's promise
// always settles.
class Responder {
 public:
  using Finish = std::function<void(bool ok, std::string body)>;
  Responder() = default;
  explicit Responder(Finish finish);

  void resolve(const Json& value) const;
  // Answers with a result already written as JSON text (a record whose keys keep their own
  // order; JSON objects keep theirs sorted).
  void resolve_json_text(std::string text) const;
  void reject(std::string_view text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One call from a page: a cheap handle that copies share.
class CommandCall {
 public:
  CommandCall(InvokeKey key, Json args, std::shared_ptr<WebWindow> window, std::string window_label, CallOrigin origin,
              Admission admission, Responder responder);

  // "plugin:kiv-window|new_window", or a bare app-level name.
  const std::string& invoke_key() const { return data_->key.text(); }
  // The plugin's name, empty for app-level commands.
  const std::string& plugin() const { return data_->key.plugin(); }
  // The command name ("new_window", or the bare app-level name).
  const std::string& command() const { return data_->key.command(); }
  // False for an app-level command (a key without the "plugin:" prefix).
  bool is_plugin_command() const { return data_->key.is_plugin(); }
  const Json& args() const { return data_->args; }
  // The calling window; null when it closed meanwhile.
  std::shared_ptr<WebWindow> window() const;
  const std::string& window_label() const { return data_->window_label; }
  const CallOrigin& origin() const { return data_->origin; }
  const Admission& admission() const { return data_->admission; }

  // Reads a required argument. Throws ArgumentError when it is absent or of the wrong type.
  template <class T>
  T arg(std::string_view key) const {
    const Json* value = find_arg(key);
    if (!value)
      throw ArgumentError(key, command(), "command " + command() + " missing required key " + std::string(key));
    return detail::ArgTraits<T>::read(*value, key, command());
  }

  // Reads an optional argument: absent and null both give nothing.
  template <class T>
  std::optional<T> optional_arg(std::string_view key) const {
    const Json* value = find_arg(key);
    if (!value || value->is_null()) return std::nullopt;
    return detail::ArgTraits<T>::read(*value, key, command());
  }

  void resolve(const Json& value = nullptr) const { data_->responder.resolve(value); }
  // A synchronous handler that answers this way returns anything: its result is then dropped.
  void resolve_json_text(std::string text) const { data_->responder.resolve_json_text(std::move(text)); }
  void reject(std::string_view text) const { data_->responder.reject(text); }
  bool answered() const { return data_->responder.answered(); }

 private:
  // Arguments that are not an object fail every key read.
  const Json* find_arg(std::string_view key) const;

  struct Data {
    InvokeKey key;
    Json args;
    std::weak_ptr<WebWindow> window;
    std::string window_label;
    CallOrigin origin;
    Admission admission;
    Responder responder;
  };
  std::shared_ptr<const Data> data_;
};

// Handlers. A synchronous handler answers by returning its result (or throwing a CommandError);
// an asynchronous one returns a task that runs on the worker pool. Both are called on the
// dispatching thread, in the order the calls came.
using SyncHandler = std::function<Json(AppHost&, const CommandCall&)>;
using AsyncHandler = std::function<Task<Json>(AppHost, CommandCall)>;
// A handler that answers the call itself, later and from any thread (through a copy of it). A
// call it drops unanswered is answered with an error.
using DeferredHandler = std::function<void(AppHost&, const CommandCall&)>;

class CommandPlugin {
 public:
  const std::string& name() const { return name_; }
  // Takes the call when the plugin has a command of exactly that name; false otherwise (the
  // caller then answers "Command {} not found"). With the rest of a call's way, in
  // calls/router.cpp.
  bool dispatch(AppHost& app, const CommandCall& call) const;
  bool has_command(std::string_view command) const;
  // Run once when the application is built, in registration order. An error is fatal.
  const std::function<Result<>(AppHost&)>& setup_hook() const { return setup_; }
  // Page scripts that the plugin adds to every page, after the bridge.
  const std::vector<std::string>& page_scripts() const { return page_scripts_; }

 private:
  friend class CommandPluginBuilder;
  struct Entry {
    SyncHandler sync;
    AsyncHandler async;
    DeferredHandler deferred;
  };
  std::string name_;
  std::map<std::string, Entry, std::less<>> commands_;
  std::function<Result<>(AppHost&)> setup_;
  std::vector<std::string> page_scripts_;
};

class CommandPluginBuilder {
 public:
  explicit CommandPluginBuilder(std::string name);
  CommandPluginBuilder& sync(std::string command, SyncHandler handler);
  CommandPluginBuilder& async(std::string command, AsyncHandler handler);
  CommandPluginBuilder& deferred(std::string command, DeferredHandler handler);
  // A plain function run on the worker pool, as an asynchronous command whose task waits on
  // nothing: the source that registers it needs no coroutine and so none of Asio's headers.
  CommandPluginBuilder& pooled(std::string command, SyncHandler handler);
  // A plain function run on a thread of its own, off the worker pool (see run_blocking): for
  // work that waits, for the UI thread say, without a time limit.
  CommandPluginBuilder& blocking(std::string command, SyncHandler handler);
  CommandPluginBuilder& setup(std::function<Result<>(AppHost&)> hook);
  CommandPluginBuilder& page_script(std::string script);
  // Fails on an empty or malformed name, or a command given twice.
  CommandPlugin build();

 private:
  // Registers `command` once; a second registration fails the build.
  CommandPluginBuilder& add(std::string command, CommandPlugin::Entry entry);

  CommandPlugin plugin_;
  std::optional<std::string> error_;
};

namespace detail {

[[noreturn]] void throw_type_error(const Json& value, std::string_view expected, std::string_view key,
                                   std::string_view command);
[[noreturn]] void throw_value_error(const Json& value, std::string_view expected, std::string_view key,
                                    std::string_view command);

template <>
struct ArgTraits<std::string> {
  static std::string read(const Json& v, std::string_view key, std::string_view command) {
    if (!v.is_string()) throw_type_error(v, "a string", key, command);
    return v.get<std::string>();
  }
};
template <>
struct ArgTraits<bool> {
  static bool read(const Json& v, std::string_view key, std::string_view command) {
    if (!v.is_boolean()) throw_type_error(v, "a boolean", key, command);
    return v.get<bool>();
  }
};
template <>
struct ArgTraits<double> {
  static double read(const Json& v, std::string_view key, std::string_view command) {
    if (!v.is_number()) throw_type_error(v, "f64", key, command);
    return v.get<double>();
  }
};
template <>
struct ArgTraits<Json> {
  static Json read(const Json& v, std::string_view, std::string_view) { return v; }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}

template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)struct ArgTraits<T> {
  static T read(const Json& v, std::string_view key, std::string_view command) {
    constexpr auto name = integer_name<T>();
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw_value_error(v, name, key, command);
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        throw_value_error(v, name, key, command);
      return static_cast<T>(n);
    }
    throw_type_error(v, name, key, command);
  }
};

}  // namespace detail

}  // namespace kiv::host
