#include "utils/debug_format.hpp"

namespace vantrel::utils::debug {

bool is_secret_header(std::string_view name) noexcept {
  return eq_ignore_ascii_case(name, "authorization") || eq_ignore_ascii_case(name, "proxy-authorization") ||
         eq_ignore_ascii_case(name, "cookie");
}

Formatter::Composite::Composite(Formatter& f, char open, char close, bool named) noexcept
    : f_(f), open_(open), close_(close), named_(named) {}

void Formatter::Composite::begin_entry() {
  std::string& out = f_.out_;
  if (!has_entries_) {
    // Structs read `Name { a: 1 }`; tuples `Name(1)`, lists and maps open bare.
    if (named_ && open_ == '{') out += ' ';
    out += open_;
    if (f_.pretty_) {
      out += '\n';
    } else if (open_ == '{' && named_) {
      out += ' ';
    }
  } else if (!f_.pretty_) {
    out += ", ";
  }
  has_entries_ = true;
  ++f_.depth_;
  if (f_.pretty_) out.append(static_cast<std::size_t>(f_.depth_) * 4, ' ');
}

void Formatter::Composite::end_entry() {
  --f_.depth_;
  if (f_.pretty_) f_.out_ += ",\n";
}

void Formatter::Composite::finish() {
  std::string& out = f_.out_;
  if (!has_entries_) {
    // A struct or tuple without entries is its name alone; lists and maps close empty.
    if (!named_) {
      out += open_;
      out += close_;
    }
    return;
  }
  if (f_.pretty_) {
    out.append(static_cast<std::size_t>(f_.depth_) * 4, ' ');
  } else if (open_ == '{' && named_) {
    out += ' ';
  }
  out += close_;
}

}  // namespace vantrel::utils::debug
