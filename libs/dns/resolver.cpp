#include "dns/resolver.hpp"

#include <mutex>

#include <fmt/format.h>

#include "dns/system_resolver.hpp"
#include "utils/io_error.hpp"
#include "utils/process_registry.hpp"

namespace vantrel::dns {

namespace {

struct ProcessResolver {
  std::mutex mutex;
  std::shared_ptr<Resolver> resolver;
};

}  // namespace

std::string lookup_text(const utils::Host& host, std::uint16_t port) { return fmt::format("{}:{}", host.text(), port); }

utils::ProxyError lookup_timed_out(std::string_view text) {
  return utils::ProxyError::connection_failed(fmt::format("DNS解析超时: {}", text))
      .with_cause(utils::ErrorCause::unresolved);
}

utils::ProxyError lookup_failed(std::string_view text, std::string_view reason) {
  return utils::ProxyError::connection_failed(fmt::format("DNS解析失败 {}: {}", text, reason))
      .with_cause(utils::ErrorCause::unresolved);
}

utils::ProxyError lookup_out_of_descriptors(std::string_view text, int err) {
  return utils::ProxyError::connection_failed(
             fmt::format("no file descriptor left to look up {}: {}", text, utils::errno_text(err)))
      .with_cause(utils::ErrorCause::other_io);
}

utils::ProxyError lookup_empty(std::string_view text) {
  return utils::ProxyError::connection_failed(fmt::format("DNS解析无结果: {}", text))
      .with_cause(utils::ErrorCause::unresolved);
}

std::shared_ptr<Resolver> process_resolver() {
  auto& slot = utils::process_registry().get<ProcessResolver>();
  std::lock_guard lock(slot.mutex);
  if (!slot.resolver) slot.resolver = std::make_shared<SystemResolver>();
  return slot.resolver;
}

void set_process_resolver(std::shared_ptr<Resolver> resolver) {
  auto& slot = utils::process_registry().get<ProcessResolver>();
  std::lock_guard lock(slot.mutex);
  slot.resolver = std::move(resolver);
}

}  // namespace vantrel::dns
