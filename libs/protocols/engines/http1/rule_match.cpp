#include "protocols/engines/http1/rule_match.hpp"

#include <string>
#include <utility>

namespace vantrel::protocols::http1 {

rules::RuleMatchRequest build_rule_match_request(std::string_view protocol, std::string_view host, std::uint16_t port,
                                                 std::string_view path_and_query, const utils::HeaderMap& headers) {
  rules::RuleMatchRequest request;
  request.scheme = std::string(protocol);
  request.host = std::string(host);
  request.port = port;

  const auto question = path_and_query.find('?');
  request.path = std::string(path_and_query.substr(0, question));
  if (question != std::string_view::npos) {
    std::string_view rest = path_and_query.substr(question + 1);
    // An empty query text still yields one (empty) piece.
    while (true) {
      const auto amp = rest.find('&');
      const std::string_view piece = rest.substr(0, amp);
      const auto eq = piece.find('=');
      std::string key(piece.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
      request.query.insert_or_assign(std::move(key), std::move(value));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }

  request.headers = rules::RequestHeaders(headers);
  return request;
}

}  // namespace vantrel::protocols::http1
