/*
 * Decides whether two callouts are the same by comparing the "id" members of their JSON. The
 * functions keep no state; same_callout and string_id both read the id through callout_id, and an
 * id may be JSON of whatever type.
 */
#include "callout/callout_id.hpp"

namespace kiv::callout {

namespace {
bool is_integer(const host::Json& value) { return value.is_number_integer(); }  // signed or unsigned
}  // namespace

// Stricter than the library's ==, under which 1 equals 1.0: here an integer never equals a float,
// at any depth.
bool strictly_equal(const host::Json& a, const host::Json& b) {
  if (is_integer(a) && is_integer(b)) {
    // One may be stored signed and the other unsigned; only their values count.
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    const host::Json& signed_one = a.is_number_unsigned() ? b : a;
    const host::Json& unsigned_one = a.is_number_unsigned() ? a : b;
    const auto s = signed_one.get<std::int64_t>();
    // The sign is tested first, because -1 cast to unsigned would equal the largest 64-bit value.
    return s >= 0 && static_cast<std::uint64_t>(s) == unsigned_one.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case host::Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!strictly_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case host::Json::value_t::object: {
      // With equal sizes and unique keys, finding each key of a in b is enough; key order does not
      // count.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !strictly_equal(it.value(), *other)) return false;
      }
      return true;
    }
    default:
      return a == b;  // same type: null, boolean, string and float compare by value
  }
}

std::optional<host::Json> callout_id(const host::Json& callout) {
  if (!callout.is_object()) return std::nullopt;
  auto id = callout.find("id");
  if (id == callout.end()) return std::nullopt;
  // An id of null is still an id, unlike a missing one.
  return *id;
}

bool same_callout(const std::optional<host::Json>& held, const host::Json& incoming) {
  auto held_id = held ? callout_id(*held) : std::nullopt;
  auto incoming_id = callout_id(incoming);
  // Two callouts without an id count as the same.
  if (!held_id || !incoming_id) return !held_id && !incoming_id;
  return strictly_equal(*held_id, *incoming_id);
}

std::optional<std::string> string_id(const std::optional<host::Json>& held) {
  auto id = held ? callout_id(*held) : std::nullopt;
  if (!id || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace kiv::callout
