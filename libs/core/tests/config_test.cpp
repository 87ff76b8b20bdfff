#include "core/config.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/log_capture.hpp"
#include "utils/debug_format.hpp"

namespace vantrel::core {
namespace {

using rules::BypassMode;
using rules::DomainPattern;
using std::chrono::seconds;

constexpr std::uint64_t k1GB = 1073741824;

// The error's display text, or "<ok>".
std::string outcome(const utils::Result<void>& r) {
  if (r) return "<ok>";
  EXPECT_EQ(r.error().kind(), utils::ProxyError::Kind::InvalidConfig) << r.error();
  return r.error().to_string();
}

std::string invalid(std::string_view text) { return "Invalid configuration: " + std::string(text); }

TEST(ConfigDefaultsTest, DefaultRecords) {
  EXPECT_EQ(default_listen_host(), "0.0.0.0");
  const ProxyConfig c;
  EXPECT_EQ(c.host, "0.0.0.0");
  EXPECT_EQ(c.port, 8800);
  EXPECT_TRUE(c.enable_mitm);
  EXPECT_EQ(c.bypass_list, BypassMode(BypassMode::Disabled{}));
  EXPECT_EQ(c.downstream_list, BypassMode(BypassMode::Disabled{}));
  ASSERT_TRUE(c.downstream_proxy);
  EXPECT_EQ(c.downstream_proxy->proxy_type, rules::ProxyType::Http);
  EXPECT_EQ(c.downstream_proxy->host, "127.0.0.1");
  EXPECT_EQ(c.downstream_proxy->port, 7890);
  EXPECT_FALSE(c.downstream_proxy->auth);
  EXPECT_FALSE(c.downstream_proxy->tls_insecure);
  EXPECT_FALSE(c.downstream_proxy->force_downstream_dns);
  EXPECT_FALSE(c.downstream_proxy->enabled);
  EXPECT_EQ(c.dns_config, DnsResolverConfig{});
  EXPECT_EQ(c.dns_config.cache_ttl, seconds(60));
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.max_sessions, 10000u);
  EXPECT_EQ(c.connection_timeout, seconds(30));
  EXPECT_EQ(c.request_body_threshold_bytes, 10485760u);
  EXPECT_EQ(c.response_body_threshold_bytes, 10485760u);
  EXPECT_FALSE(c.capture_full_body_enabled);
  EXPECT_EQ(c.body_size_limit, 10485760u);

