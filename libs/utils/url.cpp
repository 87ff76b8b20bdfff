// The basic URL parser, the serialiser and the setters. The parser writes the
// serialisation as it goes: components arrive in their serialised order, and the
// only steps that go back (dropping a path segment for "..", the "/." that keeps
// a host-less path starting with "//" from reading as a host) touch the end of
// the output or happen once at the end.
#include "utils/url.hpp"

#include <charconv>
#include <cstddef>
#include <string>

#include "utils/text.hpp"

namespace vantrel::utils {
namespace {

// ---- Percent-encode sets --------------------------------------------------

struct EncodeSet {
  std::uint64_t low = 0;   // code points 0x00..0x3f
  std::uint64_t high = 0;  // code points 0x40..0x7f

  constexpr bool contains(unsigned char c) const noexcept {
    if (c >= 0x80) return true;
    return c < 64 ? ((low >> c) & 1) != 0 : ((high >> (c - 64)) & 1) != 0;
  }
  constexpr EncodeSet with(std::string_view chars) const noexcept {
    EncodeSet s = *this;
    for (const char ch : chars) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 64) {
        s.low |= std::uint64_t{1} << c;
      } else {
        s.high |= std::uint64_t{1} << (c - 64);
      }
    }
    return s;
  }
};

constexpr EncodeSet kC0Control{0xffffffffULL, std::uint64_t{1} << (0x7f - 64)};
constexpr EncodeSet kFragment = kC0Control.with(" \"<>`");
constexpr EncodeSet kQuery = kC0Control.with(" \"#<>");
constexpr EncodeSet kSpecialQuery = kQuery.with("'");
constexpr EncodeSet kPath = kQuery.with("?^`{}");
constexpr EncodeSet kUserinfo = kPath.with("/:;=@[\\]^|");

