#include "protocols/engines/transparent/detector.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "utils/log.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace vantrel::protocols::transparent {

namespace {

const auto& detector_log() {
  static const auto log = utils::log::logger("vantrel_protocols::engines::transparent::detector");
  return log;
}

// Each with its blank: "GET/" is not HTTP. The letters compare as ASCII in
// any case, as the HTTP/1 engine compares methods: a client that writes
// "connect " reaches the engine, which answers it, instead of being closed.
constexpr std::array<std::string_view, 9> kMethodTokens = {
    "GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "PATCH ", "OPTIONS ", "CONNECT ", "TRACE ",
};

bool starts_with_method(std::span<const std::uint8_t> bytes) noexcept {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return std::ranges::any_of(kMethodTokens, [text](std::string_view token) {
    return text.size() >= token.size() && utils::eq_ignore_ascii_case(text.substr(0, token.size()), token);
  });
}

}  // namespace

DetectedProtocol classify_protocol_bytes(std::span<const std::uint8_t> bytes) noexcept {
  const auto& log = detector_log();
  if (bytes.empty()) return DetectedProtocol::Unknown;
  if (bytes[0] == 0x05) {
    VANTREL_LOG_TRACE(log, "Detected SOCKS5 protocol (version 0x05)");
    return DetectedProtocol::Socks5;
  }
  if (bytes[0] == 0x16) {
    VANTREL_LOG_TRACE(log, "Detected TLS protocol (ClientHello 0x16)");
    return DetectedProtocol::Tls;
  }
  if (bytes.size() >= 4 && starts_with_method(bytes)) {
    VANTREL_LOG_TRACE(log, "Detected HTTP/1.1 protocol (HTTP method)");
    return DetectedProtocol::Http1;
  }
  VANTREL_LOG_TRACE(log, "Unknown protocol detected, will use raw TCP tunneling");
  return DetectedProtocol::Unknown;
}

utils::Awaitable<utils::Result<DetectedProtocol>> detect_stream_protocol(utils::EngineStream& stream,
                                                                         std::chrono::milliseconds limit) {
  const auto& log = detector_log();
  std::array<std::uint8_t, kDetectionPeekSize> buf{};
  // Most clients have sent their first bytes by now: take them without the
  // timer. The peek itself would wait for a silent client for ever.
  std::optional<utils::Result<std::size_t>> peeked = stream.try_peek(buf);
  if (!peeked) {
    stream.expires_after(limit);
    peeked = co_await stream.peek(buf);
    stream.expires_never();
  }
  if (!*peeked && peeked->error().is_timeout()) {
    VANTREL_LOG_WARN(log, "Failed to peek stream for protocol detection: no data within {} ms", limit.count());
    co_return utils::fail(utils::ProxyError::protocol_detection_failed());
  }
  if (!*peeked) {
    VANTREL_LOG_WARN(log, "Failed to peek stream for protocol detection: {}", peeked->error().description());
    co_return utils::fail(utils::ProxyError::protocol_detection_failed());
  }
  const std::size_t n = std::min(**peeked, buf.size());
  if (n == 0) {
    VANTREL_LOG_WARN(log, "No data available for protocol detection");
    co_return utils::fail(utils::ProxyError::protocol_detection_failed());
  }
  const std::span<const std::uint8_t> head(buf.data(), n);
  VANTREL_LOG_TRACE(log, "Protocol detection: peeked {} bytes: [{:02x}]", n,
                    fmt::join(head.first(std::min<std::size_t>(n, 8)), ", "));
  const DetectedProtocol protocol = classify_protocol_bytes(head);
  VANTREL_LOG_DEBUG(log, "Detected protocol: {} (from {} bytes)", core::display_name(protocol), n);
  co_return protocol;
}

}  // namespace vantrel::protocols::transparent
