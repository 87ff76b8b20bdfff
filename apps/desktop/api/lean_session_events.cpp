#include "api/lean_session_events.hpp"

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vantrel::app::api::events {

namespace {

namespace ev = core::session_event;
using json::Writer;

template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Whether a member says nothing the page does not take for granted: no value,
// false, an empty list or header map; with `zero`, also the number 0.
template <class M>
bool says_nothing(const M& m, bool zero) {
  if constexpr (requires { m.has_value(); }) {
    return !m.has_value();
  } else if constexpr (IsShared<M>::value) {
    return m == nullptr;
  } else if constexpr (std::is_same_v<M, bool>) {
    return !m;
  } else if constexpr (IsVector<M>::value || std::is_same_v<M, utils::HeaderMap>) {
    return m.empty();
  } else if constexpr (std::is_integral_v<M>) {
    return zero && m == 0;
  } else {
    return false;
  }
}

template <class M>
constexpr bool kIsRequest =
    std::is_same_v<M, core::RequestInfo> || std::is_same_v<M, ev::SharedPart<core::RequestInfo>>;
template <class M>
constexpr bool kIsResponse =
    std::is_same_v<M, core::ResponseInfo> || std::is_same_v<M, ev::SharedPart<core::ResponseInfo>>;

template <class M>
const auto& part_of(const M& m) {
  if constexpr (IsShared<M>::value) {
    return *m;
  } else {
    return m;
  }
}

// The simplified timing as its stage durations, those that are not 0 (its
// instants are read by no page).
void write_timing(Writer& w, const metrics::Timing& t) {
  w.begin_object();
  const std::pair<std::string_view, std::uint64_t> durations[] = {
      {"dns_ms", t.dns_ms},   {"tcp_ms", t.tcp_ms},           {"tls_ms", t.tls_ms},
      {"ttfb_ms", t.ttfb_ms}, {"download_ms", t.download_ms}, {"total_ms", t.total_ms}};
  for (const auto& [key, value] : durations) {
    if (value == 0) continue;
    w.key(key);
    w.u64(value);
  }
  w.end_object();
}

template <class R>
void write_fields(Writer& w, const R& record, auto&& leave_out, bool zero);

template <class R>
void write_part(Writer& w, const R& part) {
  w.begin_object();
  write_fields(
      w, part, [](std::string_view key) { return key == "body"; }, false);
  w.end_object();
}

// The members of a described record that say something, in their order, each
// in its own JSON but a request's, a response's and the timing, which go in
// their lean form too; `leave_out(key)` names the members to skip.
template <class R>
void write_fields(Writer& w, const R& record, auto&& leave_out, bool zero) {
  json::detail::for_each_indexed(json::desc_of<R>.fields, [&](auto, const auto& field) {
    if (field.read_only_key || leave_out(field.key)) return;
    const auto& m = record.*(field.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if (says_nothing(m, zero)) return;
    w.key(field.key);
    if constexpr (kIsRequest<M> || kIsResponse<M>) {
      write_part(w, part_of(m));
    } else if constexpr (std::is_same_v<M, metrics::Timing>) {
      write_timing(w, m);
    } else {
      std::remove_cvref_t<decltype(field)>::codec::write(w, m);
    }
  });
}

// The members of `now` that differ from `before`, under `key`; nothing when
// none does. A member that went away is written as its empty value (null).
template <class R>
void write_changes(Writer& w, std::string_view key, const R& now, const R& before) {
  bool open = false;
  json::detail::for_each_indexed(json::desc_of<R>.fields, [&](auto, const auto& field) {
    if (field.read_only_key || field.key == "body") return;
    const auto& m = now.*(field.member);
    if (m == before.*(field.member)) return;
    if (!open) {
      w.key(key);
      w.begin_object();
      open = true;
    }
    w.key(field.key);
    std::remove_cvref_t<decltype(field)>::codec::write(w, m);
  });
  if (open) w.end_object();
}

template <class E>
const E* payload(const core::SessionEventPtr& event) {
  return event ? std::get_if<E>(event.get()) : nullptr;
}

bool same_text(const std::optional<std::string>& said, const std::string& now) { return said && *said == now; }

void write_completed(Writer& w, const ev::SessionCompleted& e, const core::SessionEventPtr* said_started,
                     const core::SessionEventPtr* said_request, const core::SessionEventPtr* said_response) {
  const auto* started = said_started ? payload<ev::SessionStarted>(*said_started) : nullptr;
  const auto* request = said_request ? payload<ev::RequestReceived>(*said_request) : nullptr;
  const auto* response = said_response ? payload<ev::ResponseReceived>(*said_response) : nullptr;
  auto leave_out = [&](std::string_view key) {
    // Read by no page: the agent is among the request's headers, the class
    // is the response's body_type, the detailed timing is the simple one's.
    if (key == "user_agent" || key == "resource_type" || key == "timing_detail") return true;
    if (started) {
      if (key == "connection_id") return e.connection_id == started->connection_id;
      if (key == "protocol") return e.protocol == started->protocol;
      if (key == "method") return same_text(started->method, e.method);
      if (key == "url") return same_text(started->url, e.url);
    }
    if (response) {
      if (key == "status_code") return e.status_code == response->response.status_code;
      if (key == "status_message") return e.status_message == response->response.status_message;
    }
    if (key == "request") return request != nullptr;
    if (key == "response") return response != nullptr;
    return false;
  };
  w.begin_object();
  write_fields(w, e, leave_out, false);
  // Without a record of its own the page keeps the stage's, as with the
  // full form's null.
  if (request && e.request) write_changes(w, "request_changes", *e.request, request->request);
  if (response && e.response) write_changes(w, "response_changes", *e.response, response->response);
  w.end_object();
}

// The members a page reads of each event but the completion.
bool left_out(const core::SessionEvent& event, std::string_view key) {
  return std::visit(
      [key]<class E>(const E&) {
        if constexpr (std::is_same_v<E, ev::ConnectionAccepted>) {
          return key == "proxy_protocol";
        } else if constexpr (std::is_same_v<E, ev::ConnectionClosed>) {
          return key == "reason_message";
        } else if constexpr (std::is_same_v<E, ev::SessionStarted>) {
          return false;
        } else if constexpr (std::is_same_v<E, ev::TlsHandshakeComplete>) {
          return key == "timestamp" || key == "connection_id";
        } else {
          return key == "timestamp";
        }
      },
      static_cast<const core::SessionEvent::variant&>(event));
}

}  // namespace

void LeanSessionEvents::remember(const core::SessionEventPtr& event, std::string_view session_id,
                                 core::SessionEventPtr Said::*slot) {
  auto found = said_.find(session_id);
  if (found == said_.end()) {
    if (said_.size() >= kMaxSessions) said_.clear();
    found = said_.emplace(session_id, Said{.owner = event}).first;
  }
  found->second.*slot = event;
}

void LeanSessionEvents::prefetch(const core::SessionEventPtr& event) noexcept {
  const auto* at = reinterpret_cast<const char*>(event.get());
  if (at == nullptr) return;
  __builtin_prefetch(at);
  __builtin_prefetch(at + 64);
  __builtin_prefetch(at + sizeof(core::SessionEvent) - 1);
}

void LeanSessionEvents::append_missed(std::string& out, std::uint64_t count) {
  Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("EventsMissed");
  w.key("data");
  w.begin_object();
  w.key("count");
  w.u64(count);
  w.end_object();
  w.end_object();
}

void LeanSessionEvents::append(std::string& out, const core::SessionEventPtr& event) {
  Writer w(out);
  w.begin_object();
  w.key("type");
  w.string(core::session_event_type(*event));
  w.key("data");
  if (const auto* done = std::get_if<ev::SessionCompleted>(event.get())) {
    const auto found = said_.find(done->session_id);
    const Said* said = found == said_.end() ? nullptr : &found->second;
    write_completed(w, *done, said ? &said->started : nullptr, said ? &said->request : nullptr,
                    said ? &said->response : nullptr);
    if (said) said_.erase(found);
  } else {
    std::visit(
        [&]<class E>(const E& e) {
          // A stage's 0 counts are the page's defaults.
          const bool zero = std::is_same_v<E, ev::TcpConnected> || std::is_same_v<E, ev::DataTransferred>;
          w.begin_object();
          write_fields(
              w, e, [&](std::string_view key) { return left_out(*event, key); }, zero);
          w.end_object();
        },
        static_cast<const core::SessionEvent::variant&>(*event));
    if (const auto* e = std::get_if<ev::SessionStarted>(event.get())) {
      remember(event, e->session_id, &Said::started);
    } else if (const auto* e = std::get_if<ev::RequestReceived>(event.get())) {
      remember(event, e->session_id, &Said::request);
    } else if (const auto* e = std::get_if<ev::ResponseReceived>(event.get())) {
      remember(event, e->session_id, &Said::response);
    }
  }
  w.end_object();
}

}  // namespace vantrel::app::api::events
