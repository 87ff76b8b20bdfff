#include "protocols/engines/shared/encoding.hpp"

#include <gtest/gtest.h>

#include "support/bytes.hpp"
#include <spdlog/sinks/ringbuffer_sink.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/parse.hpp"
#include "utils/log.hpp"

namespace {

using vantrel::protocols::shared::ContentEncoding;
using vantrel::protocols::shared::decompress_body;
using vantrel::protocols::shared::kMaxDecompressedSize;
using vantrel::utils::ProxyError;
namespace json = vantrel::utils::json;

using Bytes = std::vector<std::uint8_t>;

using vantrel::testing_support::bytes;

// window_bits: 31 gzip, 15 zlib, -15 raw DEFLATE.
Bytes compress(const Bytes& in, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

const std::string kText = "Hello, vantrel! Hello, vantrel! Hello, vantrel!";
// kText at brotli quality 11.
const Bytes kBrotliHello = {0x1b, 0x2e, 0x00, 0xf8, 0xc5, 0x6d, 0x6c, 0x5d, 0xfd, 0xad, 0xd1, 0xb9, 0x0d, 0x9f,
                            0x14, 0x44, 0x14, 0x4d, 0xc5, 0x00, 0x26, 0x65, 0x4f, 0xe0, 0xab, 0x6f, 0x65, 0x02};
// 2 MiB of zero bytes in 14 bytes of brotli.
const Bytes kBrotliZeros2MiB = {0x9b, 0xff, 0xff, 0x1f, 0xf8, 0x27, 0x00, 0xe2, 0xb1, 0x40, 0x20, 0xf7, 0xfe, 0x03};

std::string error_text(const vantrel::utils::Result<Bytes>& r) {
  if (r) return "<ok>";
  EXPECT_EQ(r.error().kind(), ProxyError::Kind::InvalidHttpResponse);
  return r.error().to_string();
}

// Collects the encoding module's debug lines while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    sink_->set_pattern("%v");
    vantrel::utils::log::install({sink_}, *vantrel::utils::log::Filter::parse(
                                              "vantrel_protocols::engines::shared::encoding=debug"));
  }
  ~LogCapture() { vantrel::utils::log::install({}, vantrel::utils::log::Filter()); }
  std::vector<std::string> lines() const {
    auto lines = sink_->last_formatted();
    for (auto& line : lines) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return lines;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST(DecompressBody, DecodesEachCodingAndLogsWhichRoadWorked) {
  const Bytes text = bytes(kText);
  struct Case {
    const char* name;
    Bytes body;
    ContentEncoding coding;
    std::string log;
  };
  const std::string sizes = " -> " + std::to_string(text.size()) + " bytes";
  const Bytes gz = compress(text, 31), zl = compress(text, 15), raw = compress(text, -15);
  const Case cases[] = {
      {"gzip", gz, ContentEncoding::Gzip, "Decompressed gzip: " + std::to_string(gz.size()) + sizes},
      {"zlib", zl, ContentEncoding::Deflate, "Decompressed deflate (zlib): " + std::to_string(zl.size()) + sizes},
      {"raw", raw, ContentEncoding::Deflate, "Decompressed deflate (raw): " + std::to_string(raw.size()) + sizes},
      {"brotli", kBrotliHello, ContentEncoding::Brotli, "Decompressed brotli: 28" + sizes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    const auto out = decompress_body(c.body, c.coding);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, text);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{c.log});
  }
}

TEST(DecompressBody, IdentityAndEmptyBodiesComeBackAsTheyWere) {
  LogCapture capture;
  const Bytes body = {0x00, 0x1f, 0x8b, 0xff};
  EXPECT_EQ(decompress_body(body, ContentEncoding::Identity).value(), body);
  for (const auto coding :
       {ContentEncoding::Identity, ContentEncoding::Gzip, ContentEncoding::Deflate, ContentEncoding::Brotli}) {
    const auto out = decompress_body({}, coding);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->empty());
  }
  EXPECT_TRUE(capture.lines().empty());
}

TEST(DecompressBody, GzipDecodesTheFirstMemberAndIgnoresWhatFollows) {
  Bytes body = compress(bytes("first"), 31);
  const Bytes second = compress(bytes("second"), 31);
  body.insert(body.end(), second.begin(), second.end());
  EXPECT_EQ(decompress_body(body, ContentEncoding::Gzip).value(), bytes("first"));

  Bytes trailing = compress(bytes("body"), 31);
  for (const char c : std::string_view("\r\n\x00garbage", 10)) trailing.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(decompress_body(trailing, ContentEncoding::Gzip).value(), bytes("body"));
}

