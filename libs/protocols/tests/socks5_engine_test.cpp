#include "protocols/engines/socks5/engine.hpp"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dns/resolver.hpp"
#include "net/local_destination.hpp"
#include "rules/bypass.hpp"
#include "support/async_test.hpp"
#include "support/fake_resolver.hpp"
#include "support/log_capture.hpp"
#include "support/origin_server.hpp"
#include "support/pong_origin.hpp"
#include "support/recording_hooks.hpp"
#include "support/stream_reading.hpp"
#include "utils/io_error.hpp"

namespace vantrel::protocols::socks5 {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using asio::ip::tcp;
using core::CompletedSessions;
using testing_support::HookOp;
using testing_support::RecordingHooks;
using utils::Awaitable;
using utils::EngineStream;
using utils::ProxyError;
using utils::Result;

constexpr std::string_view kEngineTarget = "vantrel_protocols::engines::socks5::engine";
const std::string kSucceeded("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
const std::string kNotSupported("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10);

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

std::string port_bytes(std::uint16_t port) { return bytes({port >> 8, port & 0xff}); }

// CONNECT to 127.0.0.1:port with no authentication.
std::string connect_ipv4(std::uint16_t port) {
  return bytes({5, 1, 0}) + bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(port);
}

// Echoes what it read after "pong:"; with a banner it speaks first.
using Origin = test::PongOrigin;

std::uint16_t closed_port(asio::io_context& io) {
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

struct ClientSetup {
  std::string client_ip = "127.0.0.1";
  bool local_destinations_allowed = true;
  rules::BypassMode bypass = rules::BypassMode::Disabled{};
};

core::ProxyContext make_context(const ClientSetup& setup, std::shared_ptr<RecordingHooks> hooks) {
  core::ProxyContext context;
  context.connection.connection_id = "handler-id";
  context.connection.client_addr = core::SocketAddr{setup.client_ip, 50000};
  context.routing.bypass_mode = rules::BypassState::make(setup.bypass);
  context.routing.downstream_mode = rules::BypassState::make();
  context.routing.local_destinations_allowed = setup.local_destinations_allowed;
  context.hooks.hooks = std::move(hooks);
  return context;
}

// What the client does: writes `handshake`, then, when `after_reply` is set,
// reads the 10-byte reply and writes those bytes (a half-close follows unless
// `keep_open`). Then reads to the end.
struct ClientScript {
  std::string handshake;
  std::optional<std::string> after_reply;
  bool keep_open = false;
};

struct Outcome {
  Result<CompletedSessions> result;
  std::string received;  // everything the client read
};

Awaitable<std::string> play_client(EngineStream& client, ClientScript script) {
  (void)co_await client.write_all(script.handshake);
  std::string got;
  if (script.after_reply) {
    std::uint8_t buf[64];
    // The handshake answers come first; the reply is the last 10 bytes of them.
    const std::size_t before = script.handshake.size() > 3 && script.handshake[2] == 2 ? 4 : 2;
    while (got.size() < before + 10) {
      auto n = co_await client.read_some({buf, before + 10 - got.size()});
      if (!n || *n == 0) co_return got;
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    if (got.substr(before, 2) == std::string("\x05\x00", 2)) {
      (void)co_await client.write_all(*script.after_reply);
      if (!script.keep_open) (void)co_await client.shutdown_write();
    }
  } else if (!script.keep_open) {
    (void)co_await client.shutdown_write();
  }
  auto rest = co_await test::read_to_end(client);
  if (rest) got += *rest;
  co_return got;
}

Outcome run_engine(asio::io_context& io, core::ProxyContext& context, ClientScript script,
                   Socks5Engine engine = {}) {
  auto [client, engine_side] = utils::make_duplex(io.get_executor());
  context.connection.stream = std::move(engine_side);
  auto both = [](core::ProxyContext& ctx, const Socks5Engine& e, EngineStream& peer,
                 ClientScript s) -> Awaitable<std::tuple<Result<CompletedSessions>, std::string>> {
    co_return co_await (Socks5Engine::handle_connection("conn-7", e, ctx) && play_client(peer, std::move(s)));
  };
  auto [result, received] = test::run_until_done(io, both(context, engine, *client, std::move(script)));
  return Outcome{std::move(result), std::move(received)};
}

// ---- The handshake's messages ----------------------------------------------

TEST(Socks5Handshake, RefusalsSendExactlyTheirBytesAndFailWithTheirTexts) {
  const std::string all_methods = [] {
    std::string m;
    for (int b = 0xff; b >= 1; --b) m.push_back(static_cast<char>(b == 1 ? 0 : b));
    return m;
  }();
  struct Case {
    const char* name;
    std::string handshake;
    std::string sent;  // what the client receives before the close
    std::string error;
  };
  const Case cases[] = {
      {"no methods", bytes({5, 0}), "", "No authentication methods provided"},
      {"only GSSAPI", bytes({5, 1, 1}), bytes({5, 0xff}), "No supported authentication method"},
      {"greeting of version 4", bytes({4, 1, 0}), "", "Invalid SOCKS version: expected 0x05, got 0x04"},
      {"short greeting", bytes({5}), "", "Failed to read greeting header: early eof"},
      {"short method list", bytes({5, 3, 0, 2}), "", "Failed to read auth methods: early eof"},
      // NoAuth wins wherever it is; 255 methods are read whole.
      {"255 methods, NoAuth last", bytes({5, 255}) + all_methods, bytes({5, 0}),
       "Failed to read request header: early eof"},
      {"NoAuth after username/password", bytes({5, 2, 2, 0}), bytes({5, 0}),
       "Failed to read request header: early eof"},
      {"sub-negotiation of version 5", bytes({5, 1, 2, 5, 1, 'u'}), bytes({5, 2}),
       "Invalid auth version: expected 0x01, got 0x05"},
      {"user name not UTF-8", bytes({5, 1, 2, 1, 2, 0xc3, 0x28, 0}), bytes({5, 2}),
       "Invalid username encoding: invalid utf-8 sequence of 1 bytes from index 0"},
      {"password not UTF-8", bytes({5, 1, 2, 1, 1, 'u', 1, 0xff}), bytes({5, 2}),
       "Invalid password encoding: invalid utf-8 sequence of 1 bytes from index 0"},
      {"password shorter than its length", bytes({5, 1, 2, 1, 1, 'u', 4, 'p'}), bytes({5, 2}),
       "Failed to read password: early eof"},
      // Any user name and password pass, empty ones included.
      {"empty credentials pass", bytes({5, 1, 2, 1, 0, 0}), bytes({5, 2, 1, 0}),
       "Failed to read request header: early eof"},
      {"BIND", bytes({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), bytes({5, 0}) + kNotSupported,
       "Unsupported command: Bind"},
      {"UDP ASSOCIATE", bytes({5, 1, 0, 5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), bytes({5, 0}) + kNotSupported,
       "Unsupported command: UdpAssociate"},
      {"unknown command", bytes({5, 1, 0, 5, 4, 0, 1}), bytes({5, 0}), "Unknown command: 0x04"},
      {"unknown address type", bytes({5, 1, 0, 5, 1, 0, 2}), bytes({5, 0}), "Unknown address type: 0x02"},
      {"request of version 4", bytes({5, 1, 0, 4, 1, 0, 1}), bytes({5, 0}),
       "Invalid SOCKS version: expected 0x05, got 0x04"},
      {"wrong version and command: the command is reported", bytes({5, 1, 0, 4, 9, 0, 1}), bytes({5, 0}),
       "Unknown command: 0x09"},
      {"domain not UTF-8", bytes({5, 1, 0, 5, 1, 0, 3, 1, 0xfe, 0, 80}), bytes({5, 0}),
       "Invalid domain encoding: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto hooks = std::make_shared<RecordingHooks>();
    core::ProxyContext context = make_context({}, hooks);
    Outcome out = run_engine(io, context, {c.handshake});
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error(), ProxyError::invalid_socks5_request(c.error).with_cause(out.result.error().cause()));
    EXPECT_EQ(out.received, c.sent);
    EXPECT_EQ(hooks->count(), 0u);
  }
}

TEST(Socks5Handshake, AClientClosingAtAnyByteFailsWithThatFieldsReadError) {
  // The greeting's answer is 05 02 once 3 bytes were read, the
  // sub-negotiation's 01 00 once 10 were.
  const std::string greeting_and_auth = bytes({5, 1, 2}) + bytes({1, 2, 'u', 's', 2, 'p', 'w'});
  struct Field {
    std::size_t end;  // the field's bytes end before this offset
    const char* text;
  };
  const std::vector<Field> auth_fields = {{2, "Failed to read greeting header"}, {3, "Failed to read auth methods"},
                                          {5, "Failed to read auth header"},     {7, "Failed to read username"},
                                          {8, "Failed to read password length"}, {10, "Failed to read password"},
                                          {14, "Failed to read request header"}};
  struct Handshake {
    const char* name;
    std::string request;  // after greeting_and_auth
    std::vector<Field> address_fields;
  };
  const Handshake handshakes[] = {
      {"domain", bytes({5, 1, 0, 3, 4, 'h', 'o', 's', 't', 0, 80}),
       {{15, "Failed to read domain length"}, {19, "Failed to read domain name"}, {21, "Failed to read port"}}},
      {"IPv4", bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}),
       {{18, "Failed to read IPv4 address"}, {20, "Failed to read port"}}},
      {"IPv6", bytes({5, 1, 0, 4}) + std::string(15, '\0') + bytes({1, 0, 80}),
       {{30, "Failed to read IPv6 address"}, {32, "Failed to read port"}}},
  };
  for (const Handshake& h : handshakes) {
    const std::string full = greeting_and_auth + h.request;
    std::vector<Field> fields = auth_fields;
    fields.insert(fields.end(), h.address_fields.begin(), h.address_fields.end());
    ASSERT_EQ(fields.back().end, full.size()) << h.name;
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
      SCOPED_TRACE(fmt::format("{} cut at {}", h.name, cut));
      auto field = fields.begin();
      while (field->end <= cut) ++field;
      asio::io_context io;
      core::ProxyContext context = make_context({}, std::make_shared<RecordingHooks>());
      Outcome out = run_engine(io, context, {full.substr(0, cut)});
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().to_string(), fmt::format("Invalid SOCKS5 request: {}: early eof", field->text));
      EXPECT_EQ(out.result.error().cause(), utils::ErrorCause::end_of_stream);
      // Answers go out only once their message was read whole.
      std::string answers;
      if (cut >= 3) answers += bytes({5, 2});
      if (cut >= 10) answers += bytes({1, 0});
      EXPECT_EQ(out.received, answers);
    }
  }
}

TEST(Socks5Handshake, ASilentClientIsCutOffByTheReadLimit) {
  asio::io_context io;
  core::ProxyContext context = make_context({}, std::make_shared<RecordingHooks>());
  Socks5Engine engine;
  engine.options.handshake_read_limit = 50ms;
  // The greeting arrives; the request never does.
  Outcome out = run_engine(io, context, {bytes({5, 1, 0}), std::nullopt, true}, engine);
  ASSERT_FALSE(out.result);
  EXPECT_TRUE(out.result.error().is_timeout()) << out.result.error();
  EXPECT_TRUE(out.result.error().text().starts_with("Failed to read request header: ")) << out.result.error();
}

TEST(Socks5Request, HostTextByAddressType) {
  const std::string name255(255, 'a');
  struct Case {
    const char* name;
    std::string request;
    Socks5AddressType type;
    std::string host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"IPv4", bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}), Socks5AddressType::IPv4, "127.0.0.1", 8080},
      {"RSV not examined", bytes({5, 1, 0xff, 1, 10, 0, 0, 1, 0, 80}), Socks5AddressType::IPv4, "10.0.0.1", 80},
      {"IPv6 loopback unshortened", bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}),
       Socks5AddressType::IPv6, "0000:0000:0000:0000:0000:0000:0000:0001", 443},
      {"domain as sent", bytes({5, 1, 0, 3, 11}) + "Example.COM" + port_bytes(443), Socks5AddressType::DomainName,
       "Example.COM", 443},
      {"empty domain", bytes({5, 1, 0, 3, 0, 0, 80}), Socks5AddressType::DomainName, "", 80},
      {"domain of 255 bytes", bytes({5, 1, 0, 3, 255}) + name255 + port_bytes(65535), Socks5AddressType::DomainName,
       name255, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [client, server] = utils::make_duplex(io.get_executor());
    // The tunnelled bytes behind the request stay in the stream.
    const std::string sent = c.request + "GET ";
    ASSERT_TRUE(test::run_until_done(io, client->write_all(sent)));
    auto request = test::run_until_done(io, read_socks5_request(*server));
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->command, Socks5Command::Connect);
    EXPECT_EQ(request->address_type, c.type);
    EXPECT_EQ(request->host, c.host);
    EXPECT_EQ(request->port, c.port);
    std::uint8_t rest[4];
    ASSERT_TRUE(test::run_until_done(io, server->read_exact(rest)));
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(rest), 4), "GET ");
  }
}

