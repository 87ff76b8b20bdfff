// The file table of the interface: how a request path finds its file, which
// answers carry a policy, what the policy of a page holds, and which media
// type each file goes out with.
#include "shell/embedded_files.hpp"

#include <set>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "shell/content_policy.hpp"

namespace embedded_files_test {

namespace shell = vantrel::app::shell;
using shell::CspHashKind;
using shell::CspHashSource;
using shell::EmbeddedFile;
using shell::EmbeddedFileTable;

std::string brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_EQ(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                  reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                  reinterpret_cast<std::uint8_t*>(out.data())),
            BROTLI_TRUE);
  out.resize(size);
  return out;
}

constexpr std::string_view kIndex = "<!DOCTYPE html><html><head><title>entry</title></head></html>";
constexpr std::string_view kAbout =
    "<!doctype html><style nonce=\"vantrel-style-nonce-b86f03e1d7a4\">p{}</style>"
    "<style nonce=\"vantrel-style-nonce-b86f03e1d7a4\">a{}</style><p>about</p>";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
const std::string kWasm = std::string("\0asm\1\0\0\0", 8);

// Compressed the way the build stores files; kept alive for the views.
struct Fixture {
  std::vector<std::string> keys;
  std::vector<std::string> texts;
  std::vector<std::string> packed;
  std::vector<EmbeddedFile> files;

  void add(std::string key, std::string text) {
    keys.push_back(std::move(key));
    texts.push_back(std::move(text));
    packed.push_back(brotli(texts.back()));
  }
  EmbeddedFileTable table(bool with_index = true) {
    files.clear();
    for (std::size_t i = 0; i < texts.size(); ++i) files.push_back({keys[i], packed[i], true, texts[i].size()});
    if (!with_index) std::erase_if(files, [](const EmbeddedFile& f) { return f.key == "/index.html"; });
    // Damaged: the bytes are no brotli stream.
    files.push_back({"/damaged.js", "not brotli at all", true, 40});
    // Expands, but to another size than the table says.
    files.push_back({"/short.js", packed[2], true, texts[2].size() + 1});
    return EmbeddedFileTable(files, {{CspHashKind::Script, "'sha256-global1'"}, {CspHashKind::Script, "'sha256-global2'"}},
                             {{"/about.html", {{CspHashKind::Script, "'sha256-own'"}}}});
  }
};

class EmbeddedFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"/index.html", std::string(kIndex)},
        {"/about.html", std::string(kAbout)},
        {"/assets/app.js", "export const x = 1;\n"},
        {"/assets/style.css", "body { margin: 0 }\n"},
        {"/docs/index.html", "<html><body>docs</body></html>"},
        {"/logo.png", kPng},
        {"/tree.wasm", kWasm},
        {"/picture.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"},
        {"/Case.txt", "case"},
        {"/with space.json", "{}"},
    };
    for (const auto& [key, text] : files) fixture_.add(key, text);
  }
  Fixture fixture_;
};

struct Lookup {
  std::string request;
  std::string served;
  std::string media_type;
};

TEST_F(EmbeddedFilesTest, APathFindsItsFileThenTheFallbacksAndAtLastTheEntryPage) {
  const EmbeddedFileTable table = fixture_.table();
  const std::vector<Lookup> cases = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/assets/style.css", "/assets/style.css", "text/css"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/logo.png", "/logo.png", "image/png"},
      {"/tree.wasm", "/tree.wasm", "application/wasm"},
      {"/picture.svg", "/picture.svg", "image/svg+xml"},
      {"/with%20space.json", "/with space.json", "application/json"},
      {"/assets/app%2Ejs", "/assets/app.js", "text/javascript"},
      // A route of the interface typed as a path, a name in another case, a
      // damaged file: all answered with the entry page.
      {"/settings/general", "/index.html", "text/html"},
      {"/case.txt", "/index.html", "text/html"},
      {"/damaged.js", "/index.html", "text/html"},
      {"/short.js", "/index.html", "text/html"},
      // A way out of the folder reaches no file: keys are exact, nothing is
      // normalised and nothing is read from disk.
      {"/../logo.png", "/index.html", "text/html"},
      {"/assets/../about.html", "/index.html", "text/html"},
      {"/%2e%2e/about.html", "/index.html", "text/html"},
      {"/..%2Fetc%2Fpasswd", "/index.html", "text/html"},
      {"/%00", "/index.html", "text/html"},
  };
  for (const Lookup& c : cases) {
    auto served = shell::resolve_interface_file(table, c.request);
    ASSERT_TRUE(served) << c.request << ": " << served.error();
    EXPECT_EQ(served->path, c.served) << c.request;
    EXPECT_EQ(served->media_type, c.media_type) << c.request;
    // A policy on pages, and on nothing else.
    EXPECT_EQ(served->policy.empty(), !c.served.ends_with(".html")) << c.request;
  }
  EXPECT_EQ(shell::resolve_interface_file(table, "/tree.wasm")->body, kWasm);
  EXPECT_EQ(shell::resolve_interface_file(table, "/settings")->body, kIndex);
}

