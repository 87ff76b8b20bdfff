// The modify-request and modify-response rule operations over HTTP/2 messages,
// the response-filter trace line and the breakpoint view of a request.
#include "protocols/engines/http2/rule_modify.hpp"

#include <algorithm>
#include <charconv>
#include <variant>

#include "rules/runtime.hpp"
#include "protocols/engines/http1/body_preview.hpp"
#include "protocols/engines/shared/body_rewrite.hpp"
#include "rules/rule_debug.hpp"
#include "utils/debug_format.hpp"
#include "utils/http1_tokenizer.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace vantrel::protocols::http2 {
namespace {

// Log filters know these lines by this target, older than the module's name.
constexpr std::string_view kLogTarget = "vantrel_protocols::engines::http2::helper";

using utils::Result;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger(kLogTarget);
  return logger;
}

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// The warnings of body operations that meet a streamed body.
struct SkipWarnings {
  std::string_view replace;
  std::string_view patch;
  std::string_view text_replace;
};
constexpr SkipWarnings kRequestSkips{
    "HTTP/2 request body rewrite skipped because body buffer is unavailable",
    "HTTP/2 request JSON patch skipped because body buffer is unavailable",
    "HTTP/2 request text replace skipped because body buffer is unavailable",
};
constexpr SkipWarnings kResponseSkips{
    "HTTP/2 response body rewrite skipped because body buffer is unavailable",
    "HTTP/2 response JSON patch skipped because body buffer is unavailable",
    "HTTP/2 response text replace skipped because body buffer is unavailable",
};

void warn_skipped(std::string_view message) { VANTREL_LOG_WARN(log(), "{}", message); }

std::string decimal(std::uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  return std::string(digits, end);
}

std::optional<std::string_view> optional_view(const std::optional<std::string>& s) {
  if (s) return std::string_view(*s);
  return std::nullopt;
}

void set_headers(Http2HeaderMap& headers, const std::vector<rules::ModifyHeaderEntryConfig>& entries) {
  for (const auto& e : entries) set_header_value(headers, e.key, e.value);
}

void remove_headers(Http2HeaderMap& headers, const std::vector<std::string>& keys) {
  for (const auto& key : keys) remove_header_values(headers, key);
}

void rename_headers(Http2HeaderMap& headers, const std::vector<rules::RenameHeaderEntryConfig>& entries) {
  for (const auto& e : entries) rename_header_value(headers, e.old_key, e.new_key);
}

void replace_body(Http2HeaderMap& headers, Body* body, const std::string& content,
                  const std::optional<std::string>& content_type, const SkipWarnings& skips) {
  if (body == nullptr) {
    warn_skipped(skips.replace);
    return;
  }
  body->assign(content.begin(), content.end());
  set_body_headers(headers, body->size(), optional_view(content_type));
}

Result<void> patch_body(Http2HeaderMap& headers, Body* body,
                        const std::vector<rules::JsonPatchOperationConfig>& operations, const SkipWarnings& skips) {
  if (body == nullptr) {
    warn_skipped(skips.patch);
    return {};
  }
  auto patched = shared::apply_json_patch(*body, operations);
  if (!patched) return utils::fail(std::move(patched.error()));
  *body = std::move(*patched);
  set_body_headers(headers, body->size(), "application/json");
  return {};
}

template <class Op>
Result<void> text_replace_body(Http2HeaderMap& headers, Body* body, const Op& op, const SkipWarnings& skips) {
  if (body == nullptr) {
    warn_skipped(skips.text_replace);
    return {};
  }
  auto replaced =
      shared::apply_text_replace(*body, op.find, op.replace, op.use_regex.value_or(false), op.replace_all.value_or(true));
  if (!replaced) return utils::fail(std::move(replaced.error()));
  *body = std::move(*replaced);
  set_body_headers(headers, body->size(), std::nullopt);
  return {};
}

void rewrite_target(Http2RequestHead& request, std::string_view url) {
  std::string target;
  if (url.starts_with('?')) {
    // Only the query changes.
    const auto path = request.uri.path();
    target.append(path.empty() ? std::string_view("/") : path).append(url);
  } else {
    target = url;
  }
  auto parsed = parse_request_uri(target);
  if (!parsed) return;
  // A relative target keeps the request's scheme and authority; an absolute one
  // replaces them too.
  if (parsed->scheme.empty()) {
    parsed->scheme = std::move(request.uri.scheme);
    parsed->authority = std::move(request.uri.authority);
  }
  request.uri = std::move(*parsed);
}

}  // namespace

std::optional<std::string> parse_header_name(std::string_view name) {
  if (!utils::http1::is_valid_field_name(name)) return std::nullopt;
  return utils::ascii_lowercase(name);
}

