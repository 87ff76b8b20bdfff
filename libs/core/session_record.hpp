// One session in full, as the capture hands it to the session store and the
// store gives it back: what was exchanged, its timing and TLS handshake, where
// its two bodies live, and the client and server it ran between. It carries
// none of the user's marks (pinned, important, note, colours) and no bypass
// flag; the store keeps those beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/recorder/hook_records.hpp"
#include "core/session.hpp"
#include "metrics/timing.hpp"
#include "rules/matched_rule.hpp"

namespace vantrel::core {

struct SessionRecord {
  std::string id;
  std::string connection_id;
  std::string protocol;
  std::string method;
  std::string url;
  std::uint16_t status_code = 0;
  SessionState state = SessionState::Started;
  bool error = false;
  bool response_cancelled = false;
  bool request_body_truncated = false;
  bool response_body_truncated = false;
  // Milliseconds since the Unix epoch.
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> completed_at;
  HeaderMap request_headers;
  HeaderMap response_headers;
  // Every Set-Cookie value, in arrival order.
  std::vector<std::string> response_set_cookies;
  std::vector<rules::MatchedRule> matched_rules;
  metrics::Timing timing;
  std::optional<TlsInfo> tls_info;
  BodyStorage request_body;
  BodyStorage response_body;
  std::optional<std::uint64_t> request_body_size;
  std::optional<std::uint64_t> response_body_size;
  std::optional<std::uint32_t> stream_id;
  std::optional<std::string> status_message;
  // Addresses arrive split into an address text and a decimal port text.
  std::optional<std::string> client_ip;
  std::optional<std::string> client_port;
  std::optional<std::string> downstream_proxy_ip;
  std::optional<std::string> downstream_proxy_port;
  std::optional<std::string> process_id;
  std::optional<std::string> process_name;
  std::optional<std::string> process_icon_path;
  std::optional<std::string> user_agent;
  std::optional<std::string> domain;
  std::optional<std::string> server_ip;
  std::optional<std::string> server_port;
  std::optional<std::string> proxy_protocol;
  std::optional<std::string> dns_source;
  std::optional<std::string> error_msg;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> resource_type;
  std::optional<std::string> response_ssl_reason;
  std::optional<std::string> response_ssl_client_scope;

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

}  // namespace vantrel::core
