#include "core/session_data.hpp"

#include "utils/text.hpp"

namespace vantrel::core {

bool is_tunnel_session(const SessionData& session) noexcept {
  return utils::eq_ignore_ascii_case(session.protocol, "connect") ||
         (session.method && utils::eq_ignore_ascii_case(*session.method, "connect"));
}

}  // namespace vantrel::core
