// The system proxy setting over both Linux facilities. GSettings always runs
// over a keyfile backend in a temporary folder: no test reaches the user's
// desktop settings.
#include "platform/system_proxy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform_test_support.hpp"
#include "support/json_helpers.hpp"

namespace vantrel::platform {
namespace {

using testing_support::FakeFolders;
using testing_support::TempDir;

const auto never_ours = [](const SystemProxySetting&) { return false; };

// ---- Address parsing ----------------------------------------------------------

TEST(ParseProxyAddress, AcceptsHostAndDecimalPort) {
  struct Case {
    const char* text;
    ProxyAddress want;
  };
  const Case cases[] = {
      {"127.0.0.1:8800", {"127.0.0.1", 8800}},
      {"proxy.example:3128", {"proxy.example", 3128}},
      {":8800", {"", 8800}},  // the host is not checked
      {"h:+80", {"h", 80}},
      {"h:0080", {"h", 80}},
      {"h:0", {"h", 0}},
      {"h:65535", {"h", 65535}},
  };
  for (const auto& c : cases) {
    auto r = parse_proxy_address(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ParseProxyAddress, RejectsWithTheWholeText) {
  const std::string format = "Invalid proxy address format (expected host:port): ";
  const std::string port = "Invalid proxy port in proxy address: ";
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {"localhost", format},
      {"", format},
      {"a:1:2", format},
      {"::1:8080", format},
      {"[::1]:8080", format},
      {"http://h:80", format},
      {"h:65536", port},
      {"h:-1", port},
      {"h:", port},
      {"h:+", port},
      {"h:++1", port},
      {"h: 80", port},
      {"h:80 ", port},
      {"h:8o", port},
      {"h:99999999999999999999", port},
  };
  for (const auto& c : cases) {
    auto r = parse_proxy_address(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.want + c.text);
  }
}

TEST(SystemProxyStatus, WritesEveryKeyAbsentAsNull) {
  vantrel::testing_support::expect_golden(
      SystemProxyStatus{.enabled = true, .host = "127.0.0.1", .port = 8800, .proxy_address = "127.0.0.1:8800",
                        .is_self_proxy = true},
      R"({"enabled":true,"host":"127.0.0.1","port":8800,"proxy_address":"127.0.0.1:8800","is_self_proxy":true})");
  vantrel::testing_support::expect_golden(
      SystemProxyStatus{
          .enabled = true, .host = std::nullopt, .port = std::nullopt, .proxy_address = std::nullopt, .is_self_proxy = false},
      R"({"enabled":true,"host":null,"port":null,"proxy_address":null,"is_self_proxy":false})");
}

// ---- Both facilities ------------------------------------------------------------

// A keyfile backend in a temporary folder; `root` limits the writable keys.
class KeyfileBackend {
 public:
  explicit KeyfileBackend(const std::filesystem::path& file, const char* root = "/")
      : file_(file), backend_(g_keyfile_settings_backend_new(file.c_str(), root, nullptr)) {}
  ~KeyfileBackend() { g_object_unref(backend_); }
  KeyfileBackend(const KeyfileBackend&) = delete;
  KeyfileBackend& operator=(const KeyfileBackend&) = delete;

  GSettingsBackend* get() const { return backend_; }

  // The raw stored value (GVariant text), or nullopt when the key is not stored.
  std::optional<std::string> stored(const char* group, const char* key) const {
    GKeyFile* kf = g_key_file_new();
    std::optional<std::string> out;
    if (g_key_file_load_from_file(kf, file_.c_str(), G_KEY_FILE_NONE, nullptr)) {
      if (gchar* v = g_key_file_get_value(kf, group, key, nullptr)) {
        out = v;
        g_free(v);
      }
    }
    g_key_file_free(kf);
    return out;
  }

  // Sets a string key through GSettings itself, as another program would.
  void set_string(const char* schema, const char* key, const char* value) const {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* s = g_settings_schema_source_lookup(source, schema, TRUE);
    GSettings* settings = g_settings_new_full(s, backend_, nullptr);
    EXPECT_TRUE(g_settings_set_string(settings, key, value));
    g_object_unref(settings);
    g_settings_schema_unref(s);
  }

 private:
  std::filesystem::path file_;
  GSettingsBackend* backend_;
};

enum class Kind { GSettings, File };

class FacilityTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::GSettings) {
      if (!GSettingsProxyFacility::schema_installed()) GTEST_SKIP() << "org.gnome.system.proxy is not installed";
      backend_ = std::make_unique<KeyfileBackend>(dir_.path() / "settings.keyfile");
      facility_ = std::make_unique<GSettingsProxyFacility>(backend_->get());
    } else {
      facility_ = std::make_unique<FileProxyFacility>(dir_.path() / ".vantrel" / "system_proxy.json");
    }
  }