TEST_F(EmbeddedFilesTest, WithoutAnEntryPageAMissIsAnAssetNotFoundError) {
  const EmbeddedFileTable table = fixture_.table(/*with_index=*/false);
  auto served = shell::resolve_interface_file(table, "/nowhere/%41");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().kind(), vantrel::utils::ProxyError::Kind::Other);
  EXPECT_EQ(served.error().text(), "asset not found: nowhere/A");
  EXPECT_TRUE(shell::resolve_interface_file(table, "/about"));
}

struct Stored {
  std::string request;
  std::string served;  // empty: not answered as stored
  std::string media_type;
};

// What a client that takes brotli may get as stored: only a file named by the
// path itself that expands whole, never a page or a fallback, with the type
// the expanded content gives it.
TEST_F(EmbeddedFilesTest, AFileGoesAsStoredOnlyWhereThePathNamesItAndItExpandsWhole) {
  // Blanks before a tag: past the first kilobyte the whole content types it.
  fixture_.add("/late.js", std::string(600, ' ') + "<div>late</div>");
  fixture_.add("/blank.js", std::string(3000, '\n') + "<script>x</script>");
  fixture_.add("/spaces.js", std::string(3000, ' '));
  const EmbeddedFileTable table = fixture_.table();
  const std::vector<Stored> cases = {
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/assets/app%2Ejs", "/assets/app.js", "text/javascript"},
      {"/assets/style.css", "/assets/style.css", "text/css"},
      {"/logo.png", "/logo.png", "image/png"},
      {"/tree.wasm", "/tree.wasm", "application/wasm"},
      {"/picture.svg", "/picture.svg", "image/svg+xml"},
      {"/with%20space.json", "/with space.json", "application/json"},
      {"/late.js", "/late.js", "text/html"},
      {"/blank.js", "/blank.js", "text/html"},
      {"/spaces.js", "/spaces.js", "text/javascript"},
      // Pages take their policy into their text; the rest falls back.
      {"", "", ""},
      {"/", "", ""},
      {"/index.html", "", ""},
      {"/about", "", ""},
      {"/docs/", "", ""},
      {"/settings/general", "", ""},
      {"/case.txt", "", ""},
      {"/damaged.js", "", ""},
      {"/short.js", "", ""},
      {"/../logo.png", "", ""},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Stored& c : cases) {
      const auto stored = shell::stored_interface_file(table, c.request);
      if (c.served.empty()) {
        EXPECT_FALSE(stored) << c.request << " " << stored->path;
        continue;
      }
      ASSERT_TRUE(stored) << c.request;
      EXPECT_EQ(stored->path, c.served) << c.request;
      EXPECT_EQ(stored->media_type, c.media_type) << c.request;
      // The same type the expanded answer gets.
      EXPECT_EQ(shell::resolve_interface_file(table, c.request)->media_type, c.media_type) << c.request;
      const EmbeddedFile* file = table.find(c.served);
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(stored->stream, file->stored) << c.request;
    }
  }
}

TEST(EmbeddedFilesContentAddressed, IsABuiltAssetWhoseNameEndsInItsHash) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"/assets/index-DJ-WxadQ.js", true},  {"/assets/docs--Nk3AiYS.js", true},
      {"/assets/cert-C6BeIzBW.png", true},  {"/assets/start-Br7wqYNN.css", true},
      {"/assets/jq.wasm", false},           {"/assets/app.js", false},
      {"/assets/index-DJ-Wxad.js", false},  {"/assets/index_DJ-WxadQ.js", false},
      {"/assets/index-DJ.WxadQ.js", false}, {"/assets/sub/index-DJ-WxadQ.js", false},
      {"/index.html", false},               {"/min/vs/loader-DJ-WxadQ.js", false},
      {"/tree-sitter.wasm", false},         {"/index-DJ-WxadQ.js", false},
  };
  for (const auto& [key, kept] : cases) EXPECT_EQ(shell::is_content_addressed(key), kept) << key;
}

