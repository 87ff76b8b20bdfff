#pragma once
// The log targets of the HTTP/1 engine and its relay layer, one logger each.
#include <memory>

namespace spdlog {
class logger;
}  // namespace spdlog

namespace vantrel::protocols::http1 {

// "vantrel_protocols::engines::http1::engine": the connection loop, the
// pipeline and the engine's answers.
const std::shared_ptr<spdlog::logger>& engine_log();
// "vantrel_protocols::engines::http1::helper": the relay layer.
const std::shared_ptr<spdlog::logger>& helper_log();
// "vantrel_protocols::engines::http1::hooks": the session reports.
const std::shared_ptr<spdlog::logger>& hooks_log();

}  // namespace vantrel::protocols::http1
