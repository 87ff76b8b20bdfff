#include "core/breakpoint/events.hpp"

#include <charconv>
#include <concepts>

#include "utils/text.hpp"

namespace vantrel::utils::json {

namespace {

namespace bp = core::breakpoint;

constexpr std::string_view kTagKey = "type";
constexpr std::string_view kContentKey = "data";
constexpr std::string_view kExpectation = "adjacently tagged enum BreakpointEvent";
constexpr std::size_t kVariants = std::variant_size_v<std::variant<bp::BreakpointHitEvent, bp::BreakpointSkippedEvent,
                                                                   bp::BreakpointResolvedEvent>>;
static_assert(kVariants == bp::kBreakpointEventNames.size());

// The tag names a variant; inside buffered content an unsigned index does too.
std::expected<std::size_t, std::string> read_tag(const Value& t, ReadCtx c) {
  if (t.is_string()) {
    const auto& name = t.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kVariants; ++i) {
      if (bp::kBreakpointEventNames[i] == name) return i;
    }
    return std::unexpected(unknown_variant(name, bp::kBreakpointEventNames));
  }
  if (c.buffered && t.is_number_unsigned()) {
    const auto n = t.get<std::uint64_t>();
    if (n >= kVariants) return std::unexpected(invalid_value(t, "variant index 0 <= i < " + std::to_string(kVariants)));
    return static_cast<std::size_t>(n);
  }
  return std::unexpected(invalid_type(t, "variant identifier"));
}

template <std::size_t I = 0>
Status read_payload(std::size_t index, const Value& content, bp::BreakpointEvent& out, ReadCtx c) {
  if constexpr (I < kVariants) {
    if (index != I) return read_payload<I + 1>(index, content, out, c);
    using Payload = std::variant_alternative_t<I, std::variant<bp::BreakpointHitEvent, bp::BreakpointSkippedEvent,
                                                               bp::BreakpointResolvedEvent>>;
    Payload payload{};
    if (auto s = Codec<Payload>::read(content, payload, c); !s) return s;
    out.template emplace<I>(std::move(payload));
    return {};
  } else {
    return error("variant index out of range");
  }
}

}  // namespace

Status Codec<bp::BreakpointEvent>::read(const Value& v, bp::BreakpointEvent& out, ReadCtx c) {
  if (v.is_object()) {
    const Value* tag = nullptr;
    const Value* content = nullptr;
    bool content_first = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == kTagKey) {
        tag = &it.value();
      } else if (it.key() == kContentKey) {
        content = &it.value();
        content_first = tag == nullptr;
      }
    }
    if (tag == nullptr) return error(missing_field(kTagKey));
    auto index = read_tag(*tag, c);
    if (!index) return error(std::move(index.error()));
    if (content == nullptr) return error(missing_field(kContentKey));
    // A payload met before its tag has to be held until the tag is known, and
    // is then read by the rules of held content.
    const ReadCtx inner{.buffered = c.buffered || content_first};
    return read_payload(*index, *content, out, inner);
  }
  if (v.is_array()) {
    if (v.empty()) return error(invalid_length(0, kExpectation));
    auto index = read_tag(v[0], c);
    if (!index) return error(std::move(index.error()));
    if (v.size() < 2) return error(invalid_length(1, kExpectation));
    if (auto s = read_payload(*index, v[1], out, c); !s) return s;
    if (v.size() > 2) {
      return error(invalid_length(v.size(), c.buffered ? in_sequence_text(2) : "fewer elements in array"));
    }
    return {};
  }
  return error(invalid_type(v, kExpectation));
}

void Codec<bp::BreakpointEvent>::write(Writer& w, const bp::BreakpointEvent& e) {
  w.begin_object();
  w.key(kTagKey);
  w.string(bp::kBreakpointEventNames[e.index()]);
  w.key(kContentKey);
  std::visit(
      [&](const auto& payload) { Codec<std::remove_cvref_t<decltype(payload)>>::write(w, payload); },
      static_cast<const std::variant<bp::BreakpointHitEvent, bp::BreakpointSkippedEvent,
                                     bp::BreakpointResolvedEvent>&>(e));
  w.end_object();
}

}  // namespace vantrel::utils::json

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
