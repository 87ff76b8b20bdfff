#include "rules/rule_matcher.hpp"

#include <algorithm>
#include <utility>

#include "rules/rule_debug.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace vantrel::rules {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_rules::forward_engine");
  return logger;
}

std::string debug_line(const auto& value) { return utils::debug::to_string(value); }
std::string debug_pretty(const auto& value) { return utils::debug::to_string(value, true); }

// The request's headers as traces print them: credentials masked.
struct HeaderTrace {
  const RequestHeaders& headers;
};
void debug_fmt(utils::debug::Formatter& f, const HeaderTrace& h) {
  auto m = f.debug_map();
  for (const auto& [name, value] : h.headers) {
    if (utils::debug::is_secret_header(name)) {
      m.entry(name, utils::debug::Masked{});
    } else {
      m.entry(name, value);
    }
  }
  m.finish();
}

// Whether the full Unicode lower case of `name` is `lowered`; header names are
// ASCII in practice, so the common case allocates nothing.
bool lowercase_equals(std::string_view name, std::string_view lowered) {
  if (utils::is_ascii(name)) {
    if (name.size() != lowered.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (utils::ascii_to_lower(name[i]) != lowered[i]) return false;
    }
    return true;
  }
  return utils::to_lowercase(name) == lowered;
}

bool origin_protocol_passes(OriginProtocolConfig protocol, std::string_view scheme) noexcept {
  switch (protocol) {
    case OriginProtocolConfig::Http:
      return scheme.size() == 4 && utils::eq_ignore_ascii_case(scheme, "http");
    case OriginProtocolConfig::Https:
      return scheme.size() == 5 && utils::eq_ignore_ascii_case(scheme, "https");
    case OriginProtocolConfig::All:
      return true;
  }
  return false;
}

bool begin_rule(const ForwardRuleConfig& rule) {
  const auto& lg = log();
  VANTREL_LOG_DEBUG(lg, "[规则匹配] 开始匹配规则: id={}, description={}", rule.id, rule.description);
  if (!rule.enabled) {
    VANTREL_LOG_DEBUG(lg, "[规则匹配] 规则未启用，跳过: id={}", rule.id);
    return false;
  }
  return true;
}

