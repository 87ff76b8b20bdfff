// The current user's system proxy setting: point it at an address, switch it
// off, and report where it points and whether that is this program. The
// setting itself sits behind `SystemProxyFacility`; on Linux it is GNOME's
// `org.gnome.system.proxy` through GSettings, or, where that schema is not
// installed, a small JSON file under `~/.vantrel`. Every call blocks (desktop
// settings, files): callers run them on the blocking pool. Nothing is cached:
// each call reads the setting afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dirs.hpp"
#include "utils/error.hpp"
#include "utils/function_ref.hpp"
#include "utils/json/record.hpp"

// GIO's own declaration, repeated so this header needs no GLib include.
typedef struct _GSettingsBackend GSettingsBackend;
typedef struct _GMainContext GMainContext;

namespace vantrel::platform {

// Summary of the current system proxy configuration, as the interface sees it.
struct SystemProxyStatus {
  // The system setting's proxy switch is on.
  bool enabled = false;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  // "{host}:{port}", kept for callers that want the raw address.
  std::optional<std::string> proxy_address;
  // The setting points at this program's port (the host is not compared).
  bool is_self_proxy = false;

  friend bool operator==(const SystemProxyStatus&, const SystemProxyStatus&) = default;
};

// Every key is always written; an absent value is null.
constexpr auto describe(utils::json::Tag<SystemProxyStatus>) {
  namespace json = utils::json;
  using S = SystemProxyStatus;
  return json::record<S>("SystemProxyStatus", json::required("enabled", &S::enabled),
                         json::optional("host", &S::host), json::optional("port", &S::port),
                         json::optional("proxy_address", &S::proxy_address),
                         json::required("is_self_proxy", &S::is_self_proxy));
}

// The platform's setting, read and written as a whole. `bypass` holds the
// hosts that go direct, entries separated by ";".
struct SystemProxySetting {
  bool enabled = false;
  std::string host;
  std::uint16_t port = 0;
  std::string bypass;

  friend bool operator==(const SystemProxySetting&, const SystemProxySetting&) = default;
};

// The file facility's stored form.
constexpr auto describe(utils::json::Tag<SystemProxySetting>) {
  namespace json = utils::json;
  using S = SystemProxySetting;
  return json::record<S>("SystemProxySetting", json::required("enabled", &S::enabled),
                         json::required("host", &S::host), json::required("port", &S::port),
                         json::required("bypass", &S::bypass));
}

// Where the setting lives. Failures carry a text for the user.
class SystemProxyFacility {
 public:
  virtual ~SystemProxyFacility() = default;
  virtual utils::Result<SystemProxySetting> read() = 0;
  virtual utils::Result<void> write(const SystemProxySetting& setting) = 0;
};

// GNOME's proxy settings: `mode` "manual" is the switch (any other mode reads
// as off; writing off sets "none"), host and port go to both the `http` and
// `https` children and are read from `http`, and `ignore-hosts` holds the
// bypass entries.
class GSettingsProxyFacility final : public SystemProxyFacility {
 public:
  // nullptr: the desktop's default backend (the user's dconf database).
  // Otherwise the facility keeps its own reference to `backend`.
  explicit GSettingsProxyFacility(GSettingsBackend* backend = nullptr);
  ~GSettingsProxyFacility() override;
  GSettingsProxyFacility(const GSettingsProxyFacility&) = delete;
  GSettingsProxyFacility& operator=(const GSettingsProxyFacility&) = delete;

  utils::Result<SystemProxySetting> read() override;
  utils::Result<void> write(const SystemProxySetting& setting) override;

  // Whether the schemas this facility needs are installed. GLib aborts the
  // process on a settings object of a missing schema, so this is asked first.
  static bool schema_installed();

 private:
  GSettingsBackend* backend_;
  // One main context for every call, made with the facility: GLib aborts the
  // process when it cannot make one (no descriptor left for its wake-up), so
  // none is made while the program serves. Calls take turns on it.
  GMainContext* context_;
  std::mutex mutex_;
};

// The setting kept in a JSON file of its own, for desktops without GNOME's
// schema. A missing file reads as switched off.
class FileProxyFacility final : public SystemProxyFacility {
 public:
  // nullopt: the home folder is unknown and every call fails.
  explicit FileProxyFacility(std::optional<std::filesystem::path> file);

  utils::Result<SystemProxySetting> read() override;
  utils::Result<void> write(const SystemProxySetting& setting) override;

 private:
  std::optional<std::filesystem::path> file_;
};

// `system_proxy.json` in `.vantrel` under the home folder.
std::optional<std::filesystem::path> system_proxy_file(const Folders& folders = system_folders());

// GSettings when GNOME's proxy schema is installed, else the file facility.
std::unique_ptr<SystemProxyFacility> system_proxy_facility(const Folders& folders = system_folders());

struct ProxyAddress {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const ProxyAddress&, const ProxyAddress&) = default;
};

// "host:port" with exactly one ":" and a decimal port (an optional leading "+",
// at most 65535). The host is not checked and may be empty, so an IPv6 literal
// or an address with a scheme fails.
utils::Result<ProxyAddress> parse_proxy_address(std::string_view address);

// The setting the user had before this program pointed the system proxy at
// itself, kept in a file of its own until switching off gives it back.
class SavedProxySetting {
 public:
  // nullopt: the home folder is unknown; nothing is kept and nothing found.
  explicit SavedProxySetting(std::optional<std::filesystem::path> file);
  // None when nothing is kept.
  utils::Result<std::optional<SystemProxySetting>> load() const;
  utils::Result<void> save(const SystemProxySetting& setting) const;
  utils::Result<void> forget() const;

 private:
  std::optional<std::filesystem::path> file_;
};

// `system_proxy_before.json` in `.vantrel` under the home folder.
std::optional<std::filesystem::path> saved_system_proxy_file(const Folders& folders = system_folders());

// `bypass` ("a;b") with this machine's own addresses added where missing:
// the proxy never takes traffic to localhost.
std::string with_local_bypass(std::string_view bypass);

// Whether a setting already points at this program.
using OwnSetting = utils::FunctionRef<bool(const SystemProxySetting&)>;

// Switches the system proxy on at `address`, keeping the user's bypass list
// with the local addresses added. The setting found is kept in `saved` first
// (unless it already points at this program), so that switching off can give
// it back. A bad address or a failed save writes nothing.
utils::Result<void> apply_system_proxy(SystemProxyFacility& facility, std::string_view address,
                                       const SavedProxySetting* saved, OwnSetting own);

// Only a setting that points at this program is touched: the kept setting is
// put back (and forgotten), or, with none kept, the switch is turned off with
// host, port and bypass list left. True when the setting was changed.
utils::Result<bool> release_system_proxy(SystemProxyFacility& facility, const SavedProxySetting* saved,
                                         OwnSetting own);

// Switches the system proxy off, keeping its host, port and bypass list.
utils::Result<void> clear_system_proxy(SystemProxyFacility& facility);

// The setting as a status; `is_self_proxy` when it names `own_address`
// ("host:port"): the same port and the same host, any loopback name counting
// as any other.
utils::Result<SystemProxyStatus> query_system_proxy_status(SystemProxyFacility& facility,
                                                           std::string_view own_address);
utils::Result<SystemProxyStatus> query_system_proxy_status(std::string_view own_address);
// The same, with `own` deciding `is_self_proxy`: the one test of "points at
// this program" that the status, the commands, the tray and the exit share.
utils::Result<SystemProxyStatus> query_system_proxy_status(SystemProxyFacility& facility, OwnSetting own);

}  // namespace vantrel::platform
