#pragma once
// A TLS ClientHello record built byte by byte, for tests of what the proxy
// reads from one before any handshake: a TLS 1.2-style hello with a
// server_name extension when a name is given, and a padding extension of
// `padding` bytes.
#include <cstddef>
#include <optional>
#include <string>

namespace vantrel::test {

namespace detail {
inline void put16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}
}  // namespace detail

inline std::string client_hello(std::optional<std::string> name, std::size_t padding = 0) {
  using detail::put16;
  std::string extensions;
  if (name) {
    std::string entry(1, '\0');
    put16(entry, name->size());
    entry += *name;
    std::string list;
    put16(list, entry.size());
    list += entry;
    put16(extensions, 0);
    put16(extensions, list.size());
    extensions += list;
  }
  if (padding != 0) {
    put16(extensions, 21);
    put16(extensions, padding);
    extensions.append(padding, '\0');
  }
  std::string body = "\x03\x03";
  body.append(32, '\x42');
  body.push_back(32);
  body.append(32, '\x11');
  put16(body, 4);
  body += std::string("\x13\x01\x13\x02", 4);
  body += std::string("\x01\x00", 2);
  put16(body, extensions.size());
  body += extensions;
  std::string handshake(1, '\x01');
  handshake.push_back(static_cast<char>((body.size() >> 16) & 0xff));
  put16(handshake, body.size());
  handshake += body;
  std::string record = "\x16\x03\x01";
  put16(record, handshake.size());
  return record + handshake;
}

}  // namespace vantrel::test
