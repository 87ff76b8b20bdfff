#include "core/protocol/stack.hpp"

#include <utility>

#include "utils/once_cell.hpp"

namespace vantrel::core {

namespace {
// Written once during start-up, read lock-free by every connection afterwards.
utils::OnceCell<SharedProtocolStack>& stack_slot() {
  static utils::OnceCell<SharedProtocolStack> slot;
  return slot;
}
}  // namespace

bool set_protocol_stack(SharedProtocolStack stack) { return stack_slot().set(std::move(stack)); }

utils::Result<SharedProtocolStack> get_protocol_stack() {
  if (const SharedProtocolStack* stack = stack_slot().get()) return *stack;
  return std::unexpected(utils::ProxyError::internal(
      "Protocol stack is not configured; call vantrel_protocols::install_default_protocol_stack() before serving "
      "connections"));
}

}  // namespace vantrel::core
