#include "crypto/pem.hpp"

#include <fmt/format.h>

#include "utils/base64.hpp"

namespace vantrel::crypto {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The next line of `text` from `pos` without its line break ("\n" or "\r\n").
std::string_view next_line(std::string_view text, std::size_t& pos) {
  const std::size_t end = text.find('\n', pos);
  std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  pos = end == std::string_view::npos ? text.size() : end + 1;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::expected<PemBlock, std::string> first_pem_block(std::string_view text) {
  std::size_t begin = 0;
  std::string_view label;
  std::size_t pos = 0;
  for (;;) {
    begin = text.find(kBegin, begin);
    if (begin == std::string_view::npos) return std::unexpected(std::string("no PEM block found"));
    pos = begin + kBegin.size();
    const std::size_t close = text.find(kDashes, pos);
    const std::size_t eol = text.find('\n', pos);
    if (close != std::string_view::npos && (eol == std::string_view::npos || close < eol)) {
      label = text.substr(pos, close - pos);
      pos = close + kDashes.size();
      next_line(text, pos);  // rest of the BEGIN line
      break;
    }
    begin = pos;
  }

  std::string body;
  body.reserve(text.size() - pos);
  bool in_headers = true;
  while (pos < text.size()) {
    const std::string_view line = next_line(text, pos);
    if (line.starts_with(kEnd)) {
      std::string_view end_label = line.substr(kEnd.size());
      if (!end_label.ends_with(kDashes) || end_label.substr(0, end_label.size() - kDashes.size()) != label) {
        return std::unexpected(fmt::format("END line does not match BEGIN {}", label));
      }
      auto der = utils::base64_decode(body);
      if (!der) return std::unexpected(std::move(der.error()));
      return PemBlock{std::string(label), std::move(*der)};
    }
    // Encapsulated headers ("Proc-Type: ...") end at the first empty line.
    if (in_headers && line.find(':') != std::string_view::npos) continue;
    if (in_headers && line.empty() && body.empty()) {
      in_headers = false;
      continue;
    }
    in_headers = false;
    body.append(line);
  }
  return std::unexpected(fmt::format("no END line for {}", label));
}

std::string to_pem(std::string_view label, std::span<const std::uint8_t> der) {
  const std::string b64 = utils::base64_encode(der);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * label.size() + 34);
  out.append(kBegin).append(label).append(kDashes).push_back('\n');
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out.append(kEnd).append(label).append(kDashes).push_back('\n');
  return out;
}

utils::Result<Der> parse_certificate_pem(std::string_view text) {
  auto block = first_pem_block(text);
  if (!block) {
    return utils::fail(utils::ProxyError::certificate_generation_failed("Failed to parse certificate PEM: " + block.error()));
  }
  if (block->label != "CERTIFICATE") {
    return utils::fail(utils::ProxyError::certificate_generation_failed("Invalid certificate PEM tag"));
  }
  return std::move(block->der);
}

utils::Result<PrivateKeyDer> parse_private_key_pem(std::string_view text) {
  auto block = first_pem_block(text);
  if (!block) {
    return utils::fail(utils::ProxyError::certificate_generation_failed("Failed to parse private key PEM: " + block.error()));
  }
  PrivateKeyForm form;
  if (block->label == "PRIVATE KEY") {
    form = PrivateKeyForm::Pkcs8;
  } else if (block->label == "EC PRIVATE KEY") {
    form = PrivateKeyForm::Sec1;
  } else if (block->label == "RSA PRIVATE KEY") {
    form = PrivateKeyForm::Pkcs1;
  } else {
    return utils::fail(utils::ProxyError::certificate_generation_failed("Unsupported private key format: " + block->label));
  }
  return PrivateKeyDer{form, std::move(block->der)};
}

}  // namespace vantrel::crypto
