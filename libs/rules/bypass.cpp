#include "rules/bypass.hpp"

#include <algorithm>
#include <mutex>

#include "utils/debug_format.hpp"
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

using detail::PreparedPattern;
using Form = PreparedPattern::Form;

// Host `h` is normalised (any ASCII case) and not empty; `p` is the prepared
// range of the pattern's text.
bool matches_prepared(Form form, std::string_view p, std::string_view h) noexcept {
  switch (form) {
    case Form::Never: return false;
    case Form::Exact: return utils::eq_ignore_ascii_case(h, p);
    case Form::Suffix:
      // Any depth below the suffix, not the suffix itself.
      return h.size() > p.size() && h[h.size() - p.size() - 1] == '.' && ends_with_ignore_case(h, p);
    case Form::Labels: return labels_match(p, h);
    case Form::Infix:
      // ".name." anywhere in the host.
      for (std::size_t i = 0; i + p.size() + 2 <= h.size(); ++i) {
        if (h[i] == '.' && h[i + p.size() + 1] == '.' && utils::eq_ignore_ascii_case(h.substr(i + 1, p.size()), p)) {
          return true;
        }
      }
      return false;
  }
  return false;
}

bool matches_prepared(const PreparedPattern& prepared, const DomainPattern& pattern, std::string_view h) noexcept {
  return matches_prepared(prepared.form, std::string_view(pattern.text()).substr(prepared.offset, prepared.length), h);
}

// The index of the first pattern that matches, if any.
std::optional<std::size_t> first_match(const BypassMode& mode, const std::vector<PreparedPattern>& prepared,
                                       std::optional<std::string_view> host) noexcept {
  const auto* list = mode.patterns();
  if (list == nullptr || !host) return std::nullopt;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (matches_prepared(prepared[i], (*list)[i], *host)) return i;
  }
  return std::nullopt;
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

bool DomainPattern::matches_normalized(std::string_view host) const noexcept {
  return !host.empty() && matches_prepared(detail::prepare_pattern(*this), *this, host);
}

const std::vector<DomainPattern>* BypassMode::patterns() const noexcept {
  if (const auto* w = std::get_if<Whitelist>(this)) return &w->value;
  if (const auto* b = std::get_if<Blacklist>(this)) return &b->value;
  return nullptr;
}

namespace detail {

PreparedPattern prepare_pattern(const DomainPattern& pattern) noexcept {
  // The stored text is normalised again, so a literal and a parsed pattern
  // behave the same.
  const std::string_view text = pattern.text();
  const auto p = normalize_host_view(text);
  if (!p) return {};
  const auto range = [&](Form form, std::string_view part) {
    return PreparedPattern{form, static_cast<std::size_t>(part.data() - text.data()), part.size()};
  };
  if (std::holds_alternative<DomainPattern::Exact>(pattern)) return range(Form::Exact, *p);
  if (std::holds_alternative<DomainPattern::Wildcard>(pattern)) {
    // "*.suffix" with no other star; every other text goes label by label.
    const bool suffix_form = p->starts_with("*.") && std::count(p->begin(), p->end(), '*') == 1 && !p->ends_with(".*");
    return suffix_form ? range(Form::Suffix, p->substr(2)) : range(Form::Labels, *p);
  }
  // "*.name.*", at least four characters; any other shape never matches.
  if (p->size() < 4 || !p->starts_with("*.") || !p->ends_with(".*")) return {};
  return range(Form::Infix, p->substr(2, p->size() - 4));
}

std::vector<PreparedPattern> prepare_patterns(const BypassMode& mode) {
  std::vector<PreparedPattern> prepared;
  if (const auto* list = mode.patterns()) {
    prepared.reserve(list->size());
    for (const auto& p : *list) prepared.push_back(prepare_pattern(p));
  }
  return prepared;
}

}  // namespace detail

// ---- BypassState ---------------------------------------------------------------

void set_bypass_mode(BypassState& state, BypassMode mode) {
  auto prepared = detail::prepare_patterns(mode);
  {
    std::unique_lock lock(state.mutex_);
    std::swap(state.mode_, mode);
    std::swap(state.prepared_, prepared);
  }
  // The old lists are freed here, outside the lock.
}

bool should_bypass_host(const BypassState& state, std::string_view host) {
  const auto h = normalize_host_view(host);
  std::shared_lock lock(state.mutex_);
  switch (state.mode_.list_mode()) {
    case BypassListMode::Disabled: return false;
    case BypassListMode::Whitelist: return !first_match(state.mode_, state.prepared_, h);
    case BypassListMode::Blacklist: return first_match(state.mode_, state.prepared_, h).has_value();
  }
  return false;
}

std::optional<std::string> matched_bypass_pattern(const BypassState& state, std::string_view host) {
  const auto h = normalize_host_view(host);
  std::shared_lock lock(state.mutex_);
  const auto i = first_match(state.mode_, state.prepared_, h);
  if (!i) return std::nullopt;
  return (*state.mode_.patterns())[*i].text();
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

void debug_fmt(utils::debug::Formatter& f, const DomainPattern& pattern) {
  const std::string_view name = utils::json::desc_of<DomainPattern>.names[pattern.index()];
  std::visit([&](const auto& p) { f.debug_tuple(name).entry(p.value).finish(); }, pattern);
}

void debug_fmt(utils::debug::Formatter& f, const BypassMode& mode) {
  const std::string_view name = utils::json::desc_of<BypassMode>.names[mode.index()];
  if (const auto* patterns = mode.patterns()) {
    f.debug_tuple(name).entry(*patterns).finish();
  } else {
    f.raw(name);
  }
}

}  // namespace vantrel::rules
