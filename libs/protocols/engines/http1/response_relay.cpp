#include "protocols/engines/http1/response_relay.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "protocols/engines/http1/logs.hpp"
#include "core/recorder/hook_records.hpp"
#include "protocols/engines/http1/body_capture.hpp"
#include "protocols/engines/http1/body_reader.hpp"
#include "protocols/engines/http1/body_relay.hpp"
#include "protocols/engines/http1/breakpoints.hpp"
#include "protocols/engines/http1/framing.hpp"
#include "protocols/engines/http1/response_head_reader.hpp"
#include "protocols/engines/http1/response_stage.hpp"
#include "protocols/engines/http1/response_writer.hpp"
#include "protocols/engines/http1/rule_modify.hpp"
#include "protocols/engines/http1/upstream_request.hpp"
#include "utils/debug_format.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::http1 {
namespace {

using utils::Awaitable;
using utils::Result;
using utils::ProxyError;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// A body the stage may read whole: one whose end the head announces. A body
// that runs to the close is left to the streamed path.
bool announced(BodyFraming framing) noexcept {
  return framing.kind == FramingKind::Length || framing.kind == FramingKind::Chunked;
}

struct Destination {
  utils::EngineStream& stream;
  ReadBuffer& buffer;
  BodyFraming framing;    // as the destination's head announced it
  bool consumed = false;  // its body was read into the response
};

// Reads the destination's body into the response, once, capped by the
// state's limit; a response that holds a body already keeps it.
Awaitable<Result<void>> hold_destination_body(Http1Response& response, Destination& destination,
                                              const ExchangeRuleState& state) {
  if (response.body || destination.consumed || !announced(destination.framing)) co_return Result<void>{};
  auto body = co_await relay_chunked_body(destination.stream, destination.buffer, destination.framing,
                                          state.body_size_limit);
  if (!body) co_return utils::fail(std::move(body).error());
  response.body = std::move(*body);
  destination.consumed = true;
  co_return Result<void>{};
}

bool needs_body_for_actions(const ExchangeRuleState& state) {
  const auto& actions = state.outcome.response_actions;
  return std::any_of(actions.begin(), actions.end(), response_action_needs_body);
}

// The extra headers of a streamed response.
Result<void> apply_streamed_modifications(Http1Response& response, const ExchangeRuleState& state) {
  if (!state.extra_response_headers) return {};
  return apply_response_modifications(response, {}, state.extra_response_headers);
}

// One route of the response stage; the first failing step ends it.
Awaitable<Result<void>> run_response_stage(Http1Response& response, Destination& destination,
                                           const ExchangeRuleState& state) {
  const auto& outcome = state.outcome;
  if (outcome.map_local || !outcome.deferred_response_rules.empty()) {
    // A local answer replaces the destination's body without looking at it;
    // filters and actions on the head alone let it stream.
    if (!outcome.map_local && response_rules_need_body(outcome)) {
      auto held = co_await hold_destination_body(response, destination, state);
      if (!held) co_return held;
    }
    auto filtered = co_await apply_response_filter_rules(response, state);
    co_return filtered;
  }
  if (!outcome.response_actions.empty()) {
    if (needs_body_for_actions(state)) {
      auto held = co_await hold_destination_body(response, destination, state);
      if (!held) co_return held;
    }
    auto acted = co_await apply_response_actions(response, state);
    co_return acted;
  }
  if (auto modified = apply_streamed_modifications(response, state); !modified) co_return modified;
  if (has_breakpoint_for_stage(outcome.breakpoints, core::breakpoint::BreakpointStage::Response)) {
    auto held = co_await hold_destination_body(response, destination, state);
    if (!held) co_return held;
  }
  co_await evaluate_response_breakpoints(response, state);
  co_return Result<void>{};
}

core::ResponseInfo response_info(const Http1Response& response) {
  core::ResponseInfo info;
  info.status_code = response.status_code;
  info.status_message = response.reason_phrase;
  info.headers = response.headers;
  info.set_cookies = response.set_cookies;
  info.http_version = response.minor_version == 0 ? "1.0" : "1.1";
  info.body_type = core::body_type_from_headers(response.headers);
  info.response_cancelled = false;
  return info;
}

// The head of a body that runs to the destination's close must tell the
// client so: its connection cannot carry another response after it.
void announce_close(HeaderMap& headers) {
  static constexpr std::array<std::string_view, 1> kConnection{"Connection"};
  remove_listed_headers(headers, std::span<const std::string_view>(kConnection));
  headers.emplace_back("Connection", "close");
}

// What one exchange's sending steps share.
struct Exchange {
  std::chrono::steady_clock::time_point start;
  utils::EngineStream& client;
  Destination& destination;
  const ExchangeRuleState& state;
  core::ProtocolHooks& hooks;
  std::string_view session_id;
  bool head_request = false;
  std::optional<rules::ThrottleConfig> throttle;
  std::optional<net::TokenBucket> limiter;  // paces head and body alike
  bool hold_tail = false;
};

// The response holds its body: framing fixed to it, head and body from memory.
Awaitable<Result<void>> send_held_response(Exchange& exchange, RelayedResponse& relayed) {
  Http1Response& response = relayed.response;
  fix_response_framing_headers(response);
  // A body the client will not read (an answer to HEAD, a bodiless status)
  // stays off the wire, or it would be taken for the next response.
  auto framed = response_framing(response.headers, response.status_code, exchange.head_request);
  const bool sends_body = framed && framed->kind != FramingKind::None;
  auto written = co_await write_response_head(exchange.client, response, exchange.limiter);
  if (!written) co_return written;
  if (sends_body) {
    auto sent = co_await throttle_if_configured(exchange.client, exchange.limiter, *response.body,
                                                "patched response body");
    if (!sent) co_return sent;
  }
  auto flushed = co_await flush_response(exchange.client);
  if (!flushed) co_return flushed;
  // Read to its end so the destination's connection stays usable; a body
  // that runs to the close is left alone.
  Destination& destination = exchange.destination;
  if (!destination.consumed && announced(destination.framing)) {
    (void)co_await drain_body(destination.framing, destination.stream, destination.buffer);
  }
  relayed.total_ms = elapsed_ms(exchange.start);
  const std::uint64_t length = response.body->size();
  relayed.body_bytes = sends_body ? length : 0;

  core::ResponseInfo info = response_info(response);
  info.body_size = length;
  info.content_length = length;
  info.body_storage = "memory";
  info.body = *response.body;
  info.is_streaming = false;
  co_await exchange.hooks.on_response_received(exchange.session_id, std::move(info));
  co_return Result<void>{};
}

// The response holds no body: the head as it will be written decides how the
// body is relayed, so a header rule that changed the framing fields takes
// effect.
Awaitable<Result<void>> stream_response(Exchange& exchange, const std::filesystem::path& body_dir,
                                        RelayedResponse& relayed) {
  Http1Response& response = relayed.response;
  auto framed = response_framing(response.headers, response.status_code, exchange.head_request);
  if (!framed) co_return utils::fail(std::move(framed).error());
  const BodyFraming framing = *framed;
  response.framing = framing;
  if (framing.kind == FramingKind::UntilClose) announce_close(response.headers);

  // Body bytes that came with the head go out with it in one gather write,
  // when no limiter paces the lines; a chunked body goes through its decoder
  // whole.
  Destination& destination = exchange.destination;
  BodyFraming rest = framing;
  std::span<const std::uint8_t> first_piece;
  if (!exchange.limiter && (framing.kind == FramingKind::Length || framing.kind == FramingKind::UntilClose)) {
    std::size_t take = std::min(destination.buffer.size(), kRelayPieceSize);
    if (framing.kind == FramingKind::Length) take = static_cast<std::size_t>(std::min<std::uint64_t>(take, framing.length));
    first_piece = destination.buffer.data().first(take);
  }
  // Without a limiter the last write waits for the caller: the head with
  // the body bytes that end it, or the piece that ends the body.
  const bool hold = exchange.hold_tail && !exchange.limiter;
  const bool head_ends = framing.kind == FramingKind::None ||
                         (framing.kind == FramingKind::Length && first_piece.size() == framing.length);
  if (hold && head_ends) {
    auto head = response_head_bytes(response);
    if (!head) co_return utils::fail(std::move(head).error());
    relayed.held_head = std::move(*head);
    relayed.held_body = first_piece.size();
    relayed.held = true;
  } else {
    auto head_written = co_await write_response_head(exchange.client, response, exchange.limiter, first_piece);
    if (!head_written) co_return head_written;
  }

  core::ResponseInfo info = response_info(response);
  info.content_length = content_length(response.headers);
  info.is_streaming = true;

  if (framing.kind == FramingKind::None) {
    if (!relayed.held) {
      auto flushed = co_await flush_response(exchange.client);
      if (!flushed) co_return flushed;
    }
    relayed.total_ms = relayed.ttfb_ms;
    info.body_size = 0;
    co_await exchange.hooks.on_response_received(exchange.session_id, std::move(info));
    co_return Result<void>{};
  }

  const std::optional<std::uint64_t> declared_length =
      framing.kind == FramingKind::Length ? std::optional<std::uint64_t>(framing.length) : std::nullopt;
  BodyCaptureState capture = start_body_capture(exchange.state.body_capture, BodyDirection::Response, declared_length);
  std::optional<BodyCaptureFile> file;
  if (!capture.truncated) {
    CreatedBodyFile created = create_body_capture_file(body_dir);
    relayed.body_file = std::move(created.name);
    file.emplace(std::move(created.file));
  }
  VANTREL_LOG_INFO(helper_log(), "响应限速配置 stream {}", utils::debug::to_string(exchange.throttle));

  BodyCaptureFile* file_ptr = file ? &*file : nullptr;
  utils::Result<std::uint64_t> count = std::uint64_t{first_piece.size()};
  if (!first_piece.empty()) {
    // Sent with the head: offered to the capture only.
    std::optional<net::TokenBucket> unpaced;
    (void)co_await write_body_preview(nullptr, unpaced, first_piece, file_ptr, &capture);
    // Held, they stay in the buffer until they are written.
    if (!relayed.held) destination.buffer.consume(first_piece.size());
    if (rest.kind == FramingKind::Length) rest.length -= first_piece.size();
  }
  if (count && !(rest.kind == FramingKind::Length && rest.length == 0)) {
    std::size_t held = 0;
    auto body = co_await relay_body_with_preview(rest, destination.stream, exchange.client, destination.buffer,
                                                 exchange.limiter, file_ptr, &capture, hold ? &held : nullptr);
    if (body) {
      *count += *body;
      relayed.held_body = held;
      relayed.held = held > 0;
    } else {
      count = utils::fail(std::move(body).error());
    }
  }
  Result<void> flushed;
  if (count && !relayed.held) flushed = co_await flush_response(exchange.client);
  if (!count || !flushed) {
    // Nothing will ever name the capture of a relay that failed.
    if (file) file->discard();
    relayed.body_file.reset();
    if (!count) co_return utils::fail(std::move(count).error());
    co_return flushed;
  }
  relayed.body_bytes = *count;
  if (file) {
    // A capture that could not be written whole (a full disk) is no body: its
    // file goes rather than stay behind, named by no session or by one that
    // would show part of a body as all of it.
    SettledCapture settled = co_await settle_body_capture(*file, core::kInlineBodyLimit, "body cache file");
    relayed.captured_body = std::move(settled.bytes);
    if (!settled.in_file) relayed.body_file.reset();
  }
  relayed.total_ms = elapsed_ms(exchange.start);

  info.body_size = relayed.body_bytes;
  info.body_truncated = body_capture_truncated(capture, declared_length, relayed.body_bytes);
  info.body_storage = relayed.body_file;
  if (relayed.captured_body) {
    info.body_storage = "memory";
    info.body = reported_capture(*relayed.captured_body, framing.kind == FramingKind::Chunked && !capture.payload_only);
  }
  co_await exchange.hooks.on_response_received(exchange.session_id, std::move(info));
  VANTREL_LOG_DEBUG(helper_log(), "Streamed response body: {} bytes (ttfb={}ms)", relayed.body_bytes, relayed.ttfb_ms);
  co_return Result<void>{};
}

}  // namespace

