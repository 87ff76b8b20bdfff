// The engines as the connection handler sees them. Core cannot depend on the
// engines' library, so it knows them by this interface: the program hands its
// stack to every connection through its services object, and the engines'
// library also fills one process-wide slot with it once at program start,
// which serves callers that were given no stack.
#pragma once

#include <memory>
#include <string>
#include <cstddef>
#include <vector>

#include "core/connection_records.hpp"
#include "core/protocol/protocol_hooks.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace vantrel::core {

struct ProxyContext;

// What an engine hands back: the sessions finished on the connection. Only
// their number is kept: a kept-alive connection may serve requests for hours,
// and holding every finished session's record until it closes would grow
// without bound (the records themselves are stored by the recorder).
class CompletedSessions {
 public:
  CompletedSessions() = default;
  explicit CompletedSessions(std::size_t count) noexcept : count_(count) {}

  void push_back(const CompletedSessionRecord&) noexcept { ++count_; }
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

 private:
  std::size_t count_ = 0;
};

// Shared by every connection task at once; implementations hold no mutable
// state. Each operation runs on the calling connection's task.
class ProtocolStack {
 public:
  virtual ~ProtocolStack() = default;

  // Classifies the stream's first bytes without consuming them.
  virtual utils::Awaitable<utils::Result<DetectedProtocol>> detect_protocol(utils::EngineStream& stream) = 0;
  // The engines take the client stream out of the context.
  virtual utils::Awaitable<utils::Result<CompletedSessions>> serve_http1(ProxyContext& context) = 0;
  virtual utils::Awaitable<utils::Result<CompletedSessions>> serve_https(ProxyContext& context) = 0;
  // `connection_id` is the id the connection was recorded under.
  virtual utils::Awaitable<utils::Result<CompletedSessions>> serve_socks5(ProxyContext& context,
                                                                         std::string connection_id) = 0;
};

using SharedProtocolStack = std::shared_ptr<ProtocolStack>;

// Fills the slot; false (and `stack` is dropped) when it holds one already.
bool set_protocol_stack(SharedProtocolStack stack);
// The installed stack, or Internal when nothing was installed yet.
utils::Result<SharedProtocolStack> get_protocol_stack();

}  // namespace vantrel::core