  // The stored default is the default record mapped field by field.
  const PersistedConfig p;
  EXPECT_EQ(p.proxy_host, c.host);
  EXPECT_EQ(p.proxy_port, c.port);
  EXPECT_EQ(p.proxy_enabled, c.enabled);
  EXPECT_EQ(p.enable_mitm, c.enable_mitm);
  EXPECT_EQ(p.request_body_threshold_bytes, 10485760u);
  EXPECT_EQ(p.response_body_threshold_bytes, 10485760u);
  EXPECT_EQ(p.body_size_limit, 10485760u);
  EXPECT_EQ(p.capture_full_body_enabled, c.capture_full_body_enabled);
  EXPECT_EQ(p.downstream_mode, c.downstream_list);
  EXPECT_EQ(p.downstream_proxy, c.downstream_proxy);
  EXPECT_EQ(p.dns_config, c.dns_config);
  EXPECT_EQ(p.max_sessions, c.max_sessions);
}

TEST(ProxyConfigValidateTest, ChecksInOrder) {
  using Edit = std::function<void(ProxyConfig&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  };
  const Case cases[] = {
      {"default", [](ProxyConfig&) {}, "<ok>"},
      {"port 0 first",
       [](ProxyConfig& c) {
         c.port = 0;
         c.max_sessions = 0;
         c.connection_timeout = seconds(0);
       },
       invalid("Port cannot be 0")},
      {"port 1", [](ProxyConfig& c) { c.port = 1; }, "<ok>"},
      {"port 65535", [](ProxyConfig& c) { c.port = 65535; }, "<ok>"},
      {"sessions 0", [](ProxyConfig& c) { c.max_sessions = 0; }, invalid("max_sessions must be greater than 0")},
      {"sessions 1", [](ProxyConfig& c) { c.max_sessions = 1; }, "<ok>"},
      {"sessions 100000", [](ProxyConfig& c) { c.max_sessions = 100000; }, "<ok>"},
      {"sessions 100001", [](ProxyConfig& c) { c.max_sessions = 100001; },
       invalid("max_sessions 100001 exceeds maximum of 100000")},
      {"sessions before timeout",
       [](ProxyConfig& c) {
         c.max_sessions = 0;
         c.connection_timeout = seconds(0);
       },
       invalid("max_sessions must be greater than 0")},
      {"timeout 0", [](ProxyConfig& c) { c.connection_timeout = seconds(0); },
       invalid("connection_timeout must be greater than 0")},
      {"timeout 1", [](ProxyConfig& c) { c.connection_timeout = seconds(1); }, "<ok>"},
      {"timeout 300", [](ProxyConfig& c) { c.connection_timeout = seconds(300); }, "<ok>"},
      {"timeout 301", [](ProxyConfig& c) { c.connection_timeout = seconds(301); },
       invalid("connection_timeout 301 seconds exceeds maximum of 300 seconds")},
      {"timeout before thresholds",
       [](ProxyConfig& c) {
         c.connection_timeout = seconds(301);
         c.request_body_threshold_bytes = 0;
       },
       invalid("connection_timeout 301 seconds exceeds maximum of 300 seconds")},
      {"request 0", [](ProxyConfig& c) { c.request_body_threshold_bytes = 0; },
       invalid("request_body_threshold_bytes must be greater than 0")},
      {"request 1GB", [](ProxyConfig& c) { c.request_body_threshold_bytes = k1GB; }, "<ok>"},
      {"request 1GB+1", [](ProxyConfig& c) { c.request_body_threshold_bytes = k1GB + 1; },
       invalid("request_body_threshold_bytes 1073741825 bytes exceeds maximum of 1GB")},
      {"request before response",
       [](ProxyConfig& c) {
         c.request_body_threshold_bytes = k1GB + 1;
         c.response_body_threshold_bytes = 0;
       },
       invalid("request_body_threshold_bytes 1073741825 bytes exceeds maximum of 1GB")},
      {"response 0", [](ProxyConfig& c) { c.response_body_threshold_bytes = 0; },
       invalid("response_body_threshold_bytes must be greater than 0")},
      {"response 1GB", [](ProxyConfig& c) { c.response_body_threshold_bytes = k1GB; }, "<ok>"},
      {"response 1GB+1", [](ProxyConfig& c) { c.response_body_threshold_bytes = k1GB + 1; },
       invalid("response_body_threshold_bytes 1073741825 bytes exceeds maximum of 1GB")},
      {"unchecked fields",
       [](ProxyConfig& c) {
         c.body_size_limit = 0;
         c.host = "";
         c.enable_mitm = false;
         c.enabled = true;
         c.capture_full_body_enabled = true;
       },
       "<ok>"},
      {"no downstream proxy", [](ProxyConfig& c) { c.downstream_proxy.reset(); }, "<ok>"},
      // The downstream proxy's own message, before the resolver's.
      {"downstream proxy",
       [](ProxyConfig& c) {
         c.downstream_proxy->host = "";
         c.dns_config.cache_ttl = seconds(0);
       },
       invalid("Downstream proxy host cannot be empty")},
      {"switched-off downstream proxy is still checked", [](ProxyConfig& c) { c.downstream_proxy->port = 0; },
       invalid("Downstream proxy port cannot be 0")},
      {"resolver before lists",
       [](ProxyConfig& c) {
         c.dns_config.cache_ttl = seconds(0);
         c.bypass_list = BypassMode::Whitelist{{{DomainPattern::exact("")}}};
       },
       invalid("DNS cache TTL must be at least 1 second")},
      {"bypass list before downstream list",
       [](ProxyConfig& c) {
         c.bypass_list = BypassMode::Blacklist{{{DomainPattern::exact("a b")}}};
         c.downstream_list = BypassMode::Whitelist{{{DomainPattern::exact("")}}};
       },
       invalid("Domain pattern 'a b' contains whitespace")},
      {"downstream list", [](ProxyConfig& c) { c.downstream_list = BypassMode::Whitelist{{{DomainPattern::exact("")}}}; },
       invalid("Domain pattern cannot be empty")},
  };
  for (const auto& c : cases) {
    ProxyConfig config;
    c.edit(config);
    const ProxyConfig before = config;
    EXPECT_EQ(outcome(config.validate()), c.expected) << c.name;
    EXPECT_EQ(config, before) << c.name;
  }
}

TEST(ProxyConfigValidateTest, WarningsDoNotFail) {
  testing_support::LogCapture logs("debug");
  const std::string privileged = "WARNING vantrel_core::config: Using privileged port ";
  const std::string circular = "Downstream proxy points to localhost:7890";

  // The default names a local downstream proxy: warned about although it is off.
  ASSERT_TRUE(ProxyConfig{}.validate());
  EXPECT_EQ(logs.count_containing(circular), 1u) << logs.joined();
  EXPECT_EQ(logs.count_containing(privileged), 0u) << logs.joined();

  struct Case {
    std::uint16_t port;
    bool warns;
  };
  for (const auto [port, warns] : {Case{80, true}, Case{1, true}, Case{1023, true}, Case{1024, false}}) {
    logs.clear();
    ProxyConfig config;
    config.port = port;
    config.downstream_proxy.reset();
    ASSERT_TRUE(config.validate()) << port;
    const auto expected = privileged + std::to_string(port) + ", may require elevated permissions";
    EXPECT_EQ(logs.lines(), warns ? std::vector<std::string>{expected} : std::vector<std::string>{}) << port;
  }

  // Port 0 fails before anything is warned about.
  logs.clear();
  ProxyConfig zero;
  zero.port = 0;
  EXPECT_FALSE(zero.validate());
  EXPECT_EQ(logs.lines().size(), 0u) << logs.joined();
}

DnsResolverConfig servers(std::vector<std::string> list) {
  DnsResolverConfig c;
  c.custom_servers = std::move(list);
  return c;
}

DnsResolverConfig host_entry(std::string domain, std::string address) {
  DnsResolverConfig c;
  c.hosts.emplace(std::move(domain), std::move(address));
  return c;
}

DnsResolverConfig ttl(std::int64_t secs) {
  DnsResolverConfig c;
  c.cache_ttl = seconds(secs);
  return c;
}

TEST(DnsResolverConfigValidateTest, ChecksInOrder) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  const std::string domain253 = std::string(253, 'd');

