#include "storage/stored_json.hpp"

#include <array>

#include "utils/json/parse.hpp"
#include "utils/json/record.hpp"

namespace vantrel::storage {

namespace json = utils::json;

namespace {

template <class T>
std::string encode(const T& value) {
  std::string out;
  out.reserve(json::kResultBufferSize);
  json::append_json(out, value);
  return out;
}

// Records read from a tree that keeps repeated keys: the reader refuses a
// repeat of one of its fields and skips unknown keys, repeated or not.
template <class T>
Decoded<T> decode(std::string_view text) {
  auto value = json::parse_for_record(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return json::from_value<T>(*value);
}

}  // namespace

std::string encode_headers(const core::HeaderMap& headers) { return encode(headers); }
std::string encode_header_lines(const core::HeaderMap& headers) {
  const auto lines = headers.raw_fields();
  if (lines.size() == headers.size()) return {};
  std::string out;
  out.reserve(json::kResultBufferSize);
  json::Writer w(out);
  w.begin_array();
  for (const auto& [name, value] : lines) {
    w.begin_array();
    w.string(name);
    w.string(value);
    w.end_array();
  }
  w.end_array();
  return out;
}
std::string encode_cookies(std::span<const std::string> cookies) {
  std::string out;
  out.reserve(json::kResultBufferSize);
  json::Writer w(out);
  w.begin_array();
  for (const auto& c : cookies) w.string(c);
  w.end_array();
  return out;
}
std::string encode_matched_rules(std::span<const rules::MatchedRule> rules) {
  std::string out;
  out.reserve(json::kResultBufferSize);
  json::Writer w(out);
  w.begin_array();
  for (const auto& r : rules) json::write(w, r);
  w.end_array();
  return out;
}
std::string encode_timing(const metrics::Timing& timing) { return encode(timing); }
std::string encode_tls_info(const core::TlsInfo& tls) { return encode(tls); }
std::string encode_process_info(const std::optional<core::ProcessInfo>& process) { return encode(process); }
std::string encode_close_reason(const core::CloseReason& reason) { return encode(reason); }

// Header names may repeat in a stored map and the last value wins, which is
// what the plain tree gives. A byte order mark is refused as for the records.
Decoded<core::HeaderMap> decode_headers(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return json::from_value<core::HeaderMap>(*value);
}
core::HeaderMap with_header_lines(core::HeaderMap joined, std::string_view lines) {
  auto fields = decode<std::vector<std::array<std::string, 2>>>(lines);
  if (!fields) return joined;
  core::HeaderMap map;
  map.reserve(fields->size());
  for (auto& [name, value] : *fields) {
    if (map.contains(name)) {
      const std::string_view separator = core::HeaderMap::fold_separator(name);
      map.fold(std::move(name), std::move(value), separator);
    } else {
      map.emplace_back(std::move(name), std::move(value));
    }
  }
  if (!(map == joined)) return joined;
  return map;
}
Decoded<std::vector<std::string>> decode_cookies(std::string_view text) {
  return decode<std::vector<std::string>>(text);
}
Decoded<std::vector<rules::MatchedRule>> decode_matched_rules(std::string_view text) {
  return decode<std::vector<rules::MatchedRule>>(text);
}
Decoded<metrics::Timing> decode_timing(std::string_view text) { return decode<metrics::Timing>(text); }
Decoded<core::TlsInfo> decode_tls_info(std::string_view text) { return decode<core::TlsInfo>(text); }
Decoded<std::optional<core::ProcessInfo>> decode_process_info(std::string_view text) {
  return decode<std::optional<core::ProcessInfo>>(text);
}
Decoded<core::CloseReason> decode_close_reason(std::string_view text) { return decode<core::CloseReason>(text); }

}  // namespace vantrel::storage
