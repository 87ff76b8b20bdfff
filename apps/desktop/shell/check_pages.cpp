#include "shell/check_pages.hpp"

#include <string>
#include <string_view>

#include "platform/kelvoran_assets.hpp"

namespace vantrel::app::shell {

namespace {

// Kept with plain line feeds here for reading; the page gets CR LF like the
// success page. No web font is linked: the pages' policy admits no outside
// style sheet, so the font stack falls back to Arial.
constexpr std::string_view kFailedPageSource = R"html(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1, shrink-to-fit=no">
  <link rel="shortcut icon" type="image/x-icon" href="/favicon.ico">
  <script type="application/json" id="kelvoran">{"kelvoran":false}</script>
  <title>Vantrel Not Intercepting This Connection</title>
  <meta name="description" content="This connection is not being intercepted by Vantrel. Check your proxy settings or continue browsing normally.">
  <meta name="keywords" content="Vantrel, HTTP, HTTPS, Proxy, Intercept, Capture, Debug">
  <meta name="theme-color" content="#D83A1A">
  <style>
    :root {
      --bg-start: #f45b3d;
      --bg-end: #c52a12;
      --card-bg: rgba(255, 255, 255, 0.94);
      --card-border: rgba(15, 23, 42, 0.08);
      --text-main: #0f172a;
      --text-subtle: #475569;
      --text-strong: #0f172a;
      --badge-bg: rgba(15, 23, 42, 0.06);
      --badge-text: #0f172a;
    }

    @media (prefers-color-scheme: dark) {
      :root {
        --bg-start: #2a0f0a;
        --bg-end: #190c0a;
        --card-bg: rgba(15, 23, 42, 0.92);
        --card-border: rgba(148, 163, 184, 0.12);
        --text-main: #e2e8f0;
        --text-subtle: #cbd5f5;
        --text-strong: #f8fafc;
        --badge-bg: rgba(148, 163, 184, 0.12);
        --badge-text: #e2e8f0;
      }
    }

    body {
      margin: 0;
      box-sizing: border-box;
      min-height: 100vh;
      padding: 24px;
      display: flex;
      flex-direction: column;
      align-items: center;
      justify-content: center;
      background:
        radial-gradient(1200px 600px at 15% 0%, #ff8b73, transparent 60%),
        linear-gradient(135deg, var(--bg-start), var(--bg-end));
      color: var(--text-main);
      font-family: "DM Sans", Arial, sans-serif;
      letter-spacing: -0.5px;
      line-height: 1.3;
    }

    .content {
      max-width: 680px;
      padding: 32px 36px;
      border: 1px solid var(--card-border);
      border-radius: 20px;
      box-shadow: 0 24px 80px rgba(15, 23, 42, 0.25);
      background: var(--card-bg);
      backdrop-filter: blur(6px);
      text-align: center;
    }

    .badge {
      display: inline-block;
      padding: 6px 12px;
      border-radius: 999px;
      background: var(--badge-bg);
      color: var(--badge-text);
      font-size: 13px;
      font-weight: 600;
    }

    .logo {
      display: block;
      width: 110px;
      height: 110px;
      margin: 20px auto;
    }

    h1 {
      margin: 0 0 16px;
      font-size: 36px;
      letter-spacing: -1.5px;
    }

    p {
      margin: 0 0 12px;
      color: var(--text-subtle);
      font-size: 18px;
    }

    strong {
      color: var(--text-strong);
    }

    @media (max-width: 640px) {
      body {
        padding: 16px;
      }

      .content {
        padding: 24px 22px;
      }

      h1 {
        font-size: 30px;
        letter-spacing: -1px;
      }

      p {
        font-size: 16px;
      }
    }
  </style>
</head>
<body>
  <div class="content">
    <span class="badge">Vantrel Not Active</span>
    <svg class="logo" width="110" height="110" viewBox="0 0 256 256" xmlns="http://www.w3.org/2000/svg" aria-hidden="true">
      <rect x="28" y="28" width="200" height="200" rx="56" fill="#0070FF"/>
      <path d="M72 160 A72 72 0 0 1 184 160" fill="none" stroke="#FFFFFF" stroke-width="6" stroke-linecap="round" opacity="0.9"/>
      <path d="M64 128 C88 104 108 92 128 92 C148 92 168 104 192 128 C168 152 148 164 128 164 C108 164 88 152 64 128 Z" fill="#FFFFFF"/>
      <circle cx="128" cy="128" r="18" fill="none" stroke="#0070FF" stroke-width="10"/>
    </svg>
    <h1>This connection is not being intercepted</h1>
    <p>This response came from a real server and did not pass through Vantrel.</p>
    <p><strong>If you expected Vantrel to be active, your proxy settings are likely incorrect.</strong></p>
    <p>Make sure your browser or HTTP client is configured to use the Vantrel proxy. Recheck the host, port, and
      system proxy settings.</p>
    <p>If you are not trying to use Vantrel, you can ignore this page.</p>
  </div>
</body>
</html>
)html";

std::string with_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace

const PreparedPage& success_page() {
  static const PreparedPage page = prepare_page(platform::kelvoran_index_html());
  return page;
}

const PreparedPage& failed_page() {
  static const PreparedPage page = prepare_page(with_crlf(kFailedPageSource));
  return page;
}

}  // namespace vantrel::app::shell