TEST(Socks5Reply, BindAddressIsWrittenByItsForm) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string wire;
  };
  const Case cases[] = {
      {"0.0.0.0", 0, kSucceeded},
      {"::1", 443, bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb})},
      {"proxy.test", 1080, bytes({5, 0, 0, 3, 10}) + "proxy.test" + port_bytes(1080)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    asio::io_context io;
    auto [client, server] = utils::make_duplex(io.get_executor());
    ASSERT_TRUE(test::run_until_done(io, send_socks5_reply(*server, Socks5Reply::Succeeded, c.host, c.port)));
    server->close();
    auto got = test::run_until_done(io, test::read_to_end(*client));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.wire);
  }
}

// ---- Routing after the reply -----------------------------------------------

TEST(Socks5Routing, UnknownBytesAreTunnelledRawAfterTheDestinationWasConnected) {
  testing_support::LogCapture logs("vantrel_protocols=info");
  asio::io_context io;
  Origin origin(io, "127.0.0.1");
  auto hooks = std::make_shared<RecordingHooks>();
  core::ProxyContext context = make_context({}, hooks);
  const std::string payload = bytes({0, 1, 2}) + "raw";
  Outcome out = run_engine(io, context, {connect_ipv4(origin.port()), payload});
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(out.received, bytes({5, 0}) + kSucceeded + "pong:" + payload);
  EXPECT_EQ(origin.accepted(), 1);
  EXPECT_EQ(hooks->count(), 0u);  // a raw tunnel records no session
  EXPECT_TRUE(logs.contains(fmt::format("WARNING {}: [ROUTE] → 原始 TCP 隧道 [conn-7] | target=127.0.0.1:{}",
                                        kEngineTarget, origin.port())))
      << logs.joined();
  EXPECT_TRUE(logs.contains(fmt::format("INFO {}: [conn-7][TUNNEL] ✓ 隧道关闭 | sent=6 recv=11", kEngineTarget)))
      << logs.joined();
}

