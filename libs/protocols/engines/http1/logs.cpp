#include "protocols/engines/http1/logs.hpp"

#include "utils/log.hpp"

namespace vantrel::protocols::http1 {

const std::shared_ptr<spdlog::logger>& engine_log() {
  static const auto log = utils::log::logger("vantrel_protocols::engines::http1::engine");
  return log;
}

const std::shared_ptr<spdlog::logger>& helper_log() {
  static const auto log = utils::log::logger("vantrel_protocols::engines::http1::helper");
  return log;
}

const std::shared_ptr<spdlog::logger>& hooks_log() {
  static const auto log = utils::log::logger("vantrel_protocols::engines::http1::hooks");
  return log;
}

}  // namespace vantrel::protocols::http1
