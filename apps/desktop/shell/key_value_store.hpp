// The interface's key-value store: small JSON files in the program's own data
// folder ($XDG_DATA_HOME/com.vantrel.app, else ~/.local/share/com.vantrel.app),
// one store per file name, shared by every window of the process and kept in
// memory once loaded. The pages reach it through the store plug-in:
//
//   plugin:store|load      {path, options?: {defaults?}}   -> resource id
//   plugin:store|get_store {path}                          -> resource id or null
//   plugin:store|set       {rid, key, value}               -> null
//   plugin:store|get       {rid, key}                      -> [value, exists]
//   plugin:store|has       {rid, key}                      -> bool
//   plugin:store|delete    {rid, key}                      -> bool (whether it was there)
//   plugin:store|clear     {rid}                           -> null (no keys)
//   plugin:store|reset     {rid}                           -> null (the defaults)
//   plugin:store|keys / values / entries {rid}             -> [..] / [..] / [[key, value], ..]
//   plugin:store|length    {rid}                           -> number
//   plugin:store|reload    {rid}                           -> null (the file's content again)
//   plugin:store|save      {rid}                           -> null (the file replaced atomically)
//
// `path` is a plain file name: the page never picks a folder. A file that is
// not a JSON object is kept aside under a new name before the store starts
// from its defaults, so a later save cannot destroy what it held. A store is
// never the backend's settings document, wherever `base_dir` points.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/command_call.hpp"

namespace vantrel::app::shell {

namespace json = utils::json;

inline constexpr std::string_view kStorePluginPrefix = "plugin:store|";

// The program's own data folder: $XDG_DATA_HOME (when absolute) or
// ~/.local/share, then the application's identifier. None without either.
std::optional<std::filesystem::path> app_data_folder();

struct StoreLocation {
  // Where the store files live; created 0700 at the first save.
  std::filesystem::path folder;
  // The backend's settings document, which no store may ever be.
  std::filesystem::path settings_document;
};

// Whether `a` and `b` are one file: the same path once links are followed
// (parts that do not exist yet compared as written), or two names of one
// existing file.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

class KeyValueStores {
 public:
  explicit KeyValueStores(StoreLocation location);

  // Whether `name` is one of the store's calls.
  static bool handles(std::string_view name);
  // Whether the call reads or writes the file (load, reload, save): those
  // may wait on the disk and belong off the I/O threads. The others work on
  // memory only.
  static bool touches_file(std::string_view name);

  // One call of the store plug-in by its full name.
  api::Answer call(std::string_view name, const json::Value& args);

  const StoreLocation& location() const noexcept { return location_; }

 private:
  struct Store;

  api::Answer load(const json::Value& args);
  api::Answer get_store(const json::Value& args);
  std::shared_ptr<Store> find(const json::Value& args, std::string& error);

  const StoreLocation location_;
  std::mutex mutex_;  // the two maps
  std::map<std::string, std::shared_ptr<Store>, std::less<>> by_name_;
  std::map<std::uint64_t, std::shared_ptr<Store>> by_rid_;
  std::uint64_t next_rid_ = 1;
};

}  // namespace vantrel::app::shell
