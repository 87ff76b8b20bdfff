// The modify-request and modify-response rule operations over messages held in
// memory: target and status rewrites, header edits, body replacement, text
// replacement and JSON patches.
#include <algorithm>
#include <charconv>
#include <memory>
#include <variant>

#include "rules/runtime.hpp"
#include "protocols/engines/http1/header_edit.hpp"
#include "protocols/engines/http1/logs.hpp"
#include "protocols/engines/http1/rule_modify.hpp"
#include "protocols/engines/http1/upstream_request.hpp"
#include "protocols/engines/shared/body_rewrite.hpp"
#include "protocols/engines/shared/rule_actions.hpp"
#include "rules/rule_debug.hpp"
#include "utils/debug_format.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/url.hpp"

namespace vantrel::protocols::http1 {
namespace {

// The target log filters already name for these lines.
constexpr std::string_view kLogTarget = "vantrel_protocols::engines::http1::helper";

using utils::Result;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

Body to_body(std::string_view text) { return Body(text.begin(), text.end()); }

std::string decimal(std::uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  return std::string(digits, end);
}

bool starts_absolute(std::string_view s) noexcept { return s.starts_with("http://") || s.starts_with("https://"); }

// A relative `url` ("/path?q" or "?q") applied to an absolute current target
// keeps its scheme and authority; anything else replaces the target.
std::string rewritten_target(std::string_view current, std::string_view url) {
  if (starts_absolute(url)) return std::string(url);
  if (!starts_absolute(current) || url.empty() || (url.front() != '/' && url.front() != '?')) return std::string(url);
  auto parsed = utils::Url::parse(current);
  if (!parsed) return std::string(url);
  if (url.front() == '?') {
    const auto rest = url.substr(std::min(url.find_first_not_of('?'), url.size()));
    (void)parsed->set_query(rest);
  } else {
    const auto q = url.find('?');
    (void)parsed->set_pathname(url.substr(0, q));
    if (q == std::string_view::npos) {
      (void)parsed->set_query(std::nullopt);
    } else {
      (void)parsed->set_query(url.substr(q + 1));
    }
  }
  return std::move(*parsed).take_href();
}

void rewrite_target(Http1Request& request, std::string_view url) {
  request.target = rewritten_target(request.target, url);
  if (const auto parsed = utils::Url::parse(request.target); parsed && !parsed->hostname().empty()) {
    // host() carries the port only when it is not the scheme's default.
    set_header(request.headers, "Host", parsed->host());
  }
  static const auto log = utils::log::logger(kLogTarget);
  // The query may carry tokens: the log shows the path only.
  VANTREL_LOG_DEBUG(log, "Modified request URI: {}", shared::loggable_url(request.target));
}

Result<void> text_replace(HeaderMap& headers, std::optional<Body>& body, const std::string& find,
                          const std::string& replace, std::optional<bool> use_regex, std::optional<bool> replace_all) {
  if (!body) body.emplace();
  auto replaced = replace_body_text(*body, find, replace, use_regex.value_or(false), replace_all.value_or(true));
  if (!replaced) return utils::fail(std::move(replaced.error()));
  *body = std::move(*replaced);
  set_header(headers, "Content-Length", decimal(body->size()));
  return {};
}

Result<void> json_patch(HeaderMap& headers, std::optional<Body>& body,
                        const std::vector<rules::JsonPatchOperationConfig>& operations) {
  if (!body) body.emplace();
  auto patched = patch_json_body(*body, operations);
  if (!patched) return utils::fail(std::move(patched.error()));
  *body = std::move(*patched);
  set_body_headers(headers, body->size(), "application/json");
  return {};
}

void replace_body(HeaderMap& headers, std::optional<Body>& body, const std::string& content,
                  const std::optional<std::string>& content_type) {
  body = to_body(content);
  set_body_headers(headers, content.size(),
                   content_type ? std::optional<std::string_view>(*content_type) : std::nullopt);
}

void remove_headers(HeaderMap& headers, const std::vector<std::string>& keys) {
  for (const auto& key : keys) remove_header_lowercase(headers, utils::to_lowercase(key));
}

}  // namespace

void set_body_headers(HeaderMap& headers, std::uint64_t length, std::optional<std::string_view> content_type) {
  if (content_type) set_header(headers, "Content-Type", *content_type);
  set_header(headers, "Content-Length", decimal(length));
}

Result<Body> replace_body_text(std::span<const std::uint8_t> body, std::string_view find,
                               std::string_view replacement, bool use_regex, bool replace_all) {
  return shared::apply_text_replace(body, find, replacement, use_regex, replace_all);
}

Result<Body> patch_json_body(std::span<const std::uint8_t> body,
                             std::span<const rules::JsonPatchOperationConfig> operations) {
  // HTTP/1 rules have always refused a rename to or from an empty name.
  return shared::apply_json_patch(body, operations, shared::EmptyRenameName::Refuse);
}

Result<void> apply_request_modifications(Http1Request& request,
                                         std::span<const rules::ModifyRequestOperationConfig> operations) {
  using Op = rules::ModifyRequestOperationConfig;
  for (const auto& operation : operations) {
    auto done = std::visit(
        Overloaded{
            [&](const Op::RewriteRequestTarget& op) -> Result<void> {
              if (op.method) request.method = *op.method;
              if (op.url) rewrite_target(request, *op.url);
              return {};
            },
            [&](const Op::SetRequestHeaders& op) -> Result<void> {
              for (const auto& e : op.entries) set_header(request.headers, e.key, e.value);
              return {};
            },
            [&](const Op::RemoveRequestHeaders& op) -> Result<void> {
              remove_headers(request.headers, op.keys);
              return {};
            },
            [&](const Op::RenameRequestHeaders& op) -> Result<void> {
              for (const auto& e : op.entries) rename_header(request.headers, e.old_key, e.new_key);
              return {};
            },
            [&](const Op::ReplaceRequestBody& op) -> Result<void> {
              replace_body(request.headers, request.body, op.content, op.content_type);
              return {};
            },
            [&](const Op::PatchJsonRequestBody& op) {
              return json_patch(request.headers, request.body, op.operations);
            },
            [&](const Op::TextReplaceRequestBody& op) {
              return text_replace(request.headers, request.body, op.find, op.replace, op.use_regex, op.replace_all);
            },
        },
        static_cast<const Op::variant&>(operation));
    if (!done) return done;
  }
  return {};
}

void report_skipped_modifications(const utils::ProxyError& error, std::string_view session_id) {
  VANTREL_LOG_WARN(helper_log(), "[规则应用] 修改动作未能完成，消息按已完成的修改继续 | session_id={} error={}",
                   session_id, error.to_string());
}

Result<void> apply_response_modifications(Http1Response& response,
                                          std::span<const rules::ModifyResponseOperationConfig> operations,
                                          const std::optional<utils::HeaderMap>& extra_headers) {
  using Op = rules::ModifyResponseOperationConfig;
  for (const auto& operation : operations) {
    auto done = std::visit(
        Overloaded{
            [&](const Op::RewriteResponseStatus& op) -> Result<void> {
              if (op.status_code) response.status_code = *op.status_code;
              if (op.status_message) response.reason_phrase = *op.status_message;
              return {};
            },
            [&](const Op::SetResponseHeaders& op) -> Result<void> {
              for (const auto& e : op.entries) set_header(response.headers, e.key, e.value);
              return {};
            },
            [&](const Op::RemoveResponseHeaders& op) -> Result<void> {
              remove_headers(response.headers, op.keys);
              return {};
            },
            [&](const Op::RenameResponseHeaders& op) -> Result<void> {
              for (const auto& e : op.entries) rename_header(response.headers, e.old_key, e.new_key);
              return {};
            },
            [&](const Op::ReplaceResponseBody& op) -> Result<void> {
              replace_body(response.headers, response.body, op.content, op.content_type);
              return {};
            },
            [&](const Op::PatchJsonResponseBody& op) {
              return json_patch(response.headers, response.body, op.operations);
            },
            [&](const Op::TextReplaceResponseBody& op) {
              return text_replace(response.headers, response.body, op.find, op.replace, op.use_regex,
                                  op.replace_all);
            },
        },
        static_cast<const Op::variant&>(operation));
    if (!done) return done;
  }
  if (extra_headers) {
    for (const auto& [name, value] : *extra_headers) set_header(response.headers, name, value);
  }
  return {};
}

bool is_request_body_operation(const rules::ModifyRequestOperationConfig& op) noexcept {
  using Op = rules::ModifyRequestOperationConfig;
  return std::holds_alternative<Op::ReplaceRequestBody>(op) || std::holds_alternative<Op::PatchJsonRequestBody>(op) ||
         std::holds_alternative<Op::TextReplaceRequestBody>(op);
}

bool has_request_body_operation(std::span<const rules::ModifyRequestOperationConfig> operations) noexcept {
  return std::any_of(operations.begin(), operations.end(), is_request_body_operation);
}

bool has_response_body_operations(const rules::RuleApplyOutcome& outcome) {
  // Both action lists hold the same Modify kind.
  const auto any_modify = [](const auto& actions) {
    return std::any_of(actions.begin(), actions.end(), [](const auto& a) {
      return std::holds_alternative<rules::response_stage::Modify>(a);
    });
  };
  if (any_modify(outcome.response_actions)) return true;
  return std::any_of(outcome.deferred_response_rules.begin(), outcome.deferred_response_rules.end(),
                     [&](const rules::DeferredResponseRule& rule) { return any_modify(rule.actions); });
}

namespace {

// Both action lists hold the same Modify and Breakpoint kinds.
template <class Action>
bool needs_body(const Action& action) {
  using Op = rules::ModifyResponseOperationConfig;
  if (std::holds_alternative<rules::response_stage::Breakpoint>(action)) return true;
  const auto* modify = std::get_if<rules::response_stage::Modify>(&action);
  if (modify == nullptr) return false;
  return std::any_of(modify->operations.begin(), modify->operations.end(), [](const Op& op) {
    return std::holds_alternative<Op::ReplaceResponseBody>(op) || std::holds_alternative<Op::PatchJsonResponseBody>(op) ||
           std::holds_alternative<Op::TextReplaceResponseBody>(op);
  });
}

bool filter_reads_body(const std::optional<rules::ResponseFilterConfig>& filter) {
  if (!filter) return false;
  return std::any_of(filter->conditions.begin(), filter->conditions.end(), [](const rules::ResponseConditionConfig& c) {
    return std::holds_alternative<rules::ResponseConditionConfig::Body>(c);
  });
}

}  // namespace

bool response_action_needs_body(const rules::ResponseStageAction& action) { return needs_body(action); }

bool response_rules_need_body(const rules::RuleApplyOutcome& outcome) {
  const auto& actions = outcome.response_actions;
  if (std::any_of(actions.begin(), actions.end(), [](const auto& a) { return needs_body(a); })) return true;
  return std::any_of(outcome.deferred_response_rules.begin(), outcome.deferred_response_rules.end(),
                     [](const rules::DeferredResponseRule& rule) {
                       return filter_reads_body(rule.response_filter) ||
                              std::any_of(rule.actions.begin(), rule.actions.end(),
                                          [](const auto& a) { return needs_body(a); });
                     });
}

void trace_response_filter(const rules::DeferredResponseRule& entry, bool matched,
                           std::span<const std::string> reasons, rules::ResponseSourceConfig source) {
  if (!rules::rule_logging_enabled()) return;
  static const auto log = utils::log::logger(kLogTarget);
  if (!log->should_log(spdlog::level::info)) return;
  VANTREL_LOG_INFO(log, "[规则追踪][响应过滤][HTTP/1] rule_id={} source={} matched={} reasons={}", entry.rule_id,
                   rules::debug_name(source), matched ? "true" : "false", utils::debug::to_string(reasons));
}

}  // namespace vantrel::protocols::http1
