#include "utils/loggable_url.hpp"

#include <algorithm>

namespace vantrel::utils {

std::string loggable_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_start = scheme_end + 3;
  const auto authority_end = std::min(url.find('/', authority_start), url.size());
  const auto at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority_start) return std::string(url);
  std::string out(url.substr(0, authority_start));
  out.append(url.substr(at + 1));
  return out;
}

}  // namespace vantrel::utils
