#include "protocols/engines/http1/request_forward.hpp"

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "protocols/engines/http1/logs.hpp"
#include "protocols/engines/http1/chunked.hpp"
#include "core/recorder/hook_records.hpp"
#include "core/breakpoint/events.hpp"
#include "protocols/engines/http1/body_capture.hpp"
#include "protocols/engines/http1/body_reader.hpp"
#include "protocols/engines/http1/body_relay.hpp"
#include "protocols/engines/http1/breakpoints.hpp"
#include "protocols/engines/http1/framing.hpp"
#include "protocols/engines/http1/header_edit.hpp"
#include "protocols/engines/http1/request_head_writer.hpp"
#include "protocols/engines/http1/response_stage.hpp"
#include "protocols/engines/http1/rule_modify.hpp"
#include "protocols/engines/http1/upstream_request.hpp"
#include "rules/rule_outcome.hpp"
#include "utils/debug_format.hpp"
#include "utils/log.hpp"
#include "utils/stream.hpp"

// g++ 12 pairs the coroutine frames of this file with the wrong allocation
// function once the logging branches are inlined; the warning is about the
// compiler's view, not the code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::protocols::http1 {
namespace {

using utils::Awaitable;
using utils::ProxyError;
using utils::Result;
using Operation = rules::ModifyRequestOperationConfig;

// Whether a Modify step of the stage works on the body.
bool stage_has_body_operation(const ExchangeRuleState& state) noexcept {
  for (const auto& step : state.outcome.request_actions) {
    const auto* modify = std::get_if<rules::RequestStageAction::Modify>(&step);
    if (modify && has_request_body_operation(modify->operations)) return true;
  }
  return false;
}

// A body operation on a copy without a body would replace the client's body,
// still on its connection, by one made from nothing: those are left out, the
// header and target operations still apply.
Result<void> apply_modifications(Http1Request& copy, std::span<const Operation> ops) {
  if (copy.body || !has_request_body_operation(ops)) return apply_request_modifications(copy, ops);
  std::vector<Operation> kept;
  kept.reserve(ops.size());
  for (const auto& op : ops) {
    if (!is_request_body_operation(op)) kept.push_back(op);
  }
  return apply_request_modifications(copy, kept);
}

// What one call works with; the request stage changes `copy`.
struct Forwarding {
  utils::EngineStream& client;
  ReadBuffer& client_buffer;
  const ExchangeRuleState& state;
  Http1Request copy;
  // How the client delimits its body, taken before any rule changes a field.
  BodyFraming client_framing;
  bool client_body_consumed = false;

  bool client_has_body() const noexcept { return client_framing.kind != FramingKind::None; }

  // The client's body into the copy, for a breakpoint that shows it.
  Awaitable<Result<void>> read_body() {
    if (copy.body || !client_has_body()) co_return Result<void>{};
    auto body = co_await relay_chunked_body(client, client_buffer, client_framing, state.body_size_limit);
    if (!body) co_return utils::fail(on_request_side(std::move(body).error()));
    copy.body = std::move(*body);
    client_body_consumed = true;
    co_return Result<void>{};
  }

  Awaitable<Result<void>> run_steps(net::ThrottleClock& clock) {
    for (const auto& step : state.outcome.request_actions) {
      if (const auto* modify = std::get_if<rules::RequestStageAction::Modify>(&step)) {
        if (auto applied = apply_modifications(copy, modify->operations); !applied) {
          report_skipped_modifications(applied.error(), state.session_id.value_or(""));
        }
      } else if (const auto* delay = std::get_if<rules::RequestStageAction::Delay>(&step)) {
        co_await clock.sleep(std::chrono::milliseconds(delay->delay_ms.sample_ms()));
      } else if (const auto* breakpoint = std::get_if<rules::RequestStageAction::Breakpoint>(&step)) {
        auto read = co_await read_body();
        if (!read) co_return read;
        rules::BreakpointSpec spec = breakpoint->spec;
        // The connection is open by now: an edited URL changes the target only.
        auto held = co_await run_request_breakpoint(std::move(spec), copy, state);
        if (!held) co_return utils::fail(std::move(held).error());
      }
      // The routing steps (forward, upstream proxy, DNS, throttle) took effect
      // before the connection was opened.
    }
    prepare_request_for_upstream(copy);
    co_return Result<void>{};
  }

  // No request steps: only the rule result's breakpoints, on the prepared copy.
  Awaitable<Result<void>> run_breakpoints() {
    prepare_request_for_upstream(copy);
    if (has_breakpoint_for_stage(state.outcome.breakpoints, core::breakpoint::BreakpointStage::Request)) {
      auto read = co_await read_body();
      if (!read) co_return read;
    }
    auto held = co_await evaluate_request_breakpoints(copy, state);
    if (!held) co_return utils::fail(std::move(held).error());
    co_return Result<void>{};
  }

  Awaitable<Result<void>> run_request_stage(net::ThrottleClock& clock) {
    if (state.request_stage_done) {
      prepare_request_for_upstream(copy);
      co_return Result<void>{};
    }
    if (!state.outcome.request_actions.empty()) {
      auto ran = co_await run_steps(clock);
      co_return ran;
    }
    auto ran = co_await run_breakpoints();
    co_return ran;
  }