  SystemProxySetting read() {
    auto r = facility_->read();
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(SystemProxySetting{});
  }

  TempDir dir_;
  std::unique_ptr<KeyfileBackend> backend_;
  std::unique_ptr<SystemProxyFacility> facility_;
};

TEST_P(FacilityTest, WriteThenReadGivesTheRecord) {
  const SystemProxySetting on{.enabled = true, .host = "10.0.0.2", .port = 3128, .bypass = "localhost;*.corp"};
  ASSERT_TRUE(facility_->write(on).has_value());
  EXPECT_EQ(read(), on);
  const SystemProxySetting off{.enabled = false, .host = "", .port = 0, .bypass = ""};
  ASSERT_TRUE(facility_->write(off).has_value());
  EXPECT_EQ(read(), off);
}

TEST_P(FacilityTest, ApplyKeepsTheBypassListWithLocalAddressesAndClearKeepsTheRest) {
  ASSERT_TRUE(facility_->write({.enabled = false, .host = "old", .port = 1, .bypass = "localhost;10.0.0.0/8"}).has_value());
  ASSERT_TRUE(apply_system_proxy(*facility_, "127.0.0.1:8800", nullptr, never_ours).has_value());
  EXPECT_EQ(read(), (SystemProxySetting{.enabled = true, .host = "127.0.0.1", .port = 8800,
                                        .bypass = "localhost;10.0.0.0/8;127.0.0.0/8;::1"}));

  ASSERT_TRUE(facility_->write({.enabled = true, .host = "10.1.1.1", .port = 3128, .bypass = "a;b"}).has_value());
  ASSERT_TRUE(clear_system_proxy(*facility_).has_value());
  EXPECT_EQ(read(), (SystemProxySetting{.enabled = false, .host = "10.1.1.1", .port = 3128, .bypass = "a;b"}));
}

// Switching on keeps what the user had; switching off gives it back, but only
// while the setting still points at this program.
TEST_P(FacilityTest, ReleaseGivesTheUsersOwnSettingBack) {
  TempDir dir;
  const SavedProxySetting saved(dir.path() / "before.json");
  const SystemProxySetting users{.enabled = true, .host = "10.1.1.1", .port = 3128, .bypass = "*.corp"};
  ASSERT_TRUE(facility_->write(users).has_value());
  auto ours = [](const SystemProxySetting& s) { return s.enabled && s.host == "127.0.0.1" && s.port == 8800; };
  ASSERT_TRUE(apply_system_proxy(*facility_, "127.0.0.1:8800", &saved, ours).has_value());
  // A second switch-on does not take this program's setting for the user's.
  ASSERT_TRUE(apply_system_proxy(*facility_, "127.0.0.1:8800", &saved, ours).has_value());
  EXPECT_EQ(saved.load().value(), users);
  EXPECT_EQ(read().bypass, "*.corp;localhost;127.0.0.0/8;::1");

  auto released = release_system_proxy(*facility_, &saved, ours);
  ASSERT_TRUE(released.has_value()) << released.error();
  EXPECT_TRUE(*released);
  EXPECT_EQ(read(), users);
  EXPECT_EQ(saved.load().value(), std::nullopt);

  // Pointing elsewhere now: left alone.
  released = release_system_proxy(*facility_, &saved, ours);
  ASSERT_TRUE(released.has_value());
  EXPECT_FALSE(*released);
  EXPECT_EQ(read(), users);

  // Nothing kept: the switch goes off, the rest stays.
  ASSERT_TRUE(facility_->write({.enabled = true, .host = "127.0.0.1", .port = 8800, .bypass = "a"}).has_value());
  released = release_system_proxy(*facility_, &saved, ours);
  ASSERT_TRUE(released.has_value());
  EXPECT_TRUE(*released);
  EXPECT_EQ(read(), (SystemProxySetting{.enabled = false, .host = "127.0.0.1", .port = 8800, .bypass = "a"}));
}

