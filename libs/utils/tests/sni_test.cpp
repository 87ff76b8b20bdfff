#include "utils/sni.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace vantrel::utils {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A ClientHello that openssl s_client sent with -servername example.test.
const Bytes kRealHello = {
    0x16, 0x03, 0x01, 0x01, 0x39, 0x01, 0x00, 0x01, 0x35, 0x03, 0x03, 0xc9,
    0x75, 0x6b, 0x3d, 0x21, 0x80, 0x37, 0xdd, 0xa2, 0x91, 0x0c, 0xbc, 0x20,
    0xaa, 0x55, 0xa2, 0xe4, 0x78, 0xf7, 0x1e, 0x46, 0xcf, 0x1a, 0xa0, 0x0f,
    0xdd, 0x40, 0xbe, 0xd7, 0x7a, 0x93, 0x73, 0x20, 0xff, 0x17, 0x5d, 0x15,
    0xa5, 0x3a, 0xb9, 0xc0, 0xf4, 0x0c, 0x09, 0xc8, 0xb0, 0x2c, 0x16, 0x6c,
    0xbe, 0x9b, 0xcc, 0x0c, 0x12, 0xd2, 0xf0, 0xcf, 0x09, 0x6d, 0x41, 0xe9,
    0x20, 0xb9, 0xf2, 0x8b, 0x00, 0x3e, 0x13, 0x02, 0x13, 0x03, 0x13, 0x01,
    0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa,
    0xc0, 0x2b, 0xc0, 0x2f, 0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b,
    0xc0, 0x23, 0xc0, 0x27, 0x00, 0x67, 0xc0, 0x0a, 0xc0, 0x14, 0x00, 0x39,
    0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33, 0x00, 0x9d, 0x00, 0x9c, 0x00, 0x3d,
    0x00, 0x3c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0xff, 0x01, 0x00, 0x00, 0xae,
    0x00, 0x00, 0x00, 0x11, 0x00, 0x0f, 0x00, 0x00, 0x0c, 0x65, 0x78, 0x61,
    0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x74, 0x65, 0x73, 0x74, 0x00, 0x0b, 0x00,
    0x04, 0x03, 0x00, 0x01, 0x02, 0x00, 0x0a, 0x00, 0x16, 0x00, 0x14, 0x00,
    0x1d, 0x00, 0x17, 0x00, 0x1e, 0x00, 0x19, 0x00, 0x18, 0x01, 0x00, 0x01,
    0x01, 0x01, 0x02, 0x01, 0x03, 0x01, 0x04, 0x00, 0x23, 0x00, 0x00, 0x00,
    0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x0d, 0x00, 0x2a, 0x00,
    0x28, 0x04, 0x03, 0x05, 0x03, 0x06, 0x03, 0x08, 0x07, 0x08, 0x08, 0x08,
    0x09, 0x08, 0x0a, 0x08, 0x0b, 0x08, 0x04, 0x08, 0x05, 0x08, 0x06, 0x04,
    0x01, 0x05, 0x01, 0x06, 0x01, 0x03, 0x03, 0x03, 0x01, 0x03, 0x02, 0x04,
    0x02, 0x05, 0x02, 0x06, 0x02, 0x00, 0x2b, 0x00, 0x09, 0x08, 0x03, 0x04,
    0x03, 0x03, 0x03, 0x02, 0x03, 0x01, 0x00, 0x2d, 0x00, 0x02, 0x01, 0x01,
    0x00, 0x33, 0x00, 0x26, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20, 0xa1, 0x71,
    0xe9, 0x8c, 0xec, 0x60, 0x82, 0x0c, 0x72, 0x93, 0xf5, 0x1f, 0xaf, 0xa2,
    0xf6, 0x70, 0x05, 0xf6, 0x0c, 0xfd, 0x4e, 0x95, 0x06, 0x18, 0x43, 0xb1,
    0x6f, 0xcd, 0x5e, 0x97, 0x9a, 0x15
};