inline void append_encoded_byte(std::string& out, unsigned char c, const EncodeSet& set) {
  if (!set.contains(c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  constexpr char kHex[] = "0123456789ABCDEF";
  const char encoded[3] = {'%', kHex[c >> 4], kHex[c & 15]};
  out.append(encoded, 3);
}

void append_encoded(std::string& out, std::string_view in, const EncodeSet& set) {
  for (const char ch : in) append_encoded_byte(out, static_cast<unsigned char>(ch), set);
}

// ---- Code point classes ------------------------------------------------------

constexpr bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_scheme_char(char c) noexcept {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}
constexpr char to_lower(char c) noexcept { return ascii_to_lower(c); }
// `lower` is lower-case ASCII.
constexpr bool eq_lower(std::string_view s, std::string_view lower) noexcept { return eq_ignore_ascii_case(s, lower); }

constexpr bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
constexpr bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
constexpr bool starts_with_windows_drive_letter(std::string_view s) noexcept {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

constexpr bool is_single_dot(std::string_view s) noexcept { return s == "." || eq_lower(s, "%2e"); }
constexpr bool is_double_dot(std::string_view s) noexcept {
  return s == ".." || eq_lower(s, ".%2e") || eq_lower(s, "%2e.") || eq_lower(s, "%2e%2e");
}

std::unexpected<UrlError> fail(UrlErrorKind kind) { return std::unexpected(UrlError{kind}); }

// The standard drops every tab and newline from the input before parsing; most
// inputs have none, so the copy is made only when needed.
std::string_view without_tab_or_newline(std::string_view in, std::string& storage) {
  if (in.find_first_of("\t\n\r") == std::string_view::npos) return in;
  storage.reserve(in.size());
  for (const char ch : in) {
    if (ch != '\t' && ch != '\n' && ch != '\r') storage.push_back(ch);
  }
  return storage;
}

// A query or fragment as a setter stores it: tabs and newlines dropped, then
// percent-encoded by `set` into `out`; no value stays no value.
std::optional<std::string_view> encode_component(std::optional<std::string_view> value, const EncodeSet& set,
                                                 std::string& out) {
  if (!value) return std::nullopt;
  std::string storage;
  append_encoded(out, without_tab_or_newline(*value, storage), set);
  return std::string_view(out);
}

// Leading decimal digits of `s` as a port: none when there are no digits; a value
// past 65535 saturates so the caller can refuse it. `consumed` counts the digits.
std::optional<std::uint32_t> leading_port_digits(std::string_view s, std::size_t& consumed) noexcept {
  consumed = 0;
  std::uint32_t value = 0;
  while (consumed < s.size() && is_digit(s[consumed])) {
    value = value * 10 + static_cast<std::uint32_t>(s[consumed] - '0');
    if (value > 65536) value = 65536;
    ++consumed;
  }
  if (consumed == 0) return std::nullopt;
  return value;
}

void append_decimal(std::string& out, std::uint32_t value) {
  char buf[12];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// Drops the last path segment; a file URL keeps a lone drive letter ("/C:").
void shorten_path(std::string& out, std::size_t path_start, bool file) {
  if (out.size() <= path_start) return;
  const std::size_t last = out.rfind('/');
  if (last == std::string::npos || last < path_start) {
    out.resize(path_start);
    return;
  }
  if (file && last == path_start &&
      is_normalized_windows_drive_letter(std::string_view(out).substr(last + 1))) {
    return;
  }
  out.resize(last);
}

// The path state from the start of a segment: appends "/" and the encoded segment
// for each segment of `in` from `p`, resolving "." and ".." against the path
// already in `out` (from `path_start`). Stops at the end of the input or, when
// `stop_at_query`, at "?" or "#"; returns the index where it stopped.
std::size_t append_path(std::string& out, std::size_t path_start, std::string_view in, std::size_t p, bool special,
                        bool file, bool stop_at_query) {
  for (;;) {
    const std::size_t segment_start = out.size();
    out.push_back('/');
    while (p < in.size()) {
      const char c = in[p];
      if (c == '/' || (special && c == '\\') || (stop_at_query && (c == '?' || c == '#'))) break;
      append_encoded_byte(out, static_cast<unsigned char>(c), kPath);
      ++p;
    }
    const bool slash = p < in.size() && (in[p] == '/' || (special && in[p] == '\\'));
    const std::string_view segment(out.data() + segment_start + 1, out.size() - segment_start - 1);
    if (is_double_dot(segment)) {
      out.resize(segment_start);
      shorten_path(out, path_start, file);
      if (!slash) out.push_back('/');
    } else if (is_single_dot(segment)) {
      out.resize(segment_start);
      if (!slash) out.push_back('/');
    } else if (file && segment_start == path_start && is_windows_drive_letter(segment)) {
      out[segment_start + 2] = ':';
    }
    if (!slash) return p;
    ++p;
  }
}

}  // namespace

// ---- Parser -------------------------------------------------------------------

class UrlParser {
 public:
  UrlParser(std::string_view input, const Url* base, Url& url) noexcept
      : in_(input), base_(base), url_(url), out_(url.href_) {}

  std::expected<void, UrlError> run() {
    out_.reserve(in_.size() + (base_ != nullptr ? base_->href_.size() : 0) + 8);
    if (auto r = scheme_start(); !r) return r;
    return finish();
  }

 private:
  using SchemeType = Url::SchemeType;
  static constexpr std::size_t npos = std::string::npos;
  using Step = std::expected<void, UrlError>;

  bool special() const noexcept { return type_ != SchemeType::Other; }
  bool file() const noexcept { return type_ == SchemeType::File; }
  int peek(std::size_t i) const noexcept { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : -1; }
  bool base_is_file() const noexcept { return base_ != nullptr && base_->scheme_type_ == SchemeType::File; }

  void set_no_host() noexcept {
    username_end_ = host_start_ = host_end_ = out_.size();
    host_kind_ = HostKind::None;
  }

  Step scheme_start() {
    if (!in_.empty() && is_alpha(in_[0])) {
      std::size_t i = 1;
      while (i < in_.size() && is_scheme_char(in_[i])) ++i;
      if (i < in_.size() && in_[i] == ':') {
        for (std::size_t k = 0; k < i; ++k) out_.push_back(to_lower(in_[k]));
        scheme_end_ = i;
        type_ = Url::scheme_type_of(out_);
        out_.push_back(':');
        p_ = i + 1;
        return after_scheme();
      }
    }
    return no_scheme();
  }

  Step after_scheme() {
    if (file()) return file_state();
    if (special()) {
      if (base_ != nullptr && base_->scheme() == std::string_view(out_).substr(0, scheme_end_)) {
        // Same special scheme as the base: "http:foo" is relative to it.
        if (peek(p_) == '/' && peek(p_ + 1) == '/') {
          p_ += 2;
          return special_authority_ignore_slashes();
        }
        return relative_state();
      }
      return special_authority_ignore_slashes();
    }
    if (peek(p_) == '/') {
      ++p_;
      if (peek(p_) == '/') {
        ++p_;
        return authority();
      }
      set_no_host();
      path_start_ = out_.size();
      return path_state();
    }
    set_no_host();
    return opaque_path();
  }

  Step no_scheme() {
    p_ = 0;
    if (base_ == nullptr) return fail(UrlErrorKind::RelativeUrlWithoutBase);
    if (base_->opaque_path_) {
      if (peek(0) != '#') return fail(UrlErrorKind::RelativeUrlWithCannotBeABaseBase);
      copy_base(Upto::Query);
      ++p_;
      return fragment_state();
    }
    if (base_is_file()) return file_state();
    type_ = base_->scheme_type_;
    return relative_state();
  }

  enum class Upto { Authority, Path, Query };

  // Takes the base's scheme and authority, and its path and query when asked.
  void copy_base(Upto upto) {
    const Url& b = *base_;
    type_ = b.scheme_type_;
    out_.assign(b.href_, 0, b.host_end_);
    scheme_end_ = b.scheme_end_;
    username_end_ = b.username_end_;
    host_start_ = b.host_start_;
    host_end_ = b.host_end_;
    host_kind_ = b.host_kind_;
    port_ = b.port_;
    if (b.port_) out_.append(b.href_, b.host_end_, b.path_start_ - b.host_end_);
    path_start_ = out_.size();
    opaque_path_ = b.opaque_path_;
    query_start_ = fragment_start_ = npos;
    if (upto == Upto::Authority) return;
    out_.append(b.href_, b.path_start_, b.path_end() - b.path_start_);
    if (upto == Upto::Path || b.query_start_ == Url::kNone) return;
    query_start_ = out_.size();
    const std::size_t query_end = b.fragment_start_ != Url::kNone ? b.fragment_start_ : b.href_.size();
    out_.append(b.href_, b.query_start_, query_end - b.query_start_);
  }

  // A relative reference that ends, or goes on with a query or a fragment, right
  // where the base's path would be: the base's components up to that point.
  Step after_base(int c) {
    if (c == -1) {
      copy_base(Upto::Query);
      return {};
    }
    copy_base(c == '?' ? Upto::Path : Upto::Query);
    ++p_;
    return c == '?' ? query_state() : fragment_state();
  }

  Step relative_state() {
    const int c = peek(p_);
    if (c == '/' || (special() && c == '\\')) {
      // relative slash state
      ++p_;
      const int next = peek(p_);
      if ((special() && (next == '/' || next == '\\')) || next == '/') {
        out_.assign(base_->href_, 0, base_->scheme_end_ + 1);
        scheme_end_ = base_->scheme_end_;
        type_ = base_->scheme_type_;
        if (special()) return special_authority_ignore_slashes();
        ++p_;
        return authority();
      }
      copy_base(Upto::Authority);
      return path_state();
    }
    if (c == -1 || c == '?' || c == '#') return after_base(c);
    copy_base(Upto::Path);
    shorten_path(out_, path_start_, false);
    return path_state();
  }

  Step special_authority_ignore_slashes() {
    while (peek(p_) == '/' || peek(p_) == '\\') ++p_;
    return authority();
  }

  bool is_authority_end(char c) const noexcept {
    return c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  }

  Step authority() {
    out_ += "//";
    const std::size_t userinfo_start = out_.size();
    std::size_t end = p_;
    while (end < in_.size() && !is_authority_end(in_[end])) ++end;
    // Every "@" but the last belongs to the credentials.
    const std::size_t at = in_.substr(p_, end - p_).rfind('@');
    if (at != npos) {
      const std::string_view userinfo = in_.substr(p_, at);
      const std::size_t colon = userinfo.find(':');
      append_encoded(out_, userinfo.substr(0, colon), kUserinfo);
      username_end_ = out_.size();
      if (colon != npos && colon + 1 < userinfo.size()) {
        out_.push_back(':');
        append_encoded(out_, userinfo.substr(colon + 1), kUserinfo);
      }
      if (out_.size() > userinfo_start) out_.push_back('@');
      p_ += at + 1;
      if (p_ == end) return fail(UrlErrorKind::EmptyHost);
    } else {
      username_end_ = userinfo_start;
    }
    host_start_ = out_.size();
    return host_state(end);
  }

  Step host_state(std::size_t end) {
    std::size_t i = p_;
    bool inside_brackets = false;
    for (; i < end; ++i) {
      const char c = in_[i];
      if (c == ':' && !inside_brackets) break;
      if (c == '[') {
        inside_brackets = true;
      } else if (c == ']') {
        inside_brackets = false;
      }
    }
    const std::string_view buffer = in_.substr(p_, i - p_);
    if (buffer.empty() && (i < end || special())) return fail(UrlErrorKind::EmptyHost);
    const auto kind = detail::append_host(out_, buffer, special());
    if (!kind) return std::unexpected(kind.error());
    host_kind_ = *kind;
    host_end_ = out_.size();
    if (i < end) {
      // port state: digits up to the end of the authority, nothing else
      const std::string_view digits = in_.substr(i + 1, end - i - 1);
      std::size_t consumed = 0;
      const auto value = leading_port_digits(digits, consumed);
      if (consumed != digits.size()) return fail(UrlErrorKind::InvalidPort);
      if (value) {
        if (*value > 65535) return fail(UrlErrorKind::InvalidPort);
        if (Url::default_port_of(type_) != *value) {
          port_ = static_cast<std::uint16_t>(*value);
          out_.push_back(':');
          append_decimal(out_, *value);
        }
      }
    }
    p_ = end;
    return path_start_state();
  }

  Step file_state() {
    type_ = SchemeType::File;
    out_.assign("file://");
    scheme_end_ = 4;
    username_end_ = host_start_ = host_end_ = out_.size();
    host_kind_ = HostKind::Empty;
    path_start_ = out_.size();
    const int c = peek(p_);
    if (c == '/' || c == '\\') {
      // file slash state
      ++p_;
      const int next = peek(p_);
      if (next == '/' || next == '\\') {
        ++p_;
        return file_host_state();
      }
      if (base_is_file()) {
        copy_base(Upto::Authority);
        const std::string_view first = base_->first_path_segment();
        if (!starts_with_windows_drive_letter(in_.substr(p_)) && is_normalized_windows_drive_letter(first)) {
          out_.push_back('/');
          out_ += first;
        }
      }
      return path_state();
    }
    if (base_is_file()) {
      if (c == -1 || c == '?' || c == '#') return after_base(c);
      copy_base(Upto::Path);
      if (starts_with_windows_drive_letter(in_.substr(p_))) {
        out_.resize(path_start_);
      } else {
        shorten_path(out_, path_start_, true);
      }
    }
    return path_state();
  }

  Step file_host_state() {
    std::size_t end = p_;
    while (end < in_.size() && in_[end] != '/' && in_[end] != '\\' && in_[end] != '?' && in_[end] != '#') ++end;
    const std::string_view buffer = in_.substr(p_, end - p_);
    if (is_windows_drive_letter(buffer)) {
      // "file://C:/x": the drive letter is the path's first segment, not a host.
      path_start_ = out_.size();
      return path_state();
    }
    if (!buffer.empty()) {
      const auto kind = detail::append_host(out_, buffer, true);
      if (!kind) return std::unexpected(kind.error());
      host_kind_ = *kind;
      if (std::string_view(out_).substr(host_start_) == "localhost") {
        out_.resize(host_start_);
        host_kind_ = HostKind::Empty;
      }
      host_end_ = out_.size();
    }
    p_ = end;
    return path_start_state();
  }

  Step path_start_state() {
    path_start_ = out_.size();
    if (special()) {
      if (peek(p_) == '/' || peek(p_) == '\\') ++p_;
      return path_state();
    }
    const int c = peek(p_);
    if (c == -1) return {};
    if (c == '?') {
      ++p_;
      return query_state();
    }
    if (c == '#') {
      ++p_;
      return fragment_state();
    }
    if (c == '/') ++p_;
    return path_state();
  }

  Step path_state() {
    p_ = append_path(out_, path_start_, in_, p_, special(), file(), true);
    if (p_ >= in_.size()) return {};
    return in_[p_++] == '?' ? query_state() : fragment_state();
  }

  Step opaque_path() {
    opaque_path_ = true;
    path_start_ = out_.size();
    while (p_ < in_.size()) {
      const char c = in_[p_];
      if (c == '?') {
        ++p_;
        return query_state();
      }
      if (c == '#') {
        ++p_;
        return fragment_state();
      }
      if (c == ' ') {
        // A space before "?" or "#" would be lost as trailing; keep it encoded.
        const int next = peek(p_ + 1);
        if (next == '?' || next == '#') {
          out_ += "%20";
        } else {
          out_.push_back(' ');
        }
      } else {
        append_encoded_byte(out_, static_cast<unsigned char>(c), kC0Control);
      }
      ++p_;
    }
    return {};
  }

  Step query_state() {
    query_start_ = out_.size();
    out_.push_back('?');
    std::size_t end = in_.find('#', p_);
    if (end == npos) end = in_.size();
    append_encoded(out_, in_.substr(p_, end - p_), special() ? kSpecialQuery : kQuery);
    p_ = end;
    if (p_ < in_.size()) {
      ++p_;
      return fragment_state();
    }
    return {};
  }

  Step fragment_state() {
    fragment_start_ = out_.size();
    out_.push_back('#');
    append_encoded(out_, in_.substr(p_), kFragment);
    p_ = in_.size();
    return {};
  }

  Step finish() {
    if (!opaque_path_ && host_kind_ == HostKind::None) {
      std::size_t path_end = query_start_ != npos ? query_start_ : fragment_start_;
      if (path_end == npos) path_end = out_.size();
      if (path_end - path_start_ >= 2 && out_[path_start_] == '/' && out_[path_start_ + 1] == '/') {
        // "web+x:/.//a": without the "/." the path's empty first segment would
        // read as an empty host when the serialisation is parsed again.
        out_.insert(path_start_, "/.");
        path_start_ += 2;
        if (query_start_ != npos) query_start_ += 2;
        if (fragment_start_ != npos) fragment_start_ += 2;
      }
    }
    if (out_.size() >= Url::kNone) return fail(UrlErrorKind::Overflow);
    auto narrow = [](std::size_t v) {
      return v == npos ? Url::kNone : static_cast<std::uint32_t>(v);
    };
    url_.scheme_end_ = narrow(scheme_end_);
    url_.username_end_ = narrow(username_end_);
    url_.host_start_ = narrow(host_start_);
    url_.host_end_ = narrow(host_end_);
    url_.path_start_ = narrow(path_start_);
    url_.query_start_ = narrow(query_start_);
    url_.fragment_start_ = narrow(fragment_start_);
    url_.port_ = port_;
    url_.scheme_type_ = type_;
    url_.host_kind_ = host_kind_;
    url_.opaque_path_ = opaque_path_;
    return {};
  }

  std::string_view in_;
  std::size_t p_ = 0;
  const Url* base_;
  Url& url_;
  std::string& out_;
  SchemeType type_ = SchemeType::Other;
  std::size_t scheme_end_ = 0;
  std::size_t username_end_ = 0;
  std::size_t host_start_ = 0;
  std::size_t host_end_ = 0;
  std::size_t path_start_ = 0;
  std::size_t query_start_ = npos;
  std::size_t fragment_start_ = npos;
  std::optional<std::uint16_t> port_;
  HostKind host_kind_ = HostKind::None;
  bool opaque_path_ = false;
};

std::expected<Url, UrlError> Url::parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go first.
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string storage;
  const std::string_view cleaned = without_tab_or_newline(input.substr(begin, end - begin), storage);
  Url url;
  UrlParser parser(cleaned, base, url);
  if (auto r = parser.run(); !r) return std::unexpected(r.error());
  return url;
}

// ---- Accessors ------------------------------------------------------------------

Url::SchemeType Url::scheme_type_of(std::string_view s) noexcept {
  if (s == "http") return SchemeType::Http;
  if (s == "https") return SchemeType::Https;
  if (s == "ws") return SchemeType::Ws;
  if (s == "wss") return SchemeType::Wss;
  if (s == "ftp") return SchemeType::Ftp;
  if (s == "file") return SchemeType::File;
  return SchemeType::Other;
}

std::optional<std::uint16_t> Url::default_port_of(SchemeType type) noexcept {
  switch (type) {
    case SchemeType::Http:
    case SchemeType::Ws:
      return 80;
    case SchemeType::Https:
    case SchemeType::Wss:
      return 443;
    case SchemeType::Ftp:
      return 21;
    case SchemeType::File:
    case SchemeType::Other:
      break;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::size_t Url::path_end() const noexcept {
  if (query_start_ != kNone) return query_start_;
  if (fragment_start_ != kNone) return fragment_start_;
  return href_.size();
}

std::string_view Url::first_path_segment() const noexcept {
  if (opaque_path_) return {};
  std::string_view path = pathname();
  if (path.empty()) return {};
  path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

std::string_view Url::username() const noexcept {
  if (host_kind_ == HostKind::None) return {};
  return std::string_view(href_).substr(scheme_end_ + 3, username_end_ - (scheme_end_ + 3));
}

std::string_view Url::password() const noexcept {
  if (host_kind_ == HostKind::None || host_start_ <= username_end_ || href_[username_end_] != ':') return {};
  return std::string_view(href_).substr(username_end_ + 1, host_start_ - 1 - (username_end_ + 1));
}

std::string_view Url::hostname() const noexcept {
  return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}

std::string_view Url::host() const noexcept {
  if (host_kind_ == HostKind::None) return {};
  return std::string_view(href_).substr(host_start_, path_start_ - host_start_);
}

std::optional<std::uint16_t> Url::port_or_default() const noexcept {
  if (port_) return port_;
  return default_port_of(scheme_type_);
}

std::string_view Url::pathname() const noexcept {
  return std::string_view(href_).substr(path_start_, path_end() - path_start_);
}

std::optional<std::string_view> Url::query() const noexcept {
  if (query_start_ == kNone) return std::nullopt;
  const std::size_t end = fragment_start_ != kNone ? fragment_start_ : href_.size();
  return std::string_view(href_).substr(query_start_ + 1, end - query_start_ - 1);
}

std::string_view Url::search() const noexcept {
  if (query_start_ == kNone) return {};
  const std::size_t end = fragment_start_ != kNone ? fragment_start_ : href_.size();
  if (end - query_start_ == 1) return {};
  return std::string_view(href_).substr(query_start_, end - query_start_);
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (fragment_start_ == kNone) return std::nullopt;
  return std::string_view(href_).substr(fragment_start_ + 1);
}

std::string_view Url::hash() const noexcept {
  if (fragment_start_ == kNone || href_.size() - fragment_start_ == 1) return {};
  return std::string_view(href_).substr(fragment_start_);
}

std::optional<UrlOrigin> Url::origin() const {
  switch (scheme_type_) {
    case SchemeType::Http:
    case SchemeType::Https:
    case SchemeType::Ws:
    case SchemeType::Wss:
    case SchemeType::Ftp:
      return UrlOrigin{std::string(scheme()), std::string(hostname()), port_};
    case SchemeType::File:
      return std::nullopt;
    case SchemeType::Other:
      break;
  }
  if (scheme() == "blob") {
    const auto inner = Url::parse(pathname());
    if (inner && (inner->scheme_type_ == SchemeType::Http || inner->scheme_type_ == SchemeType::Https)) {
      return inner->origin();
    }
  }
  return std::nullopt;
}

std::string UrlOrigin::serialize() const {
  std::string out = scheme;
  out += "://";
  out += host;
  if (port) {
    out.push_back(':');
    append_decimal(out, *port);
  }
  return out;
}

std::string_view UrlError::text() const noexcept {
  switch (kind) {
    case UrlErrorKind::EmptyHost: return "empty host";
    case UrlErrorKind::IdnaError: return "invalid international domain name";
    case UrlErrorKind::InvalidPort: return "invalid port number";
    case UrlErrorKind::InvalidIpv4Address: return "invalid IPv4 address";
    case UrlErrorKind::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlErrorKind::InvalidDomainCharacter: return "invalid domain character";
    case UrlErrorKind::RelativeUrlWithoutBase: return "relative URL without a base";
    case UrlErrorKind::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
    case UrlErrorKind::SetHostOnCannotBeABaseUrl: return "a cannot-be-a-base URL doesn't have a host to set";
    case UrlErrorKind::CannotBeABase: return "cannot-be-a-base URL";
    case UrlErrorKind::CannotHaveCredentialsOrPort: return "URL cannot have credentials or a port";
    case UrlErrorKind::InvalidScheme: return "invalid scheme";
    case UrlErrorKind::SchemeChangeNotAllowed: return "scheme change not allowed";
    case UrlErrorKind::Overflow: return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

// ---- Setters ----------------------------------------------------------------------

struct Url::Parts {
  std::string_view scheme;
  std::string_view username;
  std::string_view password;
  std::string_view host;
  HostKind host_kind = HostKind::None;
  std::optional<std::uint16_t> port;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
  bool opaque_path = false;
};

Url::Parts Url::parts() const noexcept {
  return Parts{scheme(),   username(), password(), hostname(), host_kind_, port_,
               pathname(), query(),    fragment(), opaque_path_};
}

// Writes the serialisation of `p` (whose views may point into href_) afresh.
std::expected<void, UrlError> Url::assemble(const Parts& p, SchemeType type) {
  std::string s;
  s.reserve(p.scheme.size() + p.username.size() + p.password.size() + p.host.size() + p.path.size() +
            (p.query ? p.query->size() : 0) + (p.fragment ? p.fragment->size() : 0) + 16);
  s += p.scheme;
  const std::size_t scheme_end = s.size();
  s.push_back(':');
  std::size_t username_end = 0, host_start = 0, host_end = 0;
  if (p.host_kind != HostKind::None) {
    s += "//";
    const std::size_t userinfo_start = s.size();
    s += p.username;
    username_end = s.size();
    if (!p.password.empty()) {
      s.push_back(':');
      s += p.password;
    }
    if (s.size() > userinfo_start) s.push_back('@');
    host_start = s.size();
    s += p.host;
    host_end = s.size();
    if (p.port) {
      s.push_back(':');
      append_decimal(s, *p.port);
    }
  } else {
    username_end = host_start = host_end = s.size();
    if (!p.opaque_path && p.path.size() >= 2 && p.path[0] == '/' && p.path[1] == '/') s += "/.";
  }
  const std::size_t path_start = s.size();
  s += p.path;
  std::size_t query_start = kNone, fragment_start = kNone;
  if (p.query) {
    query_start = s.size();
    s.push_back('?');
    s += *p.query;
  }
  if (p.fragment) {
    fragment_start = s.size();
    s.push_back('#');
    s += *p.fragment;
  }
  if (s.size() >= kNone) return fail(UrlErrorKind::Overflow);
  href_ = std::move(s);
  scheme_end_ = static_cast<std::uint32_t>(scheme_end);
  username_end_ = static_cast<std::uint32_t>(username_end);
  host_start_ = static_cast<std::uint32_t>(host_start);
  host_end_ = static_cast<std::uint32_t>(host_end);
  path_start_ = static_cast<std::uint32_t>(path_start);
  query_start_ = static_cast<std::uint32_t>(query_start);
  fragment_start_ = static_cast<std::uint32_t>(fragment_start);
  port_ = p.port;
  scheme_type_ = type;
  host_kind_ = p.host_kind;
  opaque_path_ = p.opaque_path;
  return {};
}

bool Url::includes_credentials() const noexcept { return host_start_ > username_end_; }

bool Url::cannot_have_credentials_or_port() const noexcept {
  return host_kind_ == HostKind::None || host_kind_ == HostKind::Empty || scheme_type_ == SchemeType::File;
}

std::expected<void, UrlError> Url::set_scheme(std::string_view value) {
  std::string storage;
  const std::string_view v = without_tab_or_newline(value, storage);
  if (v.empty() || !is_alpha(v[0])) return fail(UrlErrorKind::InvalidScheme);
  std::size_t i = 1;
  while (i < v.size() && is_scheme_char(v[i])) ++i;
  if (i < v.size() && v[i] != ':') return fail(UrlErrorKind::InvalidScheme);
  std::string scheme;
  scheme.reserve(i);
  for (std::size_t k = 0; k < i; ++k) scheme.push_back(to_lower(v[k]));
  const SchemeType type = scheme_type_of(scheme);
  // Special and non-special URLs differ in shape; the standard does not convert.
  if (is_special() != (type != SchemeType::Other)) return fail(UrlErrorKind::SchemeChangeNotAllowed);
  if ((includes_credentials() || port_) && type == SchemeType::File) {
    return fail(UrlErrorKind::SchemeChangeNotAllowed);
  }
  if (scheme_type_ == SchemeType::File && host_kind_ == HostKind::Empty) {
    return fail(UrlErrorKind::SchemeChangeNotAllowed);
  }
  Parts p = parts();
  p.scheme = scheme;
  if (p.port && p.port == default_port_of(type)) p.port.reset();
  std::string path;
  if (type == SchemeType::File && scheme_type_ != SchemeType::File) {
    // A file URL reads "localhost" as no host and "C|" as the drive "C:"; the
    // standard's setter keeps both as they were, which would make this URL differ
    // from the parse of its own serialisation. Normalise as parsing would.
    if (p.host == "localhost") {
      p.host = {};
      p.host_kind = HostKind::Empty;
    }
    const std::string_view first = first_path_segment();
    if (is_windows_drive_letter(first) && first[1] == '|') {
      path = p.path;
      path[2] = ':';
      p.path = path;
    }
  }
  return assemble(p, type);
}

std::expected<void, UrlError> Url::set_username(std::string_view value) {
  if (cannot_have_credentials_or_port()) return fail(UrlErrorKind::CannotHaveCredentialsOrPort);
  std::string encoded;
  append_encoded(encoded, value, kUserinfo);
  Parts p = parts();
  p.username = encoded;
  return assemble(p, scheme_type_);
}

std::expected<void, UrlError> Url::set_password(std::string_view value) {
  if (cannot_have_credentials_or_port()) return fail(UrlErrorKind::CannotHaveCredentialsOrPort);
  std::string encoded;
  append_encoded(encoded, value, kUserinfo);
  Parts p = parts();
  p.password = encoded;
  return assemble(p, scheme_type_);
}

std::expected<void, UrlError> Url::set_host(std::string_view value) { return set_host_impl(value, true); }

std::expected<void, UrlError> Url::set_hostname(std::string_view value) { return set_host_impl(value, false); }

std::expected<void, UrlError> Url::set_host_impl(std::string_view value, bool with_port) {
  if (opaque_path_) return fail(UrlErrorKind::SetHostOnCannotBeABaseUrl);
  std::string storage;
  const std::string_view v = without_tab_or_newline(value, storage);
  std::string host;
  Parts p = parts();
  if (scheme_type_ == SchemeType::File) {
    const std::string_view buffer = v.substr(0, v.find_first_of("/\\?#"));
    HostKind kind = HostKind::Empty;
    if (!buffer.empty()) {
      const auto parsed = detail::append_host(host, buffer, true);
      if (!parsed) return std::unexpected(parsed.error());
      kind = *parsed;
      if (host == "localhost") {
        host.clear();
        kind = HostKind::Empty;
      }
    }
    p.host = host;
    p.host_kind = kind;
    return assemble(p, scheme_type_);
  }
  const bool special = is_special();
  std::size_t end = 0;
  while (end < v.size() && v[end] != '/' && v[end] != '?' && v[end] != '#' && !(special && v[end] == '\\')) ++end;
  std::size_t colon = 0;
  bool inside_brackets = false;
  for (; colon < end; ++colon) {
    const char c = v[colon];
    if (c == ':' && !inside_brackets) break;
    if (c == '[') {
      inside_brackets = true;
    } else if (c == ']') {
      inside_brackets = false;
    }
  }
  const std::string_view buffer = v.substr(0, colon);
  if (colon < end) {
    if (buffer.empty()) return fail(UrlErrorKind::EmptyHost);
    if (!with_port) return fail(UrlErrorKind::InvalidDomainCharacter);
  } else {
    if (special && buffer.empty()) return fail(UrlErrorKind::EmptyHost);
    if (buffer.empty() && (includes_credentials() || port_)) return fail(UrlErrorKind::EmptyHost);
  }
  const auto kind = detail::append_host(host, buffer, special);
  if (!kind) return std::unexpected(kind.error());
  p.host = host;
  p.host_kind = *kind;
  if (colon < end) {
    // As the standard's port state under a setter: leading digits, the rest ignored;
    // a port that does not parse keeps the old one (the host still changes).
    std::size_t consumed = 0;
    const auto port = leading_port_digits(v.substr(colon + 1), consumed);
    if (port && *port <= 65535) {
      p.port = static_cast<std::uint16_t>(*port);
      if (p.port == default_port_of(scheme_type_)) p.port.reset();
    }
  }
  return assemble(p, scheme_type_);
}

std::expected<void, UrlError> Url::set_port(std::string_view value) {
  if (cannot_have_credentials_or_port()) return fail(UrlErrorKind::CannotHaveCredentialsOrPort);
  Parts p = parts();
  if (value.empty()) {
    p.port.reset();
    return assemble(p, scheme_type_);
  }
  std::string storage;
  const std::string_view v = without_tab_or_newline(value, storage);
  std::size_t consumed = 0;
  const auto port = leading_port_digits(v, consumed);
  if (!port || *port > 65535) return fail(UrlErrorKind::InvalidPort);
  p.port = static_cast<std::uint16_t>(*port);
  if (p.port == default_port_of(scheme_type_)) p.port.reset();
  return assemble(p, scheme_type_);
}

std::expected<void, UrlError> Url::set_pathname(std::string_view value) {
  if (opaque_path_) return fail(UrlErrorKind::CannotBeABase);
  std::string storage;
  const std::string_view v = without_tab_or_newline(value, storage);
  std::string path;
  path.reserve(v.size() + 1);
  const bool special = is_special();
  if (special || !v.empty()) {
    const std::size_t start = !v.empty() && (v[0] == '/' || (special && v[0] == '\\')) ? 1 : 0;
    append_path(path, 0, v, start, special, scheme_type_ == SchemeType::File, false);
  } else if (host_kind_ == HostKind::None) {
    path = "/";  // "foo:" alone would read as an opaque path
  }
  Parts p = parts();
  p.path = path;
  return assemble(p, scheme_type_);
}

std::expected<void, UrlError> Url::set_search(std::string_view value) {
  if (value.empty()) return set_query(std::nullopt);
  if (value.front() == '?') value.remove_prefix(1);
  return set_query(value);
}

std::expected<void, UrlError> Url::set_query(std::optional<std::string_view> value) {
  Parts p = parts();
  std::string encoded;
  p.query = encode_component(value, is_special() ? kSpecialQuery : kQuery, encoded);
  return assemble(p, scheme_type_);
}

std::expected<void, UrlError> Url::set_hash(std::string_view value) {
  if (value.empty()) return set_fragment(std::nullopt);
  if (value.front() == '#') value.remove_prefix(1);
  return set_fragment(value);
}

std::expected<void, UrlError> Url::set_fragment(std::optional<std::string_view> value) {
  Parts p = parts();
  std::string encoded;
  p.fragment = encode_component(value, kFragment, encoded);
  return assemble(p, scheme_type_);
}

}  // namespace vantrel::utils
