#include "core/recorder/aggregator.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/connection_records.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/url.hpp"

namespace vantrel::core::hooks {

namespace {

namespace ev = session_event;
using metrics::TimingStage;

const std::shared_ptr<spdlog::logger>& aggregator_log() {
  static const auto log = utils::log::logger("vantrel_core::layer::hooks::aggregator");
  return log;
}

using utils::non_blank;

std::optional<std::string> if_non_blank(const std::optional<std::string>& text) {
  return non_blank(text) ? text : std::nullopt;
}

// The host of an absolute URL as its serialisation writes it (IPv6 in
// brackets, no port); empty when the text is not an absolute URL with a host.
std::string request_domain(std::string_view url) {
  const auto parsed = utils::Url::parse(url);
  if (!parsed || !parsed->has_host()) return {};
  return std::string(parsed->hostname());
}

std::optional<std::string> request_user_agent(const HeaderMap& headers) {
  if (headers.empty()) return std::nullopt;
  const std::string* value = headers.find("user-agent");
  if (value == nullptr) value = headers.find("User-Agent");
  // Any other spelling ("user-Agent") names the same field.
  if (value == nullptr) value = headers.find_ignore_ascii_case("user-agent");
  if (value == nullptr) return std::nullopt;
  return *value;
}

void on_connection_accepted(SessionDataStore& store, const ev::ConnectionAccepted& e) {
  store.insert_connection(ConnectionData::make(e.connection_id, e.client_addr, e.protocol, e.proxy_protocol,
                                               e.timestamp, e.client_process_info));
}

void on_connection_closed(SessionDataStore& store, const ev::ConnectionClosed& e) {
  const auto* error = std::get_if<close_reason::Error>(&e.reason);
  store.modify_connection(e.connection_id, [&](ConnectionData& record) {
    record.close_reason = e.reason;
    record.close_reason_message = e.reason_message;
    if (error == nullptr) return;
    // Sessions that failed on their own keep their own message.
    for (auto& [id, session] : record.session_records) {
      if (session.error) continue;
      session.error = true;
      session.error_msg = error->value;
    }
  });
}

// What a new session takes over from the session it was opened under.
struct ParentFacts {
  std::optional<TlsInfo> tls;
  std::optional<DnsResult> dns;
  std::optional<ProxyInfo> proxy;
  std::optional<HostAddr> server_addr;
  std::optional<HostAddr> downstream_proxy_addr;
  bool had_timer = false;
};

// What a session learns from its connection's record.
struct ConnectionFacts {
  std::optional<std::string> client_ip;
  std::optional<std::uint16_t> client_port;
  std::optional<std::uint32_t> process_id;
  std::optional<std::string> process_name;
  std::optional<std::string> icon_path;
};

// `e` is moved from when it is an rvalue: nobody else reads the event then.
template <class Started>
void on_session_started(SessionDataStore& store, Started&& e) {
  // Parent facts, copied field by field rather than the whole parent.
  std::optional<ParentFacts> parent;
  if (e.parent_session_id) {
    store.read_session(*e.parent_session_id, [&](const SessionData& p) {
      parent.emplace(ParentFacts{.tls = p.tls,
                                 .dns = p.dns,
                                 .proxy = p.proxy,
                                 .server_addr = p.server_addr,
                                 .downstream_proxy_addr = p.downstream_proxy_addr,
                                 .had_timer = p.timing_collector.has_value()});
    });
    if (parent) {
      VANTREL_LOG_DEBUG(aggregator_log(), "Session {} inheriting from parent {} | tls: {}, timing: {}", e.session_id,
                        *e.parent_session_id, parent->tls.has_value(), parent->had_timer);
    }
  }

  // Connection facts: the few fields are copied under the lock, the
  // address is read after it.
  ConnectionFacts conn;
  std::optional<std::string> client_addr;
  store.read_connection(e.connection_id, [&](const ConnectionData& record) {
    client_addr = record.client_addr;
    if (record.client_process_info) {
      conn.process_id = record.client_process_info->pid;
      conn.process_name = record.client_process_info->command;
      conn.icon_path = record.client_process_info->icon_path;
    }
  });
  if (client_addr) {
    if (auto addr = parse_socket_addr(*client_addr)) {
      conn.client_ip = std::move(addr->ip);
      conn.client_port = addr->port;
    }
  }

  // Icon: the event's, else the connection's.
  std::optional<std::string> icon_path = if_non_blank(e.process_icon_path);
  if (!icon_path) icon_path = if_non_blank(conn.icon_path);

  // A session reusing a stored id (a tunnel's first request taking over
  // the tunnel's id) is updated in place.
  const auto update = [&](SessionData& s) {
    s.protocol = e.protocol;
    s.parent_session_id = e.parent_session_id;
    s.stream_id = e.stream_id;
    if (non_blank(e.method)) s.method = e.method;
    if (non_blank(e.url)) s.url = e.url;
    if (icon_path) s.process_icon_path = icon_path;
    if (!non_blank(s.client_ip)) s.client_ip = conn.client_ip;
    if (!s.client_port) s.client_port = conn.client_port;
  };
  const bool updated = store.modify_session(e.session_id, update);
  if (updated) {
    VANTREL_LOG_DEBUG(aggregator_log(), "Session {} already exists, updating protocol to {}", e.session_id,
                      e.protocol);
    return;
  }

  // A new session, built before the store's lock is taken.
  SessionData s;
  if (!e.server_addr.empty()) {
    s.server_addr = parse_host_addr(e.server_addr);
  } else if (parent) {
    s.server_addr = std::move(parent->server_addr);
  }
  if (non_blank(e.method)) s.method = std::forward<Started>(e).method;
  if (non_blank(e.url)) s.url = std::forward<Started>(e).url;
  s.session_id = std::forward<Started>(e).session_id;
  s.connection_id = std::forward<Started>(e).connection_id;
  s.protocol = std::forward<Started>(e).protocol;
  s.domain = std::forward<Started>(e).server_addr;
  if (parent) {
    s.tls = std::move(parent->tls);
    s.dns = std::move(parent->dns);
    s.proxy = std::move(parent->proxy);
    s.downstream_proxy_addr = std::move(parent->downstream_proxy_addr);
  }
  s.client_ip = std::move(conn.client_ip);
  s.client_port = std::move(conn.client_port);
  s.process_id = std::move(conn.process_id);
  s.process_name = std::move(conn.process_name);
  s.process_icon_path = std::move(icon_path);
  s.parent_session_id = std::forward<Started>(e).parent_session_id;
  s.stream_id = e.stream_id;
  s.created_at = e.timestamp;
  s.timing_collector.emplace();
  store.insert_session(std::move(s));
}

}  // namespace

// `request` is the event's own when nobody else will read the event, else a copy.
void fold_request(SessionDataStore& store, std::string_view session_id, RequestInfo request) {
  // Prepared outside the lock and moved in.
  std::string domain = request_domain(request.url);
  std::optional<std::string> user_agent = request_user_agent(request.headers);
  const auto change = [&](SessionData& s) {
    s.domain = std::move(domain);
    s.method = request.method;
    s.url = request.url;
    s.request = std::move(request);
    s.user_agent = std::move(user_agent);
    if (s.timing_collector) s.timing_collector->start_ttfb();
  };
  store.modify_session(session_id, change);
}

void fold_response(SessionDataStore& store, std::string_view session_id, ResponseInfo response) {
  // A session without TLS of its own takes its parent's. Most sessions have
  // either TLS or no parent, so the response is stored first and the parent
  // is read only when it is needed.
  std::optional<std::string> parent_id;
  const auto change = [&](SessionData& s) {
    if (!s.tls) parent_id = s.parent_session_id;
    s.status_code = response.status_code;
    s.status_message = response.status_message;
    s.resource_type = response.body_type;
    if (response.response_cancelled.value_or(false)) s.response_cancelled = true;
    s.response = std::move(response);
    if (s.timing_collector) {
      s.timing_collector->end_ttfb();
      s.timing_collector->start_download();
    }
  };
  store.modify_session(session_id, change);
  if (!parent_id) return;

  std::optional<TlsInfo> parent_tls;
  store.read_session(*parent_id, [&](const SessionData& p) { parent_tls = p.tls; });
  if (!parent_tls) return;
  store.modify_session(session_id, [&](SessionData& s) {
    if (!s.tls) s.tls = std::move(parent_tls);
  });
}

void fold_data_transferred(SessionDataStore& store, std::string_view session_id, std::uint64_t bytes_sent,
                           std::uint64_t bytes_received) {
  store.modify_session(session_id, [&](SessionData& s) {
    s.bytes_sent += bytes_sent;
    s.bytes_received += bytes_received;
    if (!is_tunnel_session(s)) return;
    // A tunnel has no response of its own; its record carries the byte total.
    if (!s.response) s.response.emplace();
    s.response->body_size = s.bytes_sent + s.bytes_received;
  });
}

void fold_tcp_connected(SessionDataStore& store, std::string_view session_id, std::uint64_t dns_ms,
                        std::uint64_t connect_duration_ms) {
  store.modify_session(session_id, [&](SessionData& s) {
    if (s.timing_collector) s.timing_collector->record_dns_tcp(dns_ms, connect_duration_ms);
  });
}

void fold_server_connected(SessionDataStore& store, std::string_view session_id, const SocketAddr& server_addr,
                           const std::optional<SocketAddr>& downstream_proxy_addr) {
  HostAddr server = HostAddr::of(server_addr);
  std::optional<HostAddr> downstream;
  if (downstream_proxy_addr) downstream = HostAddr::of(*downstream_proxy_addr);
  store.modify_session(session_id, [&](SessionData& s) {
    s.server_addr = std::move(server);
    s.downstream_proxy_addr = std::move(downstream);
  });
}

namespace {

struct Aggregate {
  SessionDataStore& store;