// The steps after the enabled check. Host and path are only tested here; their
// captures are built once the whole rule has matched, so a rule that fails a
// later step allocates nothing.
std::optional<MatchCaptures> run_steps(const ForwardRuleConfig& rule, const CompiledRuleMatch& m,
                                       const RuleRequestContext& req) {
  const auto& lg = log();
  const StringMatcher* host_matcher = nullptr;

  if (m.domains) {
    VANTREL_LOG_DEBUG(lg, "[规则匹配] 检查域名列表: 请求={}, 规则={}", req.host, debug_line(*m.domains));
    for (const auto& d : *m.domains) {
      if (d.matches_for_captures(req.host)) {
        host_matcher = &d;
        break;
      }
    }
    if (host_matcher == nullptr) {
      VANTREL_LOG_DEBUG(lg, "[规则匹配] 域名不匹配: {} 不符合规则", req.host);
      return std::nullopt;
    }
    VANTREL_LOG_DEBUG(lg, "[规则匹配] 域名匹配成功");
  } else if (m.domain) {
    VANTREL_LOG_DEBUG(lg, "[规则匹配] 检查域名: 请求={}, 规则={}", req.host, debug_line(*m.domain));
    if (!m.domain->matches_for_captures(req.host)) {
      VANTREL_LOG_DEBUG(lg, "[规则匹配] 域名不匹配: {} 不符合规则", req.host);
      return std::nullopt;
    }
    host_matcher = &*m.domain;
    VANTREL_LOG_DEBUG(lg, "[规则匹配] 域名匹配成功");
  }

  if (m.origin_protocol) {
    if (!origin_protocol_passes(*m.origin_protocol, req.scheme)) {
      VANTREL_LOG_DEBUG(lg, "[规则匹配] 协议不匹配: {}", req.scheme);
      return std::nullopt;
    }
    VANTREL_LOG_DEBUG(lg, "[规则匹配] 协议匹配成功");
  }

  if (m.port) {
    const std::uint16_t port = req.port ? *req.port : (req.scheme == "https" ? 443 : 80);
    VANTREL_LOG_DEBUG(lg, "[规则匹配] 检查端口: 请求={}, 规则={}", port, debug_line(*m.port));
    if (!m.port->matches(port)) {
      VANTREL_LOG_DEBUG(lg, "[规则匹配] 端口不匹配: {}", port);
      return std::nullopt;
    }
    VANTREL_LOG_DEBUG(lg, "[规则匹配] 端口匹配成功");
  }

  if (m.path) {
    VANTREL_LOG_DEBUG(lg, "[规则匹配] 检查路径: 请求={}, 规则={}", req.path, debug_line(*m.path));
    if (!m.path->matches_for_captures(req.path)) {
      VANTREL_LOG_DEBUG(lg, "[规则匹配] 路径不匹配: {}", req.path);
      return std::nullopt;
    }
    VANTREL_LOG_DEBUG(lg, "[规则匹配] 路径匹配成功");
  }

  if (m.method) {
    VANTREL_LOG_DEBUG(lg, "[规则匹配] 检查方法: 请求={}, 规则={}", req.method, debug_line(*m.method));
    if (!m.method->matches(req.method)) {
      VANTREL_LOG_DEBUG(lg, "[规则匹配] 方法不匹配: {}", req.method);
      return std::nullopt;
    }
    VANTREL_LOG_DEBUG(lg, "[规则匹配] 方法匹配成功");
  }

  if (m.query) {
    const auto& rules = *m.query;
    VANTREL_LOG_DEBUG(lg, "[规则匹配] 检查 Query: 请求={}, 规则={}", debug_pretty(req.query), debug_pretty(rules));
    for (const auto& [name, matcher] : rules) {
      const auto found = req.query.find(name);
      if (matcher.matcher_type() == StringMatcherType::Exists) {
        VANTREL_LOG_DEBUG(lg, "[规则匹配] 检查 Query: 请求={}, 规则={}", debug_pretty(req.query), debug_pretty(rules));
        if (found == req.query.end()) {
          VANTREL_LOG_DEBUG(lg, "[规则匹配] Query 不存在: {}", name);
          return std::nullopt;
        }
        continue;
      }
      if (found == req.query.end()) {
        VANTREL_LOG_DEBUG(lg, "[规则匹配] 检查 Query: 请求={}, 规则={}", debug_pretty(req.query), debug_pretty(rules));
        return std::nullopt;
      }
      VANTREL_LOG_DEBUG(lg, "[规则匹配] 检查 Query: 请求={}, 规则={}", debug_pretty(found->second),
                        debug_pretty(rules));
      if (!matcher.is_match(found->second)) {
        VANTREL_LOG_DEBUG(lg, "[规则匹配] Query 不匹配: {}", found->second);
        return std::nullopt;
      }
    }
    VANTREL_LOG_DEBUG(lg, "[规则匹配] ✓ Query 匹配成功");
  }

  if (m.headers) {
    const auto& rules = *m.headers;
    const HeaderTrace request_headers{req.headers};
    VANTREL_LOG_DEBUG(lg, "[规则匹配] 检查 Headers: 请求={}, 规则={}", debug_pretty(request_headers),
                      debug_pretty(rules));
    std::size_t i = 0;
    for (const auto& [name, matcher] : rules) {
      const std::string& lowered = m.lowered_header_names[i++];
      const std::string* value = nullptr;
      for (const auto& [header_name, header_value] : req.headers) {
        if (lowercase_equals(header_name, lowered)) {
          value = &header_value;
          break;
        }
      }
      VANTREL_LOG_DEBUG(lg, "[规则匹配] 检查 Header: 请求={}, 规则={}", debug_pretty(request_headers),
                        debug_pretty(rules));
      if (value == nullptr) return std::nullopt;
      if (matcher.matcher_type() != StringMatcherType::Exists && !matcher.is_match(*value)) return std::nullopt;
    }
    VANTREL_LOG_DEBUG(lg, "[规则匹配] ✓ Header 匹配成功");
  }

  MatchCaptures captures;
  if (host_matcher != nullptr) {
    if (auto host = host_matcher->captures(req.host)) captures.merge(std::move(*host));
  }
  if (m.path) {
    if (auto path = m.path->captures(req.path)) {
      path->path_captures = path->ordered;
      captures.merge(std::move(*path));
    }
  }
  VANTREL_LOG_DEBUG(lg, "[规则匹配] ✓ 规则匹配成功: id={}, description={}", rule.id, rule.description);
  if (!captures.ordered.empty() || !captures.named.empty()) {
    VANTREL_LOG_INFO(lg, "[规则匹配] 捕获结果: ordered={} named={}", debug_line(captures.ordered),
                     debug_line(captures.named));
  }
  return captures;
}

