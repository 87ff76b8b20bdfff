// The configuration document `vantrel.dat`: the stored proxy settings and the
// rule stores in seven sections of one JSON object, which the program reads,
// merges and writes and which users also edit by hand.
//
// - A load never fails: a section that is missing takes its default. A section
//   that does not read is handled as a file that does not parse, on its own: a
//   warning names it and the reading error, the document keeps the value it had
//   at the last load (the default when none read yet), every save writes the
//   section back as the file holds it, and a save that would give it a new
//   value fails, naming the section and the reading error, until the user
//   mends the file. An unreadable file is never written at all.
// - A save reads the file, replaces the seven sections in place, keeps every
//   other key where it is, and replaces the file atomically (temporary file,
//   fsync, rename; 0600). Only the sections the caller changed since its load
//   are taken from the caller: the others keep what the file holds now, so two
//   saves that overlap lose neither one's change.
// - One process-wide mutex covers every read-merge-write of the file.
// - Loads are cheap when the file did not change since the last load or save
//   (same size, modification time and inode): the parsed document is reused.
// - After every load that read the file and every successful save, the DNS
//   configurations, rate limits and rule settings go to the process-wide slots
//   (runtime_settings), and the document to the store's listener (the
//   connections' settings source). A failed save leaves them as they were.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/config_document.hpp"
#include "rules/bypass_store.hpp"
#include "rules/dns.hpp"
#include "rules/forward_config.hpp"
#include "rules/proxy.hpp"
#include "rules/speed_limits.hpp"
#include "utils/async_mutex.hpp"
#include "utils/error.hpp"

namespace vantrel::core {

// The document in memory, one record per section. `stored` keeps the held
// marks, and the JSON of each held section as the file holds it (a section
// that reads is written from its record at every save, so its JSON is not
// kept); `base` is the document as loaded, against which a save finds the
// sections the caller changed (none: every section counts as changed).
struct VantrelDatStore {
  PersistedConfig proxy_config;
  std::vector<rules::ForwardRuleConfig> forward_rules;
  // A document that has no bypass list yet (a first start, a hand edit that
  // removed it) leaves local and system traffic alone.
  rules::BypassRuleStore bypass_rules = rules::BypassRuleStore::default_store();
  rules::DownstreamRuleStore downstream_rules;
  rules::DnsConfigs dns_configs;
  rules::RateLimitStoreConfig rate_limits;
  rules::RuleEngineSettings rule_settings;

  StoredSections stored;
  std::shared_ptr<const VantrelDatStore> base;

  // The built-in rule alone, the default downstream list derived from the
  // default proxy settings, every other section its own default.
  static VantrelDatStore default_document();
  static VantrelDatStore default_document(const std::filesystem::path& check_page_dir);

  // The seven sections only.
  friend bool operator==(const VantrelDatStore& a, const VantrelDatStore& b);
};
constexpr auto describe(utils::json::Tag<VantrelDatStore>) {
  namespace json = utils::json;
  using D = VantrelDatStore;
  return json::record<D>("VantrelDatStore", json::required("proxyConfig", &D::proxy_config),
                         json::required("forwardRules", &D::forward_rules),
                         json::required("bypassRules", &D::bypass_rules),
                         json::required("downstreamRules", &D::downstream_rules),
                         json::required("dnsConfigs", &D::dns_configs), json::required("rateLimits", &D::rate_limits),
                         json::required("ruleSettings", &D::rule_settings));
}

PersistedConfig proxy_config_section(const VantrelDatStore& document);
// Replaces `proxyConfig`; an empty downstream list (disabled, no patterns, no
// proxy) is then derived from the new settings.
void set_proxy_config_section(VantrelDatStore& document, PersistedConfig persisted);

// The compact text of a forward-rule list; none when it cannot be written.
std::optional<std::string> serialize_forward_rules_compact(const std::vector<rules::ForwardRuleConfig>& rules);

// The file's JSON object. A missing file is an empty object. Anything that is
// not a regular file of UTF-8 text holding one JSON object (an empty or
// white-space-only file, a symbolic link to nothing) is ConfigLoadFailed.
utils::Result<utils::json::Value> read_config_object(const std::filesystem::path& path);
// Writes the object pretty-printed (two spaces, no final newline), atomically.
utils::Result<void> write_config_object(const std::filesystem::path& path, const utils::json::Value& object);

// Which step of a load-change-save of the document failed.
enum class EditStep : std::uint8_t { Load, Change, Save };
struct EditFailure {
  EditStep step;
  utils::ProxyError error;
};
using EditResult = std::expected<void, EditFailure>;
// The change of one edit: works on the document as loaded; an error ends the
// edit with nothing saved. It runs where nothing else may edit the document
// meanwhile, so it must not block or wait for anything.
using DocumentEdit = std::function<utils::Result<void>(VantrelDatStore&)>;

// How the store reaches the document; the proxy manager and the process-wide
// cell hold it by shared handle. File work runs on the blocking pool.
class ConfigPersistence {
 public:
  virtual ~ConfigPersistence() = default;
  // Load, change and save as one step: no other edit of this store runs in
  // between, so two edits of one section never undo each other. The default
  // serialises the store's own load_snapshot and save_snapshot under one
  // asynchronous mutex.
  virtual boost::asio::awaitable<EditResult> edit_snapshot(DocumentEdit edit);
  // Never fail.
  virtual boost::asio::awaitable<utils::Result<PersistedConfig>> load_persisted_config() = 0;
  virtual boost::asio::awaitable<utils::Result<void>> save_persisted_config(PersistedConfig config) = 0;
  // Never fails.
  virtual boost::asio::awaitable<utils::Result<VantrelDatStore>> load_snapshot() = 0;
  virtual boost::asio::awaitable<utils::Result<void>> save_snapshot(VantrelDatStore document) = 0;
  virtual const std::filesystem::path& store_path() const = 0;
  // Loads the document (with a load's effects) only when the file changed
  // since the last load or save; true when it did. Nothing but a stat when
  // nothing changed.
  virtual boost::asio::awaitable<bool> reload_if_changed() = 0;
  // Called with every document a load read from the file and every one a
  // save wrote, after the process-wide settings took it. A store that has
  // no such report ignores the listener.
  using DocumentListener = std::function<void(const VantrelDatStore&)>;
  virtual void set_document_listener(DocumentListener listener) { (void)listener; }