  // A client body the copy does not carry still sits on the connection; it is
  // read and dropped so the connection stands behind the request. A failure
  // here does not stop the request.
  Awaitable<void> drop_unread_client_body() {
    if (!client_has_body() || client_body_consumed) co_return;
    auto drained = co_await drain_body(client_framing, client, client_buffer);
    if (drained) client_body_consumed = true;
  }
};

}  // namespace

Awaitable<Result<ForwardedRequest>> forward_request_upstream(utils::EngineStream& client, utils::EngineStream& upstream,
                                                             const Http1Request& request, ReadBuffer& client_buffer,
                                                             const ExchangeRuleState& state,
                                                             const std::filesystem::path& body_dir,
                                                             net::ThrottleClock& clock) {
  if (stage_has_body_operation(state)) {
    VANTREL_LOG_WARN(helper_log(), "Streaming request body modifications are not supported, ignoring");
  }
  Forwarding fw{client, client_buffer, state, request, request.framing};
  // A body the caller already holds was read off the client connection.
  fw.client_body_consumed = request.body.has_value();

  auto staged = co_await fw.run_request_stage(clock);
  if (!staged) co_return utils::fail(std::move(staged).error());
  Http1Request& copy = fw.copy;

  if (copy.body) {
    // A held body is sent by its exact length, whatever framed it before.
    remove_transfer_encoding_header(copy.headers);
    remove_content_length_header(copy.headers);
    set_header(copy.headers, "Content-Length", fmt::format("{}", copy.body->size()));
    copy.framing = BodyFraming::fixed(copy.body->size());
  } else {
    // The body goes as the copy's fields frame it, so a rule's framing change
    // takes effect; fields a rule made invalid stop the request here.
    auto framing = request_framing(copy.headers);
    if (!framing) co_return utils::fail(std::move(framing).error());
    copy.framing = *framing;
  }

  const auto throttle = state.effective_throttle();
  std::optional<net::TokenBucket> limiter = net::request_token_bucket(throttle, clock);

  std::string head;
  if (auto built = write_request_head(copy, head); !built) co_return utils::fail(std::move(built).error());
  auto head_sent = co_await send_request_head(upstream, head, limiter);
  if (!head_sent) co_return utils::fail(std::move(head_sent).error());

  if (copy.body) {
    co_await fw.drop_unread_client_body();
    auto written = co_await throttle_if_configured(upstream, limiter, *copy.body, "patched request body");
    if (!written) co_return utils::fail(std::move(written).error());
    auto flushed = co_await flush_request(upstream);
    if (!flushed) co_return utils::fail(std::move(flushed).error());
    const std::uint64_t size = copy.body->size();
    co_return ForwardedRequest{std::move(copy), std::string("memory"), size, false, std::nullopt};
  }

  if (copy.framing.kind == FramingKind::None) {
    // A rule removed the framing fields: the destination gets no body, and the
    // client's must not be read as its next request.
    co_await fw.drop_unread_client_body();
    auto flushed = co_await flush_request(upstream);
    if (!flushed) co_return utils::fail(std::move(flushed).error());
    co_return ForwardedRequest{std::move(copy), std::nullopt, 0, false, std::nullopt};
  }

  const std::optional<std::uint64_t> declared =
      copy.framing.kind == FramingKind::Length ? std::optional(copy.framing.length) : std::nullopt;
  BodyCaptureState capture = start_body_capture(state.body_capture, BodyDirection::Request, declared);
  VANTREL_LOG_INFO(helper_log(), "请求限速配置 stream {}", utils::debug::to_string(throttle));

  // A body declared longer than the threshold still keeps its first bytes,
  // as a chunked one does: the inspector shows what was captured of it. The
  // file is made only once bytes reach it.
  std::optional<CreatedBodyFile> created = create_body_capture_file(body_dir);
  BodyCaptureFile* file = created ? &created->file : nullptr;

  // A failed upload's session never learns the capture's name: the file goes.
  auto relayed = co_await relay_body_with_preview(copy.framing, client, upstream, client_buffer, limiter, file, &capture);
  const bool answered_early = !relayed && relayed.error().cause() == utils::ErrorCause::answered_early;
  if (answered_early) {
    VANTREL_LOG_DEBUG(helper_log(), "Upstream answered before the whole request body: {}", relayed.error().text());
    relayed = capture.seen_bytes;
  }
  if (!relayed) {
    if (file) file->discard();
    co_return utils::fail(on_request_side(std::move(relayed).error()));
  }
  Result<void> flushed;
  if (!answered_early) flushed = co_await flush_request(upstream);
  if (!flushed) {
    if (file) file->discard();
    co_return utils::fail(std::move(flushed).error());
  }
  std::optional<std::vector<std::uint8_t>> small;
  if (file) {
    SettledCapture settled = co_await settle_body_capture(*file, core::kInlineBodyLimit, "request body capture file");
    small = std::move(settled.bytes);
    if (!settled.in_file) created.reset();
  }

  const bool truncated = answered_early || body_capture_truncated(capture, declared, *relayed);
  std::optional<std::string> storage;
  if (created) storage = std::move(created->name);
  co_return ForwardedRequest{std::move(copy), std::move(storage), *relayed, truncated, std::move(small), answered_early};
}

}  // namespace vantrel::protocols::http1
