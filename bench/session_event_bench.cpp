// Cost of turning one finished exchange into the JSON text that goes to the
// user interface: a `SessionCompleted` event with 20 request headers, a 4 KiB
// text body captured in memory and one matched rule. "vantrel" streams it with
// the record engine into a reused buffer; "nlohmann" builds the same ordered
// tree from the same event and dumps it. Both produce the same text, checked
// once before timing.
#include <benchmark/benchmark.h>

#include <string>

#include "core/session_events.hpp"

namespace {

using namespace vantrel;
using core::session_event::SessionCompleted;
using Tree = nlohmann::ordered_json;

SessionCompleted make_event() {
  SessionCompleted e;
  e.session_id = "SES9F2C4B1A7E6D4F0B8C3A2E1D0F9B8A7C";
  e.connection_id = "CON1B2C3D4E5F60718293A4B5C6D7E8F901";
  e.protocol = "HTTPS";
  e.domain = "api.example.com";
  e.method = "POST";
  e.url = "https://api.example.com/v2/orders/12345/items?expand=product&locale=zh-CN";
  e.status_code = 201;
  e.status_message = "Created";
  e.timing = {1700000000000, 1700000000000, 1700000000003, 1700000000015, 1700000000015, 1700000000042,
              3, 12, 27, 88, 14, 147};
  e.timing_detail = core::session_event::share(metrics::StageTiming{
      3, 12, 27, 88, 14, 147, 1700000000000, 1700000000147, 1700000000003, 1700000000015, 1700000000015,
      1700000000042});
  e.tls = core::session_event::share(
      core::TlsInfo{"api.example.com", "h2", 27, 1700000000015, 1700000000042, 18,
                    core::TlsConnectionInfo{"TLSv1_3", "TLS13_AES_128_GCM_SHA256", "h2", {}},
                    core::TlsConnectionInfo{"TLSv1_3", "TLS13_AES_256_GCM_SHA384", "h2", {}}});

  core::RequestInfo req;
  req.method = e.method;
  req.url = e.url;
  const char* names[] = {"Host", "User-Agent", "Accept", "Accept-Language", "Accept-Encoding", "Content-Type",
                         "Content-Length", "Origin", "Referer", "Authorization", "Cookie", "X-Request-Id",
                         "X-Client-Version", "Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-Dest", "Cache-Control",
                         "Pragma", "Connection", "X-Trace"};
  const char* values[] = {"api.example.com",
                          "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
                          "application/json, text/plain, */*",
                          "zh-CN,zh;q=0.9,en;q=0.8",
                          "gzip, deflate, br",
                          "application/json; charset=utf-8",
                          "4096",
                          "https://app.example.com",
                          "https://app.example.com/orders/12345",
                          "Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.sig",
                          "session=abc123; theme=dark; 语言=中文",
                          "7f1c2d3e-4b5a-4c6d-8e9f-0a1b2c3d4e5f",
                          "3.14.1",
                          "same-site",
                          "cors",
                          "empty",
                          "no-cache",
                          "no-cache",
                          "keep-alive",
                          "span=\"a\\b\"\t1"};
  for (std::size_t i = 0; i < 20; ++i) req.headers.emplace_back(names[i], values[i]);
  req.http_version = "1.1";
  req.body_size = 4096;
  req.content_length = 4096;
  req.body_storage = "memory";
  req.body_type = core::body_type_from_headers(req.headers);
  std::string text;
  while (text.size() < 4096) text += R"({"sku":"A-1001","qty":2,"note":"包装\n礼品","price":19.99},)";
  text.resize(4096);
  req.body = std::vector<std::uint8_t>(text.begin(), text.end());
  e.request = std::make_shared<const core::RequestInfo>(std::move(req));

  core::ResponseInfo resp;
  resp.status_code = 201;
  resp.status_message = "Created";
  resp.headers = {{"Content-Type", "application/json"}, {"Content-Length", "17"}, {"Location", "/v2/orders/12345"}};
  resp.set_cookies = {"sid=1; Path=/; HttpOnly"};
  resp.http_version = "1.1";
  resp.body_size = 17;
  resp.content_length = 17;
  resp.body_storage = "memory";
  resp.body_type = "json";
  resp.body = std::vector<std::uint8_t>{'{', '"', 'i', 'd', '"', ':', '1', '2', '3', '4', '5', ',', '"', 'o', 'k', '"', '}'};
  resp.is_streaming = false;
  resp.response_cancelled = false;
  e.response = std::make_shared<const core::ResponseInfo>(std::move(resp));

  e.dns = core::session_event::share(
      core::DnsResult{"api.example.com", "93.184.216.34", 3, core::DnsSource::SystemResolver});
  e.timestamp = 1700000000147;
  e.server_addr = core::session_event::share(core::HostAddr{"93.184.216.34", 443});
  e.user_agent = *e.request->headers.find("User-Agent");
  e.client_ip = "127.0.0.1";
  e.client_port = "53122";
  e.process_id = "4242";
  e.process_name = "chrome";
  e.resource_type = "json";
  e.matched_rules = {rules::MatchedRule{"rule-1", "Mock orders", {"domain: api.example.com", "path: /v2/orders"},
                                        "modify_response"}};
  return e;
}

// ---- the same event as an nlohmann tree ------------------------------------

Tree tree(const metrics::StageTiming& t);
Tree tree(const core::TlsConnectionInfo& c);
Tree tree(const core::TlsInfo& t);
Tree tree(const core::ProxyInfo& p);
Tree tree(const core::RequestInfo& r);
Tree tree(const core::ResponseSslInfo& s);
Tree tree(const core::ResponseInfo& r);
Tree tree(const core::DnsResult& d);

template <class T>
Tree opt(const std::optional<T>& v) {
  return v ? Tree(*v) : Tree(nullptr);
}

Tree tree(const metrics::Timing& t) {
  Tree o = Tree::object();
  o["timestamp_accepted_ms"] = t.timestamp_accepted_ms;
  o["timestamp_mitm_cert_ready_ms"] = t.timestamp_mitm_cert_ready_ms;
  o["timestamp_upstream_connect_start_ms"] = t.timestamp_upstream_connect_start_ms;
  o["timestamp_upstream_connected_ms"] = t.timestamp_upstream_connected_ms;
  o["timestamp_tls_handshake_start_ms"] = t.timestamp_tls_handshake_start_ms;
  o["timestamp_tls_handshake_end_ms"] = t.timestamp_tls_handshake_end_ms;
  o["dns_ms"] = t.dns_ms;
  o["tcp_ms"] = t.tcp_ms;
  o["tls_ms"] = t.tls_ms;
  o["ttfb_ms"] = t.ttfb_ms;
  o["download_ms"] = t.download_ms;
  o["total_ms"] = t.total_ms;
  return o;
}

Tree tree(const metrics::StageTiming& t) {
  Tree o = Tree::object();
  o["dns_ms"] = opt(t.dns_ms);
  o["tcp_ms"] = opt(t.tcp_ms);
  o["tls_ms"] = opt(t.tls_ms);
  o["ttfb_ms"] = opt(t.ttfb_ms);
  o["download_ms"] = opt(t.download_ms);
  o["total_ms"] = opt(t.total_ms);
  o["started_at_ms"] = opt(t.started_at_ms);
  o["completed_at_ms"] = opt(t.completed_at_ms);
  o["tcp_started_at_ms"] = opt(t.tcp_started_at_ms);
  o["tcp_completed_at_ms"] = opt(t.tcp_completed_at_ms);
  o["tls_started_at_ms"] = opt(t.tls_started_at_ms);
  o["tls_completed_at_ms"] = opt(t.tls_completed_at_ms);
  return o;
}

Tree tree(const core::TlsConnectionInfo& c) {
  Tree o = Tree::object();
  o["version"] = opt(c.version);
  o["cipher"] = opt(c.cipher);
  o["alpn"] = opt(c.alpn);
  o["peer_certificates"] = c.peer_certificates;
  return o;
}

template <class T>
Tree opt_tree(const std::optional<T>& v) {
  return v ? tree(*v) : Tree(nullptr);
}
template <class T>
Tree opt_tree(const std::shared_ptr<const T>& v) {
  return v ? tree(*v) : Tree(nullptr);
}

Tree tree(const core::TlsInfo& t) {
  Tree o = Tree::object();
  o["sni"] = opt(t.sni);
  o["alpn"] = opt(t.alpn);
  o["handshake_duration_ms"] = t.handshake_duration_ms;
  o["handshake_started_at_ms"] = opt(t.handshake_started_at_ms);
  o["handshake_completed_at_ms"] = opt(t.handshake_completed_at_ms);
  o["handshake_without_mitm_duration_ms"] = t.handshake_without_mitm_duration_ms;
  o["client"] = opt_tree(t.client);
  o["server"] = opt_tree(t.server);
  return o;
}

Tree tree(const core::ProxyInfo& p) {
  Tree o = Tree::object();
  o["proxy_type"] = p.proxy_type;
  o["address"] = p.address;
  o["auth"] = opt(p.auth);
  o["config_name"] = opt(p.config_name);
  o["config_id"] = opt(p.config_id);
  o["insecure"] = p.insecure;
  return o;
}

Tree tree(const core::HeaderMap& h) {
  Tree o = Tree::object();
  for (const auto& [k, v] : h) o[k] = v;
  return o;
}

Tree tree(const core::RequestInfo& r) {
  Tree o = Tree::object();
  o["method"] = r.method;
  o["url"] = r.url;
  o["headers"] = tree(r.headers);
  o["http_version"] = opt(r.http_version);
  o["body_size"] = opt(r.body_size);
  o["body_truncated"] = r.body_truncated;
  o["content_length"] = opt(r.content_length);
  o["body_storage"] = opt(r.body_storage);
  o["body_type"] = opt(r.body_type);
  o["body"] = opt(r.body);
  return o;
}

Tree tree(const core::ResponseSslInfo& s) {
  Tree o = Tree::object();
  o["encrypted"] = s.encrypted;
  o["reason"] = s.reason ? Tree(std::string(*core::as_str(s.reason))) : Tree(nullptr);
  o["domain"] = opt(s.domain);
  o["client_ip"] = opt(s.client_ip);
  o["client_scope"] = s.client_scope ? Tree(std::string(*core::as_str(s.client_scope))) : Tree(nullptr);
  return o;
}

Tree tree(const core::ResponseInfo& r) {
  Tree o = Tree::object();
  o["status_code"] = r.status_code;
  o["status_message"] = opt(r.status_message);
  o["headers"] = tree(r.headers);
  o["set_cookies"] = r.set_cookies;
  o["http_version"] = opt(r.http_version);
  o["body_size"] = opt(r.body_size);
  o["body_truncated"] = r.body_truncated;
  o["content_length"] = opt(r.content_length);
  o["body_storage"] = opt(r.body_storage);
  o["body_type"] = opt(r.body_type);
  o["body"] = opt(r.body);
  o["is_streaming"] = opt(r.is_streaming);
  o["response_cancelled"] = opt(r.response_cancelled);
  o["ssl"] = opt_tree(r.ssl);
  return o;
}

Tree tree(const core::DnsResult& d) {
  Tree o = Tree::object();
  o["domain"] = d.domain;
  o["ip"] = d.ip;
  o["duration_ms"] = d.duration_ms;
  o["source"] = std::string(core::as_str(d.source));
  return o;
}

Tree tree(const rules::MatchedRule& m) {
  Tree o = Tree::object();
  o["rule_id"] = m.rule_id;
  o["rule_name"] = opt(m.rule_name);
  o["matched_conditions"] = m.matched_conditions;
  o["action_type"] = m.action_type;
  return o;
}

Tree tree(const SessionCompleted& e) {
  Tree d = Tree::object();
  d["session_id"] = e.session_id;
  d["connection_id"] = e.connection_id;
  d["protocol"] = e.protocol;
  d["domain"] = opt(e.domain);
  d["method"] = e.method;
  d["url"] = e.url;
  d["status_code"] = e.status_code;
  d["status_message"] = opt(e.status_message);
  d["timing"] = tree(e.timing);
  d["timing_detail"] = opt_tree(e.timing_detail);
  d["error"] = e.error;
  d["error_msg"] = opt(e.error_msg);
  d["tls"] = opt_tree(e.tls);
  d["proxy"] = opt_tree(e.proxy);
  d["request"] = opt_tree(e.request);
  d["response"] = opt_tree(e.response);
  d["dns"] = opt_tree(e.dns);
  d["timestamp"] = e.timestamp;
  d["server_addr"] = e.server_addr ? Tree(e.server_addr->to_string()) : Tree(nullptr);
  d["downstream_proxy_addr"] = e.downstream_proxy_addr ? Tree(e.downstream_proxy_addr->to_string()) : Tree(nullptr);
  d["user_agent"] = opt(e.user_agent);
  d["client_ip"] = opt(e.client_ip);
  d["client_port"] = opt(e.client_port);
  d["process_id"] = opt(e.process_id);
  d["process_name"] = opt(e.process_name);
  d["process_icon_path"] = opt(e.process_icon_path);
  d["parent_session_id"] = opt(e.parent_session_id);
  d["stream_id"] = opt(e.stream_id);
  d["resource_type"] = opt(e.resource_type);
  Tree rules = Tree::array();
  for (const auto& m : e.matched_rules) rules.push_back(tree(m));
  d["matched_rules"] = std::move(rules);
  Tree o = Tree::object();
  o["type"] = "SessionCompleted";
  o["data"] = std::move(d);
  return o;
}

std::string nlohmann_text(const core::SessionEvent& event) {
  return tree(std::get<SessionCompleted>(event)).dump(-1, ' ', false, Tree::error_handler_t::replace);
}

bool same_output(benchmark::State& state, const core::SessionEvent& event) {
  std::string ours;
  core::append_session_event_json(ours, event);
  if (ours != nlohmann_text(event)) {
    state.SkipWithError("the two writers disagree");
    return false;
  }
  return true;
}

void BM_WriteSessionCompleted_vantrel(benchmark::State& state) {
  const core::SessionEvent event = make_event();
  if (!same_output(state, event)) return;
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    core::append_session_event_json(buf, event);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

void BM_WriteSessionCompleted_nlohmann(benchmark::State& state) {
  const core::SessionEvent event = make_event();
  if (!same_output(state, event)) return;
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = nlohmann_text(event);
    size = text.size();
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

BENCHMARK(BM_WriteSessionCompleted_vantrel)->Name("BM_WriteSessionCompleted/vantrel");
BENCHMARK(BM_WriteSessionCompleted_nlohmann)->Name("BM_WriteSessionCompleted/nlohmann");
