#pragma once
// Turning an HTTP/1 request into the next request of a followed redirect.
#include "protocols/engines/http1/parser.hpp"
#include "protocols/engines/shared/redirect.hpp"

namespace vantrel::protocols::http1 {

// One redirect hop: method, origin-form target and Host from the hop; a hop
// that turned the method into GET drops the body and its framing fields.
void apply_forward_target(Http1Request& request, const shared::RedirectTarget& target);

}  // namespace vantrel::protocols::http1