TEST(LocalBypass, AddsTheLocalEntriesOnceAndDropsBlanks) {
  EXPECT_EQ(with_local_bypass(""), "localhost;127.0.0.0/8;::1");
  EXPECT_EQ(with_local_bypass(" *.corp ;;localhost;*.corp"), "*.corp;localhost;127.0.0.0/8;::1");
  EXPECT_EQ(with_local_bypass("::1;127.0.0.0/8;localhost"), "::1;127.0.0.0/8;localhost");
}

TEST_P(FacilityTest, ApplyOfABadAddressWritesNothing) {
  const SystemProxySetting before{.enabled = true, .host = "10.1.1.1", .port = 3128, .bypass = "a"};
  ASSERT_TRUE(facility_->write(before).has_value());
  auto r = apply_system_proxy(*facility_, "127.0.0.1:99999", nullptr, never_ours);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Invalid proxy port in proxy address: 127.0.0.1:99999");
  EXPECT_EQ(read(), before);
}

TEST_P(FacilityTest, StatusNamesTheProxyAndComparesHostAndPort) {
  struct Case {
    SystemProxySetting setting;
    const char* own;
    SystemProxyStatus want;
  };
  const Case cases[] = {
      {{true, "127.0.0.1", 8800, ""}, "127.0.0.1:8800", {true, "127.0.0.1", 8800, "127.0.0.1:8800", true}},
      // Another machine on the listener's port is another proxy.
      {{true, "192.168.1.20", 8800, ""}, "127.0.0.1:8800", {true, "192.168.1.20", 8800, "192.168.1.20:8800", false}},
      {{true, "192.168.1.20", 8800, ""}, "192.168.1.20:8800", {true, "192.168.1.20", 8800, "192.168.1.20:8800", true}},
      // Any name of this machine's loopback reaches the same listener.
      {{true, "localhost", 8800, ""}, "127.0.0.1:8800", {true, "localhost", 8800, "localhost:8800", true}},
      {{true, "[::1]", 8800, ""}, "127.0.0.1:8800", {true, "[::1]", 8800, "[::1]:8800", true}},
      {{true, "LocalHost", 8800, ""}, "127.0.0.1:8800", {true, "LocalHost", 8800, "LocalHost:8800", true}},
      {{true, "Proxy.Example", 8800, ""}, "proxy.example:8800", {true, "Proxy.Example", 8800, "Proxy.Example:8800", true}},
      {{true, "127.0.0.1", 8888, ""}, "127.0.0.1:8800", {true, "127.0.0.1", 8888, "127.0.0.1:8888", false}},
      {{true, "127.0.0.1", 8800, ""}, "not-an-address", {true, "127.0.0.1", 8800, "127.0.0.1:8800", false}},
      // Switched on without a usable server: nothing named, not this program.
      {{true, "", 8800, ""}, "127.0.0.1:8800", {true, std::nullopt, std::nullopt, std::nullopt, false}},
      {{true, "127.0.0.1", 0, ""}, "127.0.0.1:0", {true, std::nullopt, std::nullopt, std::nullopt, false}},
      {{false, "127.0.0.1", 8800, ""}, "127.0.0.1:8800", {false, std::nullopt, std::nullopt, std::nullopt, false}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(facility_->write(c.setting).has_value());
    auto status = query_system_proxy_status(*facility_, c.own);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(utils::json::to_json(*status), utils::json::to_json(c.want))
        << c.setting.host << ":" << c.setting.port << " own " << c.own;
  }
}

std::string kind_name(const ::testing::TestParamInfo<Kind>& p) { return p.param == Kind::GSettings ? "GSettings" : "File"; }
INSTANTIATE_TEST_SUITE_P(Linux, FacilityTest, ::testing::Values(Kind::GSettings, Kind::File), kind_name);

// ---- GSettings ------------------------------------------------------------------

// A backend that takes every write and keeps none, as dconf does when its
// service refuses a change after the fact.
struct ForgetfulBackend {
  GSettingsBackend parent;
};
struct ForgetfulBackendClass {
  GSettingsBackendClass parent_class;
};
G_DEFINE_TYPE(ForgetfulBackend, forgetful_backend, G_TYPE_SETTINGS_BACKEND)

GVariant* forgetful_read(GSettingsBackend*, const gchar*, const GVariantType*, gboolean) { return nullptr; }
gboolean forgetful_write(GSettingsBackend*, const gchar*, GVariant* value, gpointer) {
  g_variant_unref(g_variant_ref_sink(value));
  return TRUE;
}
gboolean forgetful_write_tree(GSettingsBackend*, GTree*, gpointer) { return TRUE; }
void forgetful_reset(GSettingsBackend*, const gchar*, gpointer) {}
gboolean forgetful_get_writable(GSettingsBackend*, const gchar*) { return TRUE; }

void forgetful_backend_class_init(ForgetfulBackendClass* klass) {
  GSettingsBackendClass* backend = G_SETTINGS_BACKEND_CLASS(klass);
  backend->read = forgetful_read;
  backend->write = forgetful_write;
  backend->write_tree = forgetful_write_tree;
  backend->reset = forgetful_reset;
  backend->get_writable = forgetful_get_writable;
}
void forgetful_backend_init(ForgetfulBackend*) {}

class GSettingsFacilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!GSettingsProxyFacility::schema_installed()) GTEST_SKIP() << "org.gnome.system.proxy is not installed";
  }
  TempDir dir_;
};

