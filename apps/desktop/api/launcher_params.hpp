// The arguments of the launch and set-up commands: the browser and terminal
// launches, the phone set-up instructions and the onboarding test request,
// with the proxy address record that the set-up commands share. They are only
// read from the interface's calls: keys exactly as written here (snake_case,
// except the two proxy texts of `ProxyConfigParams`), an object by key or an
// array by position, every optional key's element needed in the array.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "api/type_docs.hpp"
#include "utils/json/record.hpp"

namespace vantrel::app::api::launch {

namespace json = utils::json;

// The proxy as the interface hands it to the set-up commands: host and port,
// and the proxy URLs it built for HTTP and HTTPS traffic.
struct ProxyConfigParams {
  std::string host;
  std::uint16_t port = 0;
  std::string http_proxy;
  std::string https_proxy;
  friend bool operator==(const ProxyConfigParams&, const ProxyConfigParams&) = default;
};
constexpr auto describe(json::Tag<ProxyConfigParams>) {
  using P = ProxyConfigParams;
  return json::record<P>("ProxyConfigParams", json::required("host", &P::host), json::required("port", &P::port),
                         json::required("httpProxy", &P::http_proxy), json::required("httpsProxy", &P::https_proxy));
}

// A Chromium browser (Chrome or Edge) started with the proxy switches.
struct ChromeParams {
  std::string profile;
  // "host:port".
  std::string proxy_server;
  // Taken as sent; the launcher knows "fresh" and "existing".
  std::optional<std::string> mode;
  // The user agreed to close a browser that is already running.
  std::optional<bool> close_confirmed;
  // The page to open once the browser runs.
  std::optional<std::string> url;
  friend bool operator==(const ChromeParams&, const ChromeParams&) = default;
};
constexpr auto describe(json::Tag<ChromeParams>) {
  using C = ChromeParams;
  return json::record<C>("ChromeParams", json::required("profile", &C::profile),
                         json::required("proxy_server", &C::proxy_server), json::optional("mode", &C::mode),
                         json::optional("close_confirmed", &C::close_confirmed), json::optional("url", &C::url));
}

// A terminal opened with these environment variables (none for a plain one).
struct TerminalParams {
  std::map<std::string, std::string> env;
  friend bool operator==(const TerminalParams&, const TerminalParams&) = default;
};
constexpr auto describe(json::Tag<TerminalParams>) {
  return json::record<TerminalParams>("TerminalParams", json::required("env", &TerminalParams::env));
}

// Set-up instructions for a phone. The device type is checked by the command,
// not here: any text reads.
struct MobileConfigParams {
  std::string type;
  ProxyConfigParams proxy_config;
  friend bool operator==(const MobileConfigParams&, const MobileConfigParams&) = default;
};
constexpr auto describe(json::Tag<MobileConfigParams>) {
  using M = MobileConfigParams;
  return json::record<M>("MobileConfigParams", json::required("type", &M::type),
                         json::required("proxy_config", &M::proxy_config));
}

// One test request sent through the proxy while the user is onboarded.
struct OnboardingCurlParams {
  std::string host;
  std::uint16_t port = 0;
  std::string url;
  // Whole seconds; 0 is a value of its own, not "no time-out given".
  std::optional<std::uint16_t> timeout_secs;
  friend bool operator==(const OnboardingCurlParams&, const OnboardingCurlParams&) = default;
};
constexpr auto describe(json::Tag<OnboardingCurlParams>) {
  using O = OnboardingCurlParams;
  return json::record<O>("OnboardingCurlParams", json::required("host", &O::host), json::required("port", &O::port),
                         json::required("url", &O::url), json::optional("timeout_secs", &O::timeout_secs));
}

// The automatic set-up scripts: written for this proxy address. `shell` is
// read for the interface's sake; the scripts are the same whatever it says.
struct AutomaticSetupParams {
  ProxyConfigParams proxy_config;
  std::optional<std::string> shell;
  friend bool operator==(const AutomaticSetupParams&, const AutomaticSetupParams&) = default;
};
constexpr auto describe(json::Tag<AutomaticSetupParams>) {
  using A = AutomaticSetupParams;
  return json::record<A>("AutomaticSetupParams", json::required("proxy_config", &A::proxy_config),
                         json::optional("shell", &A::shell));
}

// An Electron application started from the executable the user picked.
struct ElectronAppParams {
  std::string path_to_application;
  // "host:port".
  std::string proxy_server;
  friend bool operator==(const ElectronAppParams&, const ElectronAppParams&) = default;
};
constexpr auto describe(json::Tag<ElectronAppParams>) {
  using E = ElectronAppParams;
  return json::record<E>("ElectronAppParams", json::required("path_to_application", &E::path_to_application),
                         json::required("proxy_server", &E::proxy_server));
}

// Instructions for starting an Electron application through the proxy.
struct ElectronParams {
  std::string proxy_server;
  friend bool operator==(const ElectronParams&, const ElectronParams&) = default;
};
constexpr auto describe(json::Tag<ElectronParams>) {
  return json::record<ElectronParams>("ElectronParams", json::required("proxy_server", &ElectronParams::proxy_server));
}

// Instructions for programs set up by hand.
struct ManualConfigParams {
  ProxyConfigParams proxy_config;
  friend bool operator==(const ManualConfigParams&, const ManualConfigParams&) = default;
};
constexpr auto describe(json::Tag<ManualConfigParams>) {
  return json::record<ManualConfigParams>("ManualConfigParams",
                                          json::required("proxy_config", &ManualConfigParams::proxy_config));
}

// Instructions for containers.
struct DockerParams {
  ProxyConfigParams proxy_config;
  friend bool operator==(const DockerParams&, const DockerParams&) = default;
};
constexpr auto describe(json::Tag<DockerParams>) {
  return json::record<DockerParams>("DockerParams", json::required("proxy_config", &DockerParams::proxy_config));
}

// Instructions for Java and Kotlin programs.
struct JvmParams {
  std::string proxy_host;
  std::uint16_t proxy_port = 0;
  friend bool operator==(const JvmParams&, const JvmParams&) = default;
};
constexpr auto describe(json::Tag<JvmParams>) {
  using J = JvmParams;
  return json::record<J>("JvmParams", json::required("proxy_host", &J::proxy_host),
                         json::required("proxy_port", &J::proxy_port));
}

}  // namespace vantrel::app::api::launch

