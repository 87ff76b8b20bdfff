#include "rules/bypass.hpp"

#include <algorithm>
#include <mutex>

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

bool ends_with_ignore_case(std::string_view s, std::string_view suffix) noexcept {
  return s.size() >= suffix.size() && utils::eq_ignore_ascii_case(s.substr(s.size() - suffix.size()), suffix);
}

// Same number of labels, empty ones included; a "*" label stands for exactly
// one label, any other label is compared literally.
bool labels_match(std::string_view p, std::string_view h) noexcept {
  while (true) {
    const auto pd = p.find('.');
    const auto hd = h.find('.');
    const auto pl = p.substr(0, pd);
    const auto hl = h.substr(0, hd);
    if (pl != "*" && !utils::eq_ignore_ascii_case(pl, hl)) return false;
    if ((pd == std::string_view::npos) != (hd == std::string_view::npos)) return false;
    if (pd == std::string_view::npos) return true;
    p.remove_prefix(pd + 1);
    h.remove_prefix(hd + 1);
  }
}

// "*.suffix" with no other star: any host below the suffix, not the suffix itself.
bool is_suffix_form(std::string_view p) noexcept {
  return p.starts_with("*.") && std::count(p.begin(), p.end(), '*') == 1 && !p.ends_with(".*");
}

bool wildcard_matches(std::string_view p, std::string_view h) noexcept {
  if (is_suffix_form(p)) {
    const auto suffix = p.substr(2);
    return h.size() > suffix.size() && h[h.size() - suffix.size() - 1] == '.' && ends_with_ignore_case(h, suffix);
  }
  return labels_match(p, h);
}

// "*.name.*": ".name." anywhere in the host.
bool wildcard_suffix_matches(std::string_view p, std::string_view h) noexcept {
  if (p.size() < 4 || !p.starts_with("*.") || !p.ends_with(".*")) return false;
  const auto name = p.substr(2, p.size() - 4);
  if (h.size() < name.size() + 2) return false;
  for (std::size_t i = 0; i + name.size() + 2 <= h.size(); ++i) {
    if (h[i] == '.' && h[i + name.size() + 1] == '.' && utils::eq_ignore_ascii_case(h.substr(i + 1, name.size()), name)) {
      return true;
    }
  }
  return false;
}

bool any_matches(const std::vector<DomainPattern>& patterns, std::optional<std::string_view> host) noexcept {
  if (!host) return false;
  return std::any_of(patterns.begin(), patterns.end(), [&](const DomainPattern& p) { return p.matches_normalized(*host); });
}

}  // namespace

std::optional<std::string_view> normalize_host_view(std::string_view text) noexcept {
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
      s.remove_prefix(std::min(s.find_first_not_of('['), s.size()));
    }
  } else if (auto colon = s.find(':'); colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos &&
                                        is_port_text(s.substr(colon + 1))) {
    s = s.substr(0, colon);
  }

  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> normalize_host(std::string_view text) {
  const auto view = normalize_host_view(text);
  if (!view) return std::nullopt;
  return utils::ascii_lowercase(*view);
}

// ---- DomainPattern -------------------------------------------------------------

DomainPattern DomainPattern::classify(std::string text) {
  if (text.starts_with("*.") && text.ends_with(".*")) return wildcard_suffix(std::move(text));
  if (text.find('*') != std::string::npos) return wildcard(std::move(text));
  return exact(std::move(text));
}

std::optional<DomainPattern> DomainPattern::parse(std::string_view text) {
  auto normalized = normalize_host(text);
  if (!normalized) return std::nullopt;
  return classify(std::move(*normalized));
}

const std::string& DomainPattern::text() const noexcept {
  return std::visit([](const auto& alt) -> const std::string& { return alt.value; }, *this);
}

bool DomainPattern::matches(std::string_view host) const noexcept {
  const auto h = normalize_host_view(host);
  return h && matches_normalized(*h);
}

bool DomainPattern::matches_normalized(std::string_view h) const noexcept {
  // The stored text is normalised again, so a literal and a parsed pattern
  // behave the same.
  const auto p = normalize_host_view(text());
  if (!p || h.empty()) return false;
  switch (index()) {
    case 0: return utils::eq_ignore_ascii_case(h, *p);
    case 1: return wildcard_matches(*p, h);
    default: return wildcard_suffix_matches(*p, h);
  }
}

const std::vector<DomainPattern>* BypassMode::patterns() const noexcept {
  if (const auto* w = std::get_if<Whitelist>(this)) return &w->value;
  if (const auto* b = std::get_if<Blacklist>(this)) return &b->value;
  return nullptr;
}

// ---- BypassState ---------------------------------------------------------------

void set_bypass_mode(BypassState& state, BypassMode mode) {
  {
    std::unique_lock lock(state.mutex_);
    std::swap(state.mode_, mode);
  }
  // `mode` now holds the old lists, freed here, outside the lock.
}

bool should_bypass_host(const BypassState& state, std::string_view host) {
  const auto h = normalize_host_view(host);
  std::shared_lock lock(state.mutex_);
  switch (state.mode_.list_mode()) {
    case BypassListMode::Disabled: return false;
    case BypassListMode::Whitelist: return !any_matches(*state.mode_.patterns(), h);
    case BypassListMode::Blacklist: return any_matches(*state.mode_.patterns(), h);
  }
  return false;
}

std::optional<std::string> matched_bypass_pattern(const BypassState& state, std::string_view host) {
  const auto h = normalize_host_view(host);
  if (!h) return std::nullopt;
  std::shared_lock lock(state.mutex_);
  const auto* patterns = state.mode_.patterns();
  if (patterns == nullptr) return std::nullopt;
  for (const auto& p : *patterns) {
    if (p.matches_normalized(*h)) return p.text();
  }
  return std::nullopt;
}

BypassMode bypass_mode_snapshot(const BypassState& state) {
  std::shared_lock lock(state.mutex_);
  return state.mode_;
}

std::string_view bypass_mode_name(const BypassState& state) {
  std::shared_lock lock(state.mutex_);
  switch (state.mode_.list_mode()) {
    case BypassListMode::Disabled: return "disabled";
    case BypassListMode::Whitelist: return "whitelist";
    case BypassListMode::Blacklist: return "blacklist";
  }
  return "disabled";
}

}  // namespace vantrel::rules
