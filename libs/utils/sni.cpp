#include "utils/sni.hpp"

#include <string_view>

#include "utils/text.hpp"

namespace vantrel::utils {
namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHello = 1;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint8_t kHostNameType = 0;

std::size_t be16(const std::uint8_t* p) { return (std::size_t(p[0]) << 8) | p[1]; }

ProxyError handshake_error(std::string text) { return ProxyError::tls_handshake_failed(std::move(text)); }

}  // namespace

Result<std::optional<std::string>> parse_sni_from_client_hello(std::span<const std::uint8_t> buffer) {
  const std::uint8_t* b = buffer.data();
  const std::size_t n = buffer.size();
  if (n < 5) return fail(handshake_error("ClientHello too short"));
  if (b[0] != kHandshakeRecord) {
    return fail(handshake_error("Expected handshake record, got type " + std::to_string(b[0])));
  }
  const std::size_t record_len = be16(b + 3);
  if (n < record_len + 5) return fail(handshake_error("Incomplete ClientHello"));
  // An empty record has no handshake type byte; what follows it is another record.
  if (record_len == 0) return std::nullopt;
  if (b[5] != kClientHello) {
    return fail(handshake_error("Expected ClientHello, got handshake type " + std::to_string(b[5])));
  }
  if (record_len <= 38) return std::nullopt;

  // Handshake positions, bounded by the record: type, length, version, random.
  const std::uint8_t* h = b + 5;
  const std::size_t L = record_len;
  const std::size_t session_id_len = h[38];
  if (41 + session_id_len > L) return std::nullopt;
  const std::size_t cipher_len = be16(h + 39 + session_id_len);
  if (41 + session_id_len + cipher_len >= L) return std::nullopt;
  const std::size_t compression_len = h[41 + session_id_len + cipher_len];
  const std::size_t ext_start = 44 + session_id_len + cipher_len + compression_len;
  if (ext_start > L) return std::nullopt;
  const std::size_t ext_end = ext_start + be16(h + ext_start - 2);
  if (ext_end > L || ext_start + 4 > ext_end) return std::nullopt;

  std::size_t x = ext_start;
  for (;;) {
    const std::size_t type = be16(h + x);
    const std::size_t data_len = be16(h + x + 2);
    if (type == kServerNameExtension) {
      // Data past the end of the extensions but inside the record is read as
      // declared; data past the record is not there to read.
      if (x + 4 + data_len > L) return std::nullopt;
      return parse_server_name_extension(buffer.subspan(5 + x + 4, data_len));
    }
    x += 4 + data_len;
    if (x + 4 > ext_end) return std::nullopt;
  }
}

Result<std::optional<std::string>> parse_server_name_extension(std::span<const std::uint8_t> data) {
  const std::uint8_t* d = data.data();
  const std::size_t n = data.size();
  if (n < 5) return std::nullopt;
  if (be16(d) + 2 > n) return std::nullopt;
  if (d[2] != kHostNameType) return std::nullopt;
  const std::size_t name_len = be16(d + 3);
  if (name_len + 5 > n) return std::nullopt;
  const std::string_view name(reinterpret_cast<const char*>(d + 5), name_len);
  if (auto valid = validate_utf8(name); !valid) {
    return fail(handshake_error("Invalid SNI hostname encoding: " + valid.error().to_string()));
  }
  // A host name holds no control character nor line separator; one that does
  // would carry line breaks or terminal codes into the log and the session's
  // URL. A tab is one too, wherever it stands: only plain blanks are left for
  // the trimming.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto breaking = line_breaking_char_at(name, i);
    if (!breaking) continue;
    const char* what = breaking->code >= 0x2028 ? "line separator" : "control character";
    return fail(handshake_error("Invalid SNI hostname: " + std::string(what) + " at index " + std::to_string(i)));
  }
  return std::optional<std::string>(std::string(name));
}

}  // namespace vantrel::utils