TEST(DecompressBody, CorruptAndTruncatedStreamsFailWithTheirCodingsMessage) {
  const Bytes text = bytes(kText);
  const Bytes gz = compress(text, 31);
  Bytes bad_crc = gz;
  bad_crc[bad_crc.size() - 8] ^= 0xff;
  Bytes bad_brotli = kBrotliHello;
  bad_brotli[0] = 0xff;  // a reserved window size
  struct Case {
    const char* name;
    Bytes body;
    ContentEncoding coding;
    std::string error;
  };
  const Case cases[] = {
      {"gzip truncated", Bytes(gz.begin(), gz.end() - 4), ContentEncoding::Gzip,
       "Invalid HTTP response: Failed to decompress gzip: unexpected end of file"},
      {"gzip bad crc", bad_crc, ContentEncoding::Gzip,
       "Invalid HTTP response: Failed to decompress gzip: incorrect data check"},
      {"zlib body as gzip", compress(text, 15), ContentEncoding::Gzip,
       "Invalid HTTP response: Failed to decompress gzip: incorrect header check"},
      // Both deflate attempts fail; the raw decoder's error is the one shown.
      {"gzip body as deflate", gz, ContentEncoding::Deflate,
       "Invalid HTTP response: Failed to decompress deflate: invalid block type"},
      {"raw truncated", [&] { Bytes r = compress(text, -15); r.resize(r.size() / 2); return r; }(),
       ContentEncoding::Deflate, "Invalid HTTP response: Failed to decompress deflate: unexpected end of file"},
      {"brotli truncated", Bytes(kBrotliHello.begin(), kBrotliHello.end() - 3), ContentEncoding::Brotli,
       "Invalid HTTP response: Failed to decompress brotli: unexpected end of file"},
      {"brotli one byte", Bytes{0x1b}, ContentEncoding::Brotli,
       "Invalid HTTP response: Failed to decompress brotli: unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(decompress_body(c.body, c.coding)), c.error);
  }
  const std::string corrupt = error_text(decompress_body(bad_brotli, ContentEncoding::Brotli));
  EXPECT_EQ(corrupt, "Invalid HTTP response: Failed to decompress brotli: invalid brotli data (PADDING_2)");
}

TEST(DecompressBody, OutputBeyondTheCapFails) {
  constexpr std::size_t kSize = std::size_t{2} << 20;
  const Bytes zeros(kSize, 0);
  struct Case {
    const char* coding_name;
    Bytes body;
    ContentEncoding coding;
  };
  const Case cases[] = {
      {"gzip", compress(zeros, 31), ContentEncoding::Gzip},
      {"deflate", compress(zeros, 15), ContentEncoding::Deflate},
      {"deflate", compress(zeros, -15), ContentEncoding::Deflate},
      {"brotli", kBrotliZeros2MiB, ContentEncoding::Brotli},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding_name);
    ASSERT_LT(c.body.size(), 4096u);
    const auto exact = decompress_body(c.body, c.coding, kSize);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(*exact, zeros);
    for (const std::size_t cap : {kSize - 1, std::size_t{1} << 20, std::size_t{0}}) {
      EXPECT_EQ(error_text(decompress_body(c.body, c.coding, cap)),
                std::string("Invalid HTTP response: Failed to decompress ") + c.coding_name +
                    ": decompressed size exceeds limit of " + std::to_string(cap) + " bytes");
    }
  }
  EXPECT_EQ(kMaxDecompressedSize, 268435456u);
}

TEST(ContentEncodingJson, WireNamesAreTheOnlyTextsRead) {
  EXPECT_EQ(json::to_json(ContentEncoding::Gzip), "\"gzip\"");
  EXPECT_EQ(json::to_json(ContentEncoding::Deflate), "\"deflate\"");
  EXPECT_EQ(json::to_json(ContentEncoding::Brotli), "\"brotli\"");
  EXPECT_EQ(json::to_json(ContentEncoding::Identity), "\"identity\"");
  EXPECT_EQ(json::from_value<ContentEncoding>(json::parse("\"brotli\"").value()).value(), ContentEncoding::Brotli);
  for (const char* text : {"\"GZIP\"", "\"br\"", "\"x-gzip\"", "\"\"", "1", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(json::from_value<ContentEncoding>(json::parse(text).value()));
  }
}

}  // namespace
