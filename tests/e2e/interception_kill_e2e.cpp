// A kill of the proxy (SIGKILL) as soon as the first of its intercepted
// clients has all its answers: after the restart every exchange a client had
// its whole answer to has its row, over HTTP/1.1 and over HTTP/2 streams.
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interception_fixture.hpp"

namespace {

using namespace vantrel::e2e;

// HTTP/1.1, one request after another on a kept tunnel.
TEST_F(InterceptionTest, AKillRightAfterTheAnswersLosesNoTunnelledExchange) {
  constexpr int kTransfers = 12;
  const KillOutcome outcome = kill_right_after_the_answers(12, [&](int c) {
    std::vector<std::string> argv = {"--http1.1"};
    for (int n = 0; n < kTransfers; ++n) {
      argv.push_back(url("/hello?c=" + std::to_string(c) + "&n=" + std::to_string(n)));
    }
    return argv;
  });
  EXPECT_GE(outcome.answered, static_cast<std::size_t>(kTransfers));
  EXPECT_TRUE(outcome.lost.empty()) << outcome.lost.size() << " of " << outcome.answered
                                    << " answered exchanges have no row, e.g. " << outcome.lost.front();
}

// A response rule that changes the status and the body holds each answer
// whole before it is written: over HTTP/1.1 and over HTTP/2 streams, a kill
// right after the answers loses none of them either.
TEST_F(InterceptionTest, AKillRightAfterAnswersARuleRewroteLosesNoExchange) {
  const nlohmann::json rule = {
      {"id", "rewrite"},
      {"description", "rewrite the answer"},
      {"enabled", true},
      {"match", {{"domain", {{"type", "exact"}, {"value", "localhost"}}}}},
      {"actions",
       {{{"type", "modify_response"},
         {"operations",
          {{{"type", "rewrite_response_status"}, {"statusCode", 203}},
           {{"type", "text_replace_response_body"}, {"find", "hello"}, {"replace", "rewritten"}}}}}}}};
  auto document = nlohmann::json::parse(read_file(document_path()));
  document["forwardRules"] = {rule};
  ASSERT_TRUE(write_file(document_path(), document.dump(2)));
  constexpr int kTransfers = 16;
  for (const std::vector<std::string> way :
       {std::vector<std::string>{"--http1.1"}, std::vector<std::string>{"--http2", "-Z", "--no-progress-meter"}}) {
    const KillOutcome outcome = kill_right_after_the_answers(
        12,
        [&](int c) {
          std::vector<std::string> argv = way;
          // Each way its own URLs.
          for (int n = 0; n < kTransfers; ++n) {
            argv.push_back(url("/hello?c=" + std::to_string(c) + "&n=" + std::to_string(n) + "&w=" + way[0]));
          }
          return argv;
        },
        "203");
    EXPECT_GE(outcome.answered, static_cast<std::size_t>(kTransfers)) << way[0];
    EXPECT_TRUE(outcome.lost.empty()) << way[0] << ": " << outcome.lost.size() << " of " << outcome.answered
                                      << " answered exchanges have no row, e.g. " << outcome.lost.front();
  }
}

// HTTP/2 clients, each with its transfers on streams of one connection: to
// an origin that speaks only HTTP/1.1 (through the conversion).
TEST_F(InterceptionTest, AKillRightAfterTheAnswersLosesNoExchangeOfAnHttp2Stream) {
  constexpr int kTransfers = 16;
  const KillOutcome outcome = kill_right_after_the_answers(12, [&](int c) {
    std::vector<std::string> argv = {"--http2", "-Z", "--no-progress-meter"};
    for (int n = 0; n < kTransfers; ++n) {
      argv.push_back(url("/hello?c=" + std::to_string(c) + "&n=" + std::to_string(n)));
    }
    return argv;
  });
  EXPECT_GE(outcome.answered, static_cast<std::size_t>(kTransfers));
  EXPECT_TRUE(outcome.lost.empty()) << outcome.lost.size() << " of " << outcome.answered
                                    << " answered exchanges have no row, e.g. " << outcome.lost.front();
}

// The same to an h2 origin: the answers come over streams of a shared
// destination connection.
TEST_F(Http2InterceptionTest, AKillRightAfterTheAnswersLosesNoExchangeOfAStreamToAnH2Origin) {
  constexpr int kTransfers = 16;
  const KillOutcome outcome = kill_right_after_the_answers(12, [&](int c) {
    std::vector<std::string> argv = {"--http2", "-Z", "--no-progress-meter"};
    for (int n = 0; n < kTransfers; ++n) {
      argv.push_back(nginx_url("/hello?c=" + std::to_string(c) + "&n=" + std::to_string(n)));
    }
    return argv;
  });
  EXPECT_GE(outcome.answered, static_cast<std::size_t>(kTransfers));
  EXPECT_TRUE(outcome.lost.empty()) << outcome.lost.size() << " of " << outcome.answered
                                    << " answered exchanges have no row, e.g. " << outcome.lost.front();
}

}  // namespace
