#include "protocols/engines/http1/framing.hpp"

#include <limits>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace vantrel::protocols::http1 {
namespace {

using utils::eq_ignore_ascii_case;
using utils::HeaderMap;
using utils::ProxyError;

constexpr std::string_view kContentLength = "content-length";
constexpr std::string_view kTransferEncoding = "transfer-encoding";

bool is_tchar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One list element: a coding name, then optional parameters after ';' in
// visible ASCII. Returns the name, or empty when the element is malformed.
std::string_view coding_name(std::string_view element) noexcept {
  const std::size_t semi = element.find(';');
  const std::string_view name = trim_ows(element.substr(0, semi));
  if (name.empty()) return {};
  for (char c : name) {
    if (!is_tchar(c)) return {};
  }
  if (semi != std::string_view::npos) {
    for (char c : element.substr(semi + 1)) {
      const auto b = static_cast<unsigned char>(c);
      if (b != '\t' && (b < 0x20 || b > 0x7E)) return {};
    }
  }
  return name;
}

struct ListState {
  bool present = false;
  bool valid = true;
  bool last_chunked = false;
};

// Folds one Transfer-Encoding value into the list read so far.
void add_codings(ListState& state, std::string_view value) noexcept {
  state.present = true;
  while (state.valid) {
    const std::size_t comma = value.find(',');
    const std::string_view element = trim_ows(value.substr(0, comma));
    // Empty elements are allowed by the list rule and mean nothing.
    if (!element.empty()) {
      const std::string_view name = coding_name(element);
      // "chunked" must be applied exactly once, last.
      if (name.empty() || state.last_chunked) {
        state.valid = false;
        return;
      }
      state.last_chunked = eq_ignore_ascii_case(name, "chunked");
      if (state.last_chunked && name.size() != element.size()) state.valid = false;  // chunked;param
    }
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// The rules below read any range of (name, value) fields: a header map, or
// the fields of a head the tokenizer parsed in place.
template <class Fields>
ListState coding_list(const Fields& headers) noexcept {
  ListState state;
  for (const auto& [name, value] : headers) {
    if (eq_ignore_ascii_case(name, kTransferEncoding)) add_codings(state, value);
  }
  return state;
}

// Every value joined, for the refusal's text.
template <class Fields>
std::string joined_codings(const Fields& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!eq_ignore_ascii_case(name, kTransferEncoding)) continue;
    if (!out.empty()) out += ", ";
    out += value;
  }
  return out;
}

enum class LengthCheck : std::uint8_t { Absent, Valid, Invalid, Conflicting };

struct Length {
  LengthCheck check = LengthCheck::Absent;
  std::uint64_t value = 0;
  std::string_view bad;  // the invalid value
};

template <class Fields>
Length declared_length(const Fields& headers) noexcept {
  Length out;
  for (const auto& [name, value] : headers) {
    if (!eq_ignore_ascii_case(name, kContentLength)) continue;
    const auto n = parse_content_length(value);
    if (!n) return {LengthCheck::Invalid, 0, value};
    if (out.check == LengthCheck::Valid && out.value != *n) out.check = LengthCheck::Conflicting;
    if (out.check == LengthCheck::Absent) out = {LengthCheck::Valid, *n, {}};
  }
  return out;
}

template <class Fields>
utils::Result<BodyFraming> by_length(const Fields& headers, ProxyError (*refuse)(std::string), BodyFraming without) {
  const Length length = declared_length(headers);
  switch (length.check) {
    case LengthCheck::Absent:
      return without;
    case LengthCheck::Valid:
      return BodyFraming::fixed(length.value);
    case LengthCheck::Invalid:
      return utils::fail(refuse(fmt::format("Invalid Content-Length: {}", length.bad)));
    case LengthCheck::Conflicting:
      break;
  }
  return utils::fail(refuse("Conflicting Content-Length values"));
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) noexcept {
  if (value.empty() || value.size() > 19) {
    // 19 digits can exceed 63 bits; more always do, unless led by zeros.
    while (value.size() > 19 && value.front() == '0') value.remove_prefix(1);
    if (value.empty() || value.size() > 19) return std::nullopt;
  }
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return n;
}

namespace {

template <class Fields>
TransferCoding transfer_coding_of(const Fields& headers) {
  const ListState list = coding_list(headers);
  if (!list.present) return TransferCoding::Absent;
  return list.valid && list.last_chunked ? TransferCoding::Chunked : TransferCoding::NotChunked;
}

template <class Fields>
utils::Result<BodyFraming> request_framing_of(const Fields& headers) {
  const TransferCoding coding = transfer_coding_of(headers);
  if (coding == TransferCoding::NotChunked) {
    return utils::fail(
        ProxyError::invalid_http_request(fmt::format("Unsupported Transfer-Encoding: {}", joined_codings(headers))));
  }
  // The length is checked even beside chunked: a request that states two
  // framings must state both cleanly.
  auto length = by_length(headers, ProxyError::invalid_http_request, BodyFraming::none());
  if (!length) return length;
  if (coding == TransferCoding::Chunked) return BodyFraming::chunked();
  return length;
}

template <class Fields>
utils::Result<BodyFraming> response_framing_of(const Fields& headers, std::uint16_t status, bool head_request) {
  if (head_request || status < 200 || status == 204 || status == 304) return BodyFraming::none();
  switch (transfer_coding_of(headers)) {
    case TransferCoding::Chunked:
      return BodyFraming::chunked();
    case TransferCoding::NotChunked:
      return BodyFraming::until_close();
    case TransferCoding::Absent:
      break;
  }
  return by_length(headers, ProxyError::invalid_http_response, BodyFraming::until_close());
}

}  // namespace

TransferCoding transfer_coding(const HeaderMap& headers) { return transfer_coding_of(headers); }

utils::Result<BodyFraming> request_framing(const HeaderMap& headers) { return request_framing_of(headers); }
utils::Result<BodyFraming> request_framing(std::span<const utils::http1::Header> fields) {
  return request_framing_of(fields);
}

utils::Result<BodyFraming> response_framing(const HeaderMap& headers, std::uint16_t status, bool head_request) {
  return response_framing_of(headers, status, head_request);
}
utils::Result<BodyFraming> response_framing(std::span<const utils::http1::Header> fields, std::uint16_t status,
                                            bool head_request) {
  return response_framing_of(fields, status, head_request);
}

void drop_repeated_content_lengths(HeaderMap& headers) {
  bool seen = false;
  headers.erase_if([&seen](const auto& entry) {
    if (!eq_ignore_ascii_case(entry.first, kContentLength)) return false;
    const bool repeat = seen;
    seen = true;
    return repeat;
  });
}

}  // namespace vantrel::protocols::http1