bool is_valid_header_value(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

void set_header_value(Http2HeaderMap& headers, std::string_view name, std::string_view value) {
  auto parsed = parse_header_name(name);
  if (!parsed || !is_valid_header_value(value)) return;
  headers.set(*parsed, std::string(value));
}

void remove_header_values(Http2HeaderMap& headers, std::string_view name) {
  if (auto parsed = parse_header_name(name)) headers.remove(*parsed);
}

void rename_header_value(Http2HeaderMap& headers, std::string_view old_name, std::string_view new_name) {
  const auto from = parse_header_name(old_name);
  if (!from) return;
  auto value = headers.remove(*from);
  if (!value) return;
  // An invalid new name drops the header: it was removed above.
  if (auto to = parse_header_name(new_name)) headers.set(*to, std::move(*value));
}

void set_body_headers(Http2HeaderMap& headers, std::uint64_t length, std::optional<std::string_view> content_type) {
  if (content_type) set_header_value(headers, "content-type", *content_type);
  headers.set("content-length", decimal(length));
}

Result<void> apply_request_modifications_h2(Http2RequestHead& request,
                                            std::span<const rules::ModifyRequestOperationConfig> operations,
                                            Body* body) {
  using Op = rules::ModifyRequestOperationConfig;
  auto& headers = request.headers;
  for (const auto& operation : operations) {
    auto done = std::visit(
        Overloaded{
            [&](const Op::RewriteRequestTarget& op) -> Result<void> {
              // Any token: the standard names and extension methods alike.
              if (op.method && utils::http1::is_valid_field_name(*op.method)) request.method = *op.method;
              if (op.url) rewrite_target(request, *op.url);
              return {};
            },
            [&](const Op::SetRequestHeaders& op) -> Result<void> {
              set_headers(headers, op.entries);
              return {};
            },
            [&](const Op::RemoveRequestHeaders& op) -> Result<void> {
              remove_headers(headers, op.keys);
              return {};
            },
            [&](const Op::RenameRequestHeaders& op) -> Result<void> {
              rename_headers(headers, op.entries);
              return {};
            },
            [&](const Op::ReplaceRequestBody& op) -> Result<void> {
              replace_body(headers, body, op.content, op.content_type, kRequestSkips);
              return {};
            },
            [&](const Op::PatchJsonRequestBody& op) { return patch_body(headers, body, op.operations, kRequestSkips); },
            [&](const Op::TextReplaceRequestBody& op) { return text_replace_body(headers, body, op, kRequestSkips); },
        },
        static_cast<const Op::variant&>(operation));
    if (!done) return done;
  }
  return {};
}

Result<void> apply_response_modifications_h2(std::uint16_t& status, Http2HeaderMap& headers,
                                             std::span<const rules::ModifyResponseOperationConfig> operations,
                                             Body* body, const std::optional<utils::HeaderMap>& extra_headers) {
  using Op = rules::ModifyResponseOperationConfig;
  for (const auto& operation : operations) {
    auto done = std::visit(
        Overloaded{
            [&](const Op::RewriteResponseStatus& op) -> Result<void> {
              // HTTP/2 has no reason phrase for statusMessage to change.
              if (op.status_code && *op.status_code >= 100 && *op.status_code <= 999) status = *op.status_code;
              return {};
            },
            [&](const Op::SetResponseHeaders& op) -> Result<void> {
              set_headers(headers, op.entries);
              return {};
            },
            [&](const Op::RemoveResponseHeaders& op) -> Result<void> {
              remove_headers(headers, op.keys);
              return {};
            },
            [&](const Op::RenameResponseHeaders& op) -> Result<void> {
              rename_headers(headers, op.entries);
              return {};
            },
            [&](const Op::ReplaceResponseBody& op) -> Result<void> {
              replace_body(headers, body, op.content, op.content_type, kResponseSkips);
              return {};
            },
            [&](const Op::PatchJsonResponseBody& op) {
              return patch_body(headers, body, op.operations, kResponseSkips);
            },
            [&](const Op::TextReplaceResponseBody& op) { return text_replace_body(headers, body, op, kResponseSkips); },
        },
        static_cast<const Op::variant&>(operation));
    if (!done) return done;
  }
  if (extra_headers) {
    for (const auto& [name, value] : *extra_headers) set_header_value(headers, name, value);
  }
  return {};
}

void trace_response_filter_h2(std::string_view rule_id, const rules::ResponseFilterEvaluation& evaluation,
                              rules::ResponseSourceConfig source) {
  // The level test first spares the settings lock when info is off.
  if (!log()->should_log(spdlog::level::info) || !rules::rule_logging_enabled()) return;
  VANTREL_LOG_INFO(log(), "[规则追踪][响应过滤][HTTP/2] rule_id={} source={} matched={} reasons={}", rule_id,
                   rules::debug_name(source), evaluation.matched ? "true" : "false",
                   utils::debug::to_string(evaluation.details));
}

rules::BreakpointRequestSnapshot build_request_snapshot_h2(const Http2RequestHead& request, std::string_view url,
                                                           std::optional<std::span<const std::uint8_t>> body) {
  rules::BreakpointRequestSnapshot s;
  s.method = request.method;
  s.url = std::string(url);
  s.headers.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) {
    const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    if (visible) s.headers.push_back({name, value});
  }
  static_cast<rules::BodyPreview&>(s) = http1::build_body_preview(s.headers, body);
  s.body = s.body_text;
  return s;
}

}  // namespace vantrel::protocols::http2
