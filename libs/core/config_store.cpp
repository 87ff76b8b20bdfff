#include "core/config_store.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include <utility>

#include <fmt/format.h>

#include "core/runtime_settings.hpp"
#include "platform/dirs.hpp"
#include "platform/private_file.hpp"
#include "platform/text_file.hpp"
#include "rules/builtin_rule.hpp"
#include "rules/forward_engine.hpp"
#include "utils/debug_format.hpp"
#include "utils/io_error.hpp"
#include "utils/json/parse.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace vantrel::core {

namespace json = utils::json;
using utils::ProxyError;
using utils::Result;

namespace {

const std::shared_ptr<spdlog::logger>& store_log() {
  static const auto logger = utils::log::logger("vantrel_core::config_store");
  return logger;
}

// Every read-merge-write of the document, in this process, one at a time.
std::mutex& document_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The file's text and its object; a missing file is "" and an empty object.
struct ConfigFile {
  std::string text;
  json::Value object;
};

Result<ConfigFile> read_config_file(const std::filesystem::path& path) {
  const auto read_failed = [&path](std::string_view why) {
    return utils::fail(
        ProxyError::config_load_failed(fmt::format("Failed to read config file {}: {}", path.string(), why)));
  };
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // A link to nothing is the user's file, not a missing one: a save would
    // put a new file in its place.
    if (::lstat(path.c_str(), &st) == 0) return read_failed(utils::errno_error(err).text());
    return ConfigFile{{}, json::Value::object()};
  }
  auto text = platform::read_text_file(path);
  if (!text) return read_failed(text.error().text());
  // Nothing but white space is no document either (a file emptied by a
  // failing editor or disk): it does not read, so no save replaces it.
  auto value = json::parse(*text);
  if (!value) {
    return utils::fail(ProxyError::config_load_failed(
        fmt::format("Failed to parse config file {}: {}", path.string(), value.error())));
  }
  if (!value->is_object()) {
    return utils::fail(
        ProxyError::config_load_failed(fmt::format("Config file {} is not a JSON object", path.string())));
  }
  return ConfigFile{std::move(*text), std::move(*value)};
}

std::string render_document(const json::Value& object) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, 2);
  w.value(object);
  return out;
}

// The typed section of a document (const or not), by section.
template <class D, class F>
decltype(auto) visit_section(D& d, ConfigSection s, F&& f) {
  switch (s) {
    case ConfigSection::ProxyConfig: return f(d.proxy_config);
    case ConfigSection::ForwardRules: return f(d.forward_rules);
    case ConfigSection::BypassRules: return f(d.bypass_rules);
    case ConfigSection::DownstreamRules: return f(d.downstream_rules);
    case ConfigSection::DnsConfigs: return f(d.dns_configs);
    case ConfigSection::RateLimits: return f(d.rate_limits);
    case ConfigSection::RuleSettings: break;
  }
  return f(d.rule_settings);
}

bool same_section(const VantrelDatStore& a, const VantrelDatStore& b, ConfigSection s) {
  switch (s) {
    case ConfigSection::ProxyConfig: return a.proxy_config == b.proxy_config;
    case ConfigSection::ForwardRules: return a.forward_rules == b.forward_rules;
    case ConfigSection::BypassRules: return a.bypass_rules == b.bypass_rules;
    case ConfigSection::DownstreamRules: return a.downstream_rules == b.downstream_rules;
    case ConfigSection::DnsConfigs: return a.dns_configs == b.dns_configs;
    case ConfigSection::RateLimits: return a.rate_limits == b.rate_limits;
    case ConfigSection::RuleSettings: break;
  }
  return a.rule_settings == b.rule_settings;
}

void copy_section(VantrelDatStore& to, const VantrelDatStore& from, ConfigSection s) {
  visit_section(to, s, [&](auto& field) {
    visit_section(from, s, [&](const auto& source) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::remove_cvref_t<decltype(source)>>) {
        field = source;
      }
    });
  });
}

std::optional<ConfigSection> section_of_key(std::string_view key) {
  for (auto s : kConfigSections) {
    if (section_key(s) == key) return s;
  }
  return std::nullopt;
}

// Only a held section's JSON is kept in memory: the others are written from
// their records at every save, and copies of the document stay light.
void keep_held_sections_only(StoredSections& stored) {
  for (auto s : kConfigSections) {
    if (!stored.is_held(s)) stored.section(s) = json::Value();
  }
}