namespace vantrel::app::api {

template <>
struct TypeDocs<launch::ProxyConfigParams> {
  static constexpr std::string_view text = "Common proxy configuration";
};
template <>
struct TypeDocs<launch::TerminalParams> {
  static constexpr std::string_view text = "Terminal launch parameters";
  static constexpr FieldDoc fields[] = {{"env", "Environment variables to set"}};
};
template <>
struct TypeDocs<launch::MobileConfigParams> {
  static constexpr std::string_view text = "Mobile config parameters";
  static constexpr FieldDoc fields[] = {
      {"type", "Device type: \"android\" or \"ios\""},
      {"proxy_config", "Proxy configuration"},
  };
};
template <>
struct TypeDocs<launch::AutomaticSetupParams> {
  static constexpr std::string_view text = "Automatic setup parameters";
  static constexpr FieldDoc fields[] = {
      {"proxy_config", "Proxy configuration"},
      {"shell", "Preferred shell name or path (optional)"},
  };
};
template <>
struct TypeDocs<launch::ElectronAppParams> {
  static constexpr std::string_view text = "Electron app launch parameters";
  static constexpr FieldDoc fields[] = {
      {"path_to_application", "Absolute path to executable file or macOS .app bundle"},
      {"proxy_server", "Proxy server address"},
  };
};
template <>
struct TypeDocs<launch::ElectronParams> {
  static constexpr std::string_view text = "Electron launch parameters";
  static constexpr FieldDoc fields[] = {{"proxy_server", "Proxy server address (e.g., \"localhost:8800\")"}};
};
template <>
struct TypeDocs<launch::ManualConfigParams> {
  static constexpr std::string_view text = "Manual config parameters";
  static constexpr FieldDoc fields[] = {{"proxy_config", "Proxy configuration"}};
};
template <>
struct TypeDocs<launch::DockerParams> {
  static constexpr std::string_view text = "Docker launch parameters";
  static constexpr FieldDoc fields[] = {{"proxy_config", "Proxy configuration"}};
};
template <>
struct TypeDocs<launch::JvmParams> {
  static constexpr std::string_view text = "JVM launch parameters";
  static constexpr FieldDoc fields[] = {
      {"proxy_host", "Proxy host"},
      {"proxy_port", "Proxy port"},
  };
};

}  // namespace vantrel::app::api