  struct Case {
    DnsResolverConfig config;
    std::string expected;
  };
  const Case cases[] = {
      {DnsResolverConfig{}, "<ok>"},
      // Servers: socket addresses, addresses, host names.
      {servers({"8.8.8.8"}), "<ok>"},
      {servers({"8.8.8.8:53"}), "<ok>"},
      {servers({"1.1.1.1:0053"}), "<ok>"},
      {servers({"1.1.1.1:65535"}), "<ok>"},
      {servers({"[2001:db8::1]:53"}), "<ok>"},
      {servers({"[::1]:5353"}), "<ok>"},
      {servers({"2001:db8::1"}), "<ok>"},
      {servers({"::ffff:10.0.0.1"}), "<ok>"},
      {servers({"dns.google"}), "<ok>"},
      {servers({"localhost"}), "<ok>"},
      {servers({"a-b.c9.example"}), "<ok>"},
      {servers({"résolveur.exemple"}), "<ok>"},
      {servers({"名前.例"}), "<ok>"},
      {servers({label63 + ".example"}), "<ok>"},
      {servers({name253}), "<ok>"},
      // Not an address, so a host name: every label of digits is one.
      {servers({"01.2.3.4"}), "<ok>"},
      {servers({""}), invalid("DNS server address cannot be empty")},
      {servers({"dns_server.example"}), invalid("Invalid DNS server address: dns_server.example")},
      {servers({"-dns.example"}), invalid("Invalid DNS server address: -dns.example")},
      {servers({"dns-.example"}), invalid("Invalid DNS server address: dns-.example")},
      {servers({"dns.example."}), invalid("Invalid DNS server address: dns.example.")},
      {servers({".example"}), invalid("Invalid DNS server address: .example")},
      {servers({"a..b"}), invalid("Invalid DNS server address: a..b")},
      {servers({std::string(64, 'a') + ".example"}), invalid("Invalid DNS server address: " + std::string(64, 'a') + ".example")},
      {servers({name253 + "c"}), invalid("Invalid DNS server address: " + name253 + "c")},
      {servers({"8.8.8.8:"}), invalid("Invalid DNS server address: 8.8.8.8:")},
      {servers({"8.8.8.8:65536"}), invalid("Invalid DNS server address: 8.8.8.8:65536")},
      {servers({"8.8.8.8:+53"}), invalid("Invalid DNS server address: 8.8.8.8:+53")},
      {servers({"[::1]"}), invalid("Invalid DNS server address: [::1]")},
      {servers({"[::1]53"}), invalid("Invalid DNS server address: [::1]53")},
      {servers({"::1:53:"}), invalid("Invalid DNS server address: ::1:53:")},
      {servers({"dns.google:53"}), invalid("Invalid DNS server address: dns.google:53")},
      {servers({"dns .google"}), invalid("Invalid DNS server address: dns .google")},
      {servers({std::string("8.8.8.8\0x", 9)}), invalid(std::string("Invalid DNS server address: 8.8.8.8\0x", 37))},
      // The first failing entry is reported; servers come before hosts and TTL.
      {servers({"8.8.8.8", "bad_one", ""}), invalid("Invalid DNS server address: bad_one")},
      {[] {
         auto c = servers({""});
         c.hosts.emplace("", "x");
         c.cache_ttl = seconds(0);
         return c;
       }(),
       invalid("DNS server address cannot be empty")},
      // Hosts entries.
      {host_entry("my_host.local", "10.0.0.1"), "<ok>"},
      {host_entry("münchen.de", "::1"), "<ok>"},
      {host_entry(domain253, "1.2.3.4"), "<ok>"},
      {host_entry("", "1.2.3.4"), invalid("Domain name cannot be empty")},
      {host_entry(domain253 + "d", "x"),
       invalid("Domain name '" + domain253 + "d' exceeds maximum length of 253 characters")},
      {host_entry("bad host", "1.2.3.4"), invalid("Domain name 'bad host' contains invalid characters")},
      {host_entry("a:b", "1.2.3.4"), invalid("Domain name 'a:b' contains invalid characters")},
      {host_entry("a..b", "1.2.3.4"), invalid("Domain name 'a..b' contains consecutive dots")},
      {host_entry("..a", "1.2.3.4"), invalid("Domain name '..a' contains consecutive dots")},
      {host_entry(".a.com", "1.2.3.4"), invalid("Domain name '.a.com' cannot start or end with a dot")},
      {host_entry("a.com.", "1.2.3.4"), invalid("Domain name 'a.com.' cannot start or end with a dot")},
      // The domain is looked at before the address.
      {host_entry(".a", "nonsense"), invalid("Domain name '.a' cannot start or end with a dot")},
      {host_entry("a.com", "1.2.3.256"), invalid("Invalid IP address: 1.2.3.256")},
      {host_entry("a.com", "01.2.3.4"), invalid("Invalid IP address: 01.2.3.4")},
      {host_entry("a.com", "1.2.3.4:80"), invalid("Invalid IP address: 1.2.3.4:80")},
      {host_entry("a.com", "[::1]"), invalid("Invalid IP address: [::1]")},
      {host_entry("a.com", "a.com"), invalid("Invalid IP address: a.com")},
      {host_entry("a.com", ""), invalid("Invalid IP address: ")},
      {[] {
         auto c = host_entry("a.com", "1.2.3.4");
         c.cache_ttl = seconds(0);
         return c;
       }(),
       invalid("DNS cache TTL must be at least 1 second")},
      // TTL bounds.
      {ttl(0), invalid("DNS cache TTL must be at least 1 second")},
      {ttl(-5), invalid("DNS cache TTL must be at least 1 second")},
      {ttl(1), "<ok>"},
      {ttl(3600), "<ok>"},
      {ttl(3601), invalid("DNS cache TTL 3601 seconds exceeds maximum of 3600 seconds (1 hour)")},
  };
  for (const auto& c : cases) {
    const auto label = c.config.custom_servers.empty() ? std::string("hosts/ttl") : c.config.custom_servers.front();
    EXPECT_EQ(outcome(c.config.validate()), c.expected) << label;
  }
}