Awaitable<Result<RelayedResponse>> relay_upstream_response(std::chrono::steady_clock::time_point start,
                                                           utils::EngineStream& client, utils::EngineStream& upstream,
                                                           ReadBuffer& upstream_buffer, std::string_view request_method,
                                                           const ExchangeRuleState& state,
                                                           const std::filesystem::path& body_dir,
                                                           core::ProtocolHooks& hooks, std::string_view session_id,
                                                           net::ThrottleClock& clock) {
  auto head = co_await read_final_response_head(start, client, upstream, upstream_buffer, request_method);
  if (!head) co_return utils::fail(std::move(head).error());
  auto relayed = co_await relay_response_after_head(start, std::move(*head), client, upstream, upstream_buffer,
                                                    request_method, state, body_dir, hooks, session_id, clock);
  co_return relayed;
}

Awaitable<Result<RelayedResponse>> relay_response_after_head(std::chrono::steady_clock::time_point start,
                                                             UpstreamResponseHead head, utils::EngineStream& client,
                                                             utils::EngineStream& upstream,
                                                             ReadBuffer& upstream_buffer,
                                                             std::string_view request_method,
                                                             const ExchangeRuleState& state,
                                                             const std::filesystem::path& body_dir,
                                                             core::ProtocolHooks& hooks, std::string_view session_id,
                                                             net::ThrottleClock& clock, bool hold_tail) {
  RelayedResponse relayed;
  relayed.response = std::move(head.response);
  relayed.ttfb_ms = head.time_to_first_byte_ms;
  relayed.response.body.reset();
  Destination destination{.stream = upstream, .buffer = upstream_buffer, .framing = relayed.response.framing};

  auto staged = co_await run_response_stage(relayed.response, destination, state);
  if (!staged) co_return utils::fail(std::move(staged).error());

  Exchange exchange{.start = start,
                    .client = client,
                    .destination = destination,
                    .state = state,
                    .hooks = hooks,
                    .session_id = session_id,
                    .head_request = is_head_method(request_method),
                    .throttle = state.effective_throttle(),
                    .limiter = std::nullopt,
                    .hold_tail = hold_tail};
  exchange.limiter = net::response_token_bucket(exchange.throttle, clock);

  Result<void> sent;
  if (relayed.response.body) {
    sent = co_await send_held_response(exchange, relayed);
  } else {
    sent = co_await stream_response(exchange, body_dir, relayed);
  }
  if (!sent) co_return utils::fail(std::move(sent).error());
  co_return std::move(relayed);
}

