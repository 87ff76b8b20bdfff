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

}  // namespace vantrel::app::api::launch