  void operator()(const ev::ConnectionAccepted& e) const { on_connection_accepted(store, e); }
  void operator()(const ev::ConnectionClosed& e) const { on_connection_closed(store, e); }
  void operator()(const ev::SessionStarted& e) const { on_session_started(store, e); }
  void operator()(const ev::SessionCompleted&) const {}
  void operator()(const ev::TcpConnected& e) const {
    fold_tcp_connected(store, e.session_id, e.dns_ms, e.connect_duration_ms);
  }
  void operator()(const ev::TlsHandshakeComplete& e) const {
    TlsInfo tls = e.tls;
    store.modify_session(e.session_connect_id, [&](SessionData& s) {
      s.tls = std::move(tls);
      if (s.timing_collector) s.timing_collector->record_stage(TimingStage::Tls, s.tls->handshake_duration_ms);
    });
  }
  void operator()(const ev::TlsHandshakeFailed& e) const {
    std::string message = e.error;
    store.modify_session(e.session_id, [&](SessionData& s) {
      s.error = true;
      s.error_msg = std::move(message);
    });
  }
  void operator()(const ev::ProxySelected& e) const {
    ProxyInfo proxy = e.proxy;
    store.modify_session(e.session_id, [&](SessionData& s) { s.proxy = std::move(proxy); });
  }
  void operator()(const ev::DnsResolved& e) const {
    DnsResult dns = e.result;
    store.modify_session(e.session_id, [&](SessionData& s) {
      s.dns = std::move(dns);
      if (s.timing_collector) s.timing_collector->record_stage(TimingStage::Dns, s.dns->duration_ms);
    });
  }
  void operator()(const ev::RequestReceived& e) const { fold_request(store, e.session_id, e.request); }
  void operator()(const ev::ResponseReceived& e) const { fold_response(store, e.session_id, e.response); }
  void operator()(const ev::DataTransferred& e) const {
    fold_data_transferred(store, e.session_id, e.bytes_sent, e.bytes_received);
  }
  void operator()(const ev::ServerConnected& e) const {
    fold_server_connected(store, e.session_id, e.server_addr, e.downstream_proxy_addr);
  }
};

}  // namespace

void aggregate_session(SessionDataStore& store, const SessionEvent& event) {
  std::visit(Aggregate{store}, static_cast<const SessionEvent::variant&>(event));
}

void aggregate_session(SessionDataStore& store, SessionEvent&& event) {
  // The request and response are the bulk of what is copied, and a new
  // session's texts become the session's: taken instead.
  if (auto* request = std::get_if<ev::RequestReceived>(&event)) {
    fold_request(store, request->session_id, std::move(request->request));
  } else if (auto* response = std::get_if<ev::ResponseReceived>(&event)) {
    fold_response(store, response->session_id, std::move(response->response));
  } else if (auto* started = std::get_if<ev::SessionStarted>(&event)) {
    on_session_started(store, std::move(*started));
  } else {
    aggregate_session(store, std::as_const(event));
  }
}

}  // namespace vantrel::core::hooks
