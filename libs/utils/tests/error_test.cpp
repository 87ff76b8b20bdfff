#include "utils/error.hpp"

#include <gtest/gtest.h>

#include "utils/io_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace vantrel::utils {
namespace {

TEST(ProxyErrorTest, DisplayForms) {
  struct Case {
    ProxyError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {ProxyError::connection_failed("refused"), "Connection failed: refused", "ConnectionFailed(\"refused\")"},
      {ProxyError::connection_failed(""), "Connection failed: ", "ConnectionFailed(\"\")"},
      {ProxyError::connection_timeout(), "Connection timeout", "ConnectionTimeout"},
      {ProxyError::port_in_use(8080), "Port 8080 is already in use", "PortInUse(8080)"},
      {ProxyError::port_binding_failed(10), "Failed to bind to port after 10 attempts", "PortBindingFailed(10)"},
      {ProxyError::body_too_large(2048, 1024), "Body too large: 2048 bytes exceeds limit of 1024 bytes",
       "BodyTooLarge(2048, 1024)"},
      {ProxyError::session_limit_reached(5), "Session limit reached: 5 sessions", "SessionLimitReached(5)"},
      {ProxyError::shutdown_timeout(18446744073709551615ull),
       "Shutdown timeout: failed to stop within 18446744073709551615 seconds",
       "ShutdownTimeout(18446744073709551615)"},
      {ProxyError::certificate_rejected(), "Certificate rejected by client", "CertificateRejected"},
      {ProxyError::rule_rejected("blocked"), "Request rejected by rule: blocked", "RuleRejected(\"blocked\")"},
      {ProxyError::map_local_file_not_found("a"), "File not found for mapLocal: a",
       "MapLocalFileNotFound(\"a\")"},
      {ProxyError::proxy_already_running(), "Proxy already running", "ProxyAlreadyRunning"},
      {ProxyError::io("x"), "IO error: x", "Io(\"x\")"},
      {ProxyError::internal("boom"), "Internal error: boom", "Internal(\"boom\")"},
      {ProxyError::other("just \"this\"\n"), "just \"this\"\n", "Other(\"just \\\"this\\\"\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

TEST(ProxyErrorTest, VariantOrderIsStable) {
  EXPECT_EQ(static_cast<int>(ProxyError::Kind::ConnectionFailed), 0);
  EXPECT_EQ(static_cast<int>(ProxyError::Kind::InvalidConfig), 16);
  EXPECT_EQ(static_cast<int>(ProxyError::Kind::BodyTooLarge), 23);
  EXPECT_EQ(static_cast<int>(ProxyError::Kind::Io), 43);
  EXPECT_EQ(ProxyError::kKindCount, 46);
  EXPECT_EQ(ProxyError::root_ca_not_initialized().kind_name(), "RootCANotInitialized");
}

// An error made from a text alone (no cause) is read by its text.
TEST(ProxyErrorTest, PredicatesOfAnErrorMadeFromATextAlone) {
  const std::string close_notify = "peer closed connection without sending TLS close_notify";
  struct Case {
    ProxyError error;
    bool missing_close_notify, client_disconnect, write_failure;
  };
  const Case cases[] = {
      {ProxyError::connection_failed("Connection RESET by peer"), false, true, false},
      {ProxyError::tls_handshake_failed("Connection RESET by peer"), false, false, false},
      {ProxyError::io("unexpected eof while reading"), true, false, false},
      {ProxyError::connection_failed("unexpected eof while reading"), false, false, false},
      {ProxyError::http2_stream_error(close_notify), true, false, false},
      {ProxyError::io(close_notify), true, false, false},
      {ProxyError::other("PEER CLOSED CONNECTION WITHOUT SENDING TLS CLOSE_NOTIFY"), false, false, false},
      {ProxyError::invalid_http_request("Failed to write header: broken pipe"), false, true, true},
      {ProxyError::io("Failed to write header: broken pipe"), false, true, false},
      {ProxyError::internal("Failed to write request line"), false, false, true},
      {ProxyError::io("Connection aborted (os error 103)"), false, true, false},
      {ProxyError::connection_failed(""), false, false, false},
      {ProxyError::connection_timeout(), false, false, false},
      {ProxyError::port_in_use(1), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug_string());
    EXPECT_EQ(c.error.is_missing_close_notify(), c.missing_close_notify);
    EXPECT_EQ(c.error.is_client_disconnect(), c.client_disconnect);
    EXPECT_EQ(c.error.is_write_failure(), c.write_failure);
  }
}

TEST(IoErrorTest, EachIoErrorMapsToItsCauseAndKeepsItsText) {
  namespace aerr = boost::asio::error;
  struct Case {
    boost::system::error_code ec;
    std::string text;
    ErrorCause cause;
    bool missing_close_notify, client_disconnect;
  };
  const Case cases[] = {
      {aerr::connection_reset, "Connection reset by peer (os error 104)", ErrorCause::reset, false, true},
      {aerr::connection_aborted, "Connection aborted (os error 103)", ErrorCause::aborted, false, true},
      {aerr::broken_pipe, "Broken pipe (os error 32)", ErrorCause::broken_pipe, false, true},
      {aerr::timed_out, "Connection timed out (os error 110)", ErrorCause::other_io, false, false},
      {aerr::connection_refused, "Connection refused (os error 111)", ErrorCause::refused, false, false},
      {aerr::operation_aborted, "Operation canceled (os error 125)", ErrorCause::cancelled, false, false},
      {aerr::host_unreachable, "No route to host (os error 113)", ErrorCause::host_unreachable, false, false},
      {aerr::network_unreachable, "Network is unreachable (os error 101)", ErrorCause::network_unreachable, false,
       false},
      {aerr::eof, "early eof", ErrorCause::end_of_stream, false, false},
      {boost::asio::ssl::error::stream_truncated, "peer closed connection without sending TLS close_notify",
       ErrorCause::missing_close_notify, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ProxyError e = io_error(c.ec);
    EXPECT_EQ(e.kind(), ProxyError::Kind::Io);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(e.cause(), c.cause);
    EXPECT_EQ(e.is_missing_close_notify(), c.missing_close_notify);
    EXPECT_EQ(e.is_client_disconnect(), c.client_disconnect);
    EXPECT_FALSE(e.is_write_failure());
    // Only a deadline of ours is a time-out, not the kernel's ETIMEDOUT.
    EXPECT_FALSE(e.is_timeout());
    if (c.ec.category() == boost::system::system_category()) {
      EXPECT_EQ(errno_error(c.ec.value()), e);
    }
  }
  EXPECT_EQ(early_eof(), io_error(aerr::eof));
  // A passed deadline reads like ETIMEDOUT; its cause tells it apart.
  EXPECT_EQ(deadline_passed().to_string(), io_error(aerr::timed_out).to_string());
  EXPECT_EQ(deadline_passed().cause(), ErrorCause::timed_out);
  EXPECT_TRUE(deadline_passed().is_timeout());
  EXPECT_FALSE(deadline_passed().is_client_disconnect());
  // The cause is part of what an error is; the display stays the text.
  EXPECT_NE(io_error(aerr::connection_reset), ProxyError::io("Connection reset by peer (os error 104)"));
  EXPECT_EQ(io_error(aerr::connection_reset).to_string(), "IO error: Connection reset by peer (os error 104)");
}

TEST(IoErrorTest, TheCauseDecidesWhateverTheTextSays) {
  const ProxyError reset = errno_error(ECONNRESET);
  struct Case {
    ProxyError error;
    bool missing_close_notify, client_disconnect, write_failure;
  };
  const Case cases[] = {
      // A wrapper's text says nothing of the cause; the cause it took over decides.
      {ProxyError::connection_failed("Failed to read body").caused_by(reset), false, true, false},
      {ProxyError::invalid_http_request("x").caused_by(io_error(boost::asio::ssl::error::stream_truncated)), true,
       false, false},
      // A text with the old phrases but another cause is not what the text says.
      {ProxyError::io("connection reset").with_cause(ErrorCause::timed_out), false, false, false},
      {ProxyError::other("peer closed connection without sending TLS close_notify").with_cause(ErrorCause::reset),
       false, true, false},
      // The head-write mark, with or without a disconnect below it.
      {ProxyError::connection_failed("Failed to write request line: x").caused_by(reset).in_head_write(), false, true,
       true},
      {ProxyError::connection_failed("Failed to write header").with_cause(ErrorCause::broken_pipe), false, true, false},
      {ProxyError::io("y").caused_by(reset).in_head_write(), false, true, false},
      // The variants each predicate inspects stay as they were.
      {ProxyError::tls_handshake_failed("z").caused_by(reset), false, false, false},
      {ProxyError::http2_stream_error("z").with_cause(ErrorCause::missing_close_notify), true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.error));
    EXPECT_EQ(c.error.is_missing_close_notify(), c.missing_close_notify);
    EXPECT_EQ(c.error.is_client_disconnect(), c.client_disconnect);
    EXPECT_EQ(c.error.is_write_failure(), c.write_failure);
  }
  // Wrapping keeps the cause and changes nothing of the display.
  const ProxyError wrapped = ProxyError::tls_handshake_failed(reset.text()).caused_by(reset);
  EXPECT_EQ(wrapped.cause(), ErrorCause::reset);
  EXPECT_EQ(wrapped.to_string(), "TLS handshake failed: Connection reset by peer (os error 104)");
  EXPECT_EQ(wrapped.debug_string(), "TlsHandshakeFailed(\"Connection reset by peer (os error 104)\")");
}

TEST(IoErrorTest, TextsThePredicatesRecognise) {
  EXPECT_EQ(errno_text(ECONNRESET), "Connection reset by peer (os error 104)");
  EXPECT_EQ(errno_text(EPIPE), "Broken pipe (os error 32)");
  EXPECT_TRUE(errno_error(ECONNABORTED).is_client_disconnect());
  EXPECT_TRUE(errno_error(ECONNRESET).is_client_disconnect());
  EXPECT_TRUE(errno_error(EPIPE).is_client_disconnect());
  EXPECT_FALSE(errno_error(ECONNREFUSED).is_client_disconnect());

  EXPECT_EQ(io_error_text(boost::asio::error::connection_reset), "Connection reset by peer (os error 104)");
  EXPECT_EQ(io_error_text(boost::asio::error::eof), "early eof");
  EXPECT_TRUE(io_error(boost::asio::ssl::error::stream_truncated).is_missing_close_notify());
  EXPECT_EQ(early_eof().to_string(), "IO error: early eof");
}

}  // namespace
}  // namespace vantrel::utils
