#include "shell/key_value_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "api/commands.hpp"
#include "platform/dirs.hpp"
#include "platform/env.hpp"
#include "platform/private_file.hpp"
#include "shell/manifest.hpp"
#include "utils/io_error.hpp"
#include "utils/json/parse.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace vantrel::app::shell {

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::store");
  return logger;
}

std::string json_text(const json::Value& value) {
  std::string out;
  json::Writer(out).value(value);
  return out;
}

api::Answer ok(const json::Value& value) { return api::Answer::success(json_text(value)); }
api::Answer ok_null() { return api::Answer::success("null"); }

const json::Value* member(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find(std::string(key));
  return found == args.end() ? nullptr : &*found;
}

std::string in_quotes(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// The page names a file, never a folder: anything that could lead out of the
// store's folder (or name it) is refused.
std::expected<std::string, std::string> store_file_name(const json::Value& args) {
  const json::Value* path = member(args, "path");
  if (path == nullptr || !path->is_string()) {
    return std::unexpected(std::string("Invalid store arguments: `path` must be a file name"));
  }
  const std::string& name = path->get_ref<const std::string&>();
  const bool plain = !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
                     name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
  if (!plain) {
    return std::unexpected(fmt::format(
        "Invalid store path {}: a store is a plain file name in the program's data folder (no folder, no \"/\" or "
        "\"\\\", not \".\" or \"..\")",
        in_quotes(name)));
  }
  return name;
}

std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return std::string(text, n);
}

// Renames `file` to "<file>.corrupt-<time>" (or with "-1", "-2", ... after it
// when that name is taken), never replacing anything.
std::expected<fs::path, std::string> keep_aside(const fs::path& file) {
  const std::string base = file.string() + ".corrupt-" + timestamp();
  for (int n = 0; n < 1000; ++n) {
    const std::string target = n == 0 ? base : base + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return fs::path(target);
    if (errno != EEXIST) return std::unexpected(utils::errno_text(errno));
  }
  return std::unexpected(utils::errno_text(EEXIST));
}

struct FileRead {
  enum class Kind : std::uint8_t { missing, text, not_regular, unreadable };
  Kind kind = Kind::missing;
  std::string text;  // the content, or why it could not be read
};

FileRead read_store_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {FileRead::Kind::missing, {}};
    return {FileRead::Kind::unreadable, utils::errno_text(errno)};
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {FileRead::Kind::not_regular, "not a regular file"};
  }
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return {FileRead::Kind::unreadable, utils::errno_text(err)};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {FileRead::Kind::text, std::move(text)};
}

// The store's content from its file's text, or why it is not one.
std::expected<json::Value, std::string> parse_store(const std::string& text) {
  if (!utils::is_valid_utf8(text)) return std::unexpected(std::string("not UTF-8 text"));
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected("not JSON: " + parsed.error());
  if (!parsed->is_object()) return std::unexpected(std::string("not a JSON object"));
  return std::move(*parsed);
}

std::string refused_settings_document(std::string_view name, const fs::path& file, const fs::path& document) {
  return fmt::format(
      "Refusing to use the store {}: its file {} is the backend's settings document {}; point directories.base_dir "
      "in config.yaml at another folder",
      in_quotes(name), file.string(), document.string());
}

}  // namespace

std::optional<fs::path> app_data_folder() {
  const std::string identifier(app_manifest().identifier);
  if (const auto set = platform::env_text("XDG_DATA_HOME"); set && fs::path(*set).is_absolute()) {
    return fs::path(*set) / identifier;
  }
  const auto home = platform::system_folders().home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / identifier;
}

