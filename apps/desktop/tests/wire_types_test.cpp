// Every record, enumeration and union that the commands carry can be
// described, the hand-written codecs by the wire form they write, and the
// whole set makes one sound TypeScript module: no name taken twice, no
// reference left without its definition.
#include "api/wire_types.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/bypass.hpp"
#include "api/forward_rules.hpp"
#include "api/http_client.hpp"
#include "core/breakpoint/events.hpp"
#include "core/config.hpp"
#include "core/config_store.hpp"
#include "core/session.hpp"
#include "platform/system_proxy.hpp"
#include "protocols/engines/shared/encoding.hpp"
#include "rules/bypass.hpp"
#include "rules/bypass_store.hpp"
#include "rules/forward_config.hpp"
#include "rules/speed_limits.hpp"
#include "tools/typescript_bindings.hpp"

namespace wire_types_test {

namespace api = vantrel::app::api;
namespace core = vantrel::core;
namespace rules = vantrel::rules;
using api::Primitive;
using api::TypeDescription;

void describe_all(api::TypeRegistry& r) {
  api::describe_type<core::ProxyConfig>(r);
  api::describe_type<core::DnsResolverConfig>(r);
  api::describe_type<std::vector<core::StatItem>>(r);
  api::describe_type<core::SessionFilter>(r);
  api::describe_type<core::SessionUpdate>(r);
  api::describe_type<core::BodyType>(r);
  api::describe_type<core::SessionListResponse>(r);
  api::describe_type<core::ExportFormat>(r);
  api::describe_type<core::Connection>(r);
  api::describe_type<core::ConnectionFilter>(r);
  api::describe_type<core::breakpoint::BreakpointRuntimeConfig>(r);
  api::describe_type<core::breakpoint::BreakpointDecisionRequest>(r);
  api::describe_type<core::breakpoint::BreakpointEvent>(r);
  api::describe_type<core::SessionEvent>(r);
  api::describe_type<core::VantrelDatStore>(r);
  api::describe_type<vantrel::platform::SystemProxyStatus>(r);
  api::describe_type<vantrel::metrics::MetricsSnapshot>(r);
  api::describe_type<std::vector<rules::ForwardRuleConfig>>(r);
  api::describe_type<rules::RuleEngineSettings>(r);
  api::describe_type<rules::RateLimitStoreConfig>(r);
  api::describe_type<rules::BypassMode>(r);
  api::describe_type<rules::DownstreamRuleStore>(r);
  api::describe_type<std::optional<rules::DownstreamConfig>>(r);
  api::describe_type<rules::BypassRuleStore>(r);
  api::describe_type<rules::DnsConfigs>(r);
  api::describe_type<vantrel::protocols::shared::ContentEncoding>(r);
  api::describe_type<vantrel::crypto::CertificateStatus>(r);
  api::describe_type<api::http_client::SendRequestParams>(r);
  api::describe_type<api::http_client::SendRequestResponse>(r);
  api::describe_type<api::forward_rules::ForwardRuleTestResult>(r);
  api::describe_type<api::bypass::BypassTestResult>(r);
  api::describe_type<api::bypass::PatternTypeInfo>(r);
  api::describe_type<api::bypass::BatchBypassTestResult>(r);
}

const api::FieldDescription* field(const api::TypeRegistry& r, std::string_view type, std::string_view key) {
  const api::NamedType* t = r.find(type);
  if (t == nullptr || t->shape.as<api::RecordType>() == nullptr) return nullptr;
  for (const auto& f : t->shape.as<api::RecordType>()->fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

TEST(WireTypes, TheBoundarysTypesMakeOneSoundModule) {
  api::TypeRegistry registry;
  describe_all(registry);
  for (const auto& [identity, type] : registry.entries()) EXPECT_TRUE(type.has_value()) << identity.name;
  const auto module = vantrel::app::tools::typescript_bindings({}, registry);
  ASSERT_TRUE(module) << module.error();

  // Describing them all again adds nothing.
  const std::size_t size = registry.size();
  describe_all(registry);
  EXPECT_EQ(registry.size(), size);
}

TEST(WireTypes, HandWrittenCodecsAreDescribedByWhatTheyWrite) {
  api::TypeRegistry registry;
  describe_all(registry);
  struct Case {
    std::string type;
    std::string key;
    TypeDescription want;
  };
  const auto u64 = TypeDescription::primitive(Primitive::U64);
  const std::vector<Case> cases = {
      {"MetricsSnapshot", "protocol_counts", TypeDescription::map(TypeDescription::text(), u64)},
      {"ProxyConfig", "max_sessions", u64},
      {"ProxyAuth", "password", TypeDescription::text()},
      {"BreakpointRuntimeConfig", "max_pending", u64},
      {"Connection", "client_addr", TypeDescription::text()},
  };
  for (const Case& c : cases) {
    const api::FieldDescription* f = field(registry, c.type, c.key);
    ASSERT_NE(f, nullptr) << c.type << "." << c.key;
    EXPECT_EQ(f->type, c.want) << c.type << "." << c.key;
  }
  const api::NamedType* events = registry.find("SessionEvent");
  ASSERT_NE(events, nullptr);
  const auto* shape = events->shape.as<api::EnumerationType>();
  ASSERT_NE(shape, nullptr);
  EXPECT_EQ(shape->form, api::EnumForm::Adjacent);
  EXPECT_EQ(shape->tag, "type");
  EXPECT_EQ(shape->content_key, "data");
}

}  // namespace wire_types_test
