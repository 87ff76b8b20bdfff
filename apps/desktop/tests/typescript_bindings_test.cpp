// The TypeScript module written from command descriptions: the whole text of
// a small table, the form of each kind of type, and the descriptions it
// refuses to write.
#include "tools/typescript_bindings.hpp"

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/bypass.hpp"
#include "api/commands.hpp"
#include "api/forward_rules.hpp"
#include "api/http_client.hpp"
#include "api/results.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace typescript_bindings_test {

namespace api = vantrel::app::api;
namespace json = vantrel::utils::json;
using api::TypeDescription;
using vantrel::app::tools::typescript_bindings;
using vantrel::utils::Awaitable;

struct Idle : json::UnitVariant {};
struct Named : json::NewtypeVariant<std::string> {};
struct Span {
  std::uint32_t from = 0;
  std::optional<std::uint32_t> to;
};
constexpr auto describe(json::Tag<Span>) {
  return json::record<Span>("Span", json::required("from", &Span::from), json::optional("to", &Span::to));
}
struct Boxed : json::NewtypeVariant<Span> {};
struct Many : json::NewtypeVariant<std::vector<std::optional<std::string>>> {};

struct Outer : std::variant<Idle, Named, Span> {
  using variant::variant;
};
constexpr auto describe(json::Tag<Outer>) { return json::external_union<Outer>("Outer", "Idle", "Named", "Span"); }
struct Tagged : std::variant<Idle, Boxed, Span> {
  using variant::variant;
};
constexpr auto describe(json::Tag<Tagged>) {
  return json::internal_union<Tagged>("Tagged", "type", "idle", "boxed", "span");
}
struct Pair : std::variant<Idle, Named> {
  using variant::variant;
};
constexpr auto describe(json::Tag<Pair>) { return json::adjacent_union<Pair>("Pair", "t", "c", "idle", "named"); }
struct Loose : std::variant<Idle, Named, Many> {
  using variant::variant;
};
constexpr auto describe(json::Tag<Loose>) { return json::untagged_union<Loose>("Loose", "Idle", "Named", "Many"); }

enum class Shade : std::uint8_t { Light, Dark };
constexpr auto describe(json::Tag<Shade>) { return json::unit_enum<Shade>("Shade", "light", "dark"); }

// Keys that are no identifiers, and a doc that would close its comment.
struct Odd {
  std::string content_type;
  bool flag = false;
};
constexpr auto describe(json::Tag<Odd>) {
  return json::record<Odd>("Odd", json::required("content-type", &Odd::content_type),
                           json::defaulted("flag", &Odd::flag));
}

struct Empty {};
constexpr auto describe(json::Tag<Empty>) { return json::record<Empty>("Empty"); }

namespace elsewhere {
struct Span {
  bool on = false;
};
constexpr auto describe(json::Tag<Span>) { return json::record<Span>("Span", json::required("on", &Span::on)); }
}  // namespace elsewhere

struct Result {
  bool ok = false;
};
constexpr auto describe(json::Tag<Result>) { return json::record<Result>("Result", json::required("ok", &Result::ok)); }

}  // namespace typescript_bindings_test

namespace vantrel::app::api {
template <>
struct TypeDocs<typescript_bindings_test::Odd> {
  static constexpr std::string_view text = "Odd keys\nsecond line with */ inside";
  static constexpr FieldDoc fields[] = {{"content-type", "The media type"}};
};
template <>
struct TypeDocs<typescript_bindings_test::Shade> {
  static constexpr std::string_view text = "A shade";
  static constexpr FieldDoc fields[] = {{"dark", "The dark one"}};
};
}  // namespace vantrel::app::api

