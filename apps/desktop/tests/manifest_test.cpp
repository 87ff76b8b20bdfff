// The application's fixed description: identity, the main window, the
// plug-ins' settings and the default window icon.
#include "shell/manifest.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace manifest_test {

namespace shell = vantrel::app::shell;

TEST(AppManifest, NamesTheProgramAndItsOneHiddenMainWindow) {
  const shell::AppManifest& manifest = shell::app_manifest();
  EXPECT_EQ(manifest.product_name, "Vantrel");
  EXPECT_EQ(manifest.version, "0.5.2");
  EXPECT_EQ(manifest.identifier, "com.vantrel.app");
  ASSERT_EQ(manifest.windows.size(), 1u);
  const shell::WindowConfig* main = manifest.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(manifest.window("settings"), nullptr);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "Vantrel");
  EXPECT_EQ(main->width, 1200);
  EXPECT_EQ(main->height, 800);
  // It cannot be made smaller than it starts.
  EXPECT_EQ(main->min_width, 1200);
  EXPECT_EQ(main->min_height, 800);
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(main->transparent);
  EXPECT_TRUE(main->hidden_title);
  EXPECT_EQ(main->title_bar_style, "overlay");
  ASSERT_TRUE(main->window_effects);
  EXPECT_EQ(main->window_effects->effects, (std::vector<std::string_view>{"mica", "hudWindow", "acrylic"}));
  EXPECT_EQ(main->window_effects->radius, 12);
  EXPECT_EQ(main->background_color, (shell::Rgba{23, 25, 27, 255}));
  EXPECT_TRUE(main->resizable && main->decorations && main->closable && main->create);
  EXPECT_FALSE(main->center || main->fullscreen || main->maximized || main->always_on_top || main->skip_taskbar);

  EXPECT_EQ(manifest.security.content_security_policy.size(), 6u);
  EXPECT_TRUE(manifest.security.asset_protocol);
  EXPECT_EQ(manifest.security.asset_scope, std::vector<std::string_view>{"**"});
  EXPECT_EQ(manifest.frontend_dist, "../dist");
  EXPECT_EQ(manifest.bundle_icons.size(), 5u);
}

TEST(AppManifest, HandsEachPluginItsSettingsWithTheirKeysInOrder) {
  const shell::AppManifest& manifest = shell::app_manifest();
  const auto updater = manifest.plugin_config("updater");
  std::vector<std::string> keys;
  for (auto it = updater.begin(); it != updater.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "macOS", "pubkey", "windows"}));
  EXPECT_EQ(updater["macOS"].dump(), R"({"installMode":"basicUi"})");
  EXPECT_EQ(updater["windows"].dump(), R"({"installMode":"basicUi"})");
  EXPECT_EQ(manifest.plugin_config("deep-link").dump(), R"({"desktop":{"schemes":["vantrel"]}})");
  EXPECT_TRUE(manifest.plugin_config("dialog").is_null());
}

TEST(ApplicationContext, CarriesThePackageTheIconTheFilesAndThePolicy) {
  const shell::ApplicationContext context = shell::build_application_context();
  EXPECT_EQ(context.package.name, "Vantrel");
  EXPECT_EQ(context.package.version.text(), "0.5.2");
  EXPECT_EQ(context.package.version, (shell::SemanticVersion{0, 5, 2, "", ""}));
  EXPECT_EQ(context.package.package_name, "vantrel");
  EXPECT_EQ(context.package.authors, "you");
  EXPECT_NE(context.files.find("/index.html"), nullptr);
  EXPECT_EQ(context.catalogues.size(), 20u);
  EXPECT_EQ(context.command_policy.allowed.size(), 157u);

  // 16 x 16 RGBA: transparent corners, the logo's blue near the edge, a
  // light mark in the middle.
  const std::vector<std::uint8_t>& icon = context.default_window_icon;
  ASSERT_EQ(icon.size(), 1024u);
  const auto pixel = [&icon](int x, int y) { return &icon[static_cast<std::size_t>(4 * (16 * y + x))]; };
  EXPECT_EQ(pixel(0, 0)[3], 0);
  EXPECT_EQ(pixel(15, 15)[3], 0);
  const std::uint8_t* edge = pixel(3, 8);
  EXPECT_LT(edge[0], 40);
  EXPECT_GT(edge[2], 200);
  EXPECT_EQ(edge[3], 255);
  const std::uint8_t* middle = pixel(8, 7);
  EXPECT_GT(middle[0] + middle[1] + middle[2], 3 * 128);
}

TEST(SemanticVersion, ParsesTheThreeNumbersAndTheOptionalParts) {
  struct Case {
    std::string text;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{"0.5.2", true},
                                         {"1.20.300-beta.1+build.5", true},
                                         {"10.0.0+x", true},
                                         {"1.2", false},
                                         {"01.2.3", false},
                                         {"1.2.3-", false},
                                         {"1.2.3-a..b", false},
                                         {"1.2.x", false},
                                         {"1.2.3.4", false},
                                         {"", false}}) {
    const auto parsed = shell::SemanticVersion::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->text(), c.text);
    }
  }
}

}  // namespace manifest_test
