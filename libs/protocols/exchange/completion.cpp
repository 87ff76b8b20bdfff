// The one completion path of an exchange and the ways it fails.
#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "protocols/engines/http1/hooks.hpp"
#include "protocols/engines/http1/logs.hpp"
#include "protocols/engines/shared/rule_actions.hpp"
#include "protocols/exchange/driver.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace vantrel::protocols::exchange::driver {
namespace {

std::uint64_t millis_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
}

}  // namespace

bool is_https(const ExchangeState& ex) { return utils::eq_ignore_ascii_case(ex.scheme, "https"); }

std::string_view protocol_label(const Connection& conn) {
  return conn.tunnel != nullptr ? conn.tunnel->protocol : kProtocolLabel;
}

LocalAnswerContext answer_context(Connection& conn, const ExchangeState& ex) {
  return LocalAnswerContext{.url = ex.client_url,
                            .start = ex.start,
                            .client = conn.client,
                            .hooks = conn.hooks,
                            .connection_id = conn.connection_id,
                            .protocol = protocol_label(conn),
                            .routing = conn.routing,
                            .session_id = ex.session_id,
                            .method = ex.working.method,
                            .request = ex.working,
                            .parent_session_id = conn.tunnel != nullptr
                                                         ? std::optional(conn.tunnel->connect_session_id)
                                                         : std::nullopt,
                            .stream_id = conn.stream_id};
}

core::SessionCompleteInfo completion_base(const Connection& conn, ExchangeState& ex) {
  core::SessionCompleteInfo done;
  done.protocol = std::string(ex.converted ? conn.tunnel->converted : protocol_label(conn));
  done.method = ex.working.method;
  done.url = ex.client_url;
  done.request_headers = std::move(ex.working.headers);
  done.request_body_storage = ex.request_body_storage.value_or(core::BodyStorage{});
  done.server_addr = ex.authority;
  if (conn.tunnel != nullptr) done.parent_session_id = conn.tunnel->connect_session_id;
  done.stream_id = conn.stream_id;
  return done;
}

Awaitable<utils::Result<Reuse>> Driver::response_failed(ProxyError error) {
  if (shared::is_simulated_offline_cut(error)) {
    auto cut = co_await cut_offline(error);
    co_return cut;
  }
  if (upstream_) upstream_->close();
  // The client that left is the end of the exchange, on whatever connection
  // it came: a failure answer would find nobody to take it, and its response
  // rules (a breakpoint among them) would run a second time for nothing. On a
  // plain destination a reset may as well be the destination's own, read
  // while relaying: only a failed write (the relay writes to the client only)
  // says the client went.
  if (error.is_client_disconnect() && (is_https(ex_) || error.text().starts_with("Failed to write"))) {
    auto ended = co_await cancelled(error);
    co_return ended;
  }
  const std::string text = error.to_string();
  VANTREL_LOG_WARN(engine_log(), "[{}][{}][ERR] 接收响应失败: {}", conn_.connection_id, ex_.session_id, text);
  Failure failure{std::move(error), fmt::format("接收响应失败: {}", text)};
  auto failed = co_await fail(std::move(failure), true);
  co_return failed;
}

Awaitable<utils::Result<Reuse>> Driver::cancelled(const ProxyError& error) {
  ExchangeState& ex = ex_;
  if (upstream_) upstream_->close();
  const std::string text = error.to_string();
  VANTREL_LOG_INFO(engine_log(), "[{}][{}][CANCEL] 客户端在响应阶段断开连接: {}", conn_.connection_id, ex.session_id,
                   text);
  core::SessionCompleteInfo done = completion_base(conn_, ex);
  done.status_code = 499;
  done.error = true;
  done.error_msg = text;
  done.response_cancelled = true;
  co_await complete(std::move(done), Ending::ClientGone);
  co_return Reuse::Abandon;
}

Awaitable<utils::Result<Reuse>> Driver::cut_offline(const ProxyError& error) {
  ExchangeState& ex = ex_;
  if (upstream_) upstream_->close();
  VANTREL_LOG_INFO(engine_log(), "[{}][{}][RULE] 模拟响应离线，中断响应传输", conn_.connection_id, ex.session_id);
  core::SessionCompleteInfo done = completion_base(conn_, ex);
  done.error = true;
  done.error_msg = error.to_string();
  // An HTTP/2 stream is reset under the client's request; a connection closes.
  if (conn_.stream_id) done.response_cancelled = true;
  co_await complete(std::move(done), Ending::Cut);
  co_return Reuse::CloseNow;
}

