#include "rules/rule_apply.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "rules/forward_engine.hpp"
#include "rules/rule_debug.hpp"
#include "rules/rule_paths.hpp"
#include "rules/template_vars.hpp"
#include "utils/debug_format.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace vantrel::rules {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_rules::forward_engine");
  return logger;
}

constexpr std::uint16_t kDefaultStatus = 200;
constexpr std::uint16_t kDefaultMissingStatus = 404;
constexpr std::uint64_t kDefaultForwardTimeoutMs = 10000;

std::optional<utils::HeaderMap> header_map(const std::optional<StringMap>& headers) {
  if (!headers) return std::nullopt;
  utils::HeaderMap map;
  map.reserve(headers->size());
  for (const auto& [name, value] : *headers) map.emplace_back(name, value);
  return map;
}

// A target without "://" gets the action's scheme (only "http" or "https"
// count) or the request's, and the request's host when it is a bare path.
std::string compose_forward_url(std::string url, const std::optional<std::string>& protocol,
                                const RuleRequestContext& request) {
  if (url.find("://") != std::string::npos) return url;
  const std::string_view scheme =
      protocol && (*protocol == "http" || *protocol == "https") ? std::string_view(*protocol) : request.scheme;
  if (url.starts_with("//")) return fmt::format("{}:{}", scheme, url);
  if (url.starts_with('/')) return fmt::format("{}://{}{}", scheme, request.host, url);
  return fmt::format("{}://{}", scheme, url);
}

// A captured text put into a local path must stay one relative part of it: no
// ".." component and no root in front (a leading "/" would restart the path).
utils::Result<void> check_inserted_capture(std::string_view text) {
  if (text.starts_with('/')) return utils::fail(utils::ProxyError::invalid_http_request("非法路径: 包含根路径"));
  return check_relative_path(text);
}

utils::Result<void> check_inserted_captures(std::span<const TemplateInsertion> insertions) {
  for (const auto& insertion : insertions) {
    if (auto checked = check_inserted_capture(insertion.text); !checked) return checked;
  }
  return {};
}

