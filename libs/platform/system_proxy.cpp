#include "platform/system_proxy.hpp"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include "platform/private_file.hpp"
#include "platform/text_file.hpp"
#include "utils/io_error.hpp"
#include "utils/json/parse.hpp"
#include "utils/text.hpp"

namespace vantrel::platform {

using utils::ProxyError;

namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr const char* kHttpSchema = "org.gnome.system.proxy.http";
constexpr const char* kHttpsSchema = "org.gnome.system.proxy.https";
constexpr std::string_view kNoHome = "The home folder is unknown, so the system proxy setting has no file";

utils::Result<void> failure(std::string text) { return utils::fail(ProxyError::other(std::move(text))); }

// ---- GLib ownership ---------------------------------------------------------

struct ObjectUnref {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
struct SchemaUnref {
  void operator()(GSettingsSchema* p) const noexcept { g_settings_schema_unref(p); }
};
struct KeyUnref {
  void operator()(GSettingsSchemaKey* p) const noexcept { g_settings_schema_key_unref(p); }
};
struct Free {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
struct StrvFree {
  void operator()(gchar** p) const noexcept { g_strfreev(p); }
};

using SettingsPtr = std::unique_ptr<GSettings, ObjectUnref>;
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;
using KeyPtr = std::unique_ptr<GSettingsSchemaKey, KeyUnref>;
using StringPtr = std::unique_ptr<gchar, Free>;
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

SchemaPtr lookup_schema(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not ours to free
  if (source == nullptr) return nullptr;
  return SchemaPtr(g_settings_schema_source_lookup(source, id, TRUE));
}

// The keys this facility touches, with the types it reads and writes them as.
// A schema of another shape is treated as missing rather than risking GLib's
// critical warnings on a type mismatch.
bool schema_fits(const char* id, std::initializer_list<std::pair<const char*, const char*>> keys) {
  SchemaPtr schema = lookup_schema(id);
  if (!schema) return false;
  for (const auto& [name, type] : keys) {
    if (!g_settings_schema_has_key(schema.get(), name)) return false;
    KeyPtr key(g_settings_schema_get_key(schema.get(), name));
    if (!g_variant_type_equal(g_settings_schema_key_get_value_type(key.get()), G_VARIANT_TYPE(type))) return false;
  }
  return true;
}

// The settings objects of one call. They run on the facility's main context,
// pushed for the call and drained before it is dropped: change notifications
// queued for it are released with them instead of piling up on a default
// context that may never be iterated (headless runs, pool threads).
class ProxySettings {
 public:
  static utils::Result<std::unique_ptr<ProxySettings>> open(GSettingsBackend* backend, GMainContext* context) {
    if (!GSettingsProxyFacility::schema_installed()) {
      return utils::fail(ProxyError::other(fmt::format("GSettings schema {} is not installed", kProxySchema)));
    }
    return std::unique_ptr<ProxySettings>(new ProxySettings(backend, context));
  }

  ~ProxySettings() {
    root.reset();
    http.reset();
    https.reset();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }
  ProxySettings(const ProxySettings&) = delete;
  ProxySettings& operator=(const ProxySettings&) = delete;

  SettingsPtr root;
  SettingsPtr http;
  SettingsPtr https;

 private:
  ProxySettings(GSettingsBackend* backend, GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
    root = make(kProxySchema, backend);
    http = make(kHttpSchema, backend);
    https = make(kHttpsSchema, backend);
  }

  static SettingsPtr make(const char* id, GSettingsBackend* backend) {
    SchemaPtr schema = lookup_schema(id);
    return SettingsPtr(g_settings_new_full(schema.get(), backend, nullptr));
  }