TEST(Socks5Routing, UnreachableOrForbiddenDestinationsGetAFailureReply) {
  asio::io_context io;
  Origin origin(io, "127.0.0.1");
  struct Case {
    const char* name;
    ClientSetup setup;
    std::uint16_t port;
    int reply;
  };
  const Case cases[] = {
      {"closed port", {}, closed_port(io), 0x05},
      {"bypassed host, closed port",
       {"127.0.0.1", true, rules::BypassMode::Blacklist{{{rules::DomainPattern::exact("127.0.0.1")}}}},
       closed_port(io), 0x05},
      // A client on another machine may not reach this machine's loopback:
      // not allowed by the proxy's rules (RFC 1928's 02).
      {"LAN client to loopback", {"192.168.1.20", false}, origin.port(), 0x02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::ProxyContext context = make_context(c.setup, std::make_shared<RecordingHooks>());
    Outcome out = run_engine(io, context, {connect_ipv4(c.port), "never sent"});
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.received, bytes({5, 0}) + bytes({5, c.reply, 0, 1, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_EQ(origin.accepted(), 0);
}

TEST(Socks5Routing, AnIPv6DestinationIsDialledFromItsUnbracketedHostText) {
  asio::io_context io;
  Origin origin(io, "::1");
  core::ProxyContext context = make_context({}, std::make_shared<RecordingHooks>());
  const std::string request =
      bytes({5, 1, 0}) + bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + port_bytes(origin.port());
  Outcome out = run_engine(io, context, {request, bytes({0}) + "v6"});
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(out.received, bytes({5, 0}) + kSucceeded + "pong:" + bytes({0}) + "v6");
}

TEST(Socks5Routing, ConnectErrorsMapToReplyCodes) {
  // RFC 1928's codes, as finely as the failure is known.
  struct Case {
    ProxyError error;
    Socks5Reply reply;
  };
  const Case cases[] = {
      {ProxyError::dns_resolution_failed("no such host"), Socks5Reply::HostUnreachable},
      {dns::lookup_failed("nowhere.test:443", "Name or service not known"), Socks5Reply::HostUnreachable},
      {dns::lookup_empty("nowhere.test:443"), Socks5Reply::HostUnreachable},
      {ProxyError::connection_timeout(), Socks5Reply::HostUnreachable},
      {ProxyError::connection_failed("refused").caused_by(utils::errno_error(ECONNREFUSED)),
       Socks5Reply::ConnectionRefused},
      {ProxyError::connection_failed("no route").caused_by(utils::errno_error(ENETUNREACH)),
       Socks5Reply::NetworkUnreachable},
      {ProxyError::connection_failed("no host").caused_by(utils::errno_error(EHOSTUNREACH)),
       Socks5Reply::HostUnreachable},
      {net::check_destination(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 80),
                              net::DestinationPolicy::RefuseLocal)
           .error(),
       Socks5Reply::NotAllowed},
      {ProxyError::downstream_proxy_failed("x"), Socks5Reply::GeneralFailure},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply_for_connect_error(c.error), c.reply) << c.error;
  }
}

TEST(Socks5Routing, AnUnknownNameIsHostUnreachable) {
  asio::io_context io;
  core::ProxyContext context = make_context({}, std::make_shared<RecordingHooks>());
  auto resolver = std::make_shared<test::FakeResolver>();
  resolver->fail("nowhere.test", "Name or service not known");
  context.routing.resolver = resolver;
  const std::string name = "nowhere.test";
  const std::string request = bytes({5, 1, 0}) + bytes({5, 1, 0, 3, static_cast<int>(name.size())}) + name +
                              port_bytes(443);
  Outcome out = run_engine(io, context, {request, "never sent"});
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.received, bytes({5, 0}) + bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(Socks5Routing, AClientWaitingForTheServerToSpeakFirstGetsARawTunnel) {
  asio::io_context io;
  Origin origin(io, "127.0.0.1", false, "SSH-2.0-origin\r\n");
  core::ProxyContext context = make_context({}, std::make_shared<RecordingHooks>());
  Socks5Engine engine;
  engine.options.client_first_wait = 50ms;
  // The client sends nothing after the reply until it has read the banner;
  // here it reads to the end, then the origin's close ends the tunnel.
  auto [client, engine_side] = utils::make_duplex(io.get_executor());
  context.connection.stream = std::move(engine_side);
  auto client_side = [](EngineStream& peer, std::string handshake) -> Awaitable<std::string> {
    (void)co_await peer.write_all(handshake);
    std::string got;
    std::uint8_t buf[256];
    while (got.find("\r\n") == std::string::npos) {
      auto n = co_await peer.read_some(buf);
      if (!n || *n == 0) co_return got;
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    (void)co_await peer.write_all(std::string_view("SSH-2.0-client\r\n"));
    (void)co_await peer.shutdown_write();
    auto rest = co_await test::read_to_end(peer);
    if (rest) got += *rest;
    co_return got;
  };
  auto both = [&](EngineStream& peer) -> Awaitable<std::tuple<Result<CompletedSessions>, std::string>> {
    co_return co_await (Socks5Engine::handle_connection("conn-7", engine, context) &&
                        client_side(peer, connect_ipv4(origin.port())));
  };
  auto [result, received] = test::run_until_done(io, both(*client));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(received, bytes({5, 0}) + kSucceeded + "SSH-2.0-origin\r\npong:SSH-2.0-client\r\n");
}

TEST(Socks5Routing, BypassedAndTlsStreamsAreTunnelledUntouched) {
  // Bypassed: nothing recorded. TLS the proxy may not decrypt (no root here):
  // tunnelled untouched all the same, and recorded as its tunnel, as through CONNECT.
  asio::io_context io;
  const std::string hello = bytes({0x16, 3, 1, 0, 5}) + "hello";
  struct Case {
    const char* name;
    const char* address;
    std::optional<std::string> bypass;
    bool recorded;
    const char* domain = nullptr;  // asked for by name rather than address
  };
  const Case cases[] = {
      {"bypassed", "127.0.0.1", "127.0.0.1", false},
      // The request spells out all eight groups; the entry is the usual form.
      {"bypassed IPv6", "::1", "::1", false},
      {"TLS, not bypassed", "127.0.0.1", std::nullopt, true},
      {"TLS by name, not bypassed", "127.0.0.1", std::nullopt, true, "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Origin> origin;
    boost::system::error_code ec;
    asio::ip::tcp::acceptor probe(io);
    probe.open(asio::ip::make_address(c.address).is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
    if (!ec) probe.bind({asio::ip::make_address(c.address), 0}, ec);
    if (ec) GTEST_SKIP() << "no " << c.address << " here: " << ec.message();
    probe.close();
    origin.emplace(io, c.address);
    ClientSetup setup;
    if (c.bypass) setup.bypass = rules::BypassMode::Blacklist{{{rules::DomainPattern::exact(*c.bypass)}}};
    auto hooks = std::make_shared<RecordingHooks>();
    core::ProxyContext context = make_context(setup, hooks);
    std::string request;
    if (c.domain != nullptr) {
      const std::string name = c.domain;
      request = bytes({5, 1, 0}) + bytes({5, 1, 0, 3, static_cast<int>(name.size())}) + name +
                port_bytes(origin->port());
    } else if (asio::ip::make_address(c.address).is_v6()) {
      request = bytes({5, 1, 0}) + bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) +
                port_bytes(origin->port());
    } else {
      request = connect_ipv4(origin->port());
    }
    Outcome out = run_engine(io, context, {request, hello});
    ASSERT_TRUE(out.result) << out.result.error();
    EXPECT_EQ(out.received, bytes({5, 0}) + kSucceeded + "pong:" + hello);
    EXPECT_EQ(hooks->count(HookOp::SessionStarted), c.recorded ? 1u : 0u);
    EXPECT_EQ(hooks->count(HookOp::SessionCompleted), c.recorded ? 1u : 0u);
    if (c.recorded) {
      const auto started = hooks->find(HookOp::SessionStarted);
      ASSERT_TRUE(started && started->session);
      EXPECT_EQ(started->session->method, "CONNECT");
      EXPECT_EQ(started->session->protocol, "SOCKS5");
      // Named by the destination with its port, which is not the default one.
      const std::string url =
          fmt::format("https://{}:{}", c.domain != nullptr ? c.domain : c.address, origin->port());
      EXPECT_EQ(started->session->url, url);
      const auto done = hooks->find(HookOp::SessionCompleted);
      ASSERT_TRUE(done && done->completion);
      EXPECT_EQ(done->completion->url, url);
    }
  }
}

TEST(Socks5Routing, NestedSocks5AndAClientThatLeavesAfterTheReplyEndTheConnection) {
  asio::io_context io;
  Origin origin(io, "127.0.0.1");
  struct Case {
    const char* name;
    std::string after_reply;
    ProxyError error;
  };
  const Case cases[] = {
      {"nested greeting", bytes({5, 1, 0}), ProxyError::unsupported_protocol()},
      {"nothing", "", ProxyError::protocol_detection_failed()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs("vantrel_protocols=info");
    core::ProxyContext context = make_context({}, std::make_shared<RecordingHooks>());
    Outcome out = run_engine(io, context, {connect_ipv4(origin.port()), c.after_reply});
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error(), c.error);
    EXPECT_EQ(out.received, bytes({5, 0}) + kSucceeded);
    if (c.error.kind() == ProxyError::Kind::UnsupportedProtocol) {
      EXPECT_TRUE(logs.contains(fmt::format("ERROR {}: [ROUTE] ✗ 不支持嵌套 SOCKS5 [conn-7]", kEngineTarget)))
          << logs.joined();
    }
  }
}

TEST(Socks5Routing, Http1IsHandedToTheHttp1EngineWhichRecordsTheSession) {
  test::OriginServer origin;
  origin.add_fixed("/x", {200, "OK", {}, "socks body"});
  asio::io_context io;
  auto hooks = std::make_shared<RecordingHooks>();
  core::ProxyContext context = make_context({}, hooks);
  const std::string request =
      fmt::format("GET /x HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", origin.port());
  // Username/password offered: any pair passes.
  const std::string handshake = bytes({5, 1, 2}) + bytes({1, 1, 'u', 1, 'p'}) +
                                bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(origin.port());
  Outcome out = run_engine(io, context, {handshake, request, true});
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(out.result->size(), 1u);
  EXPECT_TRUE(out.received.starts_with(bytes({5, 2, 1, 0}) + kSucceeded + "HTTP/1.1 200 OK\r\n")) << out.received;
  EXPECT_TRUE(out.received.ends_with("socks body")) << out.received;
  EXPECT_EQ(hooks->count(HookOp::SessionStarted), 1u);
  EXPECT_EQ(hooks->count(HookOp::SessionCompleted), 1u);
  // The client named only the path; the record holds the whole URL.
  const auto started = hooks->find(HookOp::SessionStarted);
  ASSERT_TRUE(started && started->session);
  EXPECT_EQ(started->session->url, fmt::format("http://127.0.0.1:{}/x", origin.port()));
  EXPECT_EQ(context.connection.connection_id, "conn-7");
}

}  // namespace
}  // namespace vantrel::protocols::socks5
