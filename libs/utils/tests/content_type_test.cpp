#include "utils/content_type.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::utils {
namespace {

TEST(ContentTypeTest, MimeFromExtension) {
  struct Case {
    std::string_view extension, mime;
  };
  const Case cases[] = {
      {"JPG", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"Json", "application/json; charset=utf-8"},
      {"HTML", "text/html; charset=utf-8"},
      {"ts", "text/typescript; charset=utf-8"},
      {"mjs", "application/javascript; charset=utf-8"},
      {"7z", "application/x-7z-compressed"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"woff2", "font/woff2"},
      {"bin", "application/octet-stream"},
      {"exe", "application/octet-stream"},
      {"weird", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"flv", "application/octet-stream"},  // only in the path table
      {".png", "application/octet-stream"},
      {"\xEF\xBC\xAA\xEF\xBC\xB0\xEF\xBC\xA7", "application/octet-stream"},  // full-width JPG
  };
  for (const auto& c : cases) EXPECT_EQ(mime_from_extension(c.extension), c.mime) << c.extension;
}

TEST(ContentTypeTest, PathTableIsExactCase) {
  EXPECT_EQ(lookup_mime_by_extension("ts").value(), "audio/vnd.dlna.mpeg-tts");
  EXPECT_EQ(lookup_mime_by_extension("js").value(), "text/javascript");
  EXPECT_EQ(lookup_mime_by_extension("jsx").value(), "text/javascript");
  EXPECT_EQ(lookup_mime_by_extension("ttc").value(), "font/collection");
  EXPECT_EQ(lookup_mime_by_extension("webmanifest").value(), "application/manifest+json");
  const auto miss = lookup_mime_by_extension("FLV");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().kind(), ProxyError::Kind::Other);
  EXPECT_EQ(miss.error().to_string(), "No mime type found for extension: FLV");
  EXPECT_FALSE(lookup_mime_by_extension("zip"));  // only in the extension table
}

TEST(ContentTypeTest, MimeFromPath) {
  struct Case {
    std::string_view path;
    std::string result;  // the content type, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"/tmp/video.flv", "video/x-flv", true},
      {"clip.tar.flv", "video/x-flv", true},
      {"/srv/site.webmanifest", "application/manifest+json", true},
      {"/srv/dir/a.txt/", "text/plain", true},
      {"/tmp/VIDEO.FLV", "No mime type found for extension: FLV", false},
      {"/tmp/archive.tar.gz", "No mime type found for extension: gz", false},
      {"/tmp/name.", "No mime type found for extension: ", false},
      {"/tmp/README", "No extension found for path: /tmp/README", false},
      {"/tmp/.bashrc", "No extension found for path: /tmp/.bashrc", false},
      {"/tmp/dir.d/file", "No extension found for path: /tmp/dir.d/file", false},
      {"/tmp/..", "No extension found for path: /tmp/..", false},
      {"", "No extension found for path: ", false},
      {"/", "No extension found for path: /", false},
      {"/tmp/x.\xFF", "No extension found for path: /tmp/x.\xEF\xBF\xBD", false},
  };
  for (const auto& c : cases) {
    const auto r = mime_from_path(c.path);
    ASSERT_EQ(r.has_value(), c.ok) << c.path;
    EXPECT_EQ(r ? *r : r.error().to_string(), c.result);
  }
}

TEST(ContentTypeTest, SniffTable) {
  struct Case {
    std::string body;
    std::string_view type;
  };
  const Case cases[] = {
      {"", "text/plain"},
      {"  {\"a\": 1}", "application/json"},
      {"  {\"a\": 1}\n", "text/plain"},  // the brace is no longer last
      {"{}", "application/json"},
      {"[1, 2, 3]", "application/json"},
      {"\n\t[ ]", "application/json"},
      {"{not json}", "text/plain"},
      {"[1, 2", "text/plain"},
      {"[1] [2]", "text/plain"},
      {"{\"a\": 1e400}", "text/plain"},      // out of range for a double
      {"{\"a\": \"\xFF\"}", "text/plain"},   // not UTF-8
      {"{\"a\": \"\\ud800\"}", "text/plain"},  // lone surrogate
      {"{\"a\": 1 /* c */}", "text/plain"},  // no comments
      {"\xC2\xA0{}", "text/plain"},  // trimmed for the test, but JSON has no such blank
      {"<!DOCTYPE html><html></html>", "text/html"},
      {"<!doctype html>", "text/plain"},
      {"<html><body></body></html>", "text/html"},
      {"<HTML>", "text/html"},
      {"<Html>", "text/plain"},
      {"\n   <html>", "text/html"},
      {"<?xml version=\"1.0\"?><a/>", "application/xml"},
      {"<?XML?>", "text/plain"},
      {"plain words", "text/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_text_content_type(c.body), c.type) << c.body;
}

TEST(ContentTypeTest, SniffNestingLimit) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(sniff_text_content_type(nested(128)), "application/json");
  EXPECT_EQ(sniff_text_content_type(nested(129)), "text/plain");
  EXPECT_EQ(sniff_text_content_type(nested(200000)), "text/plain");
  std::string deep_obj;
  for (int i = 0; i < 128; ++i) deep_obj += i + 1 < 128 ? "{\"k\":" : "{";
  deep_obj += std::string(128, '}');
  EXPECT_EQ(sniff_text_content_type(deep_obj), "application/json");
  EXPECT_EQ(sniff_text_content_type("[" + deep_obj + "]"), "text/plain");
}

TEST(ContentTypeTest, ContentTypeOrSniffed) {
  EXPECT_EQ(content_type_or_sniffed(std::string("text/x-custom"), "{}"), "text/x-custom");
  EXPECT_EQ(content_type_or_sniffed(std::string(), "{}"), "");
  EXPECT_EQ(content_type_or_sniffed(std::nullopt, "{}"), "application/json");
  EXPECT_EQ(content_type_or_sniffed(std::nullopt, "<html>"), "text/html");
}

TEST(ContentTypeTest, LocalFile) {
  struct Case {
    std::string_view path;
    std::optional<std::string> rule;
    std::string_view type;
  };
  const Case cases[] = {
      {"/data/a.json", std::nullopt, "application/json; charset=utf-8"},
      {"/data/A.JSON", std::nullopt, "application/json; charset=utf-8"},
      {"/data/a.ts", std::nullopt, "text/typescript; charset=utf-8"},
      {"/data/a.flv", std::nullopt, "video/x-flv"},
      {"/data/a.FLV", std::nullopt, "application/octet-stream"},
      {"/data/a.tsv", std::nullopt, "text/tab-separated-values"},
      {"/data/a.midi", std::nullopt, "audio/midi"},
      {"/data/a.weird", std::nullopt, "application/octet-stream"},
      {"/data/README", std::nullopt, "application/octet-stream"},
      {"/data/a.txt", std::string("text/x-custom"), "text/x-custom"},
      {"/data/README", std::string("text/plain"), "text/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for_local_file(c.path, c.rule), c.type) << c.path;
}

}  // namespace
}  // namespace vantrel::utils
