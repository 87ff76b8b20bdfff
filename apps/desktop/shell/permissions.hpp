// Which page may call which command. The program's own commands are open to
// every window. The commands of the shell's plug-ins ("plugin:" + plug-in +
// "|" + command, such as "plugin:window|set_title") are open only as far as
// the command policy allows: the policy is made once, from the plug-ins'
// permission catalogues and the one capability of the program's windows, and
// every plug-in call is checked against it before anything runs.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/json/writer.hpp"

namespace vantrel::app::shell {

namespace json = utils::json;

struct ScopeValues {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

// One permission of a catalogue: the commands it allows or denies, or, for a
// permission that names no command, scope values for its whole plug-in.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<ScopeValues> scope;
};

struct PermissionCatalogue {
  std::string key;  // "core:window", "dialog"
  // Identifiers of this catalogue's permissions, or "catalogue:permission"
  // for another catalogue's (the "core" catalogue lists other default sets).
  std::vector<std::string> default_set;
  std::vector<Permission> permissions;

  // The plug-in the catalogue serves: its key without "core:".
  std::string_view plugin() const noexcept;
  const Permission* find(std::string_view identifier) const noexcept;
};

// A window or web-view label with "*" (any run of characters) and "?" (any
// one character) as wildcards.
class LabelPattern {
 public:
  // Fails for an empty pattern or one with a character class ("[", "]"),
  // which labels are not matched with.
  static utils::Result<LabelPattern> parse(std::string_view pattern);
  bool matches(std::string_view label) const noexcept;
  const std::string& text() const noexcept { return text_; }

 private:
  explicit LabelPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;  // pages of the program's own interface; no remote URL
  struct Grant {
    std::string catalogue;
    std::string permission;
  };
  std::vector<Grant> grants;
};

struct CommandGrant {
  bool local = true;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint32_t> scope;
};

using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct CommandPolicy {
  GrantTable allowed;
  GrantTable denied;
  std::map<std::uint32_t, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues, std::less<>> plugin_scopes;
  bool own_commands_gated = false;
};

// The shell's plug-ins' catalogues (20, 427 permissions), in key order.
std::span<const PermissionCatalogue> permission_catalogues();

// The capability of the program's windows: "main", the interface's secondary
// windows and every "tool-workbench-" window.
const Capability& window_capability();

// The policy `capability` makes of `catalogues`: each grant expanded (a
// default set into its permissions, in order), each command it allows or
// denies given one grant per origin. Fails on a permission or catalogue
// that does not exist and on a label pattern that cannot be parsed.
utils::Result<CommandPolicy> build_command_policy(std::span<const PermissionCatalogue> catalogues,
                                                  const Capability& capability);

// The program's policy, made on first use (its inputs are fixed, so it
// cannot fail).
const CommandPolicy& command_policy();

// Where a call comes from.
struct CallSite {
  std::string_view window;
  std::string_view webview;
  bool local = true;  // the page is the program's own interface
};

// The grants a call may run under (none for an own command, which is not
// gated), or the refusal text "Command <key> not allowed by ACL". A denial
// wins over any grant.
std::expected<std::vector<const CommandGrant*>, std::string> authorize_command(const CommandPolicy& policy,
                                                                                std::string_view command,
                                                                                const CallSite& site);

// Whether the opener may open `url`: it must match one of the opener's
// scope patterns ("mailto:*", "tel:*", "http://*", "https://*") and none of
// its denied ones; otherwise "Not allowed to open url <url>".
std::expected<void, std::string> check_opener_url(const CommandPolicy& policy, std::string_view url);

// Whether `label` may name a window: letters, digits, "-", "/", ":" and "_",
// at most 128 characters, not empty.
bool is_window_label(std::string_view label) noexcept;

}  // namespace vantrel::app::shell
