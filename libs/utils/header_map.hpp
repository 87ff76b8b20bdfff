#pragma once
// Header fields of one HTTP message: one entry per distinct name, names kept
// exactly as they arrived (letter case included), in insertion order. Names
// that differ only in case are separate entries; lookups by meaning
// (Content-Length, Connection, ...) belong to the callers' case-insensitive
// helpers. A small vector beats a hash map at header counts.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::utils {

struct HeaderMap : std::vector<std::pair<std::string, std::string>> {
  using vector::vector;

  // Exact, byte-for-byte name match; nullptr when absent.
  const std::string* find(std::string_view name) const noexcept;
  std::string* find(std::string_view name) noexcept;
  bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }
  // Replaces the value held under exactly `name` (keeping its place), or appends it.
  void set(std::string name, std::string value);
  // Removes the entry held under exactly `name`; false when there was none.
  bool erase_exact(std::string_view name) noexcept;
};

}  // namespace vantrel::utils