// Protects through `inner`, but gives a password whose stored text it knows
// (revealed from the file or written by the last save) that same text: a fresh
// protection differs at every save, and an unchanged document must stay
// byte for byte what it was. Collects what it revealed and protected, the
// texts the next save may keep.
class KeepingSecrets final : public json::SecretProtector {
 public:
  KeepingSecrets(const json::SecretProtector& inner, const StoredSecretTexts* known) : inner_(inner), known_(known) {}

  std::string protect(std::string_view plain) const override {
    if (auto it = seen_.find(plain); it != seen_.end()) return it->second;
    std::string stored;
    if (known_ != nullptr) {
      if (auto it = known_->find(plain); it != known_->end()) stored = it->second;
    }
    if (stored.empty()) stored = inner_.protect(plain);
    seen_.emplace(std::string(plain), stored);
    return stored;
  }

  std::string reveal(std::string_view stored) const override {
    std::string plain = inner_.reveal(stored);
    // A text taken as it stands (a password written in the clear by hand)
    // is protected at the next save, not kept.
    if (plain != stored) seen_.emplace(plain, std::string(stored));
    return plain;
  }

  StoredSecretTexts take() { return std::move(seen_); }

 private:
  const json::SecretProtector& inner_;
  const StoredSecretTexts* known_;
  mutable StoredSecretTexts seen_;
};

// The seven sections' keys into the file's object, each holding null until
// the document is rendered (render_with_sections writes its JSON there): one
// the file has keeps its place; one it lacks goes beside its neighbours in the
// sections' order (after the nearest one before it, else before the nearest
// one after it, else at the end), so the sections stay in that order around
// keys the store does not know, and a new document has it.
void place_section_keys(json::Value& object) {
  const auto present = [&](ConfigSection s) { return object.contains(section_key(s)); };
  bool all_present = true;
  for (auto s : kConfigSections) all_present = all_present && present(s);
  if (all_present) {
    for (auto s : kConfigSections) object[std::string(section_key(s))] = nullptr;
    return;
  }
  // Each missing section's neighbour in the file: after `anchor`, or before
  // it (`before`), or none (the end).
  struct Placement {
    std::optional<ConfigSection> anchor;
    bool before = false;
  };
  std::array<Placement, kConfigSections.size()> placement{};
  for (std::size_t i = 0; i < kConfigSections.size(); ++i) {
    if (present(kConfigSections[i])) continue;
    for (std::size_t k = i; k-- > 0;) {
      if (present(kConfigSections[k])) {
        placement[i].anchor = kConfigSections[k];
        break;
      }
    }
    if (placement[i].anchor) continue;
    for (std::size_t k = i + 1; k < kConfigSections.size(); ++k) {
      if (present(kConfigSections[k])) {
        placement[i] = {kConfigSections[k], true};
        break;
      }
    }
  }
  const auto emit_missing = [&](json::Value& into, std::optional<ConfigSection> anchor, bool before) {
    for (std::size_t i = 0; i < kConfigSections.size(); ++i) {
      const ConfigSection s = kConfigSections[i];
      if (present(s) || placement[i].anchor != anchor || placement[i].before != before) continue;
      into[std::string(section_key(s))] = nullptr;
    }
  };
  json::Value placed = json::Value::object();
  for (auto& [key, value] : object.items()) {
    const std::optional<ConfigSection> known = section_of_key(key);
    if (!known) {
      placed[key] = std::move(value);
      continue;
    }
    emit_missing(placed, known, true);
    placed[key] = nullptr;
    emit_missing(placed, known, false);
  }
  emit_missing(placed, std::nullopt, false);
  object = std::move(placed);
}

// The document's text (as render_document gives it) from the file's object
// with its section keys placed: each section written from its record straight
// into the text, a held one as the file has it. A section's JSON is never
// built as a tree: with a long rule list that tree costs more than the rest of
// the save.
std::string render_with_sections(const json::Value& object, const VantrelDatStore& document,
                                 const json::SecretProtector* secrets, std::size_t size_hint) {
  std::string out;
  out.reserve(size_hint + 1024);
  json::Writer w(out, 2);
  w.set_secrets(secrets);
  w.begin_object();
  for (const auto& [key, value] : object.items()) {
    w.key(key);
    const std::optional<ConfigSection> section = section_of_key(key);
    if (!section) {
      w.value(value);
    } else if (document.stored.is_held(*section)) {
      w.value(document.stored.section(*section));
    } else {
      visit_section(document, *section, [&](const auto& record) { json::write(w, record); });
    }
  }
  w.end_object();
  return out;
}

