// The binary form of the writer's records: a snapshot with every field set
// comes back the same (both views of its header maps, its timer's state), and
// bytes that are cut short or run on are refused.
#include "storage/snapshot_codec.hpp"

#include <gtest/gtest.h>

#include <boost/pfr.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "support/fake_session_storage.hpp"

namespace vantrel::storage {
namespace {

namespace body = core::body_storage;

std::span<const std::byte> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The fields of a fixture left empty (none, "", [], 0, false), by their
// place ("3.1": the second field of the fourth): a record that gains a field
// fails here until the fixture fills it, so the round trip below covers it.
template <class T>
void unset_fields(const T& v, const std::string& at, std::vector<std::string>& out) {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    if (v == T{}) out.push_back(at);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.empty()) out.push_back(at);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out.push_back(at);
    } else if constexpr (!std::is_same_v<typename T::value_type, metrics::TimingCollector>) {
      unset_fields(*v, at, out);
    }
  } else if constexpr (std::is_aggregate_v<T> && !std::is_base_of_v<utils::json::UnitVariant, T> &&
                       !requires { typename T::newtype_value_type; }) {
    std::size_t i = 0;
    boost::pfr::for_each_field(v, [&](const auto& f) { unset_fields(f, at + "." + std::to_string(i++), out); });
  } else {
    // Containers and unions: not empty is all the fixture promises.
    if constexpr (requires { v.empty(); }) {
      if (v.empty()) out.push_back(at);
    }
  }
}

core::HeaderMap folded_headers() {
  core::HeaderMap h{{"Host", "example.test"}, {"Set-Cookie", "a=1"}};
  EXPECT_TRUE(h.fold("Set-Cookie", "b=2", core::HeaderMap::fold_separator("Set-Cookie")));
  h.emplace_back("accept", "*/*");
  return h;
}

core::RequestInfo full_request() {
  return core::RequestInfo{"POST",        "http://example.test/a?b=1", folded_headers(), "HTTP/1.1", 2, true, 2,
                           "memory",      "text",                      std::vector<std::uint8_t>{'h', 'i'}};
}

core::ResponseInfo full_response() {
  core::ResponseInfo r;
  r.status_code = 201;
  r.status_message = "Created";
  r.headers = folded_headers();
  r.set_cookies = {"a=1", "b=2"};
  r.http_version = "HTTP/2";
  r.body_size = 70'000;
  r.body_truncated = true;
  r.content_length = 70'000;
  r.body_storage = "/cache/1700000000_x.body";
  r.body_type = "json";
  r.body = std::vector<std::uint8_t>{0, 255, 7};
  r.is_streaming = true;
  r.response_cancelled = true;
  r.ssl = core::ResponseSslInfo{true, core::SslInterceptReason::DomainNotEnabled, "example.test", "192.0.2.7",
                                core::SslClientScope::Lan};
  return r;
}

core::TlsConnectionInfo tls_side(const std::string& name) {
  return core::TlsConnectionInfo{"TLSv1.3", "TLS_AES_128_GCM_SHA256", "h2", {"-----BEGIN " + name}};
}

core::SessionData full_session() {
  core::SessionData s = testing_support::finished_session();
  s.domain = "example.test";
  s.method = "POST";
  s.url = "http://example.test/a?b=1";
  s.request = full_request();
  s.status_message = "Created";
  s.response = full_response();
  s.set_cookies = std::vector<std::string>{"a=1", "b=2"};
  s.resource_type = "json";
  s.tls = core::TlsInfo{"example.test", "h2", 9, 1'700'000'000'001, 1'700'000'000'010, 4, tls_side("client"),
                        tls_side("server")};
  s.dns = core::DnsResult{"example.test", "192.0.2.1", 3, core::DnsSource::GlobalConfig};
  s.proxy = core::ProxyInfo{"Socks5", "192.0.2.9:1080", "basic", "office", "cfg1", true};
  s.error_msg = "upstream reset";
  s.user_agent = "curl/8";
  s.client_ip = "127.0.0.1";
  s.client_port = 50000;
  s.process_id = 42;
  s.process_name = "curl";
  s.process_icon_path = "/icons/curl.png";
  s.server_addr = core::HostAddr{"192.0.2.1", 443};
  s.downstream_proxy_addr = core::HostAddr{"192.0.2.9", 1080};
  s.parent_session_id = "SES0";
  s.stream_id = 3;
  s.completed_at = 1'700'000'000'999;
  s.status_code = 201;
  s.error = true;
  s.response_cancelled = true;
  s.persisted = true;
  s.bytes_sent = 5;
  s.bytes_received = 6;
  s.timing_collector->record_dns_tcp(3, 4);
  s.timing_collector->start_ttfb();
  s.timing_collector->end_ttfb();
  s.timing_collector->set_total(12);
  s.timing_detail = metrics::StageTiming{3, 4, 5, 6, 7, 12, 1'700'000'000'123, 1'700'000'000'135, 1'700'000'000'124,
                                         1'700'000'000'128, 1'700'000'000'128, 1'700'000'000'133};
  s.matched_rules = {rules::MatchedRule{"r1", "Rule one", {"domain: example.test"}, "forward"}};
  s.request_body = body::Memory{{'h', 'i'}};
  s.response_body = body::File{"/cache/1700000000_x.body"};
  return s;
}

