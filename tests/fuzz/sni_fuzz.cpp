// Feeds arbitrary bytes to the ClientHello SNI parser: it must return a name, no
// name or an error without crashing or reading past the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "utils/sni.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto result = vantrel::utils::parse_sni_from_client_hello(std::span<const std::uint8_t>(data, size));
  // A name is copied from inside the record, so it is always shorter than the input.
  if (result && *result && (*result)->size() >= size) __builtin_trap();
  return 0;
}
