#include "rules/builtin_rule.hpp"

#include <algorithm>
#include <utility>

#include "platform/app_config.hpp"
#include "utils/text.hpp"

namespace vantrel::rules {

using utils::ProxyError;

namespace {

ForwardRuleConfig make_builtin_rule(const std::filesystem::path& dir) {
  RuleActionConfig::Forward serve;
  serve.sub_type = "local_dir";
  // Paths are bytes here; the rule holds text.
  serve.file_path = utils::utf8_lossy(dir.native());
  serve.status_code = 200;
  serve.missing_status_code = 404;

  ForwardRuleConfig rule;
  rule.id = std::string(kBuiltinRuleId);
  rule.description = std::string(kCheckPageHost) + " intercept";
  rule.enabled = true;
  rule.builtin = true;
  rule.stop_after_matched = true;
  rule.match.domain = StringMatcherConfig{StringMatcherTypeConfig::Exact, std::string(kCheckPageHost)};
  rule.match.origin_protocol = OriginProtocolConfig::All;
  rule.actions.emplace_back(std::move(serve));
  return rule;
}

bool is_dns_action(const RuleActionConfig& action) noexcept {
  return std::holds_alternative<RuleActionConfig::DnsResolve>(action);
}

}  // namespace

std::filesystem::path check_page_dir() {
  return platform::expand_home_path(platform::global_app_config().directories.base_dir) / "kelvoran";
}

std::vector<ForwardRuleConfig> builtin_kelvoran_rule(std::vector<ForwardRuleConfig> rules) {
  return builtin_kelvoran_rule(std::move(rules), check_page_dir());
}

std::vector<ForwardRuleConfig> builtin_kelvoran_rule(std::vector<ForwardRuleConfig> rules,
                                                     const std::filesystem::path& check_page_dir) {
  std::erase_if(rules, [](const ForwardRuleConfig& r) { return r.id == kBuiltinRuleId; });
  rules.insert(rules.begin(), make_builtin_rule(check_page_dir));
  return rules;
}

bool is_non_blank(bool flag, const std::optional<std::string>& text) noexcept {
  return flag || (text && !utils::trim(*text).empty());
}

utils::Result<void> validate_dns_actions(const std::vector<RuleActionConfig>& actions) {
  const RuleActionConfig* dns = nullptr;
  for (const auto& action : actions) {
    if (!is_dns_action(action) || !action.is_enabled()) continue;
    if (dns != nullptr) return utils::fail(ProxyError::invalid_config("每条规则最多只能配置一个 DNS 动作"));
    dns = &action;
  }
  if (dns == nullptr) return {};
  // The pipeline starts once the destination is chosen: the actions that
  // choose it (map remote, map local, reject) sort before the DNS action, so
  // they may stand before it, in the order given and in the stored one alike.
  // A disabled DNS action in the first place satisfies this too.
  const std::uint16_t dns_order = dns->pipeline_order();
  const auto first = std::find_if(actions.begin(), actions.end(),
                                  [&](const RuleActionConfig& action) { return action.pipeline_order() >= dns_order; });
  if (!is_dns_action(*first)) {
    return utils::fail(ProxyError::invalid_config("DNS 动作只能出现在动作管道的第一项"));
  }
  const auto& resolve = std::get<RuleActionConfig::DnsResolve>(*dns);
  // Rule application takes an action as supplying its own address when
  // is_non_blank(custom, ip); only a custom action can then lack one.
  if (resolve.mode == DnsResolveMode::Custom && !is_non_blank(false, resolve.ip)) {
    return utils::fail(ProxyError::invalid_config("自定义 DNS 动作必须填写 IP"));
  }
  return {};
}

}  // namespace vantrel::rules
