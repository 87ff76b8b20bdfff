// The check result pages: their machine-readable element, their texts, and
// that the success page is the text the check-page writer puts on disk.
#include "shell/check_pages.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/kelvoran_assets.hpp"
#include "shell/content_policy.hpp"
#include "shell/embedded_files.hpp"

namespace check_pages_test {

namespace shell = vantrel::app::shell;
namespace fs = std::filesystem;

constexpr std::string_view kElementOpen = R"(<script type="application/json" id="kelvoran">)";

std::string element_text(const std::string& page) {
  const std::size_t start = page.find(kElementOpen);
  if (start == std::string::npos) return {};
  const std::size_t end = page.find("</script>", start);
  return page.substr(start + kElementOpen.size(), end - start - kElementOpen.size());
}

TEST(CheckPages, TheJsonElementSaysWhetherTheConnectionIsInterceptedAndIsAdmittedByItsHash) {
  struct Case {
    const shell::PreparedPage& page;
    bool kelvoran;
  };
  for (const Case& c : {Case{shell::success_page(), true}, Case{shell::failed_page(), false}}) {
    const std::string text = element_text(c.page.text);
    const auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    EXPECT_EQ(parsed, nlohmann::json({{"kelvoran", c.kelvoran}})) << text;
    // The element is the only script, so the page holds exactly its hash.
    ASSERT_EQ(c.page.script_hashes.size(), 1u);
    EXPECT_EQ(c.page.script_hashes[0], shell::sha256_source(text));
    EXPECT_EQ(c.page.text.find("<script", c.page.text.find(kElementOpen) + 1), std::string::npos);
    // Its one style element carries the nonce token; nothing else does.
    const std::string styled = std::string("<style nonce=\"") + std::string(shell::kStyleNonceToken) + "\">";
    EXPECT_NE(c.page.text.find(styled), std::string::npos);
    EXPECT_EQ(c.page.text.find(shell::kStyleNonceToken, c.page.text.find(styled) + styled.size()), std::string::npos);
  }
}

TEST(CheckPages, TheSuccessPageIsTheTextTheCheckPageWriterWrites) {
  const fs::path dir = fs::temp_directory_path() / ("vantrel-check-pages-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  vantrel::platform::write_kelvoran_assets(dir);
  std::ifstream in(dir / "kelvoran" / "index.html", std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(dir);

  std::string embedded = shell::success_page().text;
  const std::string attribute = std::string(" nonce=\"") + std::string(shell::kStyleNonceToken) + "\"";
  embedded.erase(embedded.find(attribute), attribute.size());
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(embedded, written);
  EXPECT_EQ(embedded, vantrel::platform::kelvoran_index_html());
}

TEST(CheckPages, TheFailedPageHoldsItsTextsAndNoOutsideStyleSheet) {
  const std::string& page = shell::failed_page().text;
  for (const std::string_view text :
       {"<title>Vantrel Not Intercepting This Connection</title>",
        R"(<meta name="description" content="This connection is not being intercepted by Vantrel. Check your proxy settings or continue browsing normally.">)",
        R"(<meta name="keywords" content="Vantrel, HTTP, HTTPS, Proxy, Intercept, Capture, Debug">)",
        R"(<meta name="theme-color" content="#D83A1A">)", R"(<span class="badge">Vantrel Not Active</span>)",
        "<h1>This connection is not being intercepted</h1>",
        "<p>This response came from a real server and did not pass through Vantrel.</p>",
        "<strong>If you expected Vantrel to be active, your proxy settings are likely incorrect.</strong>",
        "Make sure your browser or HTTP client is configured to use the Vantrel proxy. Recheck the host, port, and",
        "<p>If you are not trying to use Vantrel, you can ignore this page.</p>",
        R"(<link rel="shortcut icon" type="image/x-icon" href="/favicon.ico">)", R"(width="110" height="110")",
        "#f45b3d", "#c52a12", "#2a0f0a", "#190c0a", "at 15% 0%, #ff8b73"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(page.find("stylesheet"), std::string::npos);
  EXPECT_EQ(page.find("https:"), std::string::npos);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\r\n"));
  EXPECT_EQ(page.find("\n"), page.find("\r\n") + 1);
}

TEST(CheckPages, ServedTwiceTheSuccessPageGetsTwoNoncesAndKeepsItsHash) {
  std::string nonces[2];
  for (std::string& nonce : nonces) {
    auto served = shell::resolve_interface_file(shell::embedded_files(), "/success.html");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->path, "/success.html");
    EXPECT_EQ(served->media_type, "text/html");
    const std::string open = "<style nonce=\"";
    const std::size_t at = served->body.find(open) + open.size();
    nonce = served->body.substr(at, served->body.find('"', at) - at);
    const std::string hash = shell::sha256_source(element_text(served->body));
    // script-src ends with the global hashes and then the element's own.
    EXPECT_NE(served->policy.find(hash + ";"), std::string::npos) << served->policy;
    EXPECT_NE(served->policy.find("style-src 'unsafe-inline' 'self' asset: 'nonce-" + nonce + "';"), std::string::npos)
        << served->policy;
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

}  // namespace check_pages_test