void put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

Bytes ext(std::uint16_t type, const Bytes& data) {
  Bytes out;
  put16(out, type);
  put16(out, data.size());
  return cat({out, data});
}

Bytes server_name_data(const Bytes& name, std::uint8_t name_type = 0) {
  Bytes entry{name_type};
  put16(entry, name.size());
  entry = cat({entry, name});
  Bytes list;
  put16(list, entry.size());
  return cat({list, entry});
}

Bytes sni(std::string_view name) { return ext(0, server_name_data(text(name))); }

struct Hello {
  Bytes session_id = Bytes(32, 0x11);
  Bytes ciphers = {0x13, 0x01, 0x13, 0x02};
  Bytes compression = {0x00};
  std::optional<Bytes> extensions = Bytes{};
  std::uint8_t handshake_type = 1;
};

Bytes build(const Hello& h) {
  Bytes body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x42);
  body.push_back(static_cast<std::uint8_t>(h.session_id.size()));
  body = cat({body, h.session_id});
  put16(body, h.ciphers.size());
  body = cat({body, h.ciphers});
  body.push_back(static_cast<std::uint8_t>(h.compression.size()));
  body = cat({body, h.compression});
  if (h.extensions) {
    put16(body, h.extensions->size());
    body = cat({body, *h.extensions});
  }
  Bytes hs = {h.handshake_type, 0, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  hs = cat({hs, body});
  Bytes record = {22, 3, 1};
  put16(record, hs.size());
  return cat({record, hs});
}

Bytes with_extensions(const Bytes& extensions) {
  Hello h;
  h.extensions = extensions;
  return build(h);
}

// Expected outcome: a name, no name (nullopt), or an error text.
struct Want {
  enum Kind { Name, None, Error } kind;
  std::string text;
};
Want name(std::string s) { return {Want::Name, std::move(s)}; }
Want none() { return {Want::None, {}}; }
Want error(std::string s) { return {Want::Error, std::move(s)}; }

void expect(const Result<std::optional<std::string>>& got, const Want& want) {
  switch (want.kind) {
    case Want::Name:
      ASSERT_TRUE(got) << got.error();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, want.text);
      break;
    case Want::None:
      ASSERT_TRUE(got) << got.error();
      EXPECT_FALSE(got->has_value()) << **got;
      break;
    case Want::Error:
      ASSERT_FALSE(got) << (got->has_value() ? **got : "<none>");
      EXPECT_EQ(got.error().kind(), ProxyError::Kind::TlsHandshakeFailed);
      EXPECT_EQ(got.error().text(), want.text);
      break;
  }
}

Result<std::optional<std::string>> parse(const Bytes& b) { return parse_sni_from_client_hello(b); }

TEST(SniTest, RealClientHello) {
  expect(parse(kRealHello), name("example.test"));
  const auto err = parse(Bytes(kRealHello.begin(), kRealHello.begin() + 4)).error();
  EXPECT_EQ(err.to_string(), "TLS handshake failed: ClientHello too short");
}

