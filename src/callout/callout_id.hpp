// How callouts are told apart: by their `id` member, compared as JSON values without any of
// the usual leniency (1 and 1.0 differ, as do 5 and "5").
#pragma once

#include "host/json.hpp"

#include <optional>
#include <string>

namespace kiv::callout {

// Equal JSON values of the same type: integers never equal floating-point numbers; objects
// compare key by key, arrays element by element.
bool strictly_equal(const host::Json& a, const host::Json& b);

// The `id` member of an object callout, of any JSON type; nothing for anything else.
std::optional<host::Json> callout_id(const host::Json& callout);

// Whether `incoming` is the callout now held: both without an id, or both ids strictly equal.
bool same_callout(const std::optional<host::Json>& held, const host::Json& incoming);

// The held callout's id when it is a string: the only kind an answer or a hide can name.
std::optional<std::string> string_id(const std::optional<host::Json>& held);

}  // namespace kiv::callout