namespace typescript_bindings_test {

Awaitable<api::CommandResult<std::optional<std::string>>> favicon(std::string) { co_return std::nullopt; }
Awaitable<api::CommandResult<api::forward_rules::ForwardRuleTestResult>> test_rule(
    std::shared_ptr<const vantrel::app::ProxyState>, std::string) {
  co_return api::forward_rules::ForwardRuleTestResult{};
}
api::CommandResult<api::Unit> paint(std::vector<Shade>, std::optional<Shade>) { return api::Unit{}; }

constexpr api::CommandTable kTable{
    api::async_command("get_domain_favicon", &favicon, api::Required<std::string>{"domainOrUrl", "domain_or_url"}),
    api::async_command("test_forward_rule", &test_rule, api::SharedState{}, api::Required<std::string>{"url"})
        .direct()
        .doc("Test a URL against forward rules"),
    api::inline_command("paint", &paint, api::Required<std::vector<Shade>>{"shades"},
                        api::Optional<Shade>{"default"})
        .direct(),
};
static_assert(kTable.keys_follow_names());

template <class Table>
std::string module_of(const Table& table) {
  api::TypeRegistry registry;
  const auto commands = api::describe_commands(table, registry);
  auto text = typescript_bindings(commands, registry);
  EXPECT_TRUE(text) << text.error();
  return text.value_or("");
}

// Only the types, for a registry that `fill` describes into.
template <class Fill>
std::expected<std::string, std::string> types_of(Fill fill) {
  api::TypeRegistry registry;
  fill(registry);
  auto text = typescript_bindings({}, registry);
  if (!text) return text;
  constexpr std::string_view kLastObject = "export const subscriptions = {\n} as const;\n";
  const std::size_t start = text->find(kLastObject);
  EXPECT_NE(start, std::string::npos);
  return text->substr(start + kLastObject.size());
}

// The text of the exported object `name`, from its first line to its closing one.
std::string object_of(const std::string& module, std::string_view name) {
  const std::string head = fmt::format("export const {} = {{\n", name);
  const std::size_t start = module.find(head);
  if (start == std::string::npos) return {};
  const std::size_t end = module.find("\n}", start);
  if (end == std::string::npos) return {};
  return module.substr(start, module.find('\n', end + 1) - start);
}

TEST(TypeScriptBindings, TheWholeModuleOfASmallTable) {
  const std::string expected = R"(// The backend's commands and the types they carry, generated by vantrel_bindings
// from the command table. Do not edit by hand: scripts/bindings regenerates it.

import { invoke } from "./transport";

export type Result<T, E> = { status: "ok"; data: T } | { status: "error"; error: E };

// A rejection with the backend's error text becomes an error result; any other
// failure (the call could not be delivered) is raised to the caller.
async function call<T>(command: string, args: Record<string, unknown>): Promise<Result<T, string>> {
  try {
    return { status: "ok", data: (await invoke(command, args)) as T };
  } catch (error) {
    if (typeof error === "string") return { status: "error", error };
    throw error;
  }
}

export const commands = {
  async getDomainFavicon(domainOrUrl: string): Promise<Result<string | null, string>> {
    return call("get_domain_favicon", { domainOrUrl });
  },
  /** Test a URL against forward rules */
  async testForwardRule(url: string): Promise<Result<ForwardRuleTestResult, string>> {
    return call("test_forward_rule", { url });
  },
  async paint(shades: Shade[], default_: Shade | null): Promise<Result<null, string>> {
    return call("paint", { shades, default: default_ });
  },
};

// The marked commands called directly: each resolves to the command's value and
// rejects with the backend's error text.
export const direct = {
  /** Test a URL against forward rules */
  async testForwardRule(url: string): Promise<ForwardRuleTestResult> {
    return invoke<ForwardRuleTestResult>("test_forward_rule", { url });
  },
  async paint(shades: Shade[], default_: Shade | null): Promise<null> {
    return invoke<null>("paint", { shades, default: default_ });
  },
};

// Each command that takes a push channel, with the key its channel goes under.
export const subscriptions = {
} as const;

/** Test result for forward rule matching */
export type ForwardRuleTestResult = { matched: boolean; ruleId: string | null };

/** A shade */
export type Shade =
  | "light"
  /** The dark one */
  | "dark";
)";
  const std::string got = module_of(kTable);
  EXPECT_EQ(got, expected);
  // The same table always gives the same bytes.
  EXPECT_EQ(module_of(kTable), got);
}

TEST(TypeScriptBindings, OptionalKeysAreMarkedAndNullableOnesAreNot) {
  const auto types = types_of([](api::TypeRegistry& r) {
    api::describe_type<api::http_client::SendRequestParams>(r);
    api::describe_type<api::http_client::SendRequestResponse>(r);
  });
  ASSERT_TRUE(types) << types.error();
  EXPECT_EQ(*types, R"(
/** HTTP request parameters */
export type SendRequestParams = {
  url: string;
  method: string;
  headers: { [key: string]: string };
  body?: string | null;
  /** Base64 of the body's bytes, for a body that is not text; given instead of body */
  body_base64?: string | null;
  proxy?: string | null;
  /** Send a Host header even when it names another authority than the URL */
  keep_host?: boolean;
};

/** HTTP response result */
export type SendRequestResponse = {
  status: number;
  status_text: string;
  headers: { [key: string]: string };
  body: string;
  /** Base64 encoded binary data (only present if is_binary is true) */
  body_base64: string | null;
  /** Whether the response body is binary data */
  is_binary: boolean;
  time: number;
  size: number;
};
)");
}