TEST(SniTest, SpecifiedEdgeCases) {
  Hello no_ext;
  no_ext.extensions.reset();
  Hello server_hello;
  server_hello.handshake_type = 2;
  server_hello.extensions = sni("example.test");
  // A record header, the handshake type, then zeros up to `size` bytes.
  auto zeros = [](std::size_t record_len, std::uint8_t type, std::size_t size) {
    Bytes b = {22, 3, 1, static_cast<std::uint8_t>(record_len >> 8), static_cast<std::uint8_t>(record_len), type};
    b.resize(size, 0);
    return b;
  };
  Bytes second_record = cat({with_extensions(sni("first.test")), {22, 3, 1, 0, 5}, text("junk!")});

  struct Case {
    const char* what;
    Bytes input;
    Want want;
  };
  const Case cases[] = {
      {"empty", {}, error("ClientHello too short")},
      {"four bytes", {22, 3, 1, 0}, error("ClientHello too short")},
      {"application data", {23, 3, 3, 0, 1, 0}, error("Expected handshake record, got type 23")},
      {"HTTP request", text("GET / HTTP/1.1\r\n"), error("Expected handshake record, got type 71")},
      {"512 announced, 100 present", zeros(512, 1, 100), error("Incomplete ClientHello")},
      {"incomplete beats wrong type", zeros(512, 2, 100), error("Incomplete ClientHello")},
      {"server hello", build(server_hello), error("Expected ClientHello, got handshake type 2")},
      {"short record, wrong type", zeros(38, 2, 43), error("Expected ClientHello, got handshake type 2")},
      {"short record", zeros(38, 1, 43), none()},
      {"no extensions", build(no_ext), none()},
      {"only other extensions", with_extensions(cat({ext(10, {0, 2, 0, 29}), ext(16, text("\x00\x03\x02h2"))})),
       none()},
      {"non-host-name entry first",
       with_extensions(ext(0, cat({{0, 18}, {1, 0, 3}, text("abc"), {0, 0, 9}, text("host.test")}))), none()},
      {"zero-length name", with_extensions(sni("")), name("")},
      {"invalid UTF-8 name", with_extensions(sni("abc\xFF")),
       error("Invalid SNI hostname encoding: invalid utf-8 sequence of 1 bytes from index 3")},
      {"lone 255", with_extensions(sni("\xFF")),
       error("Invalid SNI hostname encoding: invalid utf-8 sequence of 1 bytes from index 0")},
      {"truncated UTF-8 name", with_extensions(sni("ab\xE2\x82")),
       error("Invalid SNI hostname encoding: incomplete utf-8 byte sequence from index 2")},
      {"bytes after the record", second_record, name("first.test")},
      {"name kept as sent", with_extensions(sni("Example.TEST.")), name("Example.TEST.")},
      {"NUL in name", with_extensions(sni(std::string_view("a\0b", 3))),
       error("Invalid SNI hostname: control character at index 1")},
      {"line break in name", with_extensions(sni("evil\n ERROR forged")),
       error("Invalid SNI hostname: control character at index 4")},
      {"escape in name", with_extensions(sni("a.test\x1b[2J")),
       error("Invalid SNI hostname: control character at index 6")},
      {"DEL in name", with_extensions(sni("a\x7f")), error("Invalid SNI hostname: control character at index 1")},
      {"C1 control in name", with_extensions(sni("ab\xC2\x9b")),
       error("Invalid SNI hostname: control character at index 2")},
      {"next line in name", with_extensions(sni("a.test\xC2\x85" "b")),
       error("Invalid SNI hostname: control character at index 6")},
      {"line separator in name", with_extensions(sni("evil\xE2\x80\xA8" " ERROR forged")),
       error("Invalid SNI hostname: line separator at index 4")},
      {"paragraph separator in name", with_extensions(sni("a\xE2\x80\xA9")),
       error("Invalid SNI hostname: line separator at index 1")},
      {"other punctuation kept", with_extensions(sni("a\xE2\x80\xA7" "b")), name("a\xE2\x80\xA7" "b")},
      {"tab inside the name", with_extensions(sni("a\tb.test")),
       error("Invalid SNI hostname: control character at index 1")},
      {"tab after the name", with_extensions(sni(" a.test\t")),
       error("Invalid SNI hostname: control character at index 7")},
      {"blanks around the name kept for trimming", with_extensions(sni(" a.test ")), name(" a.test ")},
      {"other non-ASCII kept", with_extensions(sni("b\xC3\xBC" "cher.test")), name("b\xC3\xBC" "cher.test")},
      {"server_name after others", with_extensions(cat({ext(23, {}), ext(10, {0, 2, 0, 29}), sni("late.test")})),
       name("late.test")},
      {"exactly an empty record", {22, 3, 1, 0, 0}, none()},
      {"empty record then more", {22, 3, 1, 0, 0, 2, 0, 0}, none()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect(parse(c.input), c.want);
  }
}

TEST(SniTest, RecordVersionIsNotLookedAt) {
  Bytes b = with_extensions(sni("v.test"));
  b[1] = 0xFF;
  b[2] = 0xFF;
  expect(parse(b), name("v.test"));
}

TEST(SniTest, EveryTruncationOfTheBuffer) {
  for (const Bytes& full : {kRealHello, with_extensions(sni("built.test"))}) {
    for (std::size_t k = 0; k < full.size(); ++k) {
      SCOPED_TRACE(k);
      // Exactly k bytes on the heap, so a sanitizer sees any read past them.
      const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(k));
      expect(parse(cut), k < 5 ? error("ClientHello too short") : error("Incomplete ClientHello"));
    }
  }
}

