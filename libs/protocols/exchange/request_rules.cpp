#include "protocols/exchange/request_rules.hpp"

#include <chrono>
#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "net/downstream.hpp"
#include "net/throttle.hpp"
#include "protocols/engines/http1/breakpoints.hpp"
#include "protocols/engines/http1/header_edit.hpp"
#include "protocols/engines/http1/rule_modify.hpp"
#include "protocols/engines/http1/synthetic.hpp"
#include "protocols/engines/http1/upstream_request.hpp"
#include "protocols/engines/shared/forward_url.hpp"
#include "protocols/engines/shared/redirect.hpp"
#include "protocols/engines/shared/rule_actions.hpp"
#include "rules/forward_engine.hpp"
#include "utils/text.hpp"

namespace vantrel::protocols::exchange {
namespace {

using utils::Awaitable;

std::uint16_t default_port(std::string_view scheme) { return utils::eq_ignore_ascii_case(scheme, "https") ? 443 : 80; }

// Reads the request's body into the working request, for the steps that must
// see or change it before anything is sent (breakpoints, body operations).
Awaitable<utils::Result<void>> hold_request_body(MessageIo& io, ExchangeState& ex) {
  if (ex.working.body || ex.request.framing.kind == http1::FramingKind::None) co_return utils::Result<void>{};
  auto invited = co_await invite_body(io, ex);
  if (!invited) co_return invited;
  auto body = co_await io.read_request_body(ex.request.framing, ex.rules.body_size_limit);
  if (!body) co_return utils::fail(std::move(body).error());
  ex.working.body = std::move(*body);
  co_return utils::Result<void>{};
}

// The request goes to `to`: its destination, its target and the effective URL
// follow it, and so does Host unless `keep_host` (the user set one of their own).
void retarget(ExchangeState& ex, shared::ForwardToUrlResult to, bool keep_host) {
  ex.scheme = std::move(to.scheme);
  ex.host_value = to.port == default_port(ex.scheme) ? std::move(to.host) : fmt::format("{}:{}", to.host, to.port);
  ex.authority = std::move(to.target_addr);
  if (!keep_host) http1::set_header(ex.working.headers, "Host", ex.host_value);
  ex.working.target = std::move(to.path);
  ex.effective_url = shared::build_absolute_url(ex.scheme, ex.host_value, ex.working.target);
}

// The user edited the URL at a breakpoint: the request goes where the new one
// names, as after a forward rule, and is recorded under it.
utils::Result<void> follow_edited_url(ExchangeState& ex, bool keep_host) {
  const std::string& edited = ex.working.target;
  // A bare path keeps the destination, its port included.
  const bool path_only = edited.starts_with('/') && !edited.starts_with("//");
  auto to = shared::apply_forward_to_url(
      ex.effective_url, path_only ? shared::build_absolute_url(ex.scheme, ex.host_value, edited) : edited);
  if (!to) return utils::fail(std::move(to).error());
  retarget(ex, std::move(*to), keep_host);
  ex.client_url = ex.effective_url;
  return {};
}

}  // namespace

Awaitable<utils::Result<void>> invite_body(MessageIo& io, ExchangeState& ex) {
  if (ex.continue_sent || ex.request.framing.kind == http1::FramingKind::None || ex.request.minor_version == 0) {
    co_return utils::Result<void>{};
  }
  if (!ex.expects_continue) co_return utils::Result<void>{};
  ex.continue_sent = true;
  ex.working.headers.erase_if([](const auto& entry) { return utils::eq_ignore_ascii_case(entry.first, "expect"); });
  auto invited = co_await io.invite_request_body();
  co_return invited;
}

Awaitable<utils::Result<void>> apply_request_steps(MessageIo& io, ExchangeState& ex) {
  namespace step = rules::request_stage;
  for (const rules::RequestStageAction& action : ex.match->request_actions) {
    if (const auto* forward = std::get_if<step::ForwardToUrl>(&action)) {
      auto rewritten = shared::apply_forward_to_url(ex.effective_url, forward->url);
      if (!rewritten) co_return utils::fail(std::move(rewritten).error());
      ex.follow_redirects = forward->follow_redirects;
      // No time limit of the rule's own keeps the defaults.
      ex.forward_timeout_ms = forward->timeout_ms > 0 ? std::optional(forward->timeout_ms) : std::nullopt;
      const bool scheme_changed = !utils::eq_ignore_ascii_case(rewritten->scheme, ex.scheme);
      http1::trace_map_remote_rewrite(ex.session_id, ex.client_url, rewritten->full_url, scheme_changed,
                                      http1::is_websocket_upgrade_request(ex.working));
      retarget(ex, std::move(*rewritten), false);
    } else if (const auto* proxy = std::get_if<step::UpstreamProxy>(&action)) {
      auto built = net::build_downstream_proxy(proxy->config);
      if (!built) co_return utils::fail(std::move(built).error());
      ex.step_proxy = std::make_shared<const net::DownstreamPair>(std::move(*built));
    } else if (const auto* modify = std::get_if<step::Modify>(&action)) {
      // A body operation works on the client's real body, never on none.
      if (http1::has_request_body_operation(modify->operations)) {
        auto held = co_await hold_request_body(io, ex);
        if (!held) co_return held;
      }
      auto modified = http1::apply_request_modifications(ex.working, modify->operations);
      if (!modified) http1::report_skipped_modifications(modified.error(), ex.session_id);
    } else if (const auto* delay = std::get_if<step::Delay>(&action)) {
      co_await net::ThrottleClock::steady().sleep(std::chrono::milliseconds(delay->delay_ms.sample_ms()));
    } else if (const auto* breakpoint = std::get_if<step::Breakpoint>(&action)) {
      // The breakpoint shows, and may change, the body the destination gets.
      auto held = co_await hold_request_body(io, ex);
      if (!held) co_return held;
      rules::BreakpointSpec spec = breakpoint->spec;
      auto decided = co_await http1::run_request_breakpoint(std::move(spec), ex.working, ex.rules);
      if (!decided) co_return utils::fail(std::move(decided).error());
      if (decided->url_changed) {
        auto followed = follow_edited_url(ex, decided->host_set);
        if (!followed) co_return followed;
      }
    } else if (const auto* dns = std::get_if<step::Dns>(&action)) {
      ex.dns_override = dns->ip;
    } else if (const auto* rate = std::get_if<step::Throttle>(&action)) {
      ex.throttle = rules::merge_optional_throttle_config(ex.throttle, rate->config);
    }
  }
  ex.rules.outcome.throttle = ex.throttle;
  ex.rules.request_stage_done = true;
  co_return utils::Result<void>{};
}

}  // namespace vantrel::protocols::exchange
