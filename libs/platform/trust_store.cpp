#include "platform/trust_store.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/private_file.hpp"
#include "utils/io_error.hpp"
#include "utils/log.hpp"

extern char** environ;

namespace vantrel::platform {

namespace {

const auto& log() {
  static const auto logger = utils::log::logger("vantrel_platform::trust_store");
  return logger;
}

// certutil answers in milliseconds; one that hangs must not hold an install or
// a status for ever.
constexpr auto kCertutilLimit = std::chrono::seconds(20);

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::string hex_upper(const Thumbprint& sha1) {
  std::string out;
  out.reserve(40);
  for (std::uint8_t b : sha1) fmt::format_to(std::back_inserter(out), "{:02X}", b);
  return out;
}

// Every certificate of a PEM text (a bundle holds many), as thumbprints.
std::vector<Thumbprint> thumbprints_of(std::string_view pem) {
  std::vector<Thumbprint> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return out;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    Thumbprint sha1{};
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha1(), sha1.data(), &length) == 1 && length == sha1.size()) out.push_back(sha1);
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as a "no start line" error
  return out;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

struct ProgramResult {
  int exit_status = -1;  // -1: did not start or did not end in time
  std::string error_output;
  std::string output;  // the standard output, when asked for
};

struct NssEntry {
  std::string nickname;
  std::string trust;  // the three trust fields, "CT,C,C"
};

// The entries of a `certutil -L` listing: each line is the nickname, blanks,
// and the three trust fields (the header lines have no nickname).
std::vector<NssEntry> nss_entries(std::string_view listing) {
  std::vector<NssEntry> entries;
  while (!listing.empty()) {
    const std::size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.remove_suffix(1);
    const std::size_t blank = line.find_last_of(" \t");
    if (blank == std::string_view::npos) continue;
    const std::string_view trust = line.substr(blank + 1);
    if (std::count(trust.begin(), trust.end(), ',') != 2) continue;
    std::string_view nick = line.substr(0, blank);
    while (!nick.empty() && (nick.back() == ' ' || nick.back() == '\t')) nick.remove_suffix(1);
    if (!nick.empty()) entries.push_back({std::string(nick), std::string(trust)});
  }
  return entries;
}

// Holds "C" in its first trust field (TLS): a certificate authority for TLS.
bool trusted_for_tls(std::string_view trust) { return trust.substr(0, trust.find(',')).find('C') != std::string_view::npos; }

// `held` with every flag of `wanted` it lacks added, field by field: the
// trust a user gave (a root also trusted for mail, say) is kept.
std::string merged_trust(std::string_view held, std::string_view wanted) {
  std::string merged;
  for (int field = 0; field < 3; ++field) {
    const std::size_t held_end = held.find(',');
    const std::size_t wanted_end = wanted.find(',');
    std::string flags(held.substr(0, held_end));
    for (const char flag : wanted.substr(0, wanted_end)) {
      if (flags.find(flag) == std::string::npos) flags += flag;
    }
    if (field > 0) merged += ',';
    merged += flags;
    held = held_end == std::string_view::npos ? std::string_view() : held.substr(held_end + 1);
    wanted = wanted_end == std::string_view::npos ? std::string_view() : wanted.substr(wanted_end + 1);
  }
  return merged;
}

// Starts `argv` (argv[0] a path) with no shell and standard input on
// /dev/null, and collects its standard error (and, when asked, its standard
// output; otherwise /dev/null) until it ends or the limit passes.
ProgramResult run_program(const std::vector<std::string>& argv, bool want_output = false) {
  ProgramResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.error_output = utils::errno_text(errno);
    return result;
  }
  int out_fds[2] = {-1, -1};
  if (want_output && ::pipe2(out_fds, O_CLOEXEC) != 0) {
    result.error_output = utils::errno_text(errno);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (want_output) {
    posix_spawn_file_actions_adddup2(&actions, out_fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (want_output) ::close(out_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    if (want_output) ::close(out_fds[0]);
    result.error_output = utils::errno_text(spawned);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + kCertutilLimit;
  bool timed_out = false;
  // Both pipes are read until both close, so neither can fill and stall the program.
  int open_fds[2] = {pipe_fds[0], want_output ? out_fds[0] : -1};
  while (open_fds[0] >= 0 || open_fds[1] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p[2] = {{open_fds[0], POLLIN, 0}, {open_fds[1], POLLIN, 0}};
    const int ready = ::poll(p, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (open_fds[i] < 0 || p[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(open_fds[i], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(open_fds[i]);
        open_fds[i] = -1;
        continue;
      }
      std::string& into = i == 0 ? result.error_output : result.output;
      const std::size_t cap = i == 0 ? 4096 : 4 << 20;
      if (into.size() < cap) into.append(buffer, static_cast<std::size_t>(n));
    }
  }
  for (const int fd : open_fds) {
    if (fd >= 0) ::close(fd);
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    result.error_output = fmt::format("did not finish within {} s", kCertutilLimit.count());
  } else if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  }
  while (!result.error_output.empty() && (result.error_output.back() == '\n' || result.error_output.back() == '\r')) {
    result.error_output.pop_back();
  }
  return result;
}

class LinuxTrustStore final : public TrustStore {
 public:
  explicit LinuxTrustStore(LinuxTrustStoreOptions options) : options_(std::move(options)) {}

  UserRootPlaces user_root_places() const override {
    UserRootPlaces places{options_.user_dir, std::nullopt};
    if (options_.certutil) places.nss_db = options_.nss_db;
    return places;
  }

  bool contains(const Thumbprint& sha1) const override {
    return in_user_folder(sha1) || in_nss(sha1) || in_bundle(sha1);
  }

  utils::Result<void> add_user_root(std::string_view cert_pem) override {
    const auto prints = thumbprints_of(cert_pem);
    if (prints.empty()) return utils::fail(utils::ProxyError::other("not a PEM certificate"));
    if (options_.user_dir.empty()) return utils::fail(utils::ProxyError::internal("Could not determine home directory"));
    const auto file = user_file(prints.front());
    const bool existed = identity_of(file).has_value();
    if (auto written = write_private_file(file, cert_pem); !written) return written;
    if (!options_.certutil) return {};
    if (auto added = add_to_nss(prints.front(), file); !added) {
      if (!existed) ::unlink(file.c_str());
      return added;
    }
    return {};
  }

 private:
  static std::string nickname(const Thumbprint& sha1) { return "vantrel-root-" + hex_upper(sha1); }
  std::filesystem::path user_file(const Thumbprint& sha1) const { return options_.user_dir / (hex_upper(sha1) + ".crt"); }
  std::string nss_arg() const { return "sql:" + options_.nss_db.string(); }
  std::filesystem::path nss_file() const { return options_.nss_db / "cert9.db"; }

  // The file is only a copy: the thumbprint of its content decides.
  bool in_user_folder(const Thumbprint& sha1) const {
    if (options_.user_dir.empty()) return false;
    const auto text = read_small_file(user_file(sha1));
    if (!text) return false;
    const auto prints = thumbprints_of(*text);
    return std::find(prints.begin(), prints.end(), sha1) != prints.end();
  }

  // By thumbprint, whatever nickname the user gave it (the README's command
  // names it "vantrel"), and only with the trust of a certificate authority
  // for TLS ("C" in the first of the three trust fields). The database is read
  // again only once its file changed.
  bool in_nss(const Thumbprint& sha1) const {
    if (!options_.certutil) return false;
    const auto id = identity_of(nss_file());
    if (!id) return false;
    std::lock_guard lock(mu_);
    if (!nss_id_ || *nss_id_ != *id) {
      nss_prints_ = trusted_nss_roots();
      std::sort(nss_prints_.begin(), nss_prints_.end());
      nss_id_ = *id;
    }
    return std::binary_search(nss_prints_.begin(), nss_prints_.end(), sha1);
  }

  std::vector<Thumbprint> trusted_nss_roots() const {
    std::vector<Thumbprint> prints;
    const auto listed = run_program({options_.certutil->string(), "-L", "-d", nss_arg()}, true);
    if (listed.exit_status != 0) return prints;
    for (const NssEntry& entry : nss_entries(listed.output)) {
      if (!trusted_for_tls(entry.trust)) continue;
      for (const Thumbprint& t : entry_thumbprints(entry)) prints.push_back(t);
    }
    return prints;
  }

  std::vector<Thumbprint> entry_thumbprints(const NssEntry& entry) const {
    const auto pem = run_program({options_.certutil->string(), "-L", "-d", nss_arg(), "-n", entry.nickname, "-a"}, true);
    if (pem.exit_status != 0) return {};
    return thumbprints_of(pem.output);
  }

  // The database's entry of the certificate, under whatever nickname.
  std::optional<NssEntry> nss_entry_of(const Thumbprint& sha1) const {
    const auto listed = run_program({options_.certutil->string(), "-L", "-d", nss_arg()}, true);
    if (listed.exit_status != 0) return std::nullopt;
    for (NssEntry& entry : nss_entries(listed.output)) {
      const auto prints = entry_thumbprints(entry);
      if (std::find(prints.begin(), prints.end(), sha1) != prints.end()) return std::move(entry);
    }
    return std::nullopt;
  }

  // The bundle is read again only once its file changed.
  bool in_bundle(const Thumbprint& sha1) const {
    const auto id = identity_of(options_.system_bundle);
    if (!id) return false;
    std::lock_guard lock(mu_);
    if (!bundle_id_ || *bundle_id_ != *id) {
      bundle_ = thumbprints_of(read_small_file(options_.system_bundle).value_or(std::string()));
      std::sort(bundle_.begin(), bundle_.end());
      bundle_id_ = *id;
    }
    return std::binary_search(bundle_.begin(), bundle_.end(), sha1);
  }

  utils::Result<void> certutil(std::vector<std::string> args) const {
    args.insert(args.begin(), options_.certutil->string());
    const auto run = run_program(args);
    if (run.exit_status == 0) return {};
    VANTREL_LOG_WARN(log(), "[CERT] certutil {} failed | status={} error={}", args[1], run.exit_status, run.error_output);
    return utils::fail(utils::ProxyError::other(
        run.exit_status < 0 ? fmt::format("certutil: {}", run.error_output)
                            : fmt::format("certutil exited with status {}: {}", run.exit_status, run.error_output)));
  }

  utils::Result<void> add_to_nss(const Thumbprint& sha1, const std::filesystem::path& file) {
    // Browsers make the database on their first start; making it first is the
    // same empty-password database they would make.
    if (!identity_of(nss_file())) {
      if (auto made = create_private_dirs(options_.nss_db); !made) return made;
      if (auto made = certutil({"-N", "-d", nss_arg(), "--empty-password"}); !made) return made;
    } else if (auto entry = nss_entry_of(sha1)) {
      // Adding it again would set its trust to ours alone: what the user gave
      // it stays, and only what is missing is added.
      const std::string trust = merged_trust(entry->trust, kRootTrust);
      if (trust == entry->trust) return {};
      return certutil({"-M", "-d", nss_arg(), "-n", entry->nickname, "-t", trust});
    }
    return certutil({"-A", "-d", nss_arg(), "-n", nickname(sha1), "-t", std::string(kRootTrust), "-i", file.string()});
  }

  // A certificate authority for TLS, nothing else.
  static constexpr std::string_view kRootTrust = "C,,";

  LinuxTrustStoreOptions options_;
  mutable std::mutex mu_;
  mutable std::optional<FileIdentity> nss_id_;
  mutable std::vector<Thumbprint> nss_prints_;
  mutable std::optional<FileIdentity> bundle_id_;
  mutable std::vector<Thumbprint> bundle_;
};

std::optional<std::filesystem::path> find_in_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;  // a relative entry would depend on the working folder
    std::filesystem::path candidate = std::filesystem::path(dir) / program;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<TrustStore> linux_trust_store(LinuxTrustStoreOptions options) {
  return std::make_shared<LinuxTrustStore>(std::move(options));
}

LinuxTrustStoreOptions system_trust_store_options(const Folders& folders) {
  LinuxTrustStoreOptions options;
  if (auto home = folders.home_dir()) {
    options.user_dir = *home / ".vantrel" / "trust";
    options.nss_db = *home / ".pki" / "nssdb";
    options.certutil = find_in_path("certutil");
  }
  const char* bundle = std::getenv(X509_get_default_cert_file_env());
  options.system_bundle = bundle != nullptr && bundle[0] != '\0' ? bundle : X509_get_default_cert_file();
  return options;
}

}  // namespace vantrel::platform
