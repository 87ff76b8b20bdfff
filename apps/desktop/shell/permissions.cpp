#include "shell/permissions.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace vantrel::app::shell {

namespace {

using Names = std::span<const std::string_view>;

constexpr std::string_view kPluginPrefix = "plugin:";

// ---- The plug-ins' commands --------------------------------------------------

constexpr std::string_view kAppCommands[] = {
    "version",   "name",     "shell_version",       "identifier",
    "bundle_type", "register_listener", "remove_listener", "set_app_theme",
    "app_hide",  "app_show", "default_window_icon", "fetch_data_store_identifiers",
    "remove_data_store",   "set_dock_visibility"};
constexpr std::string_view kAppDefaults[] = {"version",     "name",      "shell_version",  "identifier",
                                             "bundle_type", "register_listener", "remove_listener"};

constexpr std::string_view kEventCommands[] = {"listen", "unlisten", "emit", "emit_to"};

constexpr std::string_view kImageCommands[] = {"new", "from_bytes", "from_path", "rgba", "size"};

constexpr std::string_view kMenuCommands[] = {"new",
                                              "append",
                                              "prepend",
                                              "insert",
                                              "remove",
                                              "remove_at",
                                              "items",
                                              "get",
                                              "popup",
                                              "create_default",
                                              "set_as_app_menu",
                                              "set_as_window_menu",
                                              "text",
                                              "set_text",
                                              "is_enabled",
                                              "set_enabled",
                                              "set_accelerator",
                                              "set_as_windows_menu_for_nsapp",
                                              "set_as_help_menu_for_nsapp",
                                              "is_checked",
                                              "set_checked",
                                              "set_icon"};

constexpr std::string_view kPathCommands[] = {"resolve_directory", "resolve", "normalize", "join",
                                              "dirname",           "extname", "basename",  "is_absolute"};

constexpr std::string_view kResourcesCommands[] = {"close"};

constexpr std::string_view kTrayCommands[] = {"new",         "get_by_id",          "remove_by_id", "set_icon",
                                              "set_menu",    "set_tooltip",        "set_title",    "set_visible",
                                              "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"};

constexpr std::string_view kWebviewCommands[] = {
    "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools",
    "create_webview", "create_webview_window", "clear_all_browsing_data", "print",
    "reparent", "set_webview_background_color", "set_webview_focus", "set_webview_position",
    "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
    "webview_show", "set_webview_auto_resize"};
constexpr std::string_view kWebviewDefaults[] = {"get_all_webviews", "webview_position", "webview_size",
                                                 "internal_toggle_devtools"};

// The window queries come first: they are the catalogue's default set.
constexpr std::size_t kWindowQueries = 26;
constexpr std::size_t kWindowActions = 33;
constexpr std::string_view kWindowCommands[] = {
    // queries
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
    "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
    "is_always_on_top", "internal_toggle_maximize",
    // actions the program's windows are granted
    "center", "close", "create", "hide", "maximize", "minimize", "request_user_attention", "set_always_on_top",
    "set_background_color", "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
    "set_decorations", "set_focus", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
    "set_min_size", "set_position", "set_resizable", "set_size", "set_skip_taskbar", "set_theme", "set_title",
    "set_title_bar_style", "show", "start_dragging", "start_resize_dragging", "toggle_maximize", "unmaximize",
    "unminimize",
    // actions they are not
    "destroy", "set_always_on_bottom", "set_badge_count", "set_badge_label", "set_closable",
    "set_content_protected", "set_effects", "set_enabled", "set_focusable", "set_maximizable", "set_minimizable",
    "set_overlay_icon", "set_progress_bar", "set_shadow", "set_simple_fullscreen", "set_size_constraints",
    "set_visible_on_all_workspaces"};
static_assert(std::size(kWindowCommands) == 76);
constexpr Names kWindowQueryCommands = Names(kWindowCommands).first(kWindowQueries);
constexpr Names kWindowActionCommands = Names(kWindowCommands).subspan(kWindowQueries, kWindowActions);

constexpr std::string_view kClipboardCommands[] = {"read_text",   "write_text", "read_image",
                                                   "write_image", "write_html", "clear"};

constexpr std::string_view kDeepLinkCommands[] = {"get_current", "is_registered", "register", "unregister"};
constexpr std::string_view kDeepLinkDefaults[] = {"get_current"};

constexpr std::string_view kDialogCommands[] = {"ask", "confirm", "message", "open", "save"};

constexpr std::string_view kHttpCommands[] = {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body",
                                              "fetch_cancel_body"};

constexpr std::string_view kOpenerCommands[] = {"open_url", "reveal_item_in_dir", "open_path"};
constexpr std::string_view kOpenerDefaults[] = {"open_url", "reveal_item_in_dir"};
constexpr std::string_view kOpenerDefaultUrls = "allow-default-urls";
constexpr std::string_view kOpenerUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

constexpr std::string_view kOsCommands[] = {"arch",   "exe_extension", "family",   "hostname",
                                            "locale", "os_type",       "platform", "version"};
constexpr std::string_view kOsDefaults[] = {"arch", "exe_extension", "family", "locale", "os_type", "platform",
                                            "version"};

constexpr std::string_view kProcessCommands[] = {"exit", "restart"};

constexpr std::string_view kStoreCommands[] = {"load", "get_store", "set",     "get",     "has",    "delete", "clear",
                                               "reset", "keys",     "values", "entries", "length", "reload", "save"};

constexpr std::string_view kUpdaterCommands[] = {"check", "download", "install", "download_and_install"};

constexpr std::string_view kWindowStateCommands[] = {"filename", "restore_state", "save_window_state"};

constexpr std::string_view kCoreDefaults[] = {"core:path:default",      "core:event:default", "core:window:default",
                                              "core:webview:default",   "core:app:default",   "core:image:default",
                                              "core:resources:default", "core:menu:default",  "core:tray:default"};

struct CatalogueSource {
  std::string_view key;
  Names commands;
  // The commands whose allow permission is in the default set; all of them
  // when `all_by_default`.
  Names defaults;
  bool all_by_default = false;
};

const std::array<CatalogueSource, 20> kCatalogues{{
    {"clipboard-manager", kClipboardCommands, {}},
    {"core", {}, {}},
    {"core:app", kAppCommands, kAppDefaults},
    {"core:event", kEventCommands, {}, true},
    {"core:image", kImageCommands, {}, true},
    {"core:menu", kMenuCommands, {}, true},
    {"core:path", kPathCommands, {}, true},
    {"core:resources", kResourcesCommands, {}, true},
    {"core:tray", kTrayCommands, {}, true},
    {"core:webview", kWebviewCommands, kWebviewDefaults},
    {"core:window", kWindowCommands, kWindowQueryCommands},
    {"deep-link", kDeepLinkCommands, kDeepLinkDefaults},
    {"dialog", kDialogCommands, {}, true},
    {"http", kHttpCommands, {}, true},
    {"opener", kOpenerCommands, kOpenerDefaults},
    {"os", kOsCommands, kOsDefaults},
    {"process", kProcessCommands, {}, true},
    {"store", kStoreCommands, {}, true},
    {"updater", kUpdaterCommands, {}, true},
    {"window-state", kWindowStateCommands, {}, true},
}};

// "allow-" + the command with "_" written "-".
std::string permission_name(std::string_view verb, std::string_view command) {
  std::string out(verb);
  out += '-';
  for (const char c : command) out += c == '_' ? '-' : c;
  return out;
}

PermissionCatalogue make_catalogue(const CatalogueSource& source) {
  PermissionCatalogue catalogue;
  catalogue.key = source.key;
  catalogue.permissions.reserve(2 * source.commands.size() + 1);
  for (const std::string_view command : source.commands) {
    catalogue.permissions.push_back({permission_name("allow", command), {std::string(command)}, {}, std::nullopt});
    catalogue.permissions.push_back({permission_name("deny", command), {}, {std::string(command)}, std::nullopt});
  }
  const Names defaults = source.all_by_default ? source.commands : source.defaults;
  for (const std::string_view command : defaults) catalogue.default_set.push_back(permission_name("allow", command));
  if (source.key == "core") {
    catalogue.default_set.assign(std::begin(kCoreDefaults), std::end(kCoreDefaults));
  }
  if (source.key == "opener") {
    ScopeValues urls;
    for (const std::string_view url : kOpenerUrls) urls.allow.push_back(json::Value{{"url", std::string(url)}});
    catalogue.permissions.push_back({std::string(kOpenerDefaultUrls), {}, {}, std::move(urls)});
    catalogue.default_set.emplace_back(kOpenerDefaultUrls);
  }
  return catalogue;
}

Capability make_capability() {
  Capability capability;
  capability.identifier = "main-capability";
  capability.windows = {"breakpoints", "detached-request", "main", "send-request", "settings", "tool-workbench-*"};
  capability.local = true;
  auto grant = [&](std::string_view catalogue, std::string permission) {
    capability.grants.push_back({std::string(catalogue), std::move(permission)});
  };
  grant("core", "default");
  grant("core:app", "allow-set-app-theme");
  for (const std::string_view command : {"create_webview", "create_webview_window", "clear_all_browsing_data", "print"}) {
    grant("core:webview", permission_name("allow", command));
  }
  grant("core:webview", "deny-set-webview-auto-resize");
  for (const std::string_view command : kWindowActionCommands) grant("core:window", permission_name("allow", command));
  grant("clipboard-manager", "allow-read-text");
  grant("deep-link", "default");
  grant("dialog", "default");
  grant("opener", "default");
  grant("process", "allow-restart");
  grant("store", "default");
  grant("updater", "default");
  grant("window-state", "default");
  return capability;
}

// Glob matching of a label: "*" any run, "?" any one character.
bool glob_matches(std::string_view pattern, std::string_view text) noexcept {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

class PolicyBuilder {
 public:
  PolicyBuilder(std::span<const PermissionCatalogue> catalogues, std::vector<LabelPattern> windows,
                std::vector<LabelPattern> webviews, bool local)
      : catalogues_(catalogues), windows_(std::move(windows)), webviews_(std::move(webviews)), local_(local) {}

  utils::Result<void> grant(std::string_view catalogue_key, std::string_view identifier, int depth = 0) {
    const PermissionCatalogue* catalogue = find_catalogue(catalogue_key);
    if (catalogue == nullptr) {
      return utils::fail(utils::ProxyError::invalid_config(fmt::format("Unknown permission catalogue {}", catalogue_key)));
    }
    if (identifier == "default") {
      // Default sets name other sets at most one level deep ("core"); a
      // deeper chain is a loop.
      if (depth > 4) {
        return utils::fail(utils::ProxyError::invalid_config(fmt::format("Default set loop at {}", catalogue_key)));
      }
      for (const std::string& entry : catalogue->default_set) {
        const std::size_t colon = entry.rfind(':');
        auto granted = colon == std::string::npos
                           ? grant(catalogue_key, entry, depth + 1)
                           : grant(std::string_view(entry).substr(0, colon), std::string_view(entry).substr(colon + 1),
                                   depth + 1);
        if (!granted) return granted;
      }
      return {};
    }
    const Permission* permission = catalogue->find(identifier);
    if (permission == nullptr) {
      return utils::fail(
          utils::ProxyError::invalid_config(fmt::format("Unknown permission {}:{}", catalogue_key, identifier)));
    }
    apply(*catalogue, *permission);
    return {};
  }

  CommandPolicy take() { return std::move(policy_); }

 private:
  const PermissionCatalogue* find_catalogue(std::string_view key) const {
    for (const PermissionCatalogue& catalogue : catalogues_) {
      if (catalogue.key == key) return &catalogue;
    }
    return nullptr;
  }

  void apply(const PermissionCatalogue& catalogue, const Permission& permission) {
    if (permission.allow.empty() && permission.deny.empty()) {
      if (!permission.scope) return;
      ScopeValues& scope = policy_.plugin_scopes[catalogue.key];
      scope.allow.insert(scope.allow.end(), permission.scope->allow.begin(), permission.scope->allow.end());
      scope.deny.insert(scope.deny.end(), permission.scope->deny.begin(), permission.scope->deny.end());
      return;
    }
    std::optional<std::uint32_t> scope;
    if (permission.scope) {
      scope = next_scope_++;
      policy_.command_scopes.emplace(*scope, *permission.scope);
    }
    const std::string prefix = fmt::format("{}{}|", kPluginPrefix, catalogue.plugin());
    for (const std::string& command : permission.allow) policy_.allowed[prefix + command].push_back(grant_of(scope));
    for (const std::string& command : permission.deny) policy_.denied[prefix + command].push_back(grant_of(scope));
  }

  CommandGrant grant_of(std::optional<std::uint32_t> scope) const { return {local_, windows_, webviews_, scope}; }

  std::span<const PermissionCatalogue> catalogues_;
  std::vector<LabelPattern> windows_;
  std::vector<LabelPattern> webviews_;
  bool local_ = true;
  std::uint32_t next_scope_ = 1;
  CommandPolicy policy_;
};

utils::Result<std::vector<LabelPattern>> parse_patterns(const std::vector<std::string>& texts) {
  std::vector<LabelPattern> patterns;
  patterns.reserve(texts.size());
  for (const std::string& text : texts) {
    auto pattern = LabelPattern::parse(text);
    if (!pattern) return utils::fail(std::move(pattern.error()));
    patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

bool grant_matches(const CommandGrant& grant, const CallSite& site) {
  if (grant.local != site.local) return false;
  const auto matches = [](const std::vector<LabelPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const LabelPattern& p) { return p.matches(label); });
  };
  return matches(grant.windows, site.window) || matches(grant.webviews, site.webview);
}

std::string refusal(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

}  // namespace

std::string_view PermissionCatalogue::plugin() const noexcept {
  std::string_view name = key;
  if (name.starts_with("core:")) name.remove_prefix(5);
  return name;
}

const Permission* PermissionCatalogue::find(std::string_view identifier) const noexcept {
  for (const Permission& permission : permissions) {
    if (permission.identifier == identifier) return &permission;
  }
  return nullptr;
}

utils::Result<LabelPattern> LabelPattern::parse(std::string_view pattern) {
  if (pattern.empty() || pattern.find_first_of("[]") != std::string_view::npos) {
    return utils::fail(utils::ProxyError::invalid_config(fmt::format("Invalid label pattern \"{}\"", pattern)));
  }
  return LabelPattern(std::string(pattern));
}

bool LabelPattern::matches(std::string_view label) const noexcept { return glob_matches(text_, label); }

std::span<const PermissionCatalogue> permission_catalogues() {
  static const std::vector<PermissionCatalogue> catalogues = [] {
    std::vector<PermissionCatalogue> out;
    out.reserve(kCatalogues.size());
    for (const CatalogueSource& source : kCatalogues) out.push_back(make_catalogue(source));
    return out;
  }();
  return catalogues;
}

const Capability& window_capability() {
  static const Capability capability = make_capability();
  return capability;
}

utils::Result<CommandPolicy> build_command_policy(std::span<const PermissionCatalogue> catalogues,
                                                  const Capability& capability) {
  auto windows = parse_patterns(capability.windows);
  if (!windows) return utils::fail(std::move(windows.error()));
  auto webviews = parse_patterns(capability.webviews);
  if (!webviews) return utils::fail(std::move(webviews.error()));
  PolicyBuilder builder(catalogues, std::move(*windows), std::move(*webviews), capability.local);
  for (const Capability::Grant& grant : capability.grants) {
    if (auto granted = builder.grant(grant.catalogue, grant.permission); !granted) {
      return utils::fail(std::move(granted.error()));
    }
  }
  return builder.take();
}

const CommandPolicy& command_policy() {
  static const CommandPolicy policy = [] {
    auto built = build_command_policy(permission_catalogues(), window_capability());
    // The inputs are constants of the program: a failure is a fault of its
    // own making, found by the first test that builds it.
    if (!built) {
      fmt::print(stderr, "The command policy failed to build: {}\n", built.error().text());
      std::abort();
    }
    return std::move(*built);
  }();
  return policy;
}

std::expected<std::vector<const CommandGrant*>, std::string> authorize_command(const CommandPolicy& policy,
                                                                                std::string_view command,
                                                                                const CallSite& site) {
  std::vector<const CommandGrant*> grants;
  if (!command.starts_with(kPluginPrefix) && !policy.own_commands_gated) return grants;
  if (const auto denied = policy.denied.find(command); denied != policy.denied.end()) {
    for (const CommandGrant& grant : denied->second) {
      if (grant_matches(grant, site)) return std::unexpected(refusal(command));
    }
  }
  if (const auto allowed = policy.allowed.find(command); allowed != policy.allowed.end()) {
    for (const CommandGrant& grant : allowed->second) {
      if (grant_matches(grant, site)) grants.push_back(&grant);
    }
  }
  if (grants.empty()) return std::unexpected(refusal(command));
  return grants;
}

std::expected<void, std::string> check_opener_url(const CommandPolicy& policy, std::string_view url) {
  const auto matches_any = [url](const std::vector<json::Value>& values) {
    return std::any_of(values.begin(), values.end(), [url](const json::Value& value) {
      const auto it = value.find("url");
      return it != value.end() && it->is_string() && glob_matches(it->get_ref<const std::string&>(), url);
    });
  };
  const auto scope = policy.plugin_scopes.find("opener");
  if (scope == policy.plugin_scopes.end() || matches_any(scope->second.deny) || !matches_any(scope->second.allow)) {
    return std::unexpected(fmt::format("Not allowed to open url {}", url));
  }
  return {};
}

bool is_window_label(std::string_view label) noexcept {
  if (label.empty() || label.size() > 128) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

}  // namespace vantrel::app::shell