std::filesystem::path check_page_dir_of(const ConfigStoreOptions& options) {
  return options.check_page_dir.empty() ? rules::check_page_dir() : options.check_page_dir;
}

}  // namespace

// ---- The document --------------------------------------------------------

VantrelDatStore VantrelDatStore::default_document() { return default_document(rules::check_page_dir()); }

VantrelDatStore VantrelDatStore::default_document(const std::filesystem::path& check_page_dir) {
  VantrelDatStore d;
  d.forward_rules = rules::builtin_kelvoran_rule({}, check_page_dir);
  d.downstream_rules = downstream_rules_from_persisted(d.proxy_config);
  return d;
}

bool operator==(const VantrelDatStore& a, const VantrelDatStore& b) {
  for (auto s : kConfigSections) {
    if (!same_section(a, b, s)) return false;
  }
  return true;
}

PersistedConfig proxy_config_section(const VantrelDatStore& document) { return document.proxy_config; }

void set_proxy_config_section(VantrelDatStore& document, PersistedConfig persisted) {
  document.proxy_config = std::move(persisted);
  // A list that does not read is no empty list: it stays as the file has it.
  if (!document.stored.is_held(ConfigSection::DownstreamRules) &&
      document.downstream_rules == rules::DownstreamRuleStore{}) {
    document.downstream_rules = downstream_rules_from_persisted(document.proxy_config);
  }
}

std::optional<std::string> serialize_forward_rules_compact(const std::vector<rules::ForwardRuleConfig>& rules) {
  std::string out;
  out.reserve(128);
  json::append_json(out, rules);
  return out;
}

Result<json::Value> read_config_object(const std::filesystem::path& path) {
  auto file = read_config_file(path);
  if (!file) return utils::fail(std::move(file.error()));
  return std::move(file->object);
}

Result<void> write_config_object(const std::filesystem::path& path, const json::Value& object) {
  if (auto r = platform::write_private_file(path, render_document(object)); !r) {
    return utils::fail(ProxyError::config_save_failed(
        fmt::format("Failed to write config file {}: {}", path.string(), r.error().text())));
  }
  return {};
}

// ---- The store -------------------------------------------------------------

ConfigStore::ConfigStore(std::filesystem::path path, ConfigStoreOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  if (options_.check_page_dir.empty()) options_.check_page_dir = check_page_dir_of(options_);
}

