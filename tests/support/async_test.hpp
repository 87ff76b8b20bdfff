// Small helpers for tests that drive coroutines on a plain io_context.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

namespace vantrel::test {

// Runs `task` on the calling thread until it finishes (other work on `io` runs
// meanwhile) and returns its result. Throws after `limit` so that a hang fails
// the test instead of the suite.
template <class T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test task did not finish in time");
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return result.get();
}

// A connected TCP pair on 127.0.0.1: {client end, server end}.
std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> tcp_pair(boost::asio::io_context& io);

struct ProcessResult {
  int exit_code = -1;
  std::string out;  // standard output
};

// Runs a program (argv[0] looked up in PATH, no shell) and waits for it.
// Safe to call from several threads at once.
ProcessResult run_process(const std::vector<std::string>& argv);

// A program (looked up in PATH, no shell) running in the background, its
// output discarded, for as long as the test needs it: stop() or the end of
// the object ends it (SIGTERM) and waits for it.
class SpawnedProcess {
 public:
  explicit SpawnedProcess(const std::vector<std::string>& argv);
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;
  ~SpawnedProcess() { stop(); }

  bool running() const noexcept { return pid_ > 0; }
  void stop();

 private:
  int pid_ = 0;
};

}  // namespace vantrel::test