TEST_F(GSettingsFacilityTest, ApplyAndClearAsTheDesktopStoresThem) {
  KeyfileBackend backend(dir_.path() / "settings.keyfile");
  GSettingsProxyFacility facility(backend.get());
  ASSERT_TRUE(facility.write({.enabled = false, .host = "", .port = 0, .bypass = "localhost;127.0.0.0/8"}).has_value());

  ASSERT_TRUE(apply_system_proxy(facility, "127.0.0.1:8800", nullptr, never_ours).has_value());
  EXPECT_EQ(backend.stored("system/proxy", "mode"), "'manual'");
  EXPECT_EQ(backend.stored("system/proxy", "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1']");
  for (const char* group : {"system/proxy/http", "system/proxy/https"}) {
    EXPECT_EQ(backend.stored(group, "host"), "'127.0.0.1'") << group;
    EXPECT_EQ(backend.stored(group, "port"), "8800") << group;
  }

  ASSERT_TRUE(facility.write({.enabled = true, .host = "127.0.0.1", .port = 8800, .bypass = "localhost; *.corp;;"}).has_value());
  EXPECT_EQ(backend.stored("system/proxy", "ignore-hosts"), "['localhost', '*.corp']");

  ASSERT_TRUE(clear_system_proxy(facility).has_value());
  EXPECT_EQ(backend.stored("system/proxy", "mode"), "'none'");
  EXPECT_EQ(backend.stored("system/proxy", "ignore-hosts"), "['localhost', '*.corp']");
  EXPECT_EQ(backend.stored("system/proxy/http", "host"), "'127.0.0.1'");
  EXPECT_EQ(backend.stored("system/proxy/https", "port"), "8800");
}

// The monitor reads the setting every few seconds, also while the program is
// out of descriptors (thousands of idle clients): a read then fails or
// succeeds, but never takes the process down, as a main context made per read
// would (GLib aborts when it cannot make its wake-up descriptor).
TEST_F(GSettingsFacilityTest, ReadsWhileNoDescriptorIsLeft) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KeyfileBackend backend(dir_.path() / "settings.keyfile");
  GSettingsProxyFacility facility(backend.get());
  ASSERT_TRUE(facility.write({.enabled = true, .host = "127.0.0.1", .port = 8800, .bypass = ""}).has_value());
  const auto read_without_descriptors = [&facility] {
    rlimit low{256, 256};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(3);
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    for (int i = 0; i < 3; ++i) {
      auto read = facility.read();
      if (!read || !read->enabled) std::_Exit(4);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(read_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

TEST_F(GSettingsFacilityTest, OnlyManualModeReadsAsOn) {
  KeyfileBackend backend(dir_.path() / "settings.keyfile");
  GSettingsProxyFacility facility(backend.get());
  ASSERT_TRUE(facility.write({.enabled = true, .host = "10.0.0.2", .port = 3128, .bypass = ""}).has_value());
  backend.set_string("org.gnome.system.proxy", "mode", "auto");
  auto r = facility.read();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->enabled);
  EXPECT_EQ(r->host, "10.0.0.2");
  // The https child is written but never read: http is the source.
  backend.set_string("org.gnome.system.proxy.https", "host", "elsewhere");
  EXPECT_EQ(facility.read()->host, "10.0.0.2");
}

TEST_F(GSettingsFacilityTest, KeysOutsideTheWritableTreeFailTheWholeWrite) {
  // A keyfile backend rooted elsewhere treats the proxy keys as locked down.
  KeyfileBackend backend(dir_.path() / "settings.keyfile", "/elsewhere/");
  GSettingsProxyFacility facility(backend.get());
  auto r = apply_system_proxy(facility, "127.0.0.1:8800", nullptr, never_ours);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "GSettings key org.gnome.system.proxy.mode is not writable");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "settings.keyfile"));
}