BypassMode whitelist(std::vector<DomainPattern> patterns) { return BypassMode::Whitelist{{std::move(patterns)}}; }

TEST(DomainPatternsValidateTest, Table) {
  using P = DomainPattern;
  struct Case {
    BypassMode mode;
    std::string expected;
  };
  const Case cases[] = {
      {BypassMode::Disabled{}, "<ok>"},
      {whitelist({}), "<ok>"},
      {whitelist({P::exact("example.com"), P::exact("10.0.0.1"), P::exact("::1")}), "<ok>"},
      {whitelist({P::wildcard("*.example.com")}), "<ok>"},
      {whitelist({P::wildcard("*.*.example.com")}), "<ok>"},
      {whitelist({P::wildcard("example.*")}), "<ok>"},
      {whitelist({P::wildcard_suffix("*.name.*")}), "<ok>"},
      {whitelist({P::wildcard("*.*.*.*")}), "<ok>"},
      {whitelist({P::wildcard("*")}), "<ok>"},
      {whitelist({P::exact("")}), invalid("Domain pattern cannot be empty")},
      {whitelist({P::exact(" example.com")}), invalid("Domain pattern ' example.com' contains whitespace")},
      {whitelist({P::exact("a\tb")}), invalid("Domain pattern 'a\tb' contains whitespace")},
      {whitelist({P::exact("a\vb")}), invalid("Domain pattern 'a\vb' contains whitespace")},
      {whitelist({P::exact("a\u00a0b")}), invalid("Domain pattern 'a\u00a0b' contains whitespace")},
      {whitelist({P::exact("a\u3000b")}), invalid("Domain pattern 'a\u3000b' contains whitespace")},
      {whitelist({P::exact("a\u2028b")}), invalid("Domain pattern 'a\u2028b' contains whitespace")},
      // A zero-width space is not White_Space.
      {whitelist({P::exact("a\u200bb")}), "<ok>"},
      {whitelist({P::wildcard("a*.example.com")}),
       invalid("Invalid wildcard pattern 'a*.example.com'. Wildcard must be a complete label (e.g., "
               "'*.example.com', not 'a*.example.com')")},
      {whitelist({P::wildcard("**.example.com")}),
       invalid("Invalid wildcard pattern '**.example.com'. Wildcard must be a complete label (e.g., "
               "'*.example.com', not 'a*.example.com')")},
      // Whatever the kind, the text is what is checked.
      {whitelist({P::exact("ex*mple.com")}),
       invalid("Invalid wildcard pattern 'ex*mple.com'. Wildcard must be a complete label (e.g., "
               "'*.example.com', not 'a*.example.com')")},
      {whitelist({P::wildcard("*.*.*.*.*")}), invalid("Too many wildcards in pattern '*.*.*.*.*' (maximum 4 allowed)")},
      // A bad label is reported before the count.
      {whitelist({P::wildcard("*.*.*.*.a*")}),
       invalid("Invalid wildcard pattern '*.*.*.*.a*'. Wildcard must be a complete label (e.g., "
               "'*.example.com', not 'a*.example.com')")},
      // White space before wildcards; the first failing pattern is reported.
      {whitelist({P::wildcard("* .a*")}), invalid("Domain pattern '* .a*' contains whitespace")},
      {BypassMode::Blacklist{{{P::exact("ok.test"), P::exact(""), P::exact("a b")}}},
       invalid("Domain pattern cannot be empty")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_domain_patterns(c.mode)), c.expected) << utils::debug::to_string(c.mode);
  }
}

