#include "crypto/host_certs.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "crypto/cert_files.hpp"
#include "utils/log.hpp"

namespace vantrel::crypto {

namespace {

const auto& log() {
  static const auto logger = utils::log::logger("vantrel_crypto::generator");
  return logger;
}

constexpr std::size_t kMaxNameLength = 253;

std::optional<std::string> canonical_ipv6(std::string_view text) {
  const std::string copy(text);
  unsigned char address[16];
  if (inet_pton(AF_INET6, copy.c_str(), address) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, address, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

bool is_ip_literal(std::string_view text) {
  const std::string copy(text);
  unsigned char address[16];
  return inet_pton(AF_INET, copy.c_str(), address) == 1 || inet_pton(AF_INET6, copy.c_str(), address) == 1;
}

bool is_label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

bool is_dns_name(std::string_view name) {
  bool first = true;
  for (;;) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    const bool wildcard = first && label == "*" && dot != std::string_view::npos;
    if (label.empty() || (!wildcard && !std::all_of(label.begin(), label.end(), is_label_char))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
    first = false;
  }
}

// The key as it may be shown in a log or an error: control bytes and anything
// beyond ASCII escaped.
std::string shown(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
  }
  return out;
}

}  // namespace

std::string normalize_cert_domain(std::string_view host) {
  if (host.starts_with('[')) {
    if (const std::size_t close = host.find(']'); close != std::string_view::npos) {
      if (auto v6 = canonical_ipv6(host.substr(1, close - 1))) return *v6;
    }
  } else if (std::count(host.begin(), host.end(), ':') >= 2) {
    if (auto v6 = canonical_ipv6(host)) return *v6;
  }
  std::string key(host.substr(0, host.find(':')));
  std::transform(key.begin(), key.end(), key.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return key;
}

utils::Result<void> check_cert_domain(std::string_view key) {
  if (key == "root_ca") {
    return utils::fail(utils::ProxyError::certificate_generation_failed(
        "Invalid domain name: \"root_ca\" names the root's own files"));
  }
  if (!key.empty() && key.size() <= kMaxNameLength && (is_ip_literal(key) || is_dns_name(key))) return {};
  return utils::fail(utils::ProxyError::certificate_generation_failed(
      fmt::format("Invalid domain name: \"{}\" is neither a DNS name nor an IP address", shown(key))));
}

utils::Result<CertKeyPem> get_or_create_domain_cert(const IssuingRoot& root, std::string_view key,
                                                    const platform::Folders& folders) {
  if (auto valid = check_cert_domain(key); !valid) return utils::fail(std::move(valid.error()));
  // Anything wrong with the disk cache only means a new certificate.
  if (auto dir = cert_dir(folders)) {
    const std::string name(key);
    const auto cert_path = *dir / (name + ".crt");
    const auto key_path = *dir / (name + ".key");
    if (detail::exists(cert_path) && detail::exists(key_path)) {
      auto cert = detail::read_pem_file(cert_path, "Failed to read cached certificate: ");
      auto pem_key = detail::read_pem_file(key_path, "Failed to read cached key: ");
      if (cert && pem_key) {
        const auto defect = root.stored_pair_defect(*cert, *pem_key, std::time(nullptr));
        if (!defect) return CertKeyPem{std::move(*cert), std::move(*pem_key)};
        VANTREL_LOG_DEBUG(log(), "[CERT] cached certificate of {} made anew: {}", name, *defect);
      } else {
        VANTREL_LOG_DEBUG(log(), "[CERT] cached certificate of {} made anew: {}", name,
                          (cert ? pem_key.error() : cert.error()).to_string());
      }
    }
  }
  auto pair = root.issue(key);
  if (!pair) return pair;
  if (auto written = write_domain_cert_files(key, *pair, folders); !written) {
    VANTREL_LOG_WARN(log(), "Failed to cache domain certificate to disk: {}", written.error().to_string());
  }
  return pair;
}

utils::Result<void> write_domain_cert_files(std::string_view key, const CertKeyPem& pair,
                                            const platform::Folders& folders) {
  if (auto valid = check_cert_domain(key); !valid) return valid;
  auto dir = detail::prepare_cert_dir(folders);
  if (!dir) return utils::fail(std::move(dir.error()));
  const std::string name(key);
  return detail::write_key_then_cert({*dir / (name + ".key"), pair.key_pem, "Failed to write domain key: "},
                                     {*dir / (name + ".crt"), pair.cert_pem, "Failed to write domain certificate: "});
}

}  // namespace vantrel::crypto