TEST(TypeScriptBindings, EnumerationsAreWrittenInTheirWireForm) {
  const auto types = types_of([](api::TypeRegistry& r) {
    api::describe_type<Outer>(r);
    api::describe_type<Tagged>(r);
    api::describe_type<Pair>(r);
    api::describe_type<Loose>(r);
    api::describe_type<json::Value>(r);
  });
  ASSERT_TRUE(types) << types.error();
  EXPECT_EQ(*types, R"(
export type JsonValue =
  | null
  | boolean
  | number
  | string
  | JsonValue[]
  | { [key: string]: JsonValue };

export type Loose = null | string | (string | null)[];

export type Outer = "Idle" | { Named: string } | { Span: { from: number; to?: number | null } };

export type Pair = { t: "idle" } | { t: "named"; c: string };

export type Span = { from: number; to?: number | null };

export type Tagged =
  | { type: "idle" }
  | ({ type: "boxed" } & Span)
  | { type: "span"; from: number; to?: number | null };
)");
}

TEST(TypeScriptBindings, KeysThatAreNoIdentifiersAreQuotedAndDocsCannotCloseEarly) {
  const auto types = types_of([](api::TypeRegistry& r) {
    api::describe_type<Odd>(r);
    api::describe_type<Empty>(r);
  });
  ASSERT_TRUE(types) << types.error();
  EXPECT_EQ(*types, R"(
export type Empty = Record<string, never>;

/**
 * Odd keys
 * second line with *\/ inside
 */
export type Odd = {
  /** The media type */
  "content-type": string;
  flag?: boolean;
};
)");
}

TEST(TypeScriptBindings, APushChannelIsTheTransportsChannelOfItsItems) {
  api::TypeRegistry registry;
  api::CommandDescription subscribe;
  subscribe.name = "subscribe_breakpoint_events";
  subscribe.arguments = {{"on_event", api::push_channel(api::describe_type<api::bypass::PatternTypeInfo>(registry))}};
  subscribe.result = {TypeDescription::nothing(), TypeDescription::text()};
  const auto text = typescript_bindings({subscribe}, registry);
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find("import { invoke } from \"./transport\";\nimport type { Channel } from \"./transport\";\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("  async subscribeBreakpointEvents(onEvent: Channel<PatternTypeInfo>): Promise<Result<null, "
                       "string>> {\n    return call(\"subscribe_breakpoint_events\", { onEvent });\n"),
            std::string::npos)
      << *text;
}

Awaitable<api::CommandResult<api::Unit>> watch(std::shared_ptr<const vantrel::app::ProxyState>, api::PushChannel<Span>,
                                               bool) {
  co_return api::Unit{};
}
Awaitable<api::CommandResult<Span>> get_span(std::string) { co_return Span{}; }
Awaitable<api::CommandResult<std::vector<Shade>>> get_shades() { co_return std::vector<Shade>{}; }

constexpr api::CommandTable kMarkedTable{
    api::async_command("watch_spans", &watch, api::SharedState{}, api::Channel<Span>{"onSpan", "on_span"},
                       api::Required<bool>{"replay"}),
    api::async_command("get_span", &get_span, api::Required<std::string>{"spanId", "span_id"})
        .doc("One span\nby its id")
        .direct(),
    api::async_command("get_shades", &get_shades),
};
static_assert(kMarkedTable.keys_follow_names());

TEST(TypeScriptBindings, AMarkedCommandIsAlsoADirectCallOfItsValue) {
  api::TypeRegistry registry;
  const auto described = api::describe_commands(kMarkedTable, registry);
  ASSERT_EQ(described.size(), 3U);
  EXPECT_FALSE(described[0].direct);
  EXPECT_TRUE(described[1].direct);
  EXPECT_FALSE(described[2].direct);
  const auto text = typescript_bindings(described, registry);
  ASSERT_TRUE(text) << text.error();

  // Its doc, its arguments as in `commands`, the value itself, and the call
  // through the transport rather than the result-record wrapper.
  EXPECT_EQ(object_of(*text, "direct"), R"(export const direct = {
  /**
   * One span
   * by its id
   */
  async getSpan(spanId: string): Promise<Span> {
    return invoke<Span>("get_span", { spanId });
  },
};)");
  // Every command stays in `commands`, marked or not.
  const std::string all = object_of(*text, "commands");
  EXPECT_NE(all.find("  async getSpan(spanId: string): Promise<Result<Span, string>> {\n"), std::string::npos) << all;
  EXPECT_NE(all.find("  async getShades(): Promise<Result<Shade[], string>> {\n"), std::string::npos) << all;
  EXPECT_NE(all.find("  async watchSpans(onSpan: Channel<Span>, replay: boolean)"), std::string::npos) << all;
}