DnsResolverConfig sample_resolver() {
  DnsResolverConfig dns;
  dns.custom_servers = {"1.1.1.1"};
  dns.hosts = {{"a.test", "10.0.0.1"}};
  dns.enable_dot = true;
  dns.cache_ttl = seconds(120);
  return dns;
}

TEST(ConfigConversionTest, FromPersistedThresholds) {
  struct Case {
    std::uint64_t request, response, limit;
    std::uint64_t want_request, want_response, want_limit;
  };
  const Case cases[] = {
      {0, 0, 0, 10485760, 10485760, 10485760},
      {1000, 0, 5000, 1000, 5000, 1000},
      {0, 2000, 5000, 5000, 2000, 5000},
      {0, 0, 7, 7, 7, 7},
      {3, 4, 0, 3, 4, 3},
  };
  for (const auto& c : cases) {
    PersistedConfig p;
    p.request_body_threshold_bytes = c.request;
    p.response_body_threshold_bytes = c.response;
    p.body_size_limit = c.limit;
    const auto config = ProxyConfig::from_persisted(p);
    EXPECT_EQ(config.request_body_threshold_bytes, c.want_request) << c.request << "/" << c.response << "/" << c.limit;
    EXPECT_EQ(config.response_body_threshold_bytes, c.want_response) << c.request << "/" << c.response << "/" << c.limit;
    EXPECT_EQ(config.body_size_limit, c.want_limit) << c.request << "/" << c.response << "/" << c.limit;
  }
}

