// What the descriptions need to know of the library types that cross the
// command boundary: the wire forms of the types whose JSON a codec of their
// own writes rather than a record-engine description, of the codecs some
// record fields pick, and the doc texts. Every description of a library type
// is made with this header included (command_description.hpp includes it),
// so each type is described the same way everywhere.
#pragma once

#include "api/type_description.hpp"
#include "crypto/cert_status.hpp"
#include "core/connection_records.hpp"
#include "core/recorder/hook_records.hpp"
#include "core/session_events.hpp"
#include "metrics/metrics.hpp"
#include "rules/dns.hpp"
#include "rules/proxy.hpp"

namespace vantrel::app::api {

// Addresses travel as their text form.
template <>
struct WireType<core::SocketAddr> {
  static TypeDescription describe(TypeRegistry&) { return TypeDescription::text(); }
};
template <>
struct WireType<core::HostAddr> {
  static TypeDescription describe(TypeRegistry&) { return TypeDescription::text(); }
};

// Written as the full object (a bare address is read too).
template <>
struct WireType<rules::DnsHostEntry> {
  static TypeDescription describe(TypeRegistry& registry) {
    return describe_type<rules::detail::DnsHostEntryFields>(registry);
  }
};

// The password is text on the wire; only the stored document protects it.
template <>
struct WireType<rules::detail::StoredPasswordCodec> {
  static TypeDescription describe(TypeRegistry&) { return TypeDescription::text(); }
};

template <>
struct WireType<core::BodyBytesCodec> {
  static TypeDescription describe(TypeRegistry&) {
    return TypeDescription::list(TypeDescription::primitive(Primitive::U8));
  }
};

template <class T>
struct WireType<core::session_event::SharedPartCodec<T>> {
  static TypeDescription describe(TypeRegistry& registry) {
    return TypeDescription::nullable(describe_type<T>(registry));
  }
};

// An object with one count per protocol label.
template <>
struct WireType<metrics::detail::ProtocolCountsCodec> {
  static TypeDescription describe(TypeRegistry&) {
    return TypeDescription::map(TypeDescription::text(), TypeDescription::primitive(Primitive::U64));
  }
};

template <>
struct TypeDocs<crypto::CertificateStatus> {
  static constexpr std::string_view text = "Whether the root certificate is installed and trusted on this machine";
  static constexpr FieldDoc fields[] = {
      {"installed", "The root certificate's thumbprint is in a trust store"},
      {"trusted", "The same test, made only when installed"},
      {"fingerprint", "SHA-1 thumbprint of the root certificate, 40 upper-case hex digits; empty when unknown"},
      {"cert_path", "The root certificate's file, to copy into the system's store by hand; empty when unknown"},
  };
};

template <>
struct TypeDocs<crypto::KeychainLevel> {
  static constexpr std::string_view text = "The trust scope the interface may name";
};

}  // namespace vantrel::app::api
