#include "utils/header_map.hpp"

namespace vantrel::utils {

const std::string* HeaderMap::find(std::string_view name) const noexcept {
  for (const auto& [k, v] : *this) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string* HeaderMap::find(std::string_view name) noexcept {
  for (auto& [k, v] : *this) {
    if (k == name) return &v;
  }
  return nullptr;
}

void HeaderMap::set(std::string name, std::string value) {
  if (std::string* held = find(name)) {
    *held = std::move(value);
    return;
  }
  emplace_back(std::move(name), std::move(value));
}

bool HeaderMap::erase_exact(std::string_view name) noexcept {
  for (auto it = begin(); it != end(); ++it) {
    if (it->first == name) {
      erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace vantrel::utils