std::optional<std::map<std::string, StringMatcher>> compile_map(const std::optional<StringMatcherMap>& config) {
  if (!config || config->empty()) return std::nullopt;
  std::map<std::string, StringMatcher> out;
  for (const auto& [name, matcher] : *config) out.emplace(name, StringMatcher::from_config(matcher));
  return out;
}

}  // namespace

PortMatcher PortMatcher::from_config(const PortMatcherConfig& config) {
  return std::visit(
      [](const auto& value) -> PortMatcher {
        using T = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_same_v<T, port_value::Single>) {
          return Single{value.value};
        } else if constexpr (std::is_same_v<T, port_value::Range>) {
          return Range{value.value[0], value.value[1]};
        } else {
          return List{value.value};
        }
      },
      static_cast<const PortMatcherValueConfig::variant&>(config.value));
}

bool PortMatcher::matches(std::uint16_t port) const noexcept {
  if (const auto* s = std::get_if<Single>(this)) return port == s->value;
  if (const auto* r = std::get_if<Range>(this)) return r->start <= port && port <= r->end;
  const auto& values = std::get<List>(*this).values;
  return std::find(values.begin(), values.end(), port) != values.end();
}

MethodMatcher MethodMatcher::from_config(const MethodMatcherConfig& config) {
  if (const auto* single = std::get_if<method_value::Single>(&config.value)) return Single{single->value};
  return List{std::get<method_value::List>(config.value).value};
}

bool MethodMatcher::matches(std::string_view method) const noexcept {
  // eq_ignore_ascii_case requires equal lengths.
  if (const auto* s = std::get_if<Single>(this)) return utils::eq_ignore_ascii_case(method, s->value);
  const auto& values = std::get<List>(*this).values;
  return std::any_of(values.begin(), values.end(),
                     [&](const std::string& v) { return utils::eq_ignore_ascii_case(method, v); });
}

void debug_fmt(utils::debug::Formatter& f, const PortMatcher& m) {
  std::visit(
      [&f](const auto& v) {
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, port_matcher::Single>) {
          f.debug_struct("Single").field("value", v.value).finish();
        } else if constexpr (std::is_same_v<T, port_matcher::Range>) {
          f.debug_struct("Range").field("start", v.start).field("end", v.end).finish();
        } else {
          f.debug_struct("List").field("values", v.values).finish();
        }
      },
      static_cast<const PortMatcher::variant&>(m));
}

void debug_fmt(utils::debug::Formatter& f, const MethodMatcher& m) {
  if (const auto* s = std::get_if<method_matcher::Single>(&m)) {
    f.debug_struct("Single").field("value", s->value).finish();
  } else {
    f.debug_struct("List").field("values", std::get<method_matcher::List>(m).values).finish();
  }
}

CompiledRuleMatch CompiledRuleMatch::from_config(const RuleMatchConfig& config) {
  CompiledRuleMatch out;
  if (config.domains) {
    out.domains.emplace();
    out.domains->reserve(config.domains->size());
    for (const auto& d : *config.domains) out.domains->push_back(StringMatcher::from_config(d));
  } else if (config.domain) {
    out.domain = StringMatcher::from_config(*config.domain);
  }
  out.origin_protocol = config.origin_protocol;
  if (config.port) out.port = PortMatcher::from_config(*config.port);
  if (config.path) out.path = StringMatcher::from_config(*config.path);
  if (config.method) out.method = MethodMatcher::from_config(*config.method);
  out.query = compile_map(config.query);
  out.headers = compile_map(config.headers);
  if (out.headers) {
    for (const auto& [name, matcher] : *out.headers) out.lowered_header_names.push_back(utils::to_lowercase(name));
  }
  return out;
}

CompiledForwardRule::CompiledForwardRule(ForwardRuleConfig config)
    : config_(std::move(config)), match_(CompiledRuleMatch::from_config(config_.match)) {}

std::optional<MatchCaptures> CompiledForwardRule::match(const RuleRequestContext& request) const {
  if (!begin_rule(config_)) return std::nullopt;
  return run_steps(config_, match_, request);
}

std::optional<MatchCaptures> match_forward_rule(const ForwardRuleConfig& rule, const RuleRequestContext& request) {
  if (!begin_rule(rule)) return std::nullopt;
  return run_steps(rule, CompiledRuleMatch::from_config(rule.match), request);
}

}  // namespace vantrel::rules
