#include "rules/request_context.hpp"

#include <algorithm>

namespace vantrel::rules {

const std::string* RequestHeaders::find(std::string_view name) const noexcept {
  return headers_ ? headers_->find(name) : nullptr;
}

const std::string* RequestHeaders::find_ignore_ascii_case(std::string_view name) const noexcept {
  return headers_ ? headers_->find_ignore_ascii_case(name) : nullptr;
}

bool operator==(const RequestHeaders& a, const RequestHeaders& b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace vantrel::rules