TEST_F(GSettingsFacilityTest, AWriteTheBackendDoesNotKeepIsAFailure) {
  auto* backend = static_cast<GSettingsBackend*>(g_object_new(forgetful_backend_get_type(), nullptr));
  GSettingsProxyFacility facility(backend);
  g_object_unref(backend);
  auto r = apply_system_proxy(facility, "127.0.0.1:8800", nullptr, never_ours);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "GSettings did not keep the new system proxy setting");
}

TEST_F(GSettingsFacilityTest, TextThatIsNotUtf8IsRefused) {
  KeyfileBackend backend(dir_.path() / "settings.keyfile");
  GSettingsProxyFacility facility(backend.get());
  auto r = apply_system_proxy(facility, "\xff\xfe:8800", nullptr, never_ours);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "GSettings cannot store a proxy host that is not UTF-8 text");
  EXPECT_FALSE(facility.read()->enabled);
}

// ---- File -------------------------------------------------------------------------

TEST(FileFacility, LivesInTheDataFolderAndIsPrivate) {
  TempDir dir;
  FakeFolders folders;
  folders.home = dir.path();
  const auto file = system_proxy_file(folders);
  ASSERT_EQ(file, dir.path() / ".vantrel" / "system_proxy.json");

  FileProxyFacility facility(file);
  // Nothing stored yet: the proxy is off.
  EXPECT_EQ(facility.read().value_or(SystemProxySetting{.enabled = true, .host = "x", .port = 1, .bypass = ""}), SystemProxySetting{});
  ASSERT_TRUE(apply_system_proxy(facility, "127.0.0.1:8800", nullptr, never_ours).has_value());
  const auto written = utils::json::parse(testing_support::read_file(*file));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->dump(), R"({"enabled":true,"host":"127.0.0.1","port":8800,"bypass":"localhost;127.0.0.0/8;::1"})");
  struct stat st{};
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileFacility, FailuresCarryTheirText) {
  TempDir dir;
  const auto file = dir.path() / "system_proxy.json";
  struct Case {
    const char* content;
    std::string want;
  };
  const Case cases[] = {
      {"{not json", "Failed to read " + file.string() + ": "},
      {R"({"enabled":true,"host":"h","port":70000,"bypass":""})", "Failed to read " + file.string() + ": "},
  };
  for (const auto& c : cases) {
    testing_support::write_file(file, c.content);
    FileProxyFacility facility(file);
    auto r = facility.read();
    ASSERT_FALSE(r.has_value()) << c.content;
    EXPECT_TRUE(r.error().to_string().starts_with(c.want)) << r.error().to_string();
    // A status or a switch-off cannot go on without the setting.
    EXPECT_FALSE(query_system_proxy_status(facility, "127.0.0.1:8800").has_value());
    EXPECT_FALSE(clear_system_proxy(facility).has_value());
  }

  FileProxyFacility homeless(std::nullopt);
  FakeFolders no_home;
  EXPECT_EQ(system_proxy_file(no_home), std::nullopt);
  EXPECT_FALSE(homeless.read().has_value());
  EXPECT_FALSE(apply_system_proxy(homeless, "127.0.0.1:8800", nullptr, never_ours).has_value());
}

TEST(SystemProxyFacilityChoice, GSettingsWhenTheSchemaIsInstalled) {
  TempDir dir;
  FakeFolders folders;
  folders.home = dir.path();
  auto facility = system_proxy_facility(folders);
  ASSERT_NE(facility, nullptr);
  // Only the kind is checked: the real facility would reach the user's settings.
  if (GSettingsProxyFacility::schema_installed()) {
    EXPECT_NE(dynamic_cast<GSettingsProxyFacility*>(facility.get()), nullptr);
  } else {
    EXPECT_NE(dynamic_cast<FileProxyFacility*>(facility.get()), nullptr);
  }
}

}  // namespace
}  // namespace vantrel::platform
