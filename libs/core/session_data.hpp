// The aggregated in-memory record of one session: everything the session hooks
// know about one exchange (or one tunnel) while it runs. The aggregator folds
// every event into it; at completion it becomes the immutable snapshot that the
// `SessionCompleted` event and the stored row are both made from (storage binds
// its columns from it directly). A plain value: a copy is fully independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/connection_records.hpp"
#include "core/recorder/hook_records.hpp"
#include "metrics/timing.hpp"
#include "rules/matched_rule.hpp"

namespace vantrel::core {

struct SessionData {
  std::string session_id;
  std::string connection_id;
  std::string protocol;
  std::optional<std::string> domain;
  std::optional<std::string> method;
  std::optional<std::string> url;
  // The request record; its headers are the session's request headers.
  std::optional<RequestInfo> request;
  std::optional<std::string> status_message;
  // The response record; its headers are the session's response headers.
  std::optional<ResponseInfo> response;
  std::optional<std::vector<std::string>> set_cookies;
  // The class of the response body (the response's `body_type`).
  std::optional<std::string> resource_type;
  std::optional<TlsInfo> tls;
  std::optional<DnsResult> dns;
  std::optional<ProxyInfo> proxy;
  std::optional<std::string> error_msg;
  std::optional<std::string> user_agent;
  std::optional<std::string> client_ip;
  std::optional<std::uint16_t> client_port;
  std::optional<std::uint32_t> process_id;
  std::optional<std::string> process_name;
  std::optional<std::string> process_icon_path;
  // The destination as last reported: its name before the connect, the
  // address connected to after it, the request's authority at completion.
  std::optional<HostAddr> server_addr;
  std::optional<HostAddr> downstream_proxy_addr;
  // The CONNECT session of the tunnel this one runs in.
  std::optional<std::string> parent_session_id;
  std::optional<std::uint32_t> stream_id;
  std::uint64_t created_at = 0;  // Unix ms
  std::optional<std::uint64_t> completed_at;
  std::optional<std::uint16_t> status_code;
  bool error = false;
  bool response_cancelled = false;
  // Already handed to the persistence writer.
  bool persisted = false;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  // Every session the aggregator creates has one; the persistence writer relies on it.
  std::optional<metrics::TimingCollector> timing_collector;
  // Stage times frozen at completion.
  std::optional<metrics::StageTiming> timing_detail;
  std::vector<rules::MatchedRule> matched_rules;
  // Where each body lies, as the row keeps it: set from the engine's account
  // at completion (or from what was reported, for a session that never
  // completed). The request and response records keep their own text form of
  // it for the live events.
  BodyStorage request_body;
  BodyStorage response_body;
};

// A CONNECT tunnel's session: by protocol or by method, ASCII case ignored.
bool is_tunnel_session(const SessionData& session) noexcept;

// A number of the record as the decimal text the live event and the stored
// row carry it in.
template <class N>
std::optional<std::string> decimal_text(const std::optional<N>& n) {
  if (!n) return std::nullopt;
  return std::to_string(*n);
}

}  // namespace vantrel::core
