// The application's fixed description, read by the shell at start: who the
// program is, the one window that exists from the start, the policy of its
// pages, the plug-ins' settings, and beside them the file table and the
// command policy. All of it is settled when the program is built; nothing is
// read from a file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/content_policy.hpp"
#include "shell/embedded_files.hpp"
#include "shell/permissions.hpp"
#include "utils/json/writer.hpp"

namespace vantrel::app::shell {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // after "-", empty when none
  std::string build;        // after "+", empty when none

  // "MAJOR.MINOR.PATCH" with optional "-pre" and "+build"; numbers without
  // leading zeros.
  static std::optional<SemanticVersion> parse(std::string_view text);
  std::string text() const;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct WindowEffects {
  std::vector<std::string_view> effects;  // in order of preference
  std::optional<double> radius;
};

// A window's options under the keys the interface also uses when it opens
// its own windows; what is not set keeps the shell's default.
struct WindowConfig {
  std::string_view label;
  std::string_view url;
  std::string_view title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool transparent = false;
  bool visible = true;
  bool hidden_title = false;
  std::string_view title_bar_style = "visible";
  std::optional<WindowEffects> window_effects;
  std::optional<Rgba> background_color;
  // The shell's defaults, kept as the manifest leaves them.
  bool create = true;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool shadow = true;
  bool drag_drop = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

struct SecurityConfig {
  std::span<const PolicyDirective> content_security_policy;
  bool asset_protocol = false;
  std::vector<std::string_view> asset_scope;
};

struct PackageInfo {
  std::string_view name;
  SemanticVersion version;
  std::string_view authors;
  std::string_view package_name;
};

struct AppManifest {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  // Used only while building and during development.
  std::string_view dev_url;
  std::string_view frontend_dist;
  std::vector<std::string_view> bundle_icons;
  // Plug-in name to the object handed to that plug-in when it starts.
  json::Value plugins;

  const WindowConfig* window(std::string_view label) const noexcept;
  // The plug-in's object, or null when it has none.
  json::Value plugin_config(std::string_view plugin) const;
};

struct ApplicationContext {
  const AppManifest& manifest;
  const EmbeddedFileTable& files;
  // 16 x 16 pixels, RGBA, top row first: every window's default icon.
  const std::vector<std::uint8_t>& default_window_icon;
  const PackageInfo& package;
  std::span<const PermissionCatalogue> catalogues;
  const CommandPolicy& command_policy;
};

const AppManifest& app_manifest();
const PackageInfo& package_info();
const std::vector<std::uint8_t>& default_window_icon();

// The whole context, built on first use; every part is fixed, so this fails
// only when memory does.
ApplicationContext build_application_context();

}  // namespace vantrel::app::shell