ConfigStore::FileStamp ConfigStore::stamp_of(const struct stat& st) {
  return FileStamp{true, st.st_dev, st.st_ino, st.st_size,
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

ConfigStore::FileStamp ConfigStore::stamp_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return stamp_of(st);
}

bool ConfigStore::changed_on_disk() const {
  const FileStamp now = stamp_of(path_);
  std::lock_guard lock(cache_mutex_);
  // A file that failed to read as it is now has nothing new to give.
  if (failed_stamp_ && *failed_stamp_ == now) return false;
  return !cached_stamp_ || *cached_stamp_ != now;
}

void ConfigStore::set_document_listener(DocumentListener listener) {
  std::lock_guard lock(listener_mutex_);
  listener_ = std::move(listener);
}

void ConfigStore::publish(const VantrelDatStore& document) {
  apply_document_to_globals(document);
  DocumentListener listener;
  {
    std::lock_guard lock(listener_mutex_);
    listener = listener_;
  }
  if (listener) listener(document);
}

void ConfigStore::remember(FileStamp stamp, std::shared_ptr<const VantrelDatStore> document) {
  std::lock_guard lock(cache_mutex_);
  cached_stamp_ = stamp;
  cached_ = std::move(document);
}

Result<std::shared_ptr<const VantrelDatStore>> ConfigStore::load_locked() {
  const FileStamp now = stamp_of(path_);
  {
    std::lock_guard lock(cache_mutex_);
    if (cached_ && cached_stamp_ == now) return cached_;
    if (failure_ && failed_stamp_ == now) return utils::fail(*failure_);
  }
  // Stamped before the read: a change in between only costs one more reload.
  return read_document_locked(now);
}

Result<std::shared_ptr<const VantrelDatStore>> ConfigStore::read_document_locked(FileStamp stamp) {
  std::optional<KeepingSecrets> keeping;
  if (options_.secrets) keeping.emplace(*options_.secrets, nullptr);
  const json::SecretProtector* secrets = keeping ? &*keeping : nullptr;
  auto file = read_config_file(path_);
  if (!file) {
    // A document that does not read is no document: what runs on the last
    // one keeps it, and no save can touch the file while it stays so.
    std::lock_guard lock(cache_mutex_);
    failed_stamp_ = stamp;
    failure_ = file.error();
    return utils::fail(std::move(file.error()));
  }
  {
    std::lock_guard lock(cache_mutex_);
    failed_stamp_.reset();
    failure_.reset();
  }
  auto doc = std::make_shared<VantrelDatStore>();
  const json::Value& root = file->object;
  // A section that does not read is handled as a file that does not parse:
  // what runs on it keeps the value it had (the defaults when none read yet).
  std::shared_ptr<const VantrelDatStore> running;
  {
    std::lock_guard lock(cache_mutex_);
    running = cached_;
  }
  const HeldFallback fallback = running ? HeldFallback::Running : HeldFallback::Default;
  const auto keep_running_if_held = [&](ConfigSection s) {
    if (running && doc->stored.is_held(s)) copy_section(*doc, *running, s);
  };

  if (auto r = load_section<PersistedConfig>(doc->stored, root, ConfigSection::ProxyConfig, secrets, fallback);
      r && *r) {
    doc->proxy_config = std::move(**r);
  }
  keep_running_if_held(ConfigSection::ProxyConfig);

  std::vector<rules::ForwardRuleConfig> stored_rules;
  if (auto r = load_section<std::vector<rules::ForwardRuleConfig>>(doc->stored, root, ConfigSection::ForwardRules,
                                                                   secrets, fallback);
      r && *r) {
    stored_rules = std::move(**r);
  }
  const auto before = serialize_forward_rules_compact(stored_rules);
  doc->forward_rules =
      rules::builtin_kelvoran_rule(rules::collect_forward_rules(std::move(stored_rules)), options_.check_page_dir);
  const auto after = serialize_forward_rules_compact(doc->forward_rules);
  const bool rules_changed = before != after;
  keep_running_if_held(ConfigSection::ForwardRules);

  if (auto r = load_section<rules::BypassRuleStore>(doc->stored, root, ConfigSection::BypassRules, secrets, fallback);
      r && *r) {
    doc->bypass_rules = std::move(**r);
  }
  keep_running_if_held(ConfigSection::BypassRules);
  if (auto r = load_downstream_rules(doc->stored, root, secrets); r && *r) {
    doc->downstream_rules = std::move(**r);
  } else {
    doc->downstream_rules = downstream_rules_from_persisted(doc->proxy_config);
  }
  keep_running_if_held(ConfigSection::DownstreamRules);
  if (auto r = load_section<rules::DnsConfigs>(doc->stored, root, ConfigSection::DnsConfigs, secrets, fallback);
      r && *r) {
    doc->dns_configs = std::move(**r);
  }
  keep_running_if_held(ConfigSection::DnsConfigs);
  if (auto r =
          load_section<rules::RateLimitStoreConfig>(doc->stored, root, ConfigSection::RateLimits, secrets, fallback);
      r && *r) {
    doc->rate_limits = std::move(**r);
  }
  keep_running_if_held(ConfigSection::RateLimits);
  if (auto r =
          load_section<rules::RuleEngineSettings>(doc->stored, root, ConfigSection::RuleSettings, secrets, fallback);
      r && *r) {
    doc->rule_settings = std::move(**r);
  }
  keep_running_if_held(ConfigSection::RuleSettings);
  keep_held_sections_only(doc->stored);
  // Stamped before the read: a change in between leaves the copy unused.
  file_ = FileCopy{stamp, std::move(file->text), std::move(file->object)};

  if (keeping) secret_texts_ = keeping->take();
  publish(*doc);

  // A held list is written back as it was, so there is nothing to persist.
  if (rules_changed && !doc->stored.is_held(ConfigSection::ForwardRules)) {
    if (auto r = write_document_locked(*doc); !r) {
      VANTREL_LOG_WARN(store_log(), "Failed to persist builtin forward rules: {}", r.error().to_string());
    } else {
      VANTREL_LOG_INFO(store_log(), "Rule snapshot saved to store");
      // The write remembered what it wrote.
      std::lock_guard lock(cache_mutex_);
      return std::shared_ptr<const VantrelDatStore>(cached_);
    }
  }
  remember(stamp, doc);
  return std::shared_ptr<const VantrelDatStore>(std::move(doc));
}

Result<void> ConfigStore::write_document_locked(VantrelDatStore merged) {
  std::optional<KeepingSecrets> keeping;
  if (options_.secrets) keeping.emplace(*options_.secrets, &secret_texts_);
  const json::SecretProtector* secrets = keeping ? &*keeping : nullptr;
  auto written = std::make_shared<VantrelDatStore>(std::move(merged));
  written->base = nullptr;

  // The file as it is now: an unreadable one is never overwritten.
  // The stamps are those of the file read and of the file written, never a
  // later look at the path: another writer may replace it at any moment, and
  // its file taken for this one's would never be read.
  Result<ConfigFile> file;
  FileStamp stamp = stamp_of(path_);
  if (file_ && file_->stamp.exists && file_->stamp == stamp) {
    file = ConfigFile{std::move(file_->text), std::move(file_->object)};
  } else {
    // Stamped before the read: a change in between only costs one more reload.
    file = read_config_file(path_);
  }
  file_.reset();
  if (!file) return utils::fail(std::move(file.error()));
  json::Value& object = file->object;
  place_section_keys(object);
  std::string text = render_with_sections(object, *written, secrets, file->text.size());
  if (text != file->text) {
    struct stat status{};
    if (auto r = platform::write_private_file(path_, text, &status); !r) {
      return utils::fail(ProxyError::config_save_failed(
          fmt::format("Failed to write config file {}: {}", path_.string(), r.error().text())));
    }
    stamp = stamp_of(status);
  }
  // The texts of the passwords now in the file; the others are gone from it.
  if (keeping) secret_texts_ = keeping->take();
  keep_held_sections_only(written->stored);
  file_ = FileCopy{stamp, std::move(text), std::move(object)};
  remember(stamp, written);
  publish(*written);
  return {};
}

Result<void> ConfigStore::save_locked(VantrelDatStore document) {
  auto current = load_locked();
  if (!current) return utils::fail(std::move(current.error()));
  const VantrelDatStore& now = **current;
  // A document loaded from the file as it is now holds every section the
  // merge would give: the unchanged ones are the file's already.
  const bool from_now = document.base == *current;
  std::optional<VantrelDatStore> merged;
  if (!from_now) merged.emplace(now);
  for (auto s : kConfigSections) {
    const VantrelDatStore& before = document.base != nullptr ? *document.base : now;
    if (same_section(document, before, s)) continue;
    // The file's text of a section that does not read is all there is of
    // it: a new value would lose it, so the user mends the file first.
    if (now.stored.is_held(s)) return utils::fail(held_section_error(s, now.stored.held_error(s)));
    if (merged) copy_section(*merged, document, s);
  }
  if (!merged) {
    merged.emplace(std::move(document));
    merged->stored = now.stored;
  }
  if (auto r = write_document_locked(std::move(*merged)); !r) return r;
  VANTREL_LOG_INFO(store_log(), "Rule snapshot saved to store");
  return {};
}

ProxyError ConfigStore::held_section_error(ConfigSection section, std::string_view why) const {
  return ProxyError::config_save_failed(
      fmt::format("Section '{}' of {} does not read, and a save would lose it: {}. Mend or remove it in the file, "
                  "then try again",
                  section_key(section), path_.string(), why));
}

Result<VantrelDatStore> ConfigStore::try_load_document() {
  Result<std::shared_ptr<const VantrelDatStore>> loaded;
  {
    std::lock_guard lock(document_mutex());
    loaded = load_locked();
  }
  if (!loaded) return utils::fail(std::move(loaded.error()));
  VantrelDatStore copy = **loaded;
  copy.base = *loaded;
  return copy;
}

VantrelDatStore ConfigStore::load_document() {
  if (auto loaded = try_load_document()) return std::move(*loaded);
  std::lock_guard lock(cache_mutex_);
  if (cached_) {
    VantrelDatStore copy = *cached_;
    copy.base = cached_;
    return copy;
  }
  return VantrelDatStore::default_document(options_.check_page_dir);
}

Result<void> ConfigStore::save_document(const VantrelDatStore& document) {
  std::lock_guard lock(document_mutex());
  return save_locked(document);
}

Result<void> ConfigStore::save_persisted(PersistedConfig config) {
  std::lock_guard lock(document_mutex());
  auto current = load_locked();
  if (!current) return utils::fail(std::move(current.error()));
  VantrelDatStore document = **current;
  document.base = *current;  // only the proxy settings (and a derived list) change
  set_proxy_config_section(document, std::move(config));
  return save_locked(std::move(document));
}

EditResult ConfigStore::edit_document(const DocumentEdit& edit) {
  std::lock_guard lock(document_mutex());
  auto current = load_locked();
  if (!current) return std::unexpected(EditFailure{EditStep::Load, std::move(current.error())});
  VantrelDatStore document = **current;
  document.base = *current;
  if (auto changed = edit(document); !changed) return std::unexpected(EditFailure{EditStep::Change, changed.error()});
  if (auto saved = save_locked(std::move(document)); !saved) return std::unexpected(EditFailure{EditStep::Save, saved.error()});
  return {};
}

boost::asio::awaitable<EditResult> ConfigPersistence::edit_snapshot(DocumentEdit edit) {
  auto guard = co_await edit_mutex_.lock();
  auto document = co_await load_snapshot();
  if (!document) co_return std::unexpected(EditFailure{EditStep::Load, std::move(document.error())});
  if (auto changed = edit(*document); !changed) {
    co_return std::unexpected(EditFailure{EditStep::Change, std::move(changed.error())});
  }
  auto saved = co_await save_snapshot(std::move(*document));
  if (!saved) co_return std::unexpected(EditFailure{EditStep::Save, std::move(saved.error())});
  co_return EditResult{};
}

// Each job is named before it is awaited: g++ 12 can destroy a capturing
// lambda temporary of a co_await expression too early.
boost::asio::awaitable<Result<PersistedConfig>> ConfigStore::load_persisted_config() {
  auto job = [self = shared_from_this()]() -> Result<PersistedConfig> {
    auto document = self->try_load_document();
    if (!document) return utils::fail(std::move(document.error()));
    return proxy_config_section(*document);
  };
  co_return co_await utils::spawn_blocking(std::move(job));
}

boost::asio::awaitable<Result<void>> ConfigStore::save_persisted_config(PersistedConfig config) {
  auto job = [self = shared_from_this(), config = std::move(config)]() mutable {
    return self->save_persisted(std::move(config));
  };
  co_return co_await utils::spawn_blocking(std::move(job));
}

boost::asio::awaitable<Result<VantrelDatStore>> ConfigStore::load_snapshot() {
  auto job = [self = shared_from_this()]() -> Result<VantrelDatStore> { return self->try_load_document(); };
  co_return co_await utils::spawn_blocking(std::move(job));
}

boost::asio::awaitable<Result<void>> ConfigStore::save_snapshot(VantrelDatStore document) {
  auto job = [self = shared_from_this(), document = std::move(document)]() { return self->save_document(document); };
  co_return co_await utils::spawn_blocking(std::move(job));
}

boost::asio::awaitable<EditResult> ConfigStore::edit_snapshot(DocumentEdit edit) {
  auto job = [self = shared_from_this(), edit = std::move(edit)] { return self->edit_document(edit); };
  co_return co_await utils::spawn_blocking(std::move(job));
}

boost::asio::awaitable<bool> ConfigStore::reload_if_changed() {
  if (!changed_on_disk()) co_return false;
  auto job = [self = shared_from_this()] {
    std::lock_guard lock(document_mutex());
    // Another connection may have reloaded it meanwhile.
    if (!self->changed_on_disk()) return false;
    // A file that does not read leaves the settings in use as they are.
    return self->load_locked().has_value();
  };
  co_return co_await utils::spawn_blocking(std::move(job));
}

Result<std::shared_ptr<ConfigStore>> init_config_store(const std::filesystem::path& path, ConfigStoreOptions options) {
  VANTREL_LOG_INFO(store_log(), "Initializing config store at: {}", utils::debug::to_string(path.string()));
  if (path.has_parent_path()) {
    if (auto r = platform::create_private_dirs(path.parent_path()); !r) {
      return utils::fail(ProxyError::config_load_failed(fmt::format("Failed to create config directory {}: {}",
                                                                    path.parent_path().string(), r.error().text())));
    }
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (auto r = write_config_object(path, json::Value::object()); !r) return utils::fail(std::move(r.error()));
  }
  return std::make_shared<ConfigStore>(path, std::move(options));
}

}  // namespace vantrel::core
