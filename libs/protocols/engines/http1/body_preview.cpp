// The captured-body value kept for the session record.
#include "protocols/engines/http1/body_preview.hpp"

namespace vantrel::protocols::http1 {

core::BodyStorage to_body_storage(const std::optional<Body>& body) {
  if (body && !body->empty()) return core::body_storage::Memory{*body};
  return core::body_storage::None{};
}

}  // namespace vantrel::protocols::http1
