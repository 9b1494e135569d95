// The shipped grants (Parts 2.104, 2.108, 2.109), produced from the two grant classes over the
// manifest table: 156 invoke keys, 246 grants; and the one command scope, the open-url scope.
#pragma once

#include "base/result.hpp"
#include "config/permissions/records.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kiv::config {

inline constexpr std::uint64_t kOpenUrlScopeId = 1;

// One entry of a grant class: a qualified permission or set reference whose allowed commands
// the class admits, with the scope its grants carry.
struct GrantClassMember {
  std::string_view reference;
  std::optional<std::uint64_t> scope_id = std::nullopt;
};

// `local-pages`: one Local grant in windows aux-*, callout, main.
std::span<const GrantClassMember> local_pages_class();
// `web-client`: a Local and a Remote grant (origin WEB_CLIENT_BASE) in windows aux-*, main.
std::span<const GrantClassMember> web_client_class();

// The window-label patterns of each class, in stored (byte) order.
std::span<const std::string_view> local_pages_window_patterns();
std::span<const std::string_view> web_client_window_patterns();

// The open-url scope, id 1: allow [{"url":"http://**"}, {"url":"https://**"}], deny [].
GrantScope open_url_scope();

// Expands both classes over `manifests` and makes every grant, compiling each window pattern
// and, for the Remote grants, `web_client_base` as an OriginPattern. Fails when a reference
// does not resolve or a pattern does not compile.
Result<GrantTable> build_grant_table(const ManifestTable& manifests, std::string_view web_client_base);

}  // namespace kiv::config
