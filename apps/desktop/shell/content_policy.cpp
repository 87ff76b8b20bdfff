#include "shell/content_policy.hpp"

namespace vantrel::app::shell {

namespace {

bool holds_source(std::string_view sources, std::string_view source) {
  while (!sources.empty()) {
    const std::size_t blank = sources.find(' ');
    if (sources.substr(0, blank) == source) return true;
    if (blank == std::string_view::npos) break;
    sources.remove_prefix(blank + 1);
  }
  return false;
}

void append_directive(std::string& out, const PolicyDirective& directive, std::span<const std::string> added) {
  if (!out.empty()) out += "; ";
  out += directive.name;
  out += ' ';
  out += directive.sources;
  if (added.empty()) return;
  if (!holds_source(directive.sources, "'self'")) out += " 'self'";
  for (const std::string& source : added) {
    out += ' ';
    out += source;
  }
}

}  // namespace

std::string content_security_policy(std::span<const std::string> script_sources,
                                    std::span<const std::string> style_sources) {
  std::string out;
  out.reserve(512);
  for (const PolicyDirective& directive : kPolicyDirectives) {
    std::span<const std::string> added;
    if (directive.name == "script-src") added = script_sources;
    if (directive.name == "style-src") added = style_sources;
    append_directive(out, directive, added);
  }
  return out;
}

std::string_view placeholder_page() {
  return "<!doctype html>\n"
         "<html lang=\"en\">\n"
         "<head><meta charset=\"utf-8\"><title>Vantrel</title></head>\n"
         "<body>\n"
         "<h1>Vantrel</h1>\n"
         "<p>The proxy is running. Commands answer at <code>POST /ipc/&lt;command&gt;</code>.</p>\n"
         "</body>\n"
         "</html>\n";
}

}  // namespace vantrel::app::shell