 private:
  utils::AsyncMutex edit_mutex_;
};

struct ConfigStoreOptions {
  // Protects the passwords kept in the document; none keeps them as given
  // (tests).
  std::shared_ptr<const utils::json::SecretProtector> secrets;
  // Where the built-in check-page rule serves from; empty: the data directory's.
  std::filesystem::path check_page_dir;
};

// The stored (protected) text of each password by its clear text.
using StoredSecretTexts = std::map<std::string, std::string, std::less<>>;

class ConfigStore final : public ConfigPersistence, public std::enable_shared_from_this<ConfigStore> {
 public:
  ConfigStore(std::filesystem::path path, ConfigStoreOptions options);

  boost::asio::awaitable<utils::Result<PersistedConfig>> load_persisted_config() override;
  boost::asio::awaitable<utils::Result<void>> save_persisted_config(PersistedConfig config) override;
  boost::asio::awaitable<utils::Result<VantrelDatStore>> load_snapshot() override;
  boost::asio::awaitable<utils::Result<void>> save_snapshot(VantrelDatStore document) override;
  const std::filesystem::path& store_path() const override { return path_; }
  boost::asio::awaitable<bool> reload_if_changed() override;
  void set_document_listener(DocumentListener listener) override;
  // Under the one mutex of every read and write of the file in this process,
  // so it also excludes the saves of the proxy settings.
  boost::asio::awaitable<EditResult> edit_snapshot(DocumentEdit edit) override;

  // The same work, synchronously, for start-up before the runtime runs and
  // for the blocking pool. A file that does not read (not JSON, not an
  // object, not text) is a failed load: ConfigLoadFailed, and nothing that
  // runs on the document (the process-wide settings, the listener, the
  // cache) takes defaults in its place.
  utils::Result<VantrelDatStore> try_load_document();
  // The document, or when the file does not read the last one that did (the
  // defaults when none did yet).
  VantrelDatStore load_document();
  utils::Result<void> save_document(const VantrelDatStore& document);
  utils::Result<void> save_persisted(PersistedConfig config);
  EditResult edit_document(const DocumentEdit& edit);
  // True when the file's size, modification time or inode differ from what the
  // last load or save saw (or nothing was loaded yet).
  bool changed_on_disk() const;

 private:
  struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  static FileStamp stamp_of(const std::filesystem::path& path);
  static FileStamp stamp_of(const struct stat& status);

  // Under the document mutex.
  utils::Result<std::shared_ptr<const VantrelDatStore>> load_locked();
  utils::Result<std::shared_ptr<const VantrelDatStore>> read_document_locked(FileStamp stamp);
  utils::Result<void> save_locked(VantrelDatStore document);
  utils::Result<void> write_document_locked(VantrelDatStore merged);
  void remember(FileStamp stamp, std::shared_ptr<const VantrelDatStore> document);
  // ConfigSaveFailed for a save that would replace a section that does not read.
  utils::ProxyError held_section_error(ConfigSection section, std::string_view why) const;
  // The process-wide settings, then the listener.
  void publish(const VantrelDatStore& document);

  std::filesystem::path path_;
  ConfigStoreOptions options_;

  // The passwords' stored texts as the file holds them; under the document mutex.
  StoredSecretTexts secret_texts_;
  // The file as this store last read or wrote it, under the document mutex: a
  // save of a file unchanged since (the same stamp) starts from it instead of
  // reading and parsing the whole file again.
  struct FileCopy {
    FileStamp stamp;
    std::string text;
    utils::json::Value object;
  };
  std::optional<FileCopy> file_;
  mutable std::mutex cache_mutex_;  // only for copying the two fields below
  std::optional<FileStamp> cached_stamp_;
  std::shared_ptr<const VantrelDatStore> cached_;
  // The file as it last failed to read, and why: the same file is not read
  // again until it changes.
  std::optional<FileStamp> failed_stamp_;
  std::optional<utils::ProxyError> failure_;
  mutable std::mutex listener_mutex_;
  DocumentListener listener_;
};

// Creates the document's folder (0700) and, when no file exists, the file as
// "{}". ConfigLoadFailed when the folder cannot be made.
utils::Result<std::shared_ptr<ConfigStore>> init_config_store(const std::filesystem::path& path,
                                                              ConfigStoreOptions options = {});

}  // namespace vantrel::core
