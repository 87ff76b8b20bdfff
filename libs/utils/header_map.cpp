#include "utils/header_map.hpp"

#include <algorithm>

#include "utils/text.hpp"

namespace vantrel::utils {

HeaderMap::HeaderMap(std::initializer_list<value_type> entries) {
  fields_.reserve(entries.size());
  for (const auto& e : entries) fields_.push_back(Field{e});
}

const std::string* HeaderMap::find(std::string_view name) const noexcept {
  for (const Field& f : fields_) {
    if (!f.folded && f.entry.first == name) return &f.entry.second;
  }
  return nullptr;
}

const std::string* HeaderMap::find_ignore_ascii_case(std::string_view name) const noexcept {
  for (const Field& f : fields_) {
    if (!f.folded && eq_ignore_ascii_case(f.entry.first, name)) return &f.entry.second;
  }
  return nullptr;
}

HeaderMap::Field* HeaderMap::find_field(std::string_view name) noexcept {
  for (Field& f : fields_) {
    if (!f.folded && f.entry.first == name) return &f;
  }
  return nullptr;
}

void HeaderMap::emplace_back(std::string name, std::string value) {
  fields_.push_back(Field{{std::move(name), std::move(value)}});
}

void HeaderMap::append_held(std::string name, std::string value, std::size_t own_size, bool folded, bool joined) {
  Field f{{std::move(name), std::move(value)}};
  f.own_size = own_size;
  f.folded = folded;
  f.joined = joined;
  fields_.push_back(std::move(f));
  if (folded) ++folded_;
}

void HeaderMap::insert(const_iterator pos, std::string name, std::string value) {
  const auto at = fields_.begin() + static_cast<std::ptrdiff_t>(index_of(pos));
  fields_.insert(at, Field{{std::move(name), std::move(value)}});
}

void HeaderMap::set(std::string name, std::string value) {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!fields_[i].folded && fields_[i].entry.first == name) {
      unfold(i);
      fields_[i].entry.second = std::move(value);
      return;
    }
  }
  emplace_back(std::move(name), std::move(value));
}

void HeaderMap::assign(const_iterator pos, std::string value) {
  const std::size_t i = index_of(pos);
  unfold(i);
  fields_[i].entry.second = std::move(value);
}

void HeaderMap::rename(const_iterator pos, std::string name) {
  const std::size_t i = index_of(pos);
  unfold(i);
  fields_[i].entry.first = std::move(name);
}

bool HeaderMap::erase_exact(std::string_view name) noexcept {
  return erase_if([name](const value_type& e) { return e.first == name; }) != 0;
}

bool HeaderMap::fold(std::string name, std::string value, std::string_view separator) {
  Field* held = find_field(name);
  if (held == nullptr) return false;
  std::string& joined = held->entry.second;
  if (!held->joined) {
    held->own_size = joined.size();
    held->joined = true;
  }
  joined.reserve(joined.size() + separator.size() + value.size());
  joined.append(separator);
  joined.append(value);
  // `held` may move with the push below; it is not used past this point.
  Field repeat{{std::move(name), std::move(value)}};
  repeat.folded = true;
  fields_.push_back(std::move(repeat));
  ++folded_;
  return true;
}

std::string_view HeaderMap::fold_separator(std::string_view name, bool join_cookies) noexcept {
  if (eq_ignore_ascii_case(name, "set-cookie")) return "\n";
  if (join_cookies && eq_ignore_ascii_case(name, "cookie")) return "; ";
  return ", ";
}

void HeaderMap::unfold(std::size_t i) {
  if (!fields_[i].joined) return;
  fields_[i].joined = false;
  fields_[i].own_size = 0;
  const std::string& name = fields_[i].entry.first;
  // A later unfolded entry of the same name owns the repeats after it.
  bool owned = true;
  std::size_t w = i + 1;
  for (std::size_t r = i + 1; r < fields_.size(); ++r) {
    Field& f = fields_[r];
    if (f.entry.first == name) {
      if (!f.folded) {
        owned = false;
      } else if (owned) {
        --folded_;
        continue;
      }
    }
    if (w != r) fields_[w] = std::move(f);
    ++w;
  }
  fields_.resize(w);
}

std::size_t HeaderMap::sweep() {
  std::size_t entries = 0;
  for (std::size_t r = 0; r < fields_.size(); ++r) {
    Field& f = fields_[r];
    if (!f.folded) {
      if (f.drop) ++entries;
      continue;
    }
    // The entry a repeat belongs to is the nearest unfolded field of its name before it.
    f.drop = false;
    for (std::size_t j = r; j-- > 0;) {
      if (!fields_[j].folded && fields_[j].entry.first == f.entry.first) {
        f.drop = fields_[j].drop;
        break;
      }
    }
  }
  std::size_t w = 0;
  for (std::size_t r = 0; r < fields_.size(); ++r) {
    if (fields_[r].drop) {
      if (fields_[r].folded) --folded_;
      continue;
    }
    if (w != r) fields_[w] = std::move(fields_[r]);
    ++w;
  }
  fields_.resize(w);
  return entries;
}

bool operator==(const HeaderMap& a, const HeaderMap& b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace vantrel::utils