TEST(SniTest, EveryShorterRecordLengthGivesNoName) {
  // The record header claims fewer bytes than the hello has; the rest (with the
  // real server_name extension) must stay unread whether or not it is present.
  for (const Bytes& full : {kRealHello, with_extensions(sni("built.test"))}) {
    for (std::size_t len = 0; len + 5 < full.size(); ++len) {
      SCOPED_TRACE(len);
      Bytes trailing = full;
      trailing[3] = static_cast<std::uint8_t>(len >> 8);
      trailing[4] = static_cast<std::uint8_t>(len);
      const Bytes exact(trailing.begin(), trailing.begin() + static_cast<std::ptrdiff_t>(len + 5));
      expect(parse(exact), none());
      expect(parse(trailing), none());
    }
  }
}

TEST(SniTest, HostileLengths) {
  auto record = [](std::uint16_t len, std::uint8_t fill) {
    Bytes b = {22, 3, 1, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), 1};
    b.resize(len + 5, fill);
    return b;
  };
  Hello huge_session;
  huge_session.session_id = Bytes(255, 0xEE);
  huge_session.ciphers = {};
  huge_session.compression = {};
  huge_session.extensions.reset();
  Hello huge_ciphers;
  huge_ciphers.extensions = sni("x.test");
  Bytes huge_ciphers_bytes = build(huge_ciphers);
  huge_ciphers_bytes[5 + 39 + 32] = 0xFF;  // cipher suites length high byte
  huge_ciphers_bytes[5 + 40 + 32] = 0xFF;
  Hello huge_compression;
  huge_compression.extensions = sni("x.test");
  Bytes huge_compression_bytes = build(huge_compression);
  huge_compression_bytes[5 + 41 + 32 + 4] = 0xFF;
  Bytes huge_ext_total = with_extensions(sni("x.test"));
  huge_ext_total[5 + 42 + 32 + 4 + 1] = 0xFF;
  huge_ext_total[5 + 43 + 32 + 4 + 1] = 0xFF;
  // A non-SNI extension that claims 65535 bytes hides the server_name after it.
  Bytes huge_other = with_extensions(cat({ext(10, {0, 2, 0, 29}), sni("hidden.test")}));
  huge_other[5 + 44 + 32 + 4 + 1 + 2] = 0xFF;
  huge_other[5 + 44 + 32 + 4 + 1 + 3] = 0xFF;
  // server_name data length that runs past the record.
  Bytes sni_past_record = with_extensions(ext(0, {0, 16, 0, 0, 14}));
  sni_past_record[sni_past_record.size() - 7] = 0xFF;
  sni_past_record[sni_past_record.size() - 6] = 0xF0;
  // server_name data past the extensions block but inside the record: read as declared.
  Bytes past_eend = with_extensions(ext(0, server_name_data(text("in.record"))));
  const std::size_t ext_len_at = 5 + 42 + 32 + 4 + 1;
  past_eend[ext_len_at] = 0;
  past_eend[ext_len_at + 1] = 4;
  // Many empty extensions before the name.
  Bytes many;
  for (int i = 0; i < 2000; ++i) many = cat({many, ext(0xFFFF, {})});
  many = cat({many, sni("end.test")});

  struct Case {
    const char* what;
    Bytes input;
    Want want;
  };
  const Case cases[] = {
      {"session id 255 in a short record", build(huge_session), none()},
      {"cipher length 65535", huge_ciphers_bytes, none()},
      {"compression length 255", huge_compression_bytes, none()},
      {"extensions length 65535", huge_ext_total, none()},
      {"other extension length 65535", huge_other, none()},
      {"server_name past the record", sni_past_record, none()},
      {"server_name past the extensions", past_eend, name("in.record")},
      {"record of 65535 zero bytes", record(0xFFFF, 0x00), none()},
      {"record of 65535 0xFF bytes", record(0xFFFF, 0xFF), none()},
      {"record of 39 bytes", record(39, 0xFF), none()},
      {"record of 44 zero bytes", record(44, 0x00), none()},
      {"record of 48 zero bytes", record(48, 0x00), none()},
      {"many extensions", with_extensions(many), name("end.test")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect(parse(c.input), c.want);
  }
}

