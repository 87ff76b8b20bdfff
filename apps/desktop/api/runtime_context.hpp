// The io_context a coroutine runs on, for blocking work that must notice when
// the program's runtime stops.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace vantrel::app::api {

// Null when the executor is neither an io_context's nor a strand over one.
inline const boost::asio::io_context* awaiting_context(const boost::asio::any_io_executor& executor) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (const auto* io = executor.target<IoExecutor>()) return &io->context();
  if (const auto* strand = executor.target<boost::asio::strand<IoExecutor>>()) {
    return &strand->get_inner_executor().context();
  }
  return nullptr;
}

}  // namespace vantrel::app::api