  GMainContext* context_;
};

struct KeyWrite {
  GSettings* settings;
  const char* schema;
  const char* key;
};

std::vector<std::string> split_bypass(std::string_view bypass) {
  std::vector<std::string> entries;
  while (!bypass.empty()) {
    const std::size_t end = bypass.find(';');
    std::string_view entry = bypass.substr(0, end);
    bypass = end == std::string_view::npos ? std::string_view{} : bypass.substr(end + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (!entry.empty()) entries.emplace_back(entry);
  }
  return entries;
}

}  // namespace

// ---- GSettings --------------------------------------------------------------

GSettingsProxyFacility::GSettingsProxyFacility(GSettingsBackend* backend)
    : backend_(backend ? static_cast<GSettingsBackend*>(g_object_ref(backend)) : nullptr),
      context_(g_main_context_new()) {}

GSettingsProxyFacility::~GSettingsProxyFacility() {
  g_main_context_unref(context_);
  if (backend_ != nullptr) g_object_unref(backend_);
}

bool GSettingsProxyFacility::schema_installed() {
  return schema_fits(kProxySchema, {{"mode", "s"}, {"ignore-hosts", "as"}}) &&
         schema_fits(kHttpSchema, {{"host", "s"}, {"port", "i"}}) &&
         schema_fits(kHttpsSchema, {{"host", "s"}, {"port", "i"}});
}

utils::Result<SystemProxySetting> GSettingsProxyFacility::read() {
  std::lock_guard lock(mutex_);
  auto opened = ProxySettings::open(backend_, context_);
  if (!opened) return utils::fail(std::move(opened.error()));
  const ProxySettings& s = **opened;

  SystemProxySetting setting;
  StringPtr mode(g_settings_get_string(s.root.get(), "mode"));
  setting.enabled = std::string_view(mode.get()) == "manual";
  StringPtr host(g_settings_get_string(s.http.get(), "host"));
  setting.host = host.get();
  const gint port = g_settings_get_int(s.http.get(), "port");
  // The schema's range is 0..65535; anything else means no usable port.
  setting.port = port >= 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
  StrvPtr hosts(g_settings_get_strv(s.root.get(), "ignore-hosts"));
  for (gchar** h = hosts.get(); *h != nullptr; ++h) {
    if (h != hosts.get()) setting.bypass += ';';
    setting.bypass += *h;
  }
  return setting;
}

utils::Result<void> GSettingsProxyFacility::write(const SystemProxySetting& setting) {
  const std::vector<std::string> bypass = split_bypass(setting.bypass);
  // GVariant strings must be UTF-8; GLib would only warn and drop the write.
  if (!g_utf8_validate(setting.host.data(), static_cast<gssize>(setting.host.size()), nullptr) ||
      setting.host.find('\0') != std::string::npos) {
    return failure("GSettings cannot store a proxy host that is not UTF-8 text");
  }
  for (const auto& entry : bypass) {
    if (!g_utf8_validate(entry.data(), static_cast<gssize>(entry.size()), nullptr) ||
        entry.find('\0') != std::string::npos) {
      return failure("GSettings cannot store a bypass entry that is not UTF-8 text");
    }
  }

  std::unique_lock lock(mutex_);
  auto opened = ProxySettings::open(backend_, context_);
  if (!opened) return utils::fail(std::move(opened.error()));
  const ProxySettings& s = **opened;  // released before the record is read back

  // Checked up front so that a locked-down key fails the write before any
  // part of the record has changed.
  const KeyWrite keys[] = {
      {s.root.get(), kProxySchema, "mode"},     {s.root.get(), kProxySchema, "ignore-hosts"},
      {s.http.get(), kHttpSchema, "host"},      {s.http.get(), kHttpSchema, "port"},
      {s.https.get(), kHttpsSchema, "host"},    {s.https.get(), kHttpsSchema, "port"},
  };
  for (const auto& k : keys) {
    if (!g_settings_is_writable(k.settings, k.key)) {
      return failure(fmt::format("GSettings key {}.{} is not writable", k.schema, k.key));
    }
  }

  std::vector<const gchar*> hosts;
  hosts.reserve(bypass.size() + 1);
  for (const auto& entry : bypass) hosts.push_back(entry.c_str());
  hosts.push_back(nullptr);

  auto set_mode = [&] { return g_settings_set_string(s.root.get(), "mode", setting.enabled ? "manual" : "none"); };
  auto set_rest = [&]() -> const KeyWrite* {
    const gint port = setting.port;
    if (!g_settings_set_string(s.http.get(), "host", setting.host.c_str())) return &keys[2];
    if (!g_settings_set_int(s.http.get(), "port", port)) return &keys[3];
    if (!g_settings_set_string(s.https.get(), "host", setting.host.c_str())) return &keys[4];
    if (!g_settings_set_int(s.https.get(), "port", port)) return &keys[5];
    if (!g_settings_set_strv(s.root.get(), "ignore-hosts", hosts.data())) return &keys[1];
    return nullptr;
  };
  // Switching on names the address before the switch turns; switching off
  // turns the switch first.
  const KeyWrite* failed = nullptr;
  if (setting.enabled) {
    failed = set_rest();
    if (failed == nullptr && !set_mode()) failed = &keys[0];
  } else {
    failed = set_mode() ? set_rest() : &keys[0];
  }
  if (failed != nullptr) {
    return failure(fmt::format("GSettings could not write key {}.{}", failed->schema, failed->key));
  }

  if (backend_ == nullptr) {
    g_settings_sync();
  } else if (auto sync = G_SETTINGS_BACKEND_GET_CLASS(backend_)->sync) {
    sync(backend_);
  }
  opened->reset();
  lock.unlock();

  // dconf accepts a write locally and only warns when its service later
  // refuses it (no session bus, say), putting the old values back; reading
  // the record again is what tells a kept write from a lost one.
  auto kept = read();
  if (!kept) return utils::fail(std::move(kept.error()));
  SystemProxySetting want = setting;
  want.bypass.clear();
  for (const auto& entry : bypass) {
    if (!want.bypass.empty()) want.bypass += ';';
    want.bypass += entry;
  }
  if (*kept != want) return failure("GSettings did not keep the new system proxy setting");
  return {};
}

// ---- File -------------------------------------------------------------------

FileProxyFacility::FileProxyFacility(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

utils::Result<SystemProxySetting> FileProxyFacility::read() {
  if (!file_) return utils::fail(ProxyError::other(std::string(kNoHome)));
  auto read_failed = [&](std::string_view why) {
    return utils::fail(ProxyError::other(fmt::format("Failed to read {}: {}", file_->string(), why)));
  };
  struct stat st{};
  if (::stat(file_->c_str(), &st) != 0 && errno == ENOENT) return SystemProxySetting{};
  auto text = read_text_file(*file_);
  if (!text) return read_failed(text.error().text());
  auto value = utils::json::parse(*text);
  if (!value) return read_failed(value.error());
  auto setting = utils::json::from_value<SystemProxySetting>(*value);
  if (!setting) return read_failed(setting.error());
  return std::move(*setting);
}

utils::Result<void> FileProxyFacility::write(const SystemProxySetting& setting) {
  if (!file_) return failure(std::string(kNoHome));
  std::string text = utils::json::to_json_pretty(setting);
  text += '\n';
  return write_private_file(*file_, text);
}

std::optional<std::filesystem::path> system_proxy_file(const Folders& folders) {
  auto home = folders.home_dir();
  if (!home) return std::nullopt;
  return *home / ".vantrel" / "system_proxy.json";
}

std::unique_ptr<SystemProxyFacility> system_proxy_facility(const Folders& folders) {
  if (GSettingsProxyFacility::schema_installed()) return std::make_unique<GSettingsProxyFacility>();
  return std::make_unique<FileProxyFacility>(system_proxy_file(folders));
}

// ---- Operations ---------------------------------------------------------------

utils::Result<ProxyAddress> parse_proxy_address(std::string_view address) {
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) {
    return utils::fail(
        ProxyError::other(fmt::format("Invalid proxy address format (expected host:port): {}", address)));
  }
  std::string_view digits = address.substr(colon + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto bad_port = [&] {
    return utils::fail(ProxyError::other(fmt::format("Invalid proxy port in proxy address: {}", address)));
  };
  if (digits.empty()) return bad_port();
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad_port();
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return bad_port();
  }
  return ProxyAddress{std::string(address.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

SavedProxySetting::SavedProxySetting(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

utils::Result<std::optional<SystemProxySetting>> SavedProxySetting::load() const {
  if (!file_) return std::optional<SystemProxySetting>{};
  struct stat st{};
  if (::stat(file_->c_str(), &st) != 0 && errno == ENOENT) return std::optional<SystemProxySetting>{};
  FileProxyFacility file(file_);
  auto setting = file.read();
  if (!setting) return utils::fail(std::move(setting.error()));
  return std::optional<SystemProxySetting>(std::move(*setting));
}

utils::Result<void> SavedProxySetting::save(const SystemProxySetting& setting) const {
  if (!file_) return {};
  FileProxyFacility file(file_);
  return file.write(setting);
}

utils::Result<void> SavedProxySetting::forget() const {
  if (!file_) return {};
  std::error_code ec;
  std::filesystem::remove(*file_, ec);
  if (ec) return failure(fmt::format("Failed to remove {}: {}", file_->string(), ec.message()));
  return {};
}

std::optional<std::filesystem::path> saved_system_proxy_file(const Folders& folders) {
  auto home = folders.home_dir();
  if (!home) return std::nullopt;
  return *home / ".vantrel" / "system_proxy_before.json";
}

std::string with_local_bypass(std::string_view bypass) {
  static constexpr std::string_view kLocal[] = {"localhost", "127.0.0.0/8", "::1"};
  std::string out;
  std::vector<std::string_view> kept;
  for (std::size_t from = 0; from <= bypass.size();) {
    const std::size_t end = std::min(bypass.find(';', from), bypass.size());
    std::string_view entry = bypass.substr(from, end - from);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (!entry.empty() && std::find(kept.begin(), kept.end(), entry) == kept.end()) kept.push_back(entry);
    from = end + 1;
  }
  for (std::string_view local : kLocal) {
    if (std::find(kept.begin(), kept.end(), local) == kept.end()) kept.push_back(local);
  }
  for (std::string_view entry : kept) {
    if (!out.empty()) out += ';';
    out += entry;
  }
  return out;
}

utils::Result<void> apply_system_proxy(SystemProxyFacility& facility, std::string_view address,
                                       const SavedProxySetting* saved, OwnSetting own) {
  auto parsed = parse_proxy_address(address);
  if (!parsed) return utils::fail(std::move(parsed.error()));
  auto current = facility.read();
  if (!current) return utils::fail(std::move(current.error()));
  // Switching on twice must not keep this program's own setting as the
  // user's.
  if (saved != nullptr && !own(*current)) {
    if (auto kept = saved->save(*current); !kept) return kept;
  }
  return facility.write(SystemProxySetting{.enabled = true,
                                           .host = std::move(parsed->host),
                                           .port = parsed->port,
                                           .bypass = with_local_bypass(current->bypass)});
}

utils::Result<bool> release_system_proxy(SystemProxyFacility& facility, const SavedProxySetting* saved,
                                         OwnSetting own) {
  auto current = facility.read();
  if (!current) return utils::fail(std::move(current.error()));
  if (!own(*current)) return false;
  std::optional<SystemProxySetting> before;
  if (saved != nullptr) {
    auto loaded = saved->load();
    if (!loaded) return utils::fail(std::move(loaded.error()));
    before = std::move(*loaded);
  }
  if (!before) {
    current->enabled = false;
    if (auto written = facility.write(*current); !written) return utils::fail(std::move(written.error()));
    return true;
  }
  if (auto written = facility.write(*before); !written) return utils::fail(std::move(written.error()));
  if (auto forgotten = saved->forget(); !forgotten) return utils::fail(std::move(forgotten.error()));
  return true;
}

utils::Result<void> clear_system_proxy(SystemProxyFacility& facility) {
  auto setting = facility.read();
  if (!setting) return utils::fail(std::move(setting.error()));
  setting->enabled = false;
  return facility.write(*setting);
}

namespace {

// A host as the setting names it, for comparing: brackets off, ASCII lower
// case, and every loopback name one name, since each reaches the same
// listener.
std::string comparable_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string lower = utils::ascii_lowercase(host);
  if (lower == "localhost" || lower == "::1" || lower.starts_with("127.")) return "loopback";
  return lower;
}

}  // namespace

utils::Result<SystemProxyStatus> query_system_proxy_status(SystemProxyFacility& facility,
                                                           std::string_view own_address) {
  auto setting = facility.read();
  if (!setting) return utils::fail(std::move(setting.error()));
  SystemProxyStatus status;
  status.enabled = setting->enabled;
  if (setting->enabled && !setting->host.empty() && setting->port != 0) {
    const auto own = parse_proxy_address(own_address);
    // Another proxy on the same port is not this program.
    status.is_self_proxy =
        own && own->port == setting->port && comparable_host(own->host) == comparable_host(setting->host);
    status.proxy_address = fmt::format("{}:{}", setting->host, setting->port);
    status.host = std::move(setting->host);
    status.port = setting->port;
  }
  return status;
}

utils::Result<SystemProxyStatus> query_system_proxy_status(SystemProxyFacility& facility, OwnSetting own) {
  auto setting = facility.read();
  if (!setting) return utils::fail(std::move(setting.error()));
  SystemProxyStatus status;
  status.enabled = setting->enabled;
  if (setting->enabled && !setting->host.empty() && setting->port != 0) {
    status.is_self_proxy = own(*setting);
    status.proxy_address = fmt::format("{}:{}", setting->host, setting->port);
    status.host = std::move(setting->host);
    status.port = setting->port;
  }
  return status;
}

utils::Result<SystemProxyStatus> query_system_proxy_status(std::string_view own_address) {
  return query_system_proxy_status(*system_proxy_facility(), own_address);
}

}  // namespace vantrel::platform