TEST(SniTest, ServerNameExtensionData) {
  struct Case {
    const char* what;
    Bytes data;
    Want want;
  };
  const Case cases[] = {
      {"empty", {}, none()},
      {"four bytes", {0, 2, 0, 0}, none()},
      {"list longer than data", {0, 9, 0, 0, 1, 'a'}, none()},
      {"name longer than data", {0, 4, 0, 0, 9, 'a'}, none()},
      {"first entry not host_name", {0, 4, 1, 0, 1, 'a'}, none()},
      {"empty name", {0, 3, 0, 0, 0}, name("")},
      {"first of two", cat({{0, 9}, {0, 0, 1}, text("a"), {0, 0, 2}, text("bc")}), name("a")},
      {"name beyond the list length", {0, 0, 0, 0, 1, 'a'}, name("a")},
      {"bad UTF-8", {0, 5, 0, 0, 2, 'a', 0xC0}, error("Invalid SNI hostname encoding: invalid utf-8 sequence of 1 bytes from index 1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect(parse_server_name_extension(c.data), c.want);
  }
}

TEST(SniTest, FuzzCorpusGivesExpectedResults) {
  const char* root = std::getenv("VANTREL_SOURCE_DIR");
  if (root == nullptr) GTEST_SKIP() << "VANTREL_SOURCE_DIR not set";
  const std::map<std::string, Want> expected = {
      {"tls13_sni.bin", name("example.test")},
      {"tls12_sni_mixed_case.bin", name("Example.TEST")},
      {"tls13_no_sni.bin", none()},
      {"tls13_alpn_long_name.bin", name("a-very-long-label-for-testing-the-parser.sub.example.test")},
      {"truncated_header.bin", error("ClientHello too short")},
      {"truncated_record.bin", error("Incomplete ClientHello")},
      {"application_data.bin", error("Expected handshake record, got type 23")},
      {"http_request.bin", error("Expected handshake record, got type 71")},
      {"server_hello.bin", error("Expected ClientHello, got handshake type 2")},
      {"empty_record.bin", none()},
      {"no_extensions.bin", none()},
      {"zero_length_name.bin", name("")},
      {"invalid_utf8_name.bin", error("Invalid SNI hostname encoding: invalid utf-8 sequence of 1 bytes from index 3")},
      {"non_host_name_first.bin", none()},
      {"huge_lengths.bin", none()},
      {"sni_past_record.bin", none()},
  };
  const std::filesystem::path dir = std::filesystem::path(root) / "tests/fuzz/corpus/sni";
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto it = expected.find(entry.path().filename().string());
    if (it == expected.end()) continue;
    SCOPED_TRACE(it->first);
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expect(parse(b), it->second);
    ++seen;
  }
  EXPECT_EQ(seen, expected.size());
}

}  // namespace
}  // namespace vantrel::utils
