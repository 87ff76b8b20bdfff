// The command policy: the catalogues it is made of, what the program's
// windows may call, and the exact refusals.
#include "shell/permissions.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace permissions_test {

namespace shell = vantrel::app::shell;
using shell::CallSite;

TEST(PermissionCatalogues, HoldAnAllowAndADenyPermissionPerCommandAndTheDefaultSets) {
  const auto catalogues = shell::permission_catalogues();
  const std::map<std::string, std::pair<std::size_t, std::size_t>> sizes = {
      {"clipboard-manager", {12, 0}}, {"core", {0, 9}},         {"core:app", {28, 7}},    {"core:event", {8, 4}},
      {"core:image", {10, 5}},        {"core:menu", {44, 22}},  {"core:path", {16, 8}},   {"core:resources", {2, 1}},
      {"core:tray", {22, 11}},        {"core:webview", {36, 4}}, {"core:window", {152, 26}}, {"deep-link", {8, 1}},
      {"dialog", {10, 5}},            {"http", {10, 5}},        {"opener", {7, 3}},       {"os", {16, 7}},
      {"process", {4, 2}},            {"store", {28, 14}},      {"updater", {8, 4}},      {"window-state", {6, 3}},
  };
  ASSERT_EQ(catalogues.size(), sizes.size());
  std::size_t total = 0;
  for (const shell::PermissionCatalogue& catalogue : catalogues) {
    ASSERT_TRUE(sizes.contains(catalogue.key)) << catalogue.key;
    EXPECT_EQ(catalogue.permissions.size(), sizes.at(catalogue.key).first) << catalogue.key;
    EXPECT_EQ(catalogue.default_set.size(), sizes.at(catalogue.key).second) << catalogue.key;
    total += catalogue.permissions.size();
  }
  EXPECT_EQ(total, 427u);

  const auto& menu = *std::find_if(catalogues.begin(), catalogues.end(), [](const auto& c) { return c.key == "core:menu"; });
  const shell::Permission* nsapp = menu.find("allow-set-as-windows-menu-for-nsapp");
  ASSERT_NE(nsapp, nullptr);
  EXPECT_EQ(nsapp->allow, std::vector<std::string>{"set_as_windows_menu_for_nsapp"});
  EXPECT_TRUE(nsapp->deny.empty());
  EXPECT_EQ(menu.find("deny-set-as-windows-menu-for-nsapp")->deny, std::vector<std::string>{"set_as_windows_menu_for_nsapp"});
  EXPECT_EQ(menu.plugin(), "menu");

  const auto& core = *std::find_if(catalogues.begin(), catalogues.end(), [](const auto& c) { return c.key == "core"; });
  EXPECT_EQ(core.default_set,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  const auto& os = *std::find_if(catalogues.begin(), catalogues.end(), [](const auto& c) { return c.key == "os"; });
  EXPECT_EQ(std::count(os.default_set.begin(), os.default_set.end(), "allow-hostname"), 0);
}

TEST(CommandPolicy, AllowsTheGrantedKeysToTheCapabilitysWindowsAndDeniesOne) {
  const shell::CommandPolicy& policy = shell::command_policy();
  EXPECT_EQ(policy.allowed.size(), 157u);
  ASSERT_EQ(policy.denied.size(), 1u);
  EXPECT_EQ(policy.denied.begin()->first, "plugin:webview|set_webview_auto_resize");
  EXPECT_TRUE(policy.command_scopes.empty());
  EXPECT_FALSE(policy.own_commands_gated);

  const std::vector<std::string> windows = {"breakpoints", "detached-request", "main",
                                            "send-request", "settings",        "tool-workbench-*"};
  for (const auto& [key, grants] : policy.allowed) {
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_TRUE(grants[0].local);
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_FALSE(grants[0].scope.has_value());
    std::vector<std::string> texts;
    for (const auto& pattern : grants[0].windows) texts.push_back(pattern.text());
    EXPECT_EQ(texts, windows) << key;
  }

  ASSERT_EQ(policy.plugin_scopes.size(), 1u);
  const shell::ScopeValues& opener = policy.plugin_scopes.at("opener");
  std::vector<std::string> urls;
  for (const auto& value : opener.allow) urls.push_back(value.at("url").get<std::string>());
  EXPECT_EQ(urls, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(opener.deny.empty());
}

struct Decision {
  std::string command;
  std::string window;
  bool local;
  bool allowed;
};

TEST(CommandPolicy, DecidesEachCallByItsKeyAndItsWindow) {
  const std::vector<Decision> cases = {
      // Own commands are not gated: any window, any page.
      {"start_proxy", "main", true, true},
      {"start_proxy", "a-window-nobody-lists", true, true},
      {"get_sessions", "main", false, true},
      // Granted plug-in commands, for the listed windows only.
      {"plugin:event|listen", "settings", true, true},
      {"plugin:event|listen", "stranger", true, false},
      {"plugin:event|emit_to", "main", true, true},
      {"plugin:event|emit", "tool-workbench-diff-text", true, true},
      {"plugin:window|set_title", "tool-workbench-json-preview", true, true},
      {"plugin:window|show", "breakpoints", true, true},
      {"plugin:window|is_visible", "detached-request", true, true},
      {"plugin:window|destroy", "main", true, false},
      {"plugin:window|set_effects", "main", true, false},
      {"plugin:app|version", "main", true, true},
      {"plugin:app|shell_version", "settings", true, true},
      {"plugin:app|set_app_theme", "settings", true, true},
      {"plugin:app|app_hide", "main", true, false},
      {"plugin:webview|create_webview_window", "main", true, true},
      {"plugin:webview|set_webview_auto_resize", "main", true, false},
      {"plugin:webview|set_webview_zoom", "main", true, false},
      {"plugin:process|restart", "settings", true, true},
      {"plugin:process|exit", "main", true, false},
      {"plugin:clipboard-manager|read_text", "send-request", true, true},
      {"plugin:clipboard-manager|write_text", "main", true, false},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:deep-link|get_current", "main", true, true},
      {"plugin:deep-link|register", "main", true, false},
      {"plugin:store|save", "settings", true, true},
      {"plugin:updater|download_and_install", "settings", true, true},
      {"plugin:window-state|restore_state", "main", true, true},
      {"plugin:menu|set_as_help_menu_for_nsapp", "main", true, true},
      {"plugin:tray|set_show_menu_on_left_click", "main", true, true},
      {"plugin:path|resolve_directory", "main", true, true},
      {"plugin:resources|close", "main", true, true},
      {"plugin:image|from_bytes", "main", true, true},
      {"plugin:dialog|save", "main", true, true},
      {"plugin:os|platform", "main", true, false},
      {"plugin:os|hostname", "main", true, false},
      {"plugin:http|fetch", "main", true, false},
      // Unknown plug-ins and commands, look-alike keys, a remote page.
      {"plugin:nothing|here", "main", true, false},
      {"plugin:event|listen ", "main", true, false},
      {"plugin:Event|listen", "main", true, false},
      {"plugin:event|listen", "main", false, false},
      {"plugin:event|listen", "tool-workbench", true, false},
      {"plugin:event|listen", "Main", true, false},
  };
  for (const Decision& c : cases) {
    const auto decision = shell::authorize_command(shell::command_policy(), c.command, CallSite{c.window, c.window, c.local});
    EXPECT_EQ(decision.has_value(), c.allowed) << c.command << " from " << c.window;
    if (!decision) {
      EXPECT_EQ(decision.error(), "Command " + c.command + " not allowed by ACL");
    } else if (c.command.starts_with("plugin:")) {
      EXPECT_EQ(decision->size(), 1u) << c.command;
    }
  }
}

TEST(CommandPolicy, EveryOsAndHttpKeyIsRefusedFromEveryWindow) {
  for (const std::string_view window : {"main", "settings", "tool-workbench-qr-code"}) {
    for (const std::string_view command : {"arch", "exe_extension", "family", "hostname", "locale", "os_type",
                                           "platform", "version"}) {
      EXPECT_FALSE(shell::authorize_command(shell::command_policy(), "plugin:os|" + std::string(command),
                                            CallSite{window, window, true}));
    }
    for (const std::string_view command : {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body",
                                           "fetch_cancel_body"}) {
      EXPECT_FALSE(shell::authorize_command(shell::command_policy(), "plugin:http|" + std::string(command),
                                            CallSite{window, window, true}));
    }
  }
}

TEST(CommandPolicy, TheOpenerOpensOnlyAddressesOfItsScope) {
  for (const std::string_view url : {"mailto:someone@example.com", "tel:+123", "http://example.com/a",
                                     "https://example.com/?q=1"}) {
    EXPECT_TRUE(shell::check_opener_url(shell::command_policy(), url)) << url;
  }
  for (const std::string_view url : {"ftp://example.com", "file:///etc/passwd", "javascript:alert(1)", "HTTPS://x",
                                     "https:/x", ""}) {
    const auto checked = shell::check_opener_url(shell::command_policy(), url);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error(), "Not allowed to open url " + std::string(url));
  }
}

TEST(CommandPolicy, ADenialWinsOverAnyGrantAndBadInputsStopTheBuild) {
  shell::Capability both;
  both.windows = {"w"};
  both.grants = {{"process", "allow-exit"}, {"process", "deny-exit"}, {"process", "default"}};
  auto policy = shell::build_command_policy(shell::permission_catalogues(), both);
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->allowed.at("plugin:process|exit").size(), 2u);
  EXPECT_FALSE(shell::authorize_command(*policy, "plugin:process|exit", CallSite{"w", "w", true}));
  EXPECT_TRUE(shell::authorize_command(*policy, "plugin:process|exit", CallSite{"other", "other", true}) ==
              std::unexpected(std::string("Command plugin:process|exit not allowed by ACL")));
  EXPECT_EQ(shell::authorize_command(*policy, "plugin:process|restart", CallSite{"w", "w", true})->size(), 1u);

  shell::Capability by_webview;
  by_webview.webviews = {"panel-?"};
  by_webview.grants = {{"core:event", "allow-emit"}};
  policy = shell::build_command_policy(shell::permission_catalogues(), by_webview);
  ASSERT_TRUE(policy);
  EXPECT_TRUE(shell::authorize_command(*policy, "plugin:event|emit", CallSite{"x", "panel-1", true}));
  EXPECT_FALSE(shell::authorize_command(*policy, "plugin:event|emit", CallSite{"x", "panel-12", true}));

  for (const shell::Capability::Grant& bad : {shell::Capability::Grant{"process", "allow-nothing"},
                                              shell::Capability::Grant{"nowhere", "default"}}) {
    shell::Capability capability;
    capability.windows = {"main"};
    capability.grants = {bad};
    EXPECT_FALSE(shell::build_command_policy(shell::permission_catalogues(), capability)) << bad.permission;
  }
  shell::Capability bad_pattern;
  bad_pattern.windows = {"tool-[a]"};
  EXPECT_FALSE(shell::build_command_policy(shell::permission_catalogues(), bad_pattern));
}