// The value of one directive of a policy header.
std::string directive(const std::string& policy, const std::string& name) {
  const std::size_t at = policy.find(name + " ");
  if (at == std::string::npos) return {};
  const std::size_t end = policy.find(';', at);
  return policy.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

TEST_F(EmbeddedFilesTest, APageGetsTheGlobalAndItsOwnHashesAndFreshNoncesForItsTokens) {
  const EmbeddedFileTable table = fixture_.table();

  const auto index = shell::resolve_interface_file(table, "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(directive(index->policy, "script-src"),
            "'self' 'wasm-unsafe-eval' 'sha256-global1' 'sha256-global2'");
  EXPECT_EQ(directive(index->policy, "style-src"), "'unsafe-inline' 'self' asset:");

  std::set<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    const auto about = shell::resolve_interface_file(table, "/about.html");
    ASSERT_TRUE(about);
    EXPECT_EQ(about->body.find(shell::kStyleNonceToken), std::string::npos);
    // Each token has its own nonce, in page order, named in the same order in the header.
    const std::string open = "<style nonce=\"";
    const std::size_t first = about->body.find(open) + open.size();
    const std::size_t second = about->body.find(open, first) + open.size();
    const std::string n1 = about->body.substr(first, about->body.find('"', first) - first);
    const std::string n2 = about->body.substr(second, about->body.find('"', second) - second);
    ASSERT_FALSE(n1.empty());
    EXPECT_EQ(n1.find_first_not_of("0123456789"), std::string::npos) << n1;
    EXPECT_EQ(directive(about->policy, "style-src"),
              "'unsafe-inline' 'self' asset: 'nonce-" + n1 + "' 'nonce-" + n2 + "'");
    EXPECT_EQ(directive(about->policy, "script-src"),
              "'self' 'wasm-unsafe-eval' 'sha256-global1' 'sha256-global2' 'sha256-own'");
    nonces.insert(n1);
    nonces.insert(n2);
  }
  EXPECT_EQ(nonces.size(), 4u);
}

struct Media {
  std::string path;
  std::string content;
  std::string type;
};

TEST(EmbeddedFilesMediaType, ASignatureWinsOverTheExtensionExceptForSvg) {
  const std::vector<Media> cases = {
      {"/a.js", "<!DOCTYPE html><p>", "text/html"},
      {"/a.js", "  \n<script>x</script>", "text/html"},
      {"/a.svg", "<!DOCTYPE html><p>", "image/svg+xml"},
      {"/a.txt", std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"/favicon.ico", std::string("\0\0\1\0\1\0", 6), "image/vnd.microsoft.icon"},
      {"/font.bin", "wOF2....", "font/woff2"},
      {"/a.js", "const a = '<div>';", "text/javascript"},
      {"/a.mjs", "x", "text/javascript"},
      {"/a.css", "x", "text/css"},
      {"/a.less", "x", "text/css"},
      {"/a.csv", "x", "text/csv"},
      {"/a.json", "x", "application/json"},
      {"/a.jsonld", "x", "application/ld+json"},
      {"/a.mp4", "x", "video/mp4"},
      {"/a.rtf", "x", "application/rtf"},
      {"/a.txt", "<b>", "text/html"},
      {"/a.txt", "<b >bold", "text/html"},
      {"/a.txt", "<bold>", "text/plain"},
      {"/a.txt", "<!-- note", "text/html"},
      {"/a.unknown", "x", "text/html"},
      {"/README", "x", "application/octet-stream"},
  };
  for (const Media& c : cases) {
    EXPECT_EQ(shell::media_type_of(c.path, c.content), c.type) << c.path << " " << c.content;
  }
}

TEST(EmbeddedFilesProgramTable, HoldsTheCheckPagesTheIconAndAnEntryPage) {
  const EmbeddedFileTable& table = shell::embedded_files();
  for (const std::string_view key : {"/index.html", "/success.html", "/failed.html", "/favicon.ico"}) {
    EXPECT_NE(table.find(key), nullptr) << key;
  }
  const auto icon = shell::resolve_interface_file(table, "/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->media_type, "image/vnd.microsoft.icon");
  EXPECT_TRUE(icon->policy.empty());
  // Every script file of the built interface has its hash in every page's policy.
  std::size_t scripts = 0;
  for (const EmbeddedFile& file : table.files()) scripts += file.key.ends_with(".js") ? 1 : 0;
  EXPECT_EQ(table.global_hashes().size(), scripts);
}

}  // namespace embedded_files_test