TEST(ConfigConversionTest, FromPersistedFields) {
  PersistedConfig p;
  p.proxy_host = "127.0.0.1";
  p.proxy_port = 9000;
  p.proxy_enabled = true;
  p.enable_mitm = false;
  p.capture_full_body_enabled = true;
  p.dns_config = sample_resolver();
  p.max_sessions = 42;
  // The older downstream keys play no part: the lists come from their own sections.
  p.downstream_mode = whitelist({DomainPattern::exact("a.test")});
  ASSERT_TRUE(p.downstream_proxy);

  const auto c = ProxyConfig::from_persisted(p);
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.port, 9000);
  EXPECT_TRUE(c.enabled);
  EXPECT_FALSE(c.enable_mitm);
  EXPECT_TRUE(c.capture_full_body_enabled);
  EXPECT_EQ(c.dns_config, sample_resolver());
  EXPECT_EQ(c.max_sessions, 42u);
  EXPECT_EQ(c.connection_timeout, seconds(30));
  EXPECT_EQ(c.bypass_list, BypassMode(BypassMode::Disabled{}));
  EXPECT_EQ(c.downstream_list, BypassMode(BypassMode::Disabled{}));
  EXPECT_FALSE(c.downstream_proxy);
}

TEST(ConfigConversionTest, FromProxyConfig) {
  ProxyConfig c;
  c.host = "127.0.0.1";
  c.port = 9000;
  c.enabled = true;
  c.enable_mitm = false;
  c.capture_full_body_enabled = true;
  c.dns_config = sample_resolver();
  c.max_sessions = 42;
  c.connection_timeout = seconds(99);
  c.request_body_threshold_bytes = 1000;
  c.response_body_threshold_bytes = 2000;
  c.body_size_limit = 5000;
  c.bypass_list = whitelist({DomainPattern::exact("a.test")});
  c.downstream_list = whitelist({DomainPattern::exact("b.test")});

  const auto p = PersistedConfig::from_proxy_config(c);
  EXPECT_EQ(p.proxy_host, "127.0.0.1");
  EXPECT_EQ(p.proxy_port, 9000);
  EXPECT_TRUE(p.proxy_enabled);
  EXPECT_FALSE(p.enable_mitm);
  EXPECT_TRUE(p.capture_full_body_enabled);
  EXPECT_EQ(p.dns_config, sample_resolver());
  EXPECT_EQ(p.max_sessions, 42u);
  EXPECT_EQ(p.request_body_threshold_bytes, 1000u);
  EXPECT_EQ(p.response_body_threshold_bytes, 2000u);
  // The request threshold is what is stored as the size limit.
  EXPECT_EQ(p.body_size_limit, 1000u);
  EXPECT_EQ(p.downstream_mode, BypassMode(BypassMode::Disabled{}));
  EXPECT_FALSE(p.downstream_proxy);

  // Back again: what the stored form cannot carry takes the load-time values.
  const auto back = ProxyConfig::from_persisted(p);
  EXPECT_EQ(back.connection_timeout, seconds(30));
  EXPECT_EQ(back.body_size_limit, 1000u);
  EXPECT_EQ(back.response_body_threshold_bytes, 2000u);
}