TEST(LabelPattern, MatchesWholeLabelsWithItsWildcards) {
  struct Case {
    std::string pattern;
    std::string label;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"tool-workbench-*", "tool-workbench-diff-text", true},
      {"tool-workbench-*", "tool-workbench-", true},
      {"tool-workbench-*", "xtool-workbench-a", false},
      {"*-request", "send-request", true},
      {"*-request", "send-requests", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXcYb", false},
      {"w?n", "win", true},
      {"w?n", "wn", false},
  };
  for (const Case& c : cases) {
    auto pattern = shell::LabelPattern::parse(c.pattern);
    ASSERT_TRUE(pattern);
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
  }
  EXPECT_FALSE(shell::LabelPattern::parse(""));
}

TEST(WindowLabel, LettersDigitsAndFourMarksMakeALabel) {
  for (const std::string_view ok : {"main", "tool-workbench-json-to-ts", "a/b:c_d", "X9"}) {
    EXPECT_TRUE(shell::is_window_label(ok)) << ok;
  }
  for (const std::string_view bad :
       {std::string_view(""), std::string_view("two words"), std::string_view("main\r\n"), std::string_view("é"),
        std::string_view("a.b"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(shell::is_window_label(bad)) << bad;
  }
  EXPECT_TRUE(shell::is_window_label(std::string(128, 'a')));
  EXPECT_FALSE(shell::is_window_label(std::string(129, 'a')));
}

}  // namespace permissions_test
