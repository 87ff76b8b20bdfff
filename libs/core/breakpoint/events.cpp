#include "core/breakpoint/events.hpp"

#include <charconv>
#include <concepts>

#include "utils/text.hpp"

namespace vantrel::core::breakpoint {

// ---- Command results and arguments -------------------------------------------

std::string serialize_event(const BreakpointEvent& event) { return json::to_json(event); }

std::string serialize_hit_list(std::span<const BreakpointHitEvent> hits) {
  std::string out;
  out.reserve(json::kResultBufferSize);
  json::Writer w(out);
  w.begin_array();
  for (const auto& hit : hits) json::write(w, hit);
  w.end_array();
  return out;
}

std::string serialize_runtime_config(const BreakpointRuntimeConfig& config) { return json::to_json(config); }

std::expected<BreakpointDecisionRequest, std::string> read_decision_request(const json::Value& value) {
  return json::from_value<BreakpointDecisionRequest>(value);
}

std::expected<BreakpointRuntimeConfig, std::string> read_runtime_config(const json::Value& value) {
  return json::from_value<BreakpointRuntimeConfig>(value);
}

// ---- Debug texts --------------------------------------------------------------

namespace {

// Non-template overloads first, so the templates below find them all.
void put(std::string& out, const std::string& s) { utils::append_debug_quoted(out, s); }
void put(std::string& out, bool b) { out += b ? "true" : "false"; }
void put(std::string& out, BreakpointStage s) { out += s == BreakpointStage::Request ? "Request" : "Response"; }
void put(std::string& out, BodyPreviewKind k) {
  constexpr std::string_view kNames[] = {"Text", "Binary", "Empty", "Unknown"};
  out += kNames[static_cast<std::size_t>(k)];
}
void put(std::string& out, BreakpointDecisionAction a) {
  constexpr std::string_view kNames[] = {"Continue", "ContinueWithPatch", "Abort"};
  out += kNames[static_cast<std::size_t>(a)];
}
void put(std::string& out, const HeaderEntry& v) { out += debug_text(v); }
void put(std::string& out, const BreakpointRequestSnapshot& v) { out += debug_text(v); }
void put(std::string& out, const BreakpointResponseSnapshot& v) { out += debug_text(v); }
void put(std::string& out, const BreakpointRedirectContext& v) { out += debug_text(v); }

template <std::integral T>
void put(std::string& out, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

template <class T>
void put(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    put(out, list[i]);
  }
  out.push_back(']');
}

template <class T>
void put(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  put(out, *v);
  out.push_back(')');
}

class DebugStruct {
 public:
  DebugStruct(std::string_view name) {
    out_ += name;
    out_ += " { ";
  }
  template <class T>
  DebugStruct& field(std::string_view name, const T& v) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    put(out_, v);
    return *this;
  }
  std::string finish() { return std::move(out_) + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace

namespace {

// A record's text form follows its description: name, then its keys in order.
template <class R>
std::string debug_record(const R& v) {
  DebugStruct out(json::record_name<R>());
  json::for_each_field(v, [&](std::string_view key, const auto& value) { out.field(key, value); });
  return out.finish();
}

}  // namespace

std::string debug_text(const HeaderEntry& v) { return debug_record(v); }
std::string debug_text(const BreakpointRequestSnapshot& v) { return debug_record(v); }
std::string debug_text(const BreakpointResponseSnapshot& v) { return debug_record(v); }
std::string debug_text(const BreakpointRedirectContext& v) { return debug_record(v); }
std::string debug_text(const BreakpointPatch& v) { return debug_record(v); }
std::string debug_text(const BreakpointHitEvent& v) { return debug_record(v); }
std::string debug_text(const BreakpointSkippedEvent& v) { return debug_record(v); }
std::string debug_text(const BreakpointResolvedEvent& v) { return debug_record(v); }

}  // namespace vantrel::core::breakpoint
