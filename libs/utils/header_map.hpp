#pragma once
// Header fields of one HTTP message. The map owns the raw fields in wire order,
// each with its own value, and derives from them the joined view the program
// works on: one entry per exact name (letter case kept), in order, a repeated
// field folded into the first field of its name. Names that differ only in case
// are separate entries; lookups by meaning (Content-Length, Connection, ...)
// belong to the callers' case-insensitive helpers. A small vector beats a hash
// map at header counts.
//
// Values change only through the members below, so the two views stay in step:
// an edited entry's raw form is its new value, and a removed or edited entry's
// folded repeats go with it.
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::utils {

class HeaderMap {
  struct Field {
    // The name and, for the first field of a name, the joined value; a folded
    // repeat holds its own value.
    std::pair<std::string, std::string> entry;
    // Of a joined first field: the length of its own value, a prefix of the
    // joined one (folding only appends to it).
    std::size_t own_size = 0;
    bool folded = false;  // a later repeat, hidden from the joined view
    bool joined = false;  // repeats were folded into this field
    bool drop = false;    // scratch mark of an erase pass
  };

 public:
  using value_type = std::pair<std::string, std::string>;

  // The joined view: unfolded entries in order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = HeaderMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const noexcept { return at_->entry; }
    pointer operator->() const noexcept { return &at_->entry; }
    const_iterator& operator++() noexcept {
      ++at_;
      skip();
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept { return a.at_ == b.at_; }

   private:
    friend class HeaderMap;
    const_iterator(const Field* at, const Field* end) noexcept : at_(at), end_(end) { skip(); }
    void skip() noexcept {
      while (at_ != end_ && at_->folded) ++at_;
    }
    const Field* at_ = nullptr;
    const Field* end_ = nullptr;
  };
  using iterator = const_iterator;

  // One field as it arrived.
  struct RawField {
    std::string_view name;
    std::string_view value;
    friend bool operator==(const RawField&, const RawField&) = default;
  };

  // Every field in wire order, each with its own value: what the head writers
  // put on the wire and the record lists, a repeat as a field of its own.
  class RawFields {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = RawField;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = RawField;

      iterator() = default;
      RawField operator*() const noexcept { return HeaderMap::raw_of(*at_); }
      iterator& operator++() noexcept {
        ++at_;
        return *this;
      }
      iterator operator++(int) noexcept {
        iterator old = *this;
        ++at_;
        return old;
      }
      friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.at_ == b.at_; }

     private:
      friend class RawFields;
      explicit iterator(const Field* at) noexcept : at_(at) {}
      const Field* at_ = nullptr;
    };

    iterator begin() const noexcept { return iterator(begin_); }
    iterator end() const noexcept { return iterator(end_); }
    std::size_t size() const noexcept { return static_cast<std::size_t>(end_ - begin_); }
    bool empty() const noexcept { return begin_ == end_; }

   private:
    friend class HeaderMap;
    RawFields(const Field* b, const Field* e) noexcept : begin_(b), end_(e) {}
    const Field* begin_;
    const Field* end_;
  };

  HeaderMap() = default;
  HeaderMap(std::initializer_list<value_type> entries);

  const_iterator begin() const noexcept { return {fields_.data(), fields_.data() + fields_.size()}; }
  const_iterator end() const noexcept {
    const Field* e = fields_.data() + fields_.size();
    return {e, e};
  }
  // Entries of the joined view.
  std::size_t size() const noexcept { return fields_.size() - folded_; }
  bool empty() const noexcept { return size() == 0; }
  void reserve(std::size_t fields) { fields_.reserve(fields); }
  void clear() noexcept {
    fields_.clear();
    folded_ = 0;
  }

  RawFields raw_fields() const noexcept { return {fields_.data(), fields_.data() + fields_.size()}; }

  // Exact, byte-for-byte name match; nullptr when absent.
  const std::string* find(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }
  // The first entry whose name equals `name` ignoring ASCII letter case only.
  const std::string* find_ignore_ascii_case(std::string_view name) const noexcept;

  // Appends a new entry, whether or not its name is held already.
  void emplace_back(std::string name, std::string value);
  void push_back(value_type entry) { emplace_back(std::move(entry.first), std::move(entry.second)); }
  // Puts a new entry before `pos` of the joined view.
  void insert(const_iterator pos, std::string name, std::string value);

  // Replaces the value held under exactly `name` (keeping its place), or appends it.
  void set(std::string name, std::string value);
  // Gives the entry at `pos` a new value, its name unchanged.
  void assign(const_iterator pos, std::string value);
  // Gives the entry at `pos` a new name, its value unchanged.
  void rename(const_iterator pos, std::string name);
  // Removes the entry held under exactly `name`; false when there was none.
  bool erase_exact(std::string_view name) noexcept;
  // Removes every entry of the joined view for which `pred(entry)` holds; `pred`
  // sees each entry once, in order, and no entry moves before the last call, so
  // views into the entries stay valid throughout. Returns how many went.
  template <class Pred>
  std::size_t erase_if(Pred pred);

  // The merging insert's fold: appends `value` to the entry held under exactly
  // `name` after `separator`, and keeps the field itself as a raw repeat. False
  // (and nothing changed) when no entry has that name.
  bool fold(std::string name, std::string value, std::string_view separator);
  // What a fold of a field named `name` joins with: a line feed for Set-Cookie
  // (a cookie may hold commas), "; " for Cookie when `join_cookies` (one cookie
  // list), ", " for any other name (a list field).
  static std::string_view fold_separator(std::string_view name, bool join_cookies = true) noexcept;

  // The fields as the map holds them, for a copy carried through bytes that
  // must come back the same in both views: a field's name, its value (the
  // joined one, for a field repeats were folded into), the length of its own
  // value and its marks.
  struct HeldField {
    std::string_view name;
    std::string_view value;
    std::size_t own_size = 0;
    bool folded = false;
    bool joined = false;
  };
  std::size_t held_count() const noexcept { return fields_.size(); }
  HeldField held(std::size_t i) const noexcept {
    const Field& f = fields_[i];
    return {f.entry.first, f.entry.second, f.own_size, f.folded, f.joined};
  }
  // Appends a field as held() gave it; the caller appends them in their order.
  void append_held(std::string name, std::string value, std::size_t own_size, bool folded, bool joined);

  // Equal when the joined views are: the same entries in the same order. The raw
  // views are compared through `raw_fields()`.
  friend bool operator==(const HeaderMap& a, const HeaderMap& b) noexcept;

 private:
  static RawField raw_of(const Field& f) noexcept {
    std::string_view value = f.entry.second;
    if (f.joined) value = value.substr(0, f.own_size);
    return {f.entry.first, value};
  }
  std::size_t index_of(const_iterator pos) const noexcept {
    return static_cast<std::size_t>(pos.at_ - fields_.data());
  }
  Field* find_field(std::string_view name) noexcept;
  // Drops the repeats folded into the field at `i`: it stands alone afterwards.
  void unfold(std::size_t i);
  // Marks each folded repeat like the entry it belongs to, then removes the marked fields.
  std::size_t sweep();

  std::vector<Field> fields_;
  std::size_t folded_ = 0;
};

template <class Pred>
std::size_t HeaderMap::erase_if(Pred pred) {
  bool any = false;
  for (Field& f : fields_) {
    f.drop = !f.folded && pred(std::as_const(f.entry));
    any = any || f.drop;
  }
  return any ? sweep() : 0;
}

}  // namespace vantrel::utils
