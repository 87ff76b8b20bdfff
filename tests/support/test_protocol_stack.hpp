#pragma once
// The protocol stack slot is filled once per process, so every test binary that
// needs a fake stack installs this one forwarding stack, and each test points
// it at its own fake for as long as a ScopedTestStack lives. Guards nest: the
// one made last receives the calls, and dropping it restores the one before.
#include <memory>

#include "core/protocol/protocol_stack.hpp"

namespace vantrel::testing_support {

class ScopedTestStack {
 public:
  // Installs the forwarding stack if the slot is still empty; fails the test
  // when another stack already holds the slot.
  explicit ScopedTestStack(std::shared_ptr<core::ProtocolStack> stack);
  ~ScopedTestStack();
  ScopedTestStack(const ScopedTestStack&) = delete;
  ScopedTestStack& operator=(const ScopedTestStack&) = delete;

 private:
  std::shared_ptr<core::ProtocolStack> previous_;
};

}  // namespace vantrel::testing_support