bool same_file(const fs::path& a, const fs::path& b) {
  const auto resolved = [](const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(p, ec);
    return ec ? fs::absolute(p, ec).lexically_normal() : out;
  };
  if (resolved(a) == resolved(b)) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

struct KeyValueStores::Store {
  std::string name;
  fs::path file;
  std::uint64_t rid = 0;
  // Held while the file is read or written, so saves reach the disk in the
  // order their content was taken.
  std::mutex file_mutex;
  // Set once the first load has read the file; read without file_mutex, so a
  // question never waits behind a slow disk.
  std::atomic<bool> loaded{false};

  std::mutex mutex;  // what follows
  json::Value entries = json::Value::object();
  json::Value defaults = json::Value::object();
  // Set when the file could neither be read nor kept aside: a save would
  // destroy it, so saves fail with this text until a reload reads it.
  std::string keep_file;
};

KeyValueStores::KeyValueStores(StoreLocation location) : location_(std::move(location)) {}

bool KeyValueStores::handles(std::string_view name) { return name.starts_with(kStorePluginPrefix); }

bool KeyValueStores::touches_file(std::string_view name) {
  return name == "plugin:store|load" || name == "plugin:store|reload" || name == "plugin:store|save";
}

namespace {

// The file's content into the store (under its file mutex): the defaults when
// there is no file or it holds no object, and such a file moved aside first.
void read_into(const std::string& name, const fs::path& file, const json::Value& defaults, json::Value& entries,
               std::string& keep_file) {
  FileRead read = read_store_file(file);
  keep_file.clear();
  if (read.kind == FileRead::Kind::missing) {
    entries = defaults;
    return;
  }
  if (read.kind == FileRead::Kind::text) {
    auto parsed = parse_store(read.text);
    if (parsed) {
      entries = std::move(*parsed);
      return;
    }
    read.text = std::move(parsed.error());
  }
  entries = defaults;
  if (read.kind == FileRead::Kind::unreadable) {
    keep_file = fmt::format("The store file {} could not be read ({}); it is not overwritten", file.string(), read.text);
    VANTREL_LOG_WARN(log(), "{}; the store {} starts from its defaults", keep_file, in_quotes(name));
    return;
  }
  auto aside = keep_aside(file);
  if (!aside) {
    keep_file = fmt::format("The store file {} is {} and could not be kept aside ({}); it is not overwritten",
                            file.string(), read.text, aside.error());
    VANTREL_LOG_WARN(log(), "{}; the store {} starts from its defaults", keep_file, in_quotes(name));
    return;
  }
  VANTREL_LOG_WARN(log(), "The store file {} is {}: kept as {}; the store {} starts from its defaults", file.string(),
                   read.text, aside->string(), in_quotes(name));
}

}  // namespace

api::Answer KeyValueStores::load(const json::Value& args) {
  auto name = store_file_name(args);
  if (!name) return api::Answer::failure(std::move(name.error()));
  if (location_.folder.empty()) {
    return api::Answer::failure("No data folder for the store: neither XDG_DATA_HOME nor HOME is set");
  }
  const fs::path file = location_.folder / *name;
  if (!location_.settings_document.empty() && same_file(file, location_.settings_document)) {
    return api::Answer::failure(refused_settings_document(*name, file, location_.settings_document));
  }
  json::Value defaults = json::Value::object();
  if (const json::Value* options = member(args, "options")) {
    if (const json::Value* given = member(*options, "defaults"); given != nullptr && given->is_object()) {
      defaults = *given;
    }
  }
  std::shared_ptr<Store> store;
  {
    std::lock_guard lock(mutex_);
    auto& slot = by_name_[*name];
    if (!slot) {
      slot = std::make_shared<Store>();
      slot->name = *name;
      slot->file = file;
      slot->rid = next_rid_++;
      slot->defaults = std::move(defaults);
      by_rid_.emplace(slot->rid, slot);
    }
    store = slot;
  }
  std::lock_guard file_lock(store->file_mutex);
  if (!store->loaded) {
    json::Value entries;
    std::string keep_file;
    json::Value store_defaults;
    {
      std::lock_guard lock(store->mutex);
      store_defaults = store->defaults;
    }
    read_into(store->name, store->file, store_defaults, entries, keep_file);
    std::lock_guard lock(store->mutex);
    store->entries = std::move(entries);
    store->keep_file = std::move(keep_file);
    store->loaded = true;
  }
  return ok(json::Value(store->rid));
}

api::Answer KeyValueStores::get_store(const json::Value& args) {
  auto name = store_file_name(args);
  if (!name) return api::Answer::failure(std::move(name.error()));
  std::shared_ptr<Store> store;
  {
    std::lock_guard lock(mutex_);
    const auto found = by_name_.find(*name);
    if (found != by_name_.end()) store = found->second;
  }
  // Only a store whose load has ended is one the page can use.
  if (!store || !store->loaded.load()) return ok_null();
  return ok(json::Value(store->rid));
}

std::shared_ptr<KeyValueStores::Store> KeyValueStores::find(const json::Value& args, std::string& error) {
  const json::Value* rid = member(args, "rid");
  if (rid == nullptr || !rid->is_number_unsigned()) {
    error = "Invalid store arguments: `rid` must be a store's resource id";
    return nullptr;
  }
  const std::uint64_t id = rid->get<std::uint64_t>();
  {
    std::lock_guard lock(mutex_);
    const auto found = by_rid_.find(id);
    if (found != by_rid_.end()) return found->second;
  }
  error = fmt::format("Unknown store resource id {}", id);
  return nullptr;
}

api::Answer KeyValueStores::call(std::string_view name, const json::Value& args) {
  if (!handles(name)) return api::Answer::failure(api::command_not_found_text(name));
  const std::string_view command = name.substr(kStorePluginPrefix.size());
  if (command == "load") return load(args);
  if (command == "get_store") return get_store(args);

  std::string error;
  const std::shared_ptr<Store> store = find(args, error);
  if (!store) return api::Answer::failure(std::move(error));

  const json::Value* key = member(args, "key");
  const auto need_key = [&]() -> const std::string* {
    return key != nullptr && key->is_string() ? &key->get_ref<const std::string&>() : nullptr;
  };
  static const std::string kKeyError = "Invalid store arguments: `key` must be a text";

  if (command == "set" || command == "get" || command == "has" || command == "delete") {
    const std::string* k = need_key();
    if (k == nullptr) return api::Answer::failure(kKeyError);
    std::lock_guard lock(store->mutex);
    const auto found = store->entries.find(*k);
    const bool exists = found != store->entries.end();
    if (command == "set") {
      const json::Value* value = member(args, "value");
      store->entries[*k] = value != nullptr ? *value : json::Value();
      return ok_null();
    }
    if (command == "get") return ok(json::Value::array({exists ? *found : json::Value(), exists}));
    if (command == "has") return ok(json::Value(exists));
    if (exists) store->entries.erase(found);
    return ok(json::Value(exists));
  }
  if (command == "clear" || command == "reset") {
    std::lock_guard lock(store->mutex);
    store->entries = command == "clear" ? json::Value::object() : store->defaults;
    return ok_null();
  }
  if (command == "keys" || command == "values" || command == "entries" || command == "length") {
    std::lock_guard lock(store->mutex);
    if (command == "length") return ok(json::Value(store->entries.size()));
    json::Value out = json::Value::array();
    for (auto it = store->entries.begin(); it != store->entries.end(); ++it) {
      if (command == "keys") {
        out.push_back(it.key());
      } else if (command == "values") {
        out.push_back(it.value());
      } else {
        out.push_back(json::Value::array({it.key(), it.value()}));
      }
    }
    return ok(out);
  }
  if (command == "reload") {
    std::lock_guard file_lock(store->file_mutex);
    json::Value defaults;
    {
      std::lock_guard lock(store->mutex);
      defaults = store->defaults;
    }
    json::Value entries;
    std::string keep_file;
    read_into(store->name, store->file, defaults, entries, keep_file);
    std::lock_guard lock(store->mutex);
    store->entries = std::move(entries);
    store->keep_file = std::move(keep_file);
    return ok_null();
  }
  if (command == "save") {
    std::lock_guard file_lock(store->file_mutex);
    // A link made since the load could lead the write into the backend's file.
    if (!location_.settings_document.empty() && same_file(store->file, location_.settings_document)) {
      return api::Answer::failure(refused_settings_document(store->name, store->file, location_.settings_document));
    }
    std::string text;
    {
      std::lock_guard lock(store->mutex);
      if (!store->keep_file.empty()) return api::Answer::failure(store->keep_file);
      json::Writer(text, 2).value(store->entries);
    }
    text += '\n';
    if (auto made = platform::create_private_dirs(location_.folder); !made) {
      return api::Answer::failure(
          fmt::format("Failed to save the store {}: {}", in_quotes(store->name), made.error().description()));
    }
    // The folder holds what the interface keeps: its owner's alone.
    struct stat st{};
    if (::stat(location_.folder.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      ::chmod(location_.folder.c_str(), st.st_mode & 0700);
    }
    if (auto written = platform::write_private_file(store->file, text); !written) {
      return api::Answer::failure(
          fmt::format("Failed to save the store {}: {}", in_quotes(store->name), written.error().description()));
    }
    return ok_null();
  }
  return api::Answer::failure(api::command_not_found_text(name));
}

}  // namespace vantrel::app::shell