TEST(ConfigConversionTest, DownstreamRulesFromPersisted) {
  PersistedConfig p;
  EXPECT_EQ(downstream_rules_from_persisted(p),
            (rules::DownstreamRuleStore{rules::BypassListMode::Disabled, {}, {}, default_downstream_proxy()}));

  p.downstream_mode = BypassMode::Blacklist{{{DomainPattern::exact("a.test"), DomainPattern::wildcard("*.b.test")}}};
  p.downstream_proxy.reset();
  EXPECT_EQ(downstream_rules_from_persisted(p),
            (rules::DownstreamRuleStore{rules::BypassListMode::Blacklist,
                                        {},
                                        {DomainPattern::exact("a.test"), DomainPattern::wildcard("*.b.test")},
                                        std::nullopt}));

  p.downstream_mode = whitelist({DomainPattern::exact("w.test")});
  rules::DownstreamConfig proxy;
  proxy.host = "10.0.0.9";
  proxy.port = 3128;
  proxy.enabled = true;
  p.downstream_proxy = proxy;
  EXPECT_EQ(downstream_rules_from_persisted(p),
            (rules::DownstreamRuleStore{rules::BypassListMode::Whitelist, {DomainPattern::exact("w.test")}, {}, proxy}));
}

TEST(ConfigDebugTextTest, FieldsInOrderPasswordMasked) {
  ProxyConfig c;
  c.downstream_proxy->auth = rules::ProxyAuth{"alice", "s3cret"};
  c.bypass_list = whitelist({DomainPattern::wildcard("*.local")});
  c.dns_config.hosts = {{"a.test", "10.0.0.1"}};
  const auto text = utils::debug::to_string(c);
  EXPECT_EQ(text,
            "ProxyConfig { host: \"0.0.0.0\", port: 8800, enable_mitm: true, "
            "bypass_list: Whitelist([Wildcard(\"*.local\")]), downstream_list: Disabled, "
            "downstream_proxy: Some(DownstreamConfig { proxy_type: Http, host: \"127.0.0.1\", port: 7890, "
            "auth: Some(ProxyAuth { username: \"alice\", password: \"***\" }), tls_insecure: false, "
            "force_downstream_dns: false, enabled: false }), "
            "dns_config: DnsResolverConfig { custom_servers: [], hosts: {\"a.test\": \"10.0.0.1\"}, "
            "enable_dot: false, cache_ttl: 60s }, enabled: false, max_sessions: 10000, connection_timeout: 30s, "
            "request_body_threshold_bytes: 10485760, response_body_threshold_bytes: 10485760, "
            "capture_full_body_enabled: false, body_size_limit: 10485760 }");
  EXPECT_EQ(text.find("s3cret"), std::string::npos);

  PersistedConfig p;
  p.downstream_proxy->auth = rules::ProxyAuth{"bob", "hunter2"};
  const auto stored = utils::debug::to_string(p);
  EXPECT_TRUE(stored.starts_with("PersistedConfig { proxy_host: \"0.0.0.0\", proxy_port: 8800,")) << stored;
  EXPECT_NE(stored.find("password: \"***\""), std::string::npos) << stored;
  EXPECT_EQ(stored.find("hunter2"), std::string::npos) << stored;
}

}  // namespace
}  // namespace vantrel::core
