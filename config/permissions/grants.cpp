/*
 * Expands two fixed lists of permission references into a table of grants per command key. It
 * first collects, for each key, which classes admit it and with which scope, and then makes the
 * grants from that record. Merging before making grants gives a key named by several references
 * just one entry. Any reference, scope conflict or pattern that fails stops the build with its
 * error, and no partial table is returned.
 */
#include "config/permissions/grants.hpp"

#include "config/permissions/manifests.hpp"

#include <map>
#include <string>

namespace kiv::config {
namespace {

// Local pages: the core default set, the web-view zoom, and every command of kiv-callout and
// kiv-downloads.
constexpr GrantClassMember kLocalPages[] = {
    {"core:default"},
    {"core:webview:allow-set-webview-zoom"},
    {"kiv-callout:default"},
    {"kiv-downloads:default"},
};

// Parts 2.104, 2.108, 2.109: the framework commands open to the web client and every command
// of the eight own plugins.
constexpr GrantClassMember kWebClient[] = {
    // Framework commands for the web client (core and framework plugins)
    {"core:app:allow-version"},
    {"core:event:default"},
    {"notification:default"},
    {"opener:allow-open-url", kOpenUrlScopeId},
    {"process:allow-restart"},
    // Framework commands for the web client (windows, web view, updater)
    {"updater:default"},
    {"core:webview:allow-set-webview-zoom"},
    {"core:window:allow-close"},
    {"core:window:allow-internal-toggle-maximize"},
    {"core:window:allow-is-fullscreen"},
    {"core:window:allow-is-maximized"},
    {"core:window:allow-minimize"},
    {"core:window:allow-set-focus"},
    {"core:window:allow-set-title"},
    {"core:window:allow-show"},
    {"core:window:allow-start-dragging"},
    {"core:window:allow-toggle-maximize"},
    {"core:window:allow-unminimize"},
    // The own plugins
    {"kiv-callout:default"},
    {"kiv-computer:default"},
    {"kiv-dictation:default"},
    {"kiv-downloads:default"},
    {"kiv-exitnode:default"},
    {"kiv-notify:default"},
    {"kiv-server-setup:default"},
    {"kiv-window:default"},
};

// The label "callout" is listed only here, so a grant of the web-client class does not reach a
// window with that label. "aux-*" covers every label that starts with "aux-".
constexpr std::string_view kLocalPagesWindows[] = {"aux-*", "callout", "main"};
constexpr std::string_view kWebClientWindows[] = {"aux-*", "main"};

// What both classes say about one key. The scopes are kept apart because the classes may give the
// same key different ones; a scope means something only when the flag of its class is set.
struct Membership {
  bool local_pages = false;
  bool web_client = false;
  std::optional<std::uint64_t> local_pages_scope;
  std::optional<std::uint64_t> web_client_scope;
};

// Compiles the texts into one grant. No web-view pattern is added here, so these grants are
// matched through the window label.
Result<CommandGrant> make_grant(CommandGrant::Context context, std::span<const std::string_view> windows,
                                std::optional<std::uint64_t> scope_id, std::string_view web_client_base) {
  CommandGrant grant;
  grant.context = context;
  // Local grants leave the origin unset, so a web_client_base that does not compile shows up only
  // when a Remote grant is made.
  if (context == CommandGrant::Context::Remote) {
    auto origin = OriginPattern::compile(web_client_base);
    if (!origin) return std::unexpected(origin.error());
    grant.origin = std::move(origin).value();
  }
  for (std::string_view text : windows) {
    auto glob = LabelGlob::compile(text);
    if (!glob) return std::unexpected(glob.error());
    grant.window_patterns.push_back(std::move(glob).value());
  }
  grant.scope_id = scope_id;
  return grant;
}

// Records the class membership of every key a class admits.
Result<> collect(const ManifestTable& manifests, std::span<const GrantClassMember> members, bool Membership::*in_class,
                 std::optional<std::uint64_t> Membership::*scope, std::map<std::string, Membership>& keys) {
  for (const GrantClassMember& member : members) {
    auto commands = expand_reference(manifests, member.reference);
    if (!commands) return std::unexpected(commands.error());
    for (const CommandRef& command : *commands) {
      // The lookup creates the entry on first sight, and one of its flags is set just below, so
      // every key left after a successful run belongs to at least one class.
      Membership& entry = keys[command.invoke_key()];
      // Naming a key twice in a class is harmless as long as the scope is the same. If a second
      // web-client reference without a scope also covered the open-url command, its empty scope
      // would differ from 1 and the build would fail, rather than let the later entry replace the
      // scope.
      if (entry.*in_class && entry.*scope != member.scope_id) {
        return fail("the key " + command.invoke_key() + " is given two different scopes in one grant class");
      }
      entry.*in_class = true;
      entry.*scope = member.scope_id;
    }
  }
  return {};
}

}  // namespace

std::span<const GrantClassMember> local_pages_class() { return kLocalPages; }
std::span<const GrantClassMember> web_client_class() { return kWebClient; }
std::span<const std::string_view> local_pages_window_patterns() { return kLocalPagesWindows; }
std::span<const std::string_view> web_client_window_patterns() { return kWebClientWindows; }

GrantScope open_url_scope() {
  GrantScope scope;
  // The two schemes are separate allow entries, and the deny list stays empty.
  scope.allow.push_back(ScopeValue{{"url", "http://**"}});
  scope.allow.push_back(ScopeValue{{"url", "https://**"}});
  return scope;
}

Result<GrantTable> build_grant_table(const ManifestTable& manifests, std::string_view web_client_base) {
  // Both passes fill the same map through member pointers, so a command in both classes ends up
  // with both flags on one entry.
  std::map<std::string, Membership> keys;
  if (auto done = collect(manifests, kLocalPages, &Membership::local_pages, &Membership::local_pages_scope, keys);
      !done) {
    return std::unexpected(done.error());
  }
  if (auto done = collect(manifests, kWebClient, &Membership::web_client, &Membership::web_client_scope, keys); !done) {
    return std::unexpected(done.error());
  }
  GrantTable table;
  for (const auto& [key, membership] : keys) {  // ascending byte order
    std::vector<CommandGrant> grants;
    auto add = [&](CommandGrant::Context context, std::span<const std::string_view> windows,
                   std::optional<std::uint64_t> scope_id) -> Result<> {
      auto grant = make_grant(context, windows, scope_id, web_client_base);
      if (!grant) return std::unexpected(grant.error());
      grants.push_back(std::move(grant).value());
      return {};
    };
    // Starts out as success, so a key that is not in the local class still reaches the web-client
    // branch.
    Result<> added;
    if (membership.local_pages) {
      added = add(CommandGrant::Context::Local, kLocalPagesWindows, membership.local_pages_scope);
    }
    // A key only in the local class gets one grant, one only in the web-client class gets two, and
    // one in both gets three. The local-pages grant comes first, and matching later visits them in
    // this order.
    if (added && membership.web_client) {
      added = add(CommandGrant::Context::Local, kWebClientWindows, membership.web_client_scope);
      if (added) added = add(CommandGrant::Context::Remote, kWebClientWindows, membership.web_client_scope);
    }
    if (!added) return std::unexpected(added.error());
    // Keys arrive in ascending order, so each belongs at the end and the hint spares a search.
    table.emplace_hint(table.end(), key, std::move(grants));
  }
  return table;
}

}  // namespace kiv::config