Awaitable<utils::Result<Reuse>> Driver::rule_limit_ended() {
  if (upstream_) upstream_->close();
  core::SessionCompleteInfo done = completion_base(conn_, ex_);
  done.status_code = 599;
  done.error = true;
  done.error_msg = ProxyError::connection_timeout().to_string();
  co_await complete(std::move(done), Ending::Failed);
  co_return utils::fail(ProxyError::connection_timeout());
}

Awaitable<utils::Result<Reuse>> Driver::fail(Failure failure, bool request_reported) {
  ExchangeState& ex = ex_;
  if (upstream_) upstream_->close();
  // Once the answer's head went out, no failure answer can follow it.
  if (options_.failure_response && !pending_) {
    const rules::RuleApplyOutcome* match = ex.match ? &*ex.match : nullptr;
    LocalAnswerContext context = answer_context(conn_, ex);
    auto answered = co_await send_failure_response(std::move(context), failure.message, match, request_reported);
    if (!answered && shared::is_simulated_offline_cut(answered.error())) {
      auto cut = co_await cut_offline(answered.error());
      co_return cut;
    }
    if (!answered) co_return utils::fail(std::move(answered).error());
    if (*answered) {
      keep_record(std::move(**answered), true);
      ex.reuse.forbid();
      co_return ex.reuse.answer();
    }
  }
  core::SessionCompleteInfo done = completion_base(conn_, ex);
  // Once the destination had the request, a failure is recorded as 599.
  if (destination_had_request(ex.phase)) done.status_code = 599;
  done.error = true;
  done.error_msg = failure.message;
  co_await complete(std::move(done), Ending::Failed);
  co_return utils::fail(std::move(failure.error));
}

Awaitable<void> Driver::complete(core::SessionCompleteInfo done, Ending ending) {
  ExchangeState& ex = ex_;
  ex.phase = Phase::Complete;
  const std::uint64_t total = millis_since(ex.start);
  done.duration_ms = total;
  const std::uint16_t status = done.status_code.value_or(0);
  core::CompletedSessionRecord record;
  if (pending_) {
    // The request's part went with the prepared completion.
    done.request_headers.reset();
    done.request_body_storage.reset();
    record = co_await conn_.hooks.on_session_completion_sent(ex.session_id, *pending_, total, &done);
    pending_.reset();
  } else {
    record = co_await hooks::on_session_completed(ex.session_id, std::move(done), conn_.hooks);
  }
  switch (ending) {
    case Ending::Delivered:
      VANTREL_LOG_INFO(engine_log(), "[{}][{}][DONE] 请求完成 | {} {} -> {} | total={}ms", conn_.connection_id,
                       ex.session_id, ex.request.method, shared::loggable_url(ex.client_url), status, total);
      keep_record(std::move(record), true);
      break;
    case Ending::ClientGone:
      keep_record(std::move(record), false);
      break;
    case Ending::Cut:
      keep_record(std::move(record), true);
      break;
    case Ending::Failed:
      break;
  }
}

Awaitable<void> Driver::prepare_delivery(core::SessionCompleteInfo done) {
  ExchangeState& ex = ex_;
  done.duration_ms = millis_since(ex.start);
  pending_status_ = done.status_code.value_or(0);
  pending_.emplace();
  VANTREL_LOG_INFO(hooks_log(), "[钩子触发] on_session_completed ---------------------> : {}", ex.session_id);
  co_await conn_.hooks.on_session_completing(ex.session_id, std::move(done), metrics::Timing{}, *pending_);
}

Awaitable<void> Driver::delivered() {
  ExchangeState& ex = ex_;
  ex.phase = Phase::Complete;
  // The time to the last byte written, as an exchange completed at once records it.
  const std::uint64_t total = millis_since(ex.start);
  auto record = co_await conn_.hooks.on_session_completion_sent(ex.session_id, *pending_, total, nullptr);
  pending_.reset();
  VANTREL_LOG_INFO(engine_log(), "[{}][{}][DONE] 请求完成 | {} {} -> {} | total={}ms", conn_.connection_id,
                   ex.session_id, ex.request.method, shared::loggable_url(ex.client_url), pending_status_, total);
  keep_record(std::move(record), true);
}

void Driver::keep_record(core::CompletedSessionRecord record, bool counted) {
  ex_.phase = Phase::Complete;
  conn_.completed_sessions.push_back(std::move(record));
  if (counted) ++conn_.handled_requests;
}

}  // namespace vantrel::protocols::exchange::driver
