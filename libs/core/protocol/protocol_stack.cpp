#include "core/protocol/protocol_stack.hpp"

#include <utility>

#include "utils/once_cell.hpp"
#include "utils/process_registry.hpp"

namespace vantrel::core {

namespace {
// Written once during start-up and read lock-free afterwards, in the process
// registry so a test's scoped registry starts without one.
struct StackSlot {
  utils::OnceCell<SharedProtocolStack> cell;
};
utils::OnceCell<SharedProtocolStack>& stack_slot() { return utils::process_registry().get<StackSlot>().cell; }
}  // namespace

bool set_protocol_stack(SharedProtocolStack stack) { return stack_slot().set(std::move(stack)); }

utils::Result<SharedProtocolStack> get_protocol_stack() {
  if (const SharedProtocolStack* stack = stack_slot().get()) return *stack;
  return std::unexpected(utils::ProxyError::internal(
      "Protocol stack is not configured; call vantrel_protocols::install_default_protocol_stack() before serving "
      "connections"));
}

}  // namespace vantrel::core