Awaitable<Result<void>> send_held_tail(utils::EngineStream& client, RelayedResponse& relayed,
                                       ReadBuffer& upstream_buffer) {
  if (!relayed.held) co_return Result<void>{};
  relayed.held = false;
  const std::string head = std::move(relayed.held_head);
  const std::size_t body = std::exchange(relayed.held_body, 0);
  const std::array pieces{boost::asio::const_buffer(head.data(), head.size()),
                          boost::asio::const_buffer(upstream_buffer.data().data(), body)};
  const std::size_t first = head.empty() ? 1 : 0;
  const std::size_t last = body == 0 ? 1 : 2;
  auto written = co_await client.write_all(
      std::span<const boost::asio::const_buffer>(pieces.data() + first, last - first));
  upstream_buffer.consume(body);
  if (!written) {
    co_return utils::fail(ProxyError::connection_failed(fmt::format("Failed to write {}: {}",
                                                                    head.empty() ? "body data" : "status line",
                                                                    written.error().text()))
                              .caused_by(written.error()));
  }
  auto flushed = co_await flush_response(client);
  co_return flushed;
}

Awaitable<Result<UpstreamResponseHead>> read_final_response_head(std::chrono::steady_clock::time_point start,
                                                                 utils::EngineStream& client,
                                                                 utils::EngineStream& upstream, ReadBuffer& buffer,
                                                                 std::string_view method) {
  for (;;) {
    auto head = co_await read_upstream_response_head(start, upstream, buffer, method);
    if (!head || !head->interim) co_return head;
    std::optional<net::TokenBucket> unpaced;
    auto written = co_await write_response_head(client, head->response, unpaced);
    if (!written) co_return utils::fail(std::move(written).error());
    auto flushed = co_await flush_response(client);
    if (!flushed) co_return utils::fail(std::move(flushed).error());
  }
}

}  // namespace vantrel::protocols::http1
