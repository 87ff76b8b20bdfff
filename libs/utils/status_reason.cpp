#include "utils/status_reason.hpp"

#include <algorithm>
#include <array>

namespace vantrel::utils {

namespace {

// Besides every registered code, the shorter lists that hold it.
enum : std::uint8_t { kProxyAnswers = 1, kPcap = 2, kBoth = kProxyAnswers | kPcap };

struct Phrase {
  std::uint16_t status;
  std::string_view text;
  std::uint8_t lists;
};

// Sorted by code.
constexpr std::array<Phrase, 57> kPhrases = {{
    {100, "Continue", 0},
    {101, "Switching Protocols", 0},
    {200, "OK", kBoth},
    {201, "Created", kBoth},
    {202, "Accepted", 0},
    {203, "Non-Authoritative Information", 0},
    {204, "No Content", kBoth},
    {205, "Reset Content", 0},
    {206, "Partial Content", 0},
    {300, "Multiple Choices", 0},
    {301, "Moved Permanently", kBoth},
    {302, "Found", kBoth},
    {303, "See Other", 0},
    {304, "Not Modified", kBoth},
    {305, "Use Proxy", 0},
    {307, "Temporary Redirect", 0},
    {308, "Permanent Redirect", 0},
    {400, "Bad Request", kBoth},
    {401, "Unauthorized", kBoth},
    {402, "Payment Required", 0},
    {403, "Forbidden", kBoth},
    {404, "Not Found", kBoth},
    {405, "Method Not Allowed", kProxyAnswers},
    {406, "Not Acceptable", 0},
    {407, "Proxy Authentication Required", 0},
    {408, "Request Timeout", kProxyAnswers},
    {409, "Conflict", 0},
    {410, "Gone", 0},
    {411, "Length Required", 0},
    {412, "Precondition Failed", 0},
    {413, "Payload Too Large", 0},
    {414, "URI Too Long", 0},
    {415, "Unsupported Media Type", 0},
    {416, "Range Not Satisfiable", 0},
    {417, "Expectation Failed", 0},
    {418, "I'm a teapot", 0},
    {421, "Misdirected Request", 0},
    {422, "Unprocessable Entity", 0},
    {423, "Locked", 0},
    {424, "Failed Dependency", 0},
    {425, "Too Early", 0},
    {426, "Upgrade Required", 0},
    {428, "Precondition Required", 0},
    {429, "Too Many Requests", 0},
    {431, "Request Header Fields Too Large", 0},
    {451, "Unavailable For Legal Reasons", 0},
    {500, "Internal Server Error", kBoth},
    {501, "Not Implemented", 0},
    {502, "Bad Gateway", kBoth},
    {503, "Service Unavailable", kBoth},
    {504, "Gateway Timeout", kProxyAnswers},
    {505, "HTTP Version Not Supported", 0},
    {506, "Variant Also Negotiates", 0},
    {507, "Insufficient Storage", 0},
    {508, "Loop Detected", 0},
    {510, "Not Extended", 0},
    {511, "Network Authentication Required", 0},
}};

static_assert(std::ranges::is_sorted(kPhrases, {}, &Phrase::status));

constexpr std::uint8_t list_bit(ReasonPhrases list) noexcept {
  switch (list) {
    case ReasonPhrases::Registered: return 0;
    case ReasonPhrases::ProxyAnswers: return kProxyAnswers;
    case ReasonPhrases::PcapExport: return kPcap;
  }
  return 0;
}

}  // namespace

std::string_view reason_phrase(std::uint16_t status, ReasonPhrases list) noexcept {
  const auto it = std::ranges::lower_bound(kPhrases, status, {}, &Phrase::status);
  if (it == kPhrases.end() || it->status != status) return "Unknown";
  const std::uint8_t bit = list_bit(list);
  if (bit != 0 && (it->lists & bit) == 0) return "Unknown";
  return it->text;
}

}  // namespace vantrel::utils