TEST(TypeScriptBindings, ACommandTakingAPushChannelIsASubscriptionUnderItsChannelsKey) {
  const std::string text = module_of(kMarkedTable);
  EXPECT_EQ(object_of(text, "subscriptions"), R"(export const subscriptions = {
  watchSpans: { command: "watch_spans", channel: "onSpan" },
} as const;)");
  // A subscription is no direct call unless it is marked.
  EXPECT_EQ(object_of(text, "direct").find("watchSpans"), std::string::npos) << text;
}

TEST(TypeScriptBindings, RefusesACommandWithTwoPushChannels) {
  api::TypeRegistry registry;
  api::CommandDescription twice;
  twice.name = "subscribe_twice";
  const TypeDescription item = api::describe_type<Span>(registry);
  twice.arguments = {{"on_event", api::push_channel(item)}, {"on_other", api::push_channel(item)}};
  twice.result = {TypeDescription::nothing(), TypeDescription::text()};
  const auto text = typescript_bindings({twice}, registry);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "command subscribe_twice: more than one push channel");
}

// The interface calls these by the `direct` object and subscribes through
// `subscriptions`: a mark lost from the table would drop its call.
TEST(TypeScriptBindings, TheProgramsDirectCallsAndSubscriptions) {
  api::TypeRegistry registry;
  const auto described = api::collect_command_specs(registry);
  std::set<std::string> marked;
  for (const api::CommandDescription& c : described) {
    if (c.direct) marked.insert(c.name);
  }
  EXPECT_EQ(marked, (std::set<std::string>{"set_proxy_paused", "get_proxy_paused", "refresh_tray_menu_command",
                                           "get_rule_dns_configs", "get_rule_rate_limits", "get_rule_settings",
                                           "update_rule_dns_configs", "update_rule_rate_limits",
                                           "update_rule_settings", "resolve_breakpoint",
                                           "get_pending_breakpoint_hits"}));
  const auto text = typescript_bindings(described, registry);
  ASSERT_TRUE(text) << text.error();
  const std::string direct = object_of(*text, "direct");
  EXPECT_NE(direct.find("  async setProxyPaused(paused: boolean): Promise<boolean> {\n"
                        "    return invoke<boolean>(\"set_proxy_paused\", { paused });\n"),
            std::string::npos)
      << direct;
  const std::string subscriptions = object_of(*text, "subscriptions");
  EXPECT_NE(subscriptions.find("  subscribeSessionEvents: { command: \"subscribe_session_events\", channel: "
                               "\"onEvent\" },\n"),
            std::string::npos)
      << subscriptions;
}

TEST(TypeScriptBindings, RefusesWhatItCannotWriteSoundly) {
  // Two types under one name would be one TypeScript type.
  const auto twice = types_of([](api::TypeRegistry& r) {
    api::describe_type<Span>(r);
    api::describe_type<elsewhere::Span>(r);
  });
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("two types are named Span"), std::string::npos) << twice.error();

  const auto own = types_of([](api::TypeRegistry& r) { api::describe_type<Result>(r); });
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "a type may not be named Result");

  api::TypeRegistry registry;
  registry.reserve(api::type_identity<Span>());  // never defined
  EXPECT_EQ(typescript_bindings({}, registry).error(), "the type Span was never defined");

  api::TypeRegistry empty;
  api::CommandDescription dangling;
  dangling.name = "get_span";
  dangling.result = {TypeDescription::reference(api::type_identity<Span>()), TypeDescription::text()};
  EXPECT_EQ(typescript_bindings({dangling}, empty).error(),
            "command get_span: the type Span is referred to but never defined");
}

TEST(TypeScriptBindings, CommandNamesAndParameterNamesBecomeCamelCase) {
  EXPECT_EQ(vantrel::app::tools::camel_case("export_session_body_to_directory"), "exportSessionBodyToDirectory");
  EXPECT_EQ(vantrel::app::tools::camel_case("get_lan_ip"), "getLanIp");
  EXPECT_EQ(vantrel::app::tools::camel_case("paint"), "paint");
  EXPECT_EQ(vantrel::app::tools::camel_case("lan_ipv4"), "lanIpv4");
}

}  // namespace typescript_bindings_test
