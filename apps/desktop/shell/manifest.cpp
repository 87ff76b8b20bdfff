#include "shell/manifest.hpp"

#include <charconv>

#include "platform/app_icon.hpp"

namespace vantrel::app::shell {

namespace {

// The build's version (the project's, in CMakeLists.txt): what `vantrel
// --version` prints is what the interface shows.
constexpr std::string_view kVersion = VANTREL_VERSION;
constexpr std::string_view kDeepLinkScheme = "vantrel";

// The updater has neither an update service nor a signing key of this program
// to name yet: with no address it finds no update, and with no key it would
// install none. A release build puts its own addresses and public key here.
json::Value updater_config() {
  json::Value updater = json::Value::object();
  updater["endpoints"] = json::Value::array();
  updater["macOS"] = json::Value{{"installMode", "basicUi"}};
  updater["pubkey"] = "";
  updater["windows"] = json::Value{{"installMode", "basicUi"}};
  return updater;
}

AppManifest make_manifest() {
  AppManifest manifest;
  manifest.product_name = "Vantrel";
  manifest.version = kVersion;
  manifest.identifier = "com.vantrel.app";

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Vantrel";
  main.width = 1200;
  main.height = 800;
  main.min_width = 1200;
  main.min_height = 800;
  main.transparent = true;
  main.visible = false;
  main.hidden_title = true;
  main.title_bar_style = "overlay";
  main.window_effects = WindowEffects{{"mica", "hudWindow", "acrylic"}, 12};
  main.background_color = Rgba{23, 25, 27, 255};
  manifest.windows.push_back(main);

  manifest.security.content_security_policy = kPolicyDirectives;
  manifest.security.asset_protocol = true;
  manifest.security.asset_scope = {"**"};

  manifest.dev_url = "http://localhost:1420/";
  manifest.frontend_dist = "../dist";
  manifest.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};

  manifest.plugins = json::Value::object();
  manifest.plugins["updater"] = updater_config();
  json::Value schemes = json::Value::array();
  schemes.push_back(std::string(kDeepLinkScheme));
  manifest.plugins["deep-link"] = json::Value{{"desktop", json::Value{{"schemes", schemes}}}};
  return manifest;
}

std::optional<std::uint64_t> number_of(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_identifier_text(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return !text.starts_with('.') && !text.ends_with('.') && text.find("..") == std::string_view::npos;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion version;
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!is_identifier_text(version.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (!is_identifier_text(version.pre_release)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const std::size_t first = text.find('.');
  const std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = number_of(text.substr(0, first));
  const auto minor = number_of(text.substr(first + 1, second - first - 1));
  const auto patch = number_of(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::string SemanticVersion::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

const WindowConfig* AppManifest::window(std::string_view label) const noexcept {
  for (const WindowConfig& config : windows) {
    if (config.label == label) return &config;
  }
  return nullptr;
}

json::Value AppManifest::plugin_config(std::string_view plugin) const {
  const auto it = plugins.find(std::string(plugin));
  return it == plugins.end() ? json::Value() : *it;
}

const AppManifest& app_manifest() {
  static const AppManifest manifest = make_manifest();
  return manifest;
}

const PackageInfo& package_info() {
  // The version is a constant of the program and known to parse.
  static const PackageInfo package{"Vantrel", *SemanticVersion::parse(kVersion), "you", "vantrel"};
  return package;
}

const std::vector<std::uint8_t>& default_window_icon() {
  // The program's logo at 16 x 16: the blue rounded square (0, 112, 255) with
  // transparent corners and the light mark in the middle.
  static const std::vector<std::uint8_t> icon = platform::render_app_icon(16);
  return icon;
}

ApplicationContext build_application_context() {
  return ApplicationContext{app_manifest(),        embedded_files(),        default_window_icon(),
                            package_info(),        permission_catalogues(), command_policy()};
}

}  // namespace vantrel::app::shell