core::Connection full_connection() {
  core::Connection c;
  c.id = "CON1";
  c.client_addr = core::SocketAddr{"::1", 50000};
  c.server_addr = core::SocketAddr{"192.0.2.1", 443};
  c.protocol = "HTTP/1.1";
  c.state = core::ConnectionState::Completed;
  c.created_at = 1'700'000'000'000;
  c.closed_at = 1'700'000'000'500;
  c.client_process_info = platform::ProcessInfo{"curl", 42, "me", "3u", "IPv4", "0x1", "0t0", "TCP", "curl",
                                                "/icons/curl.png"};
  c.close_reason = core::CloseReason{core::close_reason::Error{{"reset by peer"}}};
  c.close_reason_message = "Error: reset by peer";
  return c;
}

std::vector<std::pair<std::string, std::string>> raw(const core::HeaderMap& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto f : h.raw_fields()) out.emplace_back(std::string(f.name), std::string(f.value));
  return out;
}

TEST(SnapshotCodecTest, TheFixturesSetEveryField) {
  std::vector<std::string> unset;
  unset_fields(full_session(), "session", unset);
  unset_fields(full_connection(), "connection", unset);
  EXPECT_TRUE(unset.empty()) << ::testing::PrintToString(unset);
}

TEST(SnapshotCodecTest, AFullSessionComesBackTheSame) {
  const core::SessionData s = full_session();
  std::string bytes;
  encode_snapshot(s, bytes);
  const auto back = decode_session(bytes_of(bytes));
  ASSERT_TRUE(back);

  // Every field walked both ways: the same bytes again.
  std::string again;
  encode_snapshot(*back, again);
  EXPECT_EQ(again, bytes);

  // The parts written by hand, checked on their own.
  EXPECT_EQ(back->request->headers, s.request->headers);
  EXPECT_EQ(raw(back->request->headers), raw(s.request->headers));
  EXPECT_EQ(raw(back->response->headers), raw(s.response->headers));
  EXPECT_EQ(*back->request->headers.find("Set-Cookie"), "a=1\nb=2");
  ASSERT_TRUE(back->timing_collector);
  EXPECT_EQ(back->timing_collector->to_timing(), s.timing_collector->to_timing());
  EXPECT_EQ(back->timing_collector->stage(metrics::TimingStage::Ttfb).start,
            s.timing_collector->stage(metrics::TimingStage::Ttfb).start);
  EXPECT_EQ(back->timing_detail, s.timing_detail);
  EXPECT_EQ(back->request, s.request);
  EXPECT_EQ(back->response, s.response);
  EXPECT_EQ(back->tls, s.tls);
  EXPECT_EQ(back->matched_rules, s.matched_rules);
  EXPECT_EQ(std::get<body::Memory>(back->request_body).bytes, std::vector<std::uint8_t>({'h', 'i'}));
  EXPECT_EQ(std::get<body::File>(back->response_body).path, std::filesystem::path("/cache/1700000000_x.body"));
  EXPECT_EQ(back->session_id, s.session_id);
  EXPECT_EQ(back->bytes_received, 6u);
}

TEST(SnapshotCodecTest, AFullConnectionComesBackTheSame) {
  const core::Connection c = full_connection();
  std::string bytes;
  encode_snapshot(c, bytes);
  const auto back = decode_connection(bytes_of(bytes));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

// A timer whose total was not set yet is carried as it stood: the copy does
// not go on counting in the run that writes it.
TEST(SnapshotCodecTest, AnOpenTimerIsCarriedStopped) {
  core::SessionData s = testing_support::finished_session();
  s.timing_collector.emplace();
  std::string bytes;
  encode_snapshot(s, bytes);
  const auto back = decode_session(bytes_of(bytes));
  ASSERT_TRUE(back && back->timing_collector);
  ASSERT_TRUE(back->timing_collector->total_ms());
  EXPECT_LE(*back->timing_collector->total_ms(), 1000u);
}

TEST(SnapshotCodecTest, BytesCutShortOrRunningOnAreRefused) {
  std::string bytes;
  encode_snapshot(full_session(), bytes);
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_FALSE(decode_session(bytes_of(bytes.substr(0, cut)))) << cut;
  }
  EXPECT_FALSE(decode_session(bytes_of(bytes + "x")));
  std::string connection;
  encode_snapshot(full_connection(), connection);
  EXPECT_FALSE(decode_connection(bytes_of(connection.substr(0, connection.size() - 1))));
  // A count past the end is refused before anything is made of it.
  std::string huge(4, '\xff');
  EXPECT_FALSE(decode_session(bytes_of(huge)));
}

}  // namespace
}  // namespace vantrel::storage
