// Feeds arbitrary bytes to the HTTP/1 head tokenizer as a request and as a
// response. Besides not crashing or reading past the input, it checks what
// callers rely on: a complete head lies inside the input and does not depend on
// the bytes after it, every view points into it, and a prefix that decides
// nothing yet is partial.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "utils/http1_tokenizer.hpp"

namespace {

namespace http1 = vantrel::utils::http1;

void check_inside(std::string_view view, std::string_view input) {
  if (view.data() < input.data() || view.data() + view.size() > input.data() + input.size()) __builtin_trap();
}

void check_fields(std::span<const http1::Header> fields, std::string_view head) {
  if (fields.size() > http1::kMaxHeaders) __builtin_trap();
  for (const http1::Header& h : fields) {
    check_inside(h.name, head);
    check_inside(h.value, head);
    if (h.name.empty()) __builtin_trap();
    if (!h.value.empty() && (h.value.front() == ' ' || h.value.front() == '\t' || h.value.back() == ' ' ||
                             h.value.back() == '\t')) {
      __builtin_trap();
    }
  }
}

template <class Head, class Parse>
void run(std::string_view input, Parse parse) {
  http1::HeaderSlots slots;
  Head head(slots);
  const http1::ParseResult r = parse(input, head);
  if (r.is_partial()) return;
  if (r.is_error()) {
    if (r.error_text().empty()) __builtin_trap();
    return;
  }
  if (r.length == 0 || r.length > input.size()) __builtin_trap();
  const std::string_view used = input.substr(0, r.length);
  check_fields(head.headers(), used);
  if constexpr (requires { head.method; }) {
    check_inside(head.method, used);
    check_inside(head.target, used);
    if (head.method.empty() || head.target.empty()) __builtin_trap();
  } else {
    check_inside(head.reason, used);
    if (head.status > 999) __builtin_trap();
  }
  if (head.version > 1) __builtin_trap();

  Head again(slots);
  if (parse(used, again) != r) __builtin_trap();
  if (!parse(used.substr(0, used.size() - 1), again).is_partial()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  run<http1::RequestHead>(input, [](std::string_view b, http1::RequestHead& h) { return http1::parse_request(b, h); });
  run<http1::ResponseHead>(input,
                           [](std::string_view b, http1::ResponseHead& h) { return http1::parse_response(b, h); });
  return 0;
}
