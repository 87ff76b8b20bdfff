#include "rules/bypass.hpp"

#include "utils/text.hpp"

namespace vantrel::rules {

namespace {

// Decimal digits with one optional leading '+', 0..65535.
bool is_port_text(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  // Leading zeros are fine ("000080" is 80), so the bound is on the value.
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> normalize_host(std::string_view text) {
  std::string_view s = utils::trim(text);
  if (s.empty()) return std::nullopt;
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  for (char cut : {'/', '?', '#'}) {
    if (auto pos = s.find(cut); pos != std::string_view::npos) s = s.substr(0, pos);
  }
  s = utils::trim(s);
  if (s.empty()) return std::nullopt;

  if (s.front() == '[') {
    if (auto close = s.find(']'); close != std::string_view::npos) {
      s = s.substr(1, close - 1);
    } else {
      s.remove_prefix(s.find_first_not_of('[') == std::string_view::npos ? s.size() : s.find_first_not_of('['));
    }
  } else if (auto colon = s.find(':'); colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos &&
                                        is_port_text(s.substr(colon + 1))) {
    s = s.substr(0, colon);
  }

  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  return utils::ascii_lowercase(s);
}

}  // namespace vantrel::rules
