#include "protocols/engines/http1/forward_target.hpp"

#include "protocols/engines/http1/header_edit.hpp"
#include "protocols/engines/http1/upstream_request.hpp"

namespace vantrel::protocols::http1 {

void apply_forward_target(Http1Request& request, const shared::RedirectTarget& target) {
  request.method = target.method;
  request.target = target.path;
  set_header(request.headers, "Host", target.host_header);
  if (target.method_changed) {
    request.body.reset();
    remove_body_framing_headers(request.headers);
  }
}

}  // namespace vantrel::protocols::http1