// Whether the components of `rest` climb above where it starts.
bool climbs_out(std::string_view rest) noexcept {
  int depth = 0;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component == "..") {
      if (--depth < 0) return true;
    } else if (!component.empty() && component != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

// The directory a directory mapping written with references serves from: the
// user's own text up to the last "/" before the first reference. Each capture
// passed the component check, so what they add stays below it. A path with no
// "/" before its first reference (a bare "$1") is relative: it is opened from
// the working directory, which bounds it. Left absent when the text after the
// directory climbs above it with "..": the path is then where the configured
// text puts it, and no prefix of it bounds that.
std::optional<std::string> referenced_dir_base(std::string_view path, std::span<const TemplateInsertion> insertions) {
  if (insertions.empty()) return std::string(path);
  const auto slash = path.substr(0, insertions.front().offset).rfind('/');
  if (slash == std::string_view::npos) {
    if (climbs_out(path)) return std::nullopt;
    return std::string(".");
  }
  if (climbs_out(path.substr(slash + 1))) return std::nullopt;
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

std::uint16_t breakpoint_timeout(const std::optional<std::uint16_t>& timeout_sec) noexcept {
  if (!timeout_sec) return kDefaultBreakpointTimeoutSec;
  return std::clamp(*timeout_sec, kMinBreakpointTimeoutSec, kMaxBreakpointTimeoutSec);
}

class RuleApplier {
 public:
  RuleApplier(const ForwardRuleConfig& rule, const RuleRequestContext& request, const MatchCaptures& captures)
      : rule_(rule), request_(request), captures_(captures), tracing_(rule_trace_enabled()) {}

  utils::Result<RuleApplyOutcome> run(std::span<const RuleActionConfig> actions) {
    VANTREL_LOG_DEBUG(log(), "[规则应用] 开始应用规则: id={}, description={}", rule_.id, rule_.description);
    VANTREL_LOG_DEBUG(log(), "[规则应用] 规则包含{}个动作", actions.size());

    bool walk_completed = true;
    for (std::size_t i = 0; i < actions.size(); ++i) {
      index_ = i + 1;
      const RuleActionConfig& action = actions[i];
      if (!action.is_enabled()) {
        VANTREL_LOG_DEBUG(log(), "[规则应用] 第{}个动作已停用，跳过", index_);
        skip("disabled");
        continue;
      }
      VANTREL_LOG_DEBUG(log(), "[规则应用] 处理第{}个动作: {}", index_, utils::debug::to_string(action));
      auto step = std::visit([this](const auto& a) { return apply(a); }, action);
      if (!step) return utils::fail(std::move(step.error()));
      if (*step == Step::Stop) {
        walk_completed = false;
        break;
      }
    }

    // A dropped connection answers nothing, so nothing waits for the response.
    if (walk_completed) {
      if (!filtered_.empty() || rule_.response_filter) {
        out_.deferred_response_rules.push_back(
            {rule_.id, std::move(filtered_), rule_.description, rule_.response_filter});
      }
      if (!out_.terminal) {
        VANTREL_LOG_DEBUG(log(), "[规则应用] 没有终止动作，设置为Continue");
        out_.terminal = TerminalAction::Continue{};
      }
    }

    if (tracing_) {
      rule_trace({rule_.id, true, rule_.stop_after_matched, false, std::string(out_.terminal->kind_name()),
                  std::move(skipped_)});
    }
    VANTREL_LOG_DEBUG(log(), "[规则应用] 规则应用完成: 请求修改数={}, 响应修改数={}, 终止动作={}",
                      out_.request_modifications.size(), out_.response_modifications.size(),
                      utils::debug::to_string(out_.terminal));
    return std::move(out_);
  }

 private:
  enum class Step : std::uint8_t { Next, Stop };
  using StepResult = utils::Result<Step>;

  void skip(std::string_view reason) {
    if (tracing_) skipped_.push_back(fmt::format("index={} reason={}", index_, reason));
  }

  // Request-stage work after a synthetic answer was chosen is not done.
  bool skip_request_stage() {
    if (!terminal_chosen_) return false;
    skip("request_stage_skipped_for_synthetic_response");
    return true;
  }

  StepResult apply(const RuleActionConfig::Forward& a) {
    if (a.sub_type == "service") {
      forward_to_service(a);
    } else if (a.sub_type == "content") {
      VANTREL_LOG_DEBUG(log(), "[规则应用] Forward动作: 返回内容 (长度: {})", a.content ? a.content->size() : 0);
      out_.terminal = TerminalAction::Forward{ForwardAction::ReturnContent{a.content.value_or(std::string()),
                                                                            a.mime_type,
                                                                            a.status_code.value_or(kDefaultStatus),
                                                                            header_map(a.headers)}};
      terminal_chosen_ = true;
    } else if (a.sub_type == "local_file") {
      VANTREL_LOG_DEBUG(log(), "[规则应用] Forward动作: 映射本地文件 - {}", a.file_path ? *a.file_path : "");
      std::string path = substitute_template_vars(a.file_path.value_or(std::string()), captures_, insertions_);
      if (auto checked = check_inserted_captures(insertions_); !checked) return utils::fail(std::move(checked.error()));
      map_local(a, std::move(path), std::nullopt, std::nullopt);
    } else if (a.sub_type == "local_dir") {
      VANTREL_LOG_DEBUG(log(), "[规则应用] Forward动作: 映射本地目录 - {}", a.file_path ? *a.file_path : "");
      const std::string_view configured = a.file_path ? std::string_view(*a.file_path) : std::string_view();
      std::string base = substitute_template_vars(configured, captures_, insertions_);
      const auto missing = a.missing_status_code.value_or(kDefaultMissingStatus);
      if (configured.find('$') != std::string_view::npos) {
        if (auto checked = check_inserted_captures(insertions_); !checked) {
          return utils::fail(std::move(checked.error()));
        }
        auto base_dir = referenced_dir_base(base, insertions_);
        map_local(a, std::move(base), missing, std::move(base_dir));
      } else {
        auto joined = check_local_path_safety(base, request_.path, captures_.path_captures);
        if (!joined) return utils::fail(std::move(joined.error()));
        map_local(a, std::move(*joined), missing, std::move(base));
      }
    }
    // Any other sub-type does nothing.
    return Step::Next;
  }

  void forward_to_service(const RuleActionConfig::Forward& a) {
    VANTREL_LOG_DEBUG(log(), "[规则应用] Forward动作: 转发到服务 - {}", a.target ? *a.target : "");
    const std::string_view target = a.target ? std::string_view(*a.target) : std::string_view();
    std::string url = compose_forward_url(substitute_template_vars(target, captures_), a.protocol, request_);
    // A target with references places the captures itself.
    if (target.find('$') == std::string_view::npos) url = join_target_path(url, captures_.path_captures);
    ForwardAction::ForwardToUrl forward{std::move(url), a.follow_redirects.value_or(true),
                                        a.timeout_ms.value_or(kDefaultForwardTimeoutMs), a.protocol};
    out_.request_actions.emplace_back(forward);
    out_.forward_to_url = std::move(forward);
  }

  void map_local(const RuleActionConfig::Forward& a, std::string path, std::optional<std::uint16_t> missing,
                 std::optional<std::string> base_dir) {
    response_stage::MapLocal local{std::move(path), a.mime_type, header_map(a.headers), missing,
                                   a.status_code.value_or(kDefaultStatus), std::move(base_dir)};
    out_.response_actions.emplace_back(local);
    out_.map_local = std::move(local);
    terminal_chosen_ = true;
  }

  StepResult apply(const RuleActionConfig::ModifyRequest& a) {
    if (skip_request_stage()) return Step::Next;
    VANTREL_LOG_DEBUG(log(), "[规则应用] ModifyRequest动作: 修改请求配置");
    auto operations = collect_request_operations(a.value.operations);
    out_.request_modifications.push_back(operations);
    out_.request_actions.emplace_back(RequestStageAction::Modify{std::move(operations)});
    return Step::Next;
  }

  StepResult apply(const RuleActionConfig::ModifyResponse& a) {
    VANTREL_LOG_DEBUG(log(), "[规则应用] ModifyResponse动作: 修改响应配置");
    auto operations = collect_response_operations(a.value.operations);
    out_.response_modifications.push_back(operations);
    out_.response_actions.emplace_back(ResponseStageAction::Modify{operations});
    filtered_.emplace_back(DeferredResponseAction::Modify{std::move(operations)});
    return Step::Next;
  }

  StepResult apply(const RuleActionConfig::Reject& a) {
    VANTREL_LOG_DEBUG(log(), "[规则应用] Reject动作: 模式={}, 状态码={}, 原因={}", debug_name(a.mode), a.status,
                      utils::debug::to_string(a.reason));
    out_.terminal = TerminalAction::Reject{ForwardAction::Reject{a.status, a.reason, a.mode}};
    if (a.mode == RejectModeConfig::NetworkError) {
      skip("network_error_terminal");
      return Step::Stop;
    }
    terminal_chosen_ = true;
    return Step::Next;
  }

  StepResult apply(const RuleActionConfig::RateLimit& a) {
    if (a.mode == RateLimitModeConfig::Offline && is_response_stage_rate_limit(a)) {
      // The request goes out; its response is what goes offline.
      VANTREL_LOG_DEBUG(log(), "[规则应用] RateLimit动作: 模拟响应离线");
      out_.response_actions.emplace_back(ResponseStageAction::Offline{});
      filtered_.emplace_back(DeferredResponseAction::Offline{});
      return Step::Next;
    }
    if (a.mode == RateLimitModeConfig::Offline) {
      VANTREL_LOG_DEBUG(log(), "[规则应用] RateLimit动作: 模拟离线");
      out_.terminal = TerminalAction::Offline{};
      terminal_chosen_ = true;
      return Step::Next;
    }
    const auto throttle = ThrottleConfig::from_speed_limits(a.request_speed, a.response_speed);
    VANTREL_LOG_DEBUG(log(), "[规则应用] RateLimit动作: 请求={}kbps, 响应={}kbps",
                      a.request_speed ? a.request_speed->max : 0, a.response_speed ? a.response_speed->max : 0);
    // The limit holds for a synthetic answer too; only the request-stage part is skipped.
    out_.throttle = throttle;
    if (skip_request_stage()) return Step::Next;
    out_.request_actions.emplace_back(RequestStageAction::Throttle{throttle});
    return Step::Next;
  }

  StepResult apply(const RuleActionConfig::DelayRequest& a) {
    if (skip_request_stage()) return Step::Next;
    VANTREL_LOG_DEBUG(log(), "[规则应用] DelayRequest动作: 注册请求阶段延迟");
    out_.request_actions.emplace_back(RequestStageAction::Delay{a.delay_ms});
    return Step::Next;
  }

  StepResult apply(const RuleActionConfig::DelayResponse& a) {
    VANTREL_LOG_DEBUG(log(), "[规则应用] DelayResponse动作: 注册响应阶段延迟");
    out_.response_actions.emplace_back(ResponseStageAction::Delay{a.delay_ms});
    filtered_.emplace_back(DeferredResponseAction::Delay{a.delay_ms});
    return Step::Next;
  }

  StepResult apply(const RuleActionConfig::SelectUpstreamProxy& a) {
    if (skip_request_stage()) return Step::Next;
    VANTREL_LOG_DEBUG(log(), "[规则应用] UpstreamProxy动作: {}://{}:{}", utils::debug::to_string(a.proxy_type), a.host,
                      a.port);
    DownstreamConfig config;
    config.proxy_type = a.proxy_type;
    config.host = a.host;
    config.port = a.port;
    config.auth = a.auth;
    config.tls_insecure = a.tls_insecure;
    config.force_downstream_dns = false;
    config.enabled = true;
    out_.request_actions.emplace_back(RequestStageAction::UpstreamProxy{std::move(config)});
    return Step::Next;
  }

  StepResult apply(const RuleActionConfig::DnsResolve& a) {
    if (skip_request_stage()) return Step::Next;
    const std::string_view ip = a.ip ? utils::trim(*a.ip) : std::string_view();
    if (a.mode == DnsResolveMode::Custom || !ip.empty()) {
      // A custom resolution without a usable address does nothing.
      if (ip.empty()) return Step::Next;
      VANTREL_LOG_DEBUG(log(), "[规则应用] DNS动作: 强制解析到 {}", ip);
      out_.dns_override = std::string(ip);
      out_.request_actions.emplace_back(RequestStageAction::Dns{std::string(ip)});
    } else {
      VANTREL_LOG_DEBUG(log(), "[规则应用] DNS动作: 使用默认 DNS 优先级");
      out_.request_actions.emplace_back(RequestStageAction::Dns{std::nullopt});
    }
    return Step::Next;
  }

  StepResult apply(const RuleActionConfig::Breakpoint& a) {
    BreakpointSpec hold{rule_.id, a.id, rule_.description, a.condition, a.priority.value_or(0),
                        breakpoint_timeout(a.timeout_sec), a.mode};
    out_.breakpoints.push_back(hold);
    if (a.mode != BreakpointMode::Response) {
      // Skipped, a request-only breakpoint ends here; one for both stages goes on.
      if (skip_request_stage()) {
        if (a.mode == BreakpointMode::Request) return Step::Next;
      } else {
        out_.request_actions.emplace_back(RequestStageAction::Breakpoint{hold});
      }
    }
    if (a.mode != BreakpointMode::Request) {
      out_.response_actions.emplace_back(ResponseStageAction::Breakpoint{hold});
      filtered_.emplace_back(DeferredResponseAction::Breakpoint{std::move(hold)});
    }
    VANTREL_LOG_DEBUG(log(), "[规则应用] Breakpoint动作: 作为流程动作继续后续处理");
    return Step::Next;
  }

  const ForwardRuleConfig& rule_;
  const RuleRequestContext& request_;
  const MatchCaptures& captures_;
  // The skipped-action texts feed the rule trace alone.
  const bool tracing_;
  std::size_t index_ = 0;
  bool terminal_chosen_ = false;
  RuleApplyOutcome out_;
  std::vector<DeferredResponseAction> filtered_;
  std::vector<std::string> skipped_;
  std::vector<TemplateInsertion> insertions_;
};

}  // namespace

utils::Result<RuleApplyOutcome> apply_sorted_rule(const ForwardRuleConfig& rule, const RuleRequestContext& request,
                                                  const MatchCaptures& captures) {
  return RuleApplier(rule, request, captures).run(rule.actions);
}

utils::Result<RuleApplyOutcome> apply_rule(const ForwardRuleConfig& rule, const RuleRequestContext& request,
                                           const MatchCaptures& captures) {
  // Only the actions need the pipeline order; the rest of the rule is read in place.
  ForwardRuleConfig actions_only;
  actions_only.actions = rule.actions;
  const ForwardRuleConfig sorted = sort_rule_actions(std::move(actions_only));
  return RuleApplier(rule, request, captures).run(sorted.actions);
}

}  // namespace vantrel::rules
