// Host patterns and the per-connection host tests built on them. The bypass
// list (hosts tunnelled untouched) and the downstream list (hosts sent through
// the downstream proxy) share the mode type and the two tests; the DNS
// configurations share the patterns. Every side compares hosts in the one form
// `normalize_host` gives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/json/record.hpp"

namespace vantrel::utils::debug {
class Formatter;
}

namespace vantrel::rules {

// The canonical host of a host, host:port, bracketed IPv6 address or URL text:
// scheme, path, query, fragment, brackets, a valid port and trailing dots
// dropped, ASCII letters lower-cased. None when nothing is left.
std::optional<std::string> normalize_host(std::string_view text);

// normalize_host without the lower-casing: a view into `text`. Every host
// comparison ignores ASCII case, so the tests compare these views and allocate
// nothing.
std::optional<std::string_view> normalize_host_view(std::string_view text) noexcept;

namespace domain_pattern {
// One host: "localhost", "::1".
struct Exact : utils::json::NewtypeVariant<std::string> {};
// A text with a '*': "*.local" (any depth below local), "10.*.*.*" (one label per star).
struct Wildcard : utils::json::NewtypeVariant<std::string> {};
// "*.name.*": any host with ".name." inside it.
struct WildcardSuffix : utils::json::NewtypeVariant<std::string> {};
}  // namespace domain_pattern

struct DomainPattern : std::variant<domain_pattern::Exact, domain_pattern::Wildcard, domain_pattern::WildcardSuffix> {
  using variant::variant;
  using Exact = domain_pattern::Exact;
  using Wildcard = domain_pattern::Wildcard;
  using WildcardSuffix = domain_pattern::WildcardSuffix;

  static DomainPattern exact(std::string text) { return Exact{{std::move(text)}}; }
  static DomainPattern wildcard(std::string text) { return Wildcard{{std::move(text)}}; }
  static DomainPattern wildcard_suffix(std::string text) { return WildcardSuffix{{std::move(text)}}; }

  // The normalised text, classified; none when the text normalises to nothing.
  static std::optional<DomainPattern> parse(std::string_view text);
  // The kind the text's shape gives, the text kept as it is.
  static DomainPattern classify(std::string text);

  // The host text may be a bare host, host:port or a URL.
  bool matches(std::string_view host) const noexcept;
  // The same for a host already normalised (normalize_host or its view).
  bool matches_normalized(std::string_view host) const noexcept;

  const std::string& text() const noexcept;
  bool is_wildcard() const noexcept { return !std::holds_alternative<Exact>(*this); }
};
constexpr auto describe(utils::json::Tag<DomainPattern>) {
  return utils::json::external_union<DomainPattern>("DomainPattern", "Exact", "Wildcard", "WildcardSuffix");
}

// The stored mode, without lists.
enum class BypassListMode : std::uint8_t { Disabled, Whitelist, Blacklist };
constexpr auto describe(utils::json::Tag<BypassListMode>) {
  return utils::json::unit_enum<BypassListMode>("BypassListMode", "Disabled", "Whitelist", "Blacklist");
}

namespace bypass_mode {
struct Disabled : utils::json::UnitVariant {};
// Only the hosts the patterns match are intercepted.
struct Whitelist : utils::json::NewtypeVariant<std::vector<DomainPattern>> {};
// The hosts the patterns match are bypassed.
struct Blacklist : utils::json::NewtypeVariant<std::vector<DomainPattern>> {};
}  // namespace bypass_mode

// The runtime form: the mode with one flat, ordered pattern list.
struct BypassMode : std::variant<bypass_mode::Disabled, bypass_mode::Whitelist, bypass_mode::Blacklist> {
  using variant::variant;
  using Disabled = bypass_mode::Disabled;
  using Whitelist = bypass_mode::Whitelist;
  using Blacklist = bypass_mode::Blacklist;

  BypassListMode list_mode() const noexcept { return static_cast<BypassListMode>(index()); }
  // The active list; null when disabled.
  const std::vector<DomainPattern>* patterns() const noexcept;
};
constexpr auto describe(utils::json::Tag<BypassMode>) {
  return utils::json::external_union<BypassMode>("BypassMode", "Disabled", "Whitelist", "Blacklist");
}

// Log lines: the kind's name with its payload (`Exact("a.test")`, `Disabled`,
// `Whitelist([Wildcard("*.local")])`).
void debug_fmt(utils::debug::Formatter& f, const DomainPattern& pattern);
void debug_fmt(utils::debug::Formatter& f, const BypassMode& mode);

namespace detail {
// What a pattern matches with, worked out once from its stored text: the
// normalised text reduced to the part the comparison needs, as a range of the
// stored text, and the comparison to make.
struct PreparedPattern {
  enum class Form : std::uint8_t { Never, Exact, Suffix, Labels, Infix };
  Form form = Form::Never;
  std::size_t offset = 0;
  std::size_t length = 0;
};
PreparedPattern prepare_pattern(const DomainPattern& pattern) noexcept;
std::vector<PreparedPattern> prepare_patterns(const BypassMode& mode);
}  // namespace detail

// The runtime holder, shared by std::shared_ptr between its owner and the code
// that tests hosts. Each test holds the read lock for its own call only and a
// replacement holds the write lock just for the swap, so readers never wait on
// building or freeing lists. The patterns are prepared when the holder takes
// them, so a test normalises only the host.
class BypassState {
 public:
  BypassState() = default;
  explicit BypassState(BypassMode mode) : mode_(std::move(mode)), prepared_(detail::prepare_patterns(mode_)) {}
  BypassState(const BypassState&) = delete;
  BypassState& operator=(const BypassState&) = delete;

  static std::shared_ptr<BypassState> make(BypassMode mode = {}) {
    return std::make_shared<BypassState>(std::move(mode));
  }

 private:
  friend void set_bypass_mode(BypassState&, BypassMode);
  friend bool should_bypass_host(const BypassState&, std::string_view);
  friend std::optional<std::string> matched_bypass_pattern(const BypassState&, std::string_view);
  friend BypassMode bypass_mode_snapshot(const BypassState&);
  friend std::string_view bypass_mode_name(const BypassState&);

  mutable std::shared_mutex mutex_;
  BypassMode mode_;
  // One per pattern of the active list, in order.
  std::vector<detail::PreparedPattern> prepared_;
};

// Replaces the mode; the old lists are freed after the lock is released.
void set_bypass_mode(BypassState& state, BypassMode mode);
// True when the host is to be tunnelled untouched.
bool should_bypass_host(const BypassState& state, std::string_view host);
// Always the negation of should_bypass_host. On the downstream list: the
// downstream proxy carries this host.
inline bool should_intercept_host(const BypassState& state, std::string_view host) {
  return !should_bypass_host(state, host);
}
// The stored text of the first pattern that matches, whatever the mode; none
// when disabled or nothing matches. For logs.
std::optional<std::string> matched_bypass_pattern(const BypassState& state, std::string_view host);
// An independent copy: later changes do not reach it.
BypassMode bypass_mode_snapshot(const BypassState& state);
// "disabled", "whitelist" or "blacklist".
std::string_view bypass_mode_name(const BypassState& state);

}  // namespace vantrel::rules
