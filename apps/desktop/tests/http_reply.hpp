// Reading an answer of the interface server in tests. The entry page's policy
// names a hash for every inline source of the bundle, so its head outgrows the
// 8 KiB a Beast parser takes by default: read with room to spare.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/error_code.hpp>

namespace vantrel::test_http {

inline constexpr std::uint32_t kReplyHeaderLimit = 1u << 20;

template <class Stream, class Body>
void read_reply(Stream& stream, boost::beast::flat_buffer& buffer, boost::beast::http::response<Body>& reply,
                boost::system::error_code& ec) {
  boost::beast::http::response_parser<Body> parser;
  parser.header_limit(kReplyHeaderLimit);
  parser.body_limit(boost::none);
  boost::beast::http::read(stream, buffer, parser, ec);
  if (!ec) reply = parser.release();
}

template <class Stream, class Body>
void read_reply(Stream& stream, boost::beast::flat_buffer& buffer, boost::beast::http::response<Body>& reply) {
  boost::system::error_code ec;
  read_reply(stream, buffer, reply, ec);
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace vantrel::test_http
