#include "protocols/engines/http1/request_snapshot.hpp"

#include <optional>
#include <span>
#include <string>

#include "protocols/engines/http1/body_preview.hpp"
#include "protocols/engines/http1/header_edit.hpp"

namespace vantrel::protocols::http1 {

rules::BreakpointRequestSnapshot build_request_snapshot(const Http1Request& request, std::string_view url) {
  rules::BreakpointRequestSnapshot s;
  s.method = request.method;
  s.url = std::string(url);
  s.headers = collect_header_entries(request.headers);
  std::optional<std::span<const std::uint8_t>> body;
  if (request.body) body = std::span<const std::uint8_t>(*request.body);
  static_cast<rules::BodyPreview&>(s) = build_body_preview(s.headers, body);
  s.body = s.body_text;
  return s;
}

}  // namespace vantrel::protocols::http1
